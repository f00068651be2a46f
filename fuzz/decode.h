// Shared part of the decoder harnesses: one codec row's decoder on the
// fuzzer's bytes, with a pixel bound, aborting on anything the pipeline
// must never see from a decoder:
//   - a result other than 0 or 1;
//   - a failure without its one line "cannot decode fuzz (<reason>)", or
//     with pixels left behind;
//   - a success with no pixels, a size outside the bound, a depth other
//     than 8 or 16, an orientation outside 1..8, or a profile of no bytes;
//   - for small pictures, a lossless re-encoding by the same row that does
//     not decode back to every sample.
// Reading every sample of a success lets AddressSanitizer see the whole
// buffer.
#ifndef TARVEL_FUZZ_DECODE_H
#define TARVEL_FUZZ_DECODE_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codecs/codec.h"
#include "core/errors.h"

namespace decode_harness {

constexpr int64_t max_pixels = 1 << 18;

[[noreturn]] inline void fail(const char *what) {
    fprintf(stderr, "decode harness: %s (error text: %s)\n", what, s_err);
    abort();
}

inline void run(const codec &c, const uint8_t *data, size_t size) {
    decode_options o;
    o.max_pixels = max_pixels;
    o.keep16 = size > 0 && (data[size - 1] & 1);
    rgba_image image{};
    image_meta meta;
    clear_err();
    const int r = c.decode("fuzz", data, (int64_t)size, o, &image, &meta);
    if (r != 0 && r != 1) fail("result neither 0 nor 1");
    if (r == 0) {
        if (image.pixels) fail("failure left pixels");
        const size_t n = strlen(s_err);
        if (strncmp(s_err, "cannot decode fuzz (", 20) != 0 || n < 22 || s_err[n - 1] != ')' || strchr(s_err, '\n'))
            fail("failure text not one line naming the input and a reason");
        return;
    }
    if (!image.pixels || image.width < 1 || image.height < 1) fail("success without pixels");
    if ((int64_t)image.width * image.height > max_pixels) fail("success beyond max_pixels");
    if (image.depth != 8 && image.depth != 16) fail("depth neither 8 nor 16");
    if (image.depth == 16 && !o.keep16) fail("16-bit pixels not asked for");
    if (meta.orientation < 1 || meta.orientation > 8) fail("orientation outside 1..8");
    if (meta.icc && meta.icc_size == 0) fail("profile of no bytes");
    const size_t bytes = (size_t)image.width * image.height * image.pixel_bytes();
    unsigned sum = 0;
    for (size_t i = 0; i < bytes; ++i) sum += image.pixels[i];
    if (image.depth == 8 && (int64_t)image.width * image.height <= 64 * 64 && (c.caps & CAP_EXACT)) {
        // Exact: the row's lossless file decodes back to every sample.
        unsigned char *copy = (unsigned char *)malloc(bytes);
        if (!copy) fail("out of memory");
        memcpy(copy, image.pixels, bytes);
        encode_options e;
        e.lossless = true;
        byte_buffer out;
        if (c.encode(&image, e, &out) != 1 || out.size <= 0) fail("lossless re-encoding failed");
        rgba_image back{};
        image_meta back_meta;
        decode_options plain;
        if (c.decode("fuzz", out.data.get(), out.size, plain, &back, &back_meta) != 1) fail("own file refused");
        if (back.width != image.width || back.height != image.height || memcmp(back.pixels, copy, bytes) != 0)
            fail("lossless re-encoding changed the pixels");
        free(back.pixels);
        free(copy);
    }
    free(image.pixels);
    if (sum == 0xFFFFFFFFu) fprintf(stderr, " "); // keeps the reads
}

} // namespace decode_harness

#endif
