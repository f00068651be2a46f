// WebP: the settings the encoder runs with (the row uses the defaults; the
// bench compares others). Private to the WebP codec (and the white-box
// tests and the bench).
#ifndef TARVEL_CODEC_WEBP_H
#define TARVEL_CODEC_WEBP_H

#include "codecs/codec.h"
#include "core/types.h"

// libwebp's lossy method (0 fastest .. 6 slowest) and lossless preset
// level (0 .. 9), chosen by bench/webp_avif.py.
constexpr int webp_lossy_method = 4;
constexpr int webp_lossless_level = 7;

struct webp_settings {
    int method = webp_lossy_method;
    bool sharp_yuv = false;   // the slower RGB to YUV conversion that keeps colour edges sharp
    int sns_strength = -1;    // -1: libwebp's default
    int filter_strength = -1; // -1: libwebp's default
    bool autofilter = false;  // libwebp picks the filter strength per segment
    int lossless_level = webp_lossless_level;
};

// The row's encoder with the given settings. 1, or 0 (no text recorded).
int webp_encode_with(rgba_image *image, const encode_options &options, const webp_settings &settings, byte_buffer *out);

#endif
