// BMP: stb_image decodes after our checks, our writer encodes. Private to
// the BMP codec (and the white-box tests).
#ifndef TARVEL_CODEC_BMP_H
#define TARVEL_CODEC_BMP_H

#include <cstddef>
#include <cstdint>

#include "core/types.h"

int decode_bmp(const char *input_path, const unsigned char *data, int64_t size, rgba_image *image);

// Decodes with stb_image to 8-bit RGBA; 0 after recording why.
int stb_decode(const char *input_path, const unsigned char *data, int64_t size, rgba_image *image);
// stb_image_write's callback writers, for encodings made in memory.
typedef void stb_write_func(void *context, void *data, int size);
// The stb write callback that appends to a byte_buffer.
void append_to_buffer(void *context, void *data, int size);
int stb_write_bmp(stb_write_func *write, void *context, int w, int h, const unsigned char *rgb);

bool bmp_palette_covers(const unsigned char *b, int64_t size);
int check_bmp(const char *input_path, const unsigned char *b, int64_t size);
// Encodes image as a 24-bit BMP composited on white; 1, or 0 when it cannot.
int encode_bmp(rgba_image *image, byte_buffer *out, bool release_pixels = false);

#endif
