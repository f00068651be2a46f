// WebP: the settings the encoder runs with (the row uses the defaults; the
// bench compares others). Private to the WebP codec (and the white-box
// tests and the bench).
#ifndef TARVEL_CODEC_WEBP_H
#define TARVEL_CODEC_WEBP_H

#include "codecs/codec.h"
#include "core/types.h"

// libwebp's lossy method (0 fastest .. 6 slowest) and lossless preset
// level (0 .. 9), chosen by bench/webp_avif.py. Method 3, the one the loop
// filter is chosen with, made files at equal look a little smaller than 4
// by both judges, in the same time.
constexpr int webp_lossy_method = 3;
constexpr int webp_lossless_level = 7;
// Noise shaping a little below libwebp's 50: at equal look by butteraugli
// and by SSIM the files came out smaller on most pictures of the bench.
constexpr int webp_sns_strength = 40;

struct webp_settings {
    int method = webp_lossy_method;
    bool sharp_yuv = false;               // the slower RGB to YUV conversion that keeps colour edges sharp
    int sns_strength = webp_sns_strength; // noise shaping 0..100; -1: libwebp's default (50)
    int filter_strength = -1;             // -1: libwebp's default
    bool autofilter = false;              // libwebp picks the filter strength per segment
    int filter_type = -1;                 // 0 simple, 1 strong; -1: libwebp's default
    int sharpness = -1;                   // filter sharpness 0..7; -1: libwebp's default
    int segments = -1;                    // 1..4; -1: libwebp's default
    int preprocessing = -1;               // -1: libwebp's default
    int passes = -1;                      // entropy passes 1..10; -1: libwebp's default
    // The loop filter chosen per picture: libwebp's strong filter, its
    // simple one, or none, whichever makes a mosaic of crops of the
    // picture, encoded at the same settings, look closest to its source.
    bool choose_filter = true;
    // A lossy encoding of a picture of few colours (a palette's worth) is
    // also made lossless, and the exact file kept when it is no larger.
    bool exact_when_smaller = true;
    int lossless_level = webp_lossless_level;
    int lossless_method = -1;  // overrides the level's method when 0..6
    int lossless_quality = -1; // overrides the level's effort (0..100)
};

// The row's encoder with the given settings. 1, or 0 (no text recorded).
int webp_encode_with(rgba_image *image, const encode_options &options, const webp_settings &settings, byte_buffer *out);

#endif
