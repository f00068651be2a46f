// AVIF: the settings the encoder runs with (the row uses the defaults; the
// bench compares others), and the orientation the rotation and mirror
// properties amount to. Private to the AVIF codec (and the white-box tests
// and the bench).
#ifndef TARVEL_CODEC_AVIF_H
#define TARVEL_CODEC_AVIF_H

#include "codecs/codec.h"
#include "core/types.h"

// libaom's cpu-used (0 slowest .. 9 fastest) and the coded depth, chosen by
// bench/webp_avif.py: speed 5 at 10 bits made files at equal look smaller
// than speed 6 and 8 bits, in about twice the time. Opaque pictures in
// colour take their 4:2:0 chroma from libwebp's sharp conversion, which
// keeps colour edges (smaller files at equal butteraugli on photos and
// most wallpapers); grey ones skip it, since its 8-bit limited-range luma
// only bands their gradients, and are coded as luma alone (4:0:0), which
// drops the chroma planes' bytes and made grey wallpapers smaller at equal
// look by both judges.
constexpr int avif_speed = 5;
constexpr int avif_quick_speed = 8; // quick_search: about 13x faster at 1 MP, files about a quarter larger
constexpr int avif_lossy_depth = 10;

struct avif_settings {
    int speed = avif_speed;
    bool full_chroma = false;     // 4:4:4 instead of 4:2:0
    bool sharp_yuv = true;        // opaque colour 4:2:0 by libwebp's sharp RGB to YUV fit (limited range)
    bool grey_luma = true;        // grey pictures coded as luma alone (4:0:0)
    const char *tune = nullptr;   // libaom's tune ("ssim", "psnr"); null: its default
    int depth = avif_lossy_depth; // bits a lossy sample is coded with (8 or 10; lossless is 8)
    const char *option = nullptr; // one more libaom option, "key=value" (bench only)
};

// The EXIF orientation (1 to 8) of a picture stored turned by angle
// anticlockwise quarter turns (when rotated), then mirrored (when mirrored:
// mode 0 exchanges top and bottom, mode 1 left and right).
int avif_exif_orientation(bool rotated, int angle, bool mirrored, int mode);
// An ICC profile for colour given as code points (ITU-T H.273 colour
// primaries and transfer characteristics) when they are ones a profile of
// primaries and curves describes and not sRGB's: BT.2020 or Display P3
// primaries with the sRGB, BT.709, gamma or linear curves. 1 with *icc
// set, 1 with *icc left alone for the others, 0 when memory runs out.
int avif_nclx_icc(int primaries, int transfer, byte_ptr *icc, size_t *size);
// libaom's quantiser (0..63) for a quality 1..100.
int avif_quantizer(int quality);
// The row's encoder with the given settings. 1, or 0 (no text recorded).
int avif_encode_with(rgba_image *image, const encode_options &options, const avif_settings &settings, byte_buffer *out);

#endif
