// Pixel work shared by the codecs and the pipeline.
#ifndef TARVEL_PIXELS_H
#define TARVEL_PIXELS_H

#include <cstddef>
#include <cstdint>

#include "core/types.h"

// (x / 255) truncated, exact for every x from 0 to 65025.
inline unsigned div255(unsigned x) { return (x * 32897u) >> 23; }
// Composites one channel value v of a pixel with alpha a on white.
inline unsigned char on_white(unsigned v, unsigned a) { return (unsigned char)div255(v * a + 255u * (255u - a)); }
void composite_on_white(const rgba_image *image, unsigned char *rgb, int64_t n);
// The same in place: each pixel of an 8-bit picture composited on white,
// its alpha made 255, so that an encoder that would composite it finds it
// opaque and reads it as it is.
void flatten_on_white(rgba_image *image);
bool has_transparency(const rgba_image *image, int64_t n);
unsigned char *alloc_rgb(const rgba_image *image);
int resize_nearest(const rgba_image *src, int new_width, int new_height, rgba_image *dst);
int scaled_side(int side, double f);

#endif
