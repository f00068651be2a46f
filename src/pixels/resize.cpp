// Resizing to fit, over stb_image_resize2.

#include <cstdint>
#include <cstdlib>

#include "pixels/resize.h"

// The resizer's own allocations go through malloc (the default), so a
// failing one makes stbir_resize_extended return 0. It starts no threads:
// the whole picture is one split.
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb_image_resize2.h>

namespace {

// round(a * b / c) for positive values, in 64 bits.
int64_t scale_round(int64_t a, int64_t b, int64_t c) { return (2 * a * b + c) / (2 * c); }

} // namespace

bool fit_dimensions(int width, int height, const fit_box &box, int *out_width, int *out_height) {
    *out_width = width;
    *out_height = height;
    if (width <= 0 || height <= 0) return false;
    int64_t mw = box.max_width > 0 ? box.max_width : 0;
    int64_t mh = box.max_height > 0 ? box.max_height : 0;
    if (!mw && !mh) return false;
    // The side that binds: width when mw / width <= mh / height.
    bool by_width = mw && (!mh || mw * height <= mh * width);
    int64_t w, h;
    if (by_width) {
        w = mw;
        h = scale_round(height, mw, width);
        if (mh && h > mh) h = mh;
    } else {
        h = mh;
        w = scale_round(width, mh, height);
        if (mw && w > mw) w = mw;
    }
    if (w < 1) w = 1;
    if (h < 1) h = 1;
    bool grows = by_width ? mw > width : mh > height;
    if (grows && !box.upscale) return false;
    if (w > INT32_MAX || h > INT32_MAX) return false;
    if (w == width && h == height) return false;
    *out_width = (int)w;
    *out_height = (int)h;
    return true;
}

int resize_rgba(const rgba_image &src, int width, int height, rgba_image *dst) {
    if (width <= 0 || height <= 0 || src.width <= 0 || src.height <= 0 || src.depth != 8 || !src.pixels) return 0;
    size_t bytes = (size_t)width * (size_t)height * 4;
    unsigned char *out = (unsigned char *)malloc(bytes);
    if (!out) return 0;
    STBIR_RESIZE r;
    stbir_resize_init(&r, src.pixels, src.width, src.height, src.width * 4, out, width, height, width * 4, STBIR_RGBA,
                      STBIR_TYPE_UINT8_SRGB);
    bool enlarging = (int64_t)width * height > (int64_t)src.width * src.height;
    stbir_filter f = enlarging ? STBIR_FILTER_CATMULLROM : STBIR_FILTER_MITCHELL;
    stbir_set_filters(&r, f, f);
    stbir_set_edgemodes(&r, STBIR_EDGE_CLAMP, STBIR_EDGE_CLAMP);
    if (!stbir_resize_extended(&r)) {
        free(out);
        return 0;
    }
    dst->width = width;
    dst->height = height;
    dst->pixels = out;
    dst->depth = 8;
    return 1;
}

dct_scale jpeg_dct_scale(int width, int height, int out_width, int out_height) {
    dct_scale s;
    if (width <= 0 || height <= 0 || out_width <= 0 || out_height <= 0) return s;
    if ((int64_t)out_width * 2 > width || (int64_t)out_height * 2 > height) return s;
    for (int num : {1, 2, 4}) {
        int64_t w = ((int64_t)width * num + 7) / 8;
        int64_t h = ((int64_t)height * num + 7) / 8;
        if (w >= out_width && h >= out_height) {
            s.num = num;
            return s;
        }
    }
    return s; // unreachable: 4/8 covers any shrink by 2
}
