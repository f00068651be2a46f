// JPEG output: the encoder's RGB bytes and the JPEG encoder.

#include <cstdint>
#include <cstdio>

#include "internal.h"

// The RGB bytes the JPEG encoder gets: R, G, B copied while every alpha is
// 255, the whole image composited on white as soon as one is not. The copy
// and the opacity scan run together, a block of pixels at a time, so an
// opaque image is read once.
unsigned char *make_jpeg_rgb(const rgba_image *image) {
    unsigned char *rgb = alloc_rgb(image);
    if (!rgb) return nullptr;
    int64_t n = (int64_t)image->width * image->height;
    const int64_t block = 4096;
    for (int64_t start = 0; start < n; start += block) {
        int64_t count = n - start < block ? n - start : block;
        const unsigned char *p = image->pixels + 4 * start;
        unsigned char *q = rgb + 3 * start;
        unsigned opaque = 255;
        for (int64_t i = 0; i < count; ++i, p += 4, q += 3) {
            q[0] = p[0], q[1] = p[1], q[2] = p[2];
            opaque &= p[3];
        }
        if (opaque != 255) {
            composite_on_white(image, rgb, n);
            break;
        }
    }
    return rgb;
}

// Encodes prepared RGB bytes (see make_jpeg_rgb) as a JPEG of the given
// quality, in memory.
int encode_jpg_rgb(const char *output_path, const rgba_image *image, const unsigned char *rgb, int quality,
                   encoded_file *out) {
    checked_buffer buf{{nullptr, 0, 0}, true};
    int ok = stb_write_jpg(checked_write, &buf, image->width, image->height, rgb, quality);
    if (!take_encoding(&buf, ok, out)) return set_err("jpeg encode failed: %s", output_path), 0;
    return 1;
}

// Encodes image as a JPEG of the given quality, 3 components, transparent
// pixels composited on white, in memory.
int encode_jpg(const char *output_path, const rgba_image *image, int quality, encoded_file *out) {
    byte_ptr rgb(make_jpeg_rgb(image));
    if (!rgb) return set_err("out of memory"), 0;
    return encode_jpg_rgb(output_path, image, rgb.get(), quality, out);
}

int decode_jpeg(const char *input_path, const unsigned char *data, int64_t size, rgba_image *image) {
    return stb_decode(input_path, data, size, image);
}
