// PNG: libspng reads, our encoder over libdeflate writes. Private to the
// PNG codec (and the white-box tests).
#ifndef TARVEL_CODEC_PNG_H
#define TARVEL_CODEC_PNG_H

#include <cstddef>
#include <cstdint>

#include "core/types.h"

int decode_png(const char *input_path, const unsigned char *data, int64_t size, rgba_image *image, bool keep16 = false);

// ---- png_write.cpp
// Encodes image as the smallest PNG the search finds. limit > 0: only an
// encoding smaller than limit bytes is wanted; when none is, returns 1 with
// out->data empty. release_pixels: the picture's pixels are freed (and
// nulled) as soon as the search no longer needs them, to make room for the
// final compression. meta's profile goes into an iCCP chunk when its colour
// space fits the file (an RGB profile keeps a grey picture in colour
// layouts; a grey profile keeps a grey picture out of the palette), and
// counts in the sizes compared. Returns 0 when it cannot (no text recorded).
int encode_png(rgba_image *image, size_t limit, byte_buffer *out, bool release_pixels = false,
               const image_meta *meta = nullptr);

#endif
