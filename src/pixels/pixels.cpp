// Pixel work shared by the writers and the operations: compositing on
// white, the opacity scan, nearest-neighbour downscaling.

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pixels/pixels.h"

// Composites the first n pixels on white into rgb. Opaque and fully
// transparent pixels, the common ones, take the formula's exact result
// without the arithmetic.
void composite_on_white(const rgba_image *image, unsigned char *rgb, int64_t n) {
    const unsigned char *p = image->pixels;
    for (int64_t i = 0; i < n; ++i, p += 4, rgb += 3) {
        unsigned a = p[3];
        if (a == 255) {
            rgb[0] = p[0], rgb[1] = p[1], rgb[2] = p[2];
        } else if (a == 0) {
            rgb[0] = rgb[1] = rgb[2] = 255;
        } else {
            rgb[0] = on_white(p[0], a);
            rgb[1] = on_white(p[1], a);
            rgb[2] = on_white(p[2], a);
        }
    }
}

void flatten_on_white(rgba_image *image) {
    unsigned char *p = image->pixels;
    const int64_t n = (int64_t)image->width * image->height;
    for (int64_t i = 0; i < n; ++i, p += 4) {
        const unsigned a = p[3];
        if (a == 255) continue;
        p[0] = a ? on_white(p[0], a) : 255;
        p[1] = a ? on_white(p[1], a) : 255;
        p[2] = a ? on_white(p[2], a) : 255;
        p[3] = 255;
    }
}

// True when some pixel's alpha is not 255; stops at the first such pixel.
bool has_transparency(const rgba_image *image, int64_t n) {
    const unsigned char *p = image->pixels;
    for (int64_t i = 0; i < n; ++i)
        if (p[4 * i + 3] != 255) return true;
    return false;
}

unsigned char *alloc_rgb(const rgba_image *image) {
    int64_t bytes = (int64_t)image->width * image->height * 3;
    if (bytes < 0) return nullptr;
    return (unsigned char *)malloc(bytes > 0 ? (size_t)bytes : 1);
}

// Makes a new_width x new_height copy of src by nearest-neighbour sampling at
// the top-left corner of each cell. dst receives the size before the
// allocation, so it keeps it when the allocation fails. Returns 1, or 0 for
// a size of 0 or below (dst untouched) or a failed allocation (pixels null).
// Records no error text.
int resize_nearest(const rgba_image *src, int new_width, int new_height, rgba_image *dst) {
    if (new_width <= 0) return 0;
    if (new_height <= 0) return 0;
    dst->width = new_width;
    dst->height = new_height;
    dst->pixels = (unsigned char *)calloc((size_t)new_width * (size_t)new_height, 4);
    if (!dst->pixels) return 0;
    for (int y = 0; y < new_height; ++y) {
        int64_t sy = (int64_t)y * src->height / new_height;
        if (sy >= src->height) sy = src->height - 1;
        const unsigned char *row = src->pixels + sy * src->width * 4;
        unsigned char *out = dst->pixels + (int64_t)y * new_width * 4;
        for (int x = 0; x < new_width; ++x) {
            int64_t sx = (int64_t)x * src->width / new_width;
            if (sx >= src->width) sx = src->width - 1;
            memcpy(out + (int64_t)x * 4, row + sx * 4, 4);
        }
    }
    return 1;
}

// One side of an image scaled by f, rounded half up, at least 1.
int scaled_side(int side, double f) {
    int s = (int)(side * f + 0.5);
    return s <= 0 ? 1 : s;
}
