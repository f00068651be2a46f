// The rate-distortion JPEG encoder: our own colour conversion, chroma
// sampling, DCT and quantization, with each block's AC coefficients chosen
// by a trellis search that weighs the bits a coefficient costs against the
// error it saves; the coefficients are written with optimized Huffman
// tables, baseline by libjpeg-turbo, progressive by our own coder (scans.h).
//
//   jpeg_rdo_input in{width, height, pixels, components};
//   byte_buffer out;
//   if (!jpeg_rdo_encode(in, 75, &out)) ... // refused: out is empty
//
// pixels: rows top to bottom without padding, `components` bytes a pixel:
// 1 grey, 3 RGB, 4 RGBA whose alpha is ignored (the caller composites a
// picture that is not opaque). grey with 3 or 4 components writes the
// luma alone, for a picture the caller knows to be grey. icc: a profile
// written into the file (APP2 segments), or null.
//
// quality 1 to 100 means what it means for libjpeg's cjpeg: at a given
// quality the files look at least as good as cjpeg's, and are smaller.
//
// jpeg_rdo_encode_with takes the choices jpeg_rdo_encode makes by itself
// (chroma sampling, progressive coding, the trellis) so that tests and the
// bench can pin them. Both return 1, or 0 when libjpeg refused or memory
// ran out; they never throw and keep no state between calls.
#ifndef TARVEL_CODECS_JPEG_RDO_H
#define TARVEL_CODECS_JPEG_RDO_H

#include <cstddef>

#include "core/types.h"

struct jpeg_rdo_input {
    int width = 0;
    int height = 0;
    const unsigned char *pixels = nullptr;
    int components = 3;
    bool grey = false;
    const unsigned char *icc = nullptr;
    size_t icc_size = 0;
};

enum class jpeg_rdo_choice { automatic, no, yes };

struct jpeg_rdo_options {
    // Chroma at half resolution both ways (4:2:0) or full (4:4:4);
    // automatic keeps it whole only for sharp edges between colours.
    jpeg_rdo_choice subsample = jpeg_rdo_choice::automatic;
    // Progressive coding; automatic writes the coding that the symbol
    // counts say is smaller (with scan_script 0, both, keeping the
    // smaller).
    jpeg_rdo_choice progressive = jpeg_rdo_choice::automatic;
    // false: every coefficient rounded to its nearest step (the plain
    // quantizer), with the same tables.
    bool trellis = true;

    // The handles bench/jpeg_rdo.py turned; the defaults are what it
    // measured best at equal look (butteraugli and SSIM against cjpeg and
    // sharp).
    // The weight of one bit against a squared error of one quantizer step
    // in the luma, and the chroma's weight as a share of it (the chroma
    // trellis at half the luma's weight, with the flatter chroma table
    // below, saved 2 % at equal SSIM; 0 rounds the chroma).
    float lambda = 0.12f;
    float chroma_lambda = 0.5f;
    // Trellis searches after the first count of symbols, each with the
    // symbol costs the one before gave (2 saved 2.3 % over 1).
    int trellis_passes = 2;
    // Progressive scans: 1 spectral selection alone (DC, luma AC 1-5,
    // chroma AC, luma AC 6-63), 0 libjpeg's script with successive
    // approximation (larger than baseline on most pictures here).
    int scan_script = 1;
    // The tables: the standard's example tables with each step's ratio
    // to the DC step raised to this power (1 the standard's, 0 flat), the
    // DC step times dc_scale (finer DC keeps smooth gradients from
    // stepping at block edges), then scaled by quality as libjpeg scales
    // them.
    float luma_gamma = 0.5f;
    float chroma_gamma = 0.05f;
    float dc_scale = 0.75f;
    // The errors of a block weighed more the flatter it is: times
    // 1 + flat_weight / (1 + its AC energy in squared steps), so that the
    // trellis keeps the few small coefficients of smooth areas, where
    // losing them shows (0: every block alike; 8 saved 1.5 % at equal
    // butteraugli).
    float flat_weight = 8.0f;
    // How far past 0 or 255 the luma's saturated samples of a block with
    // hard edges may be coded to make the block smoother, in the luma
    // table's mean AC step (0: as they are). The decoder clamps them back,
    // and the ringing beside text on white or black falls partly past the
    // clamp: 3 saved 24 % at equal butteraugli and SSIM on text and UI
    // pictures at quality 75, and left photos as they were.
    float dering = 3.0f;

    // Threads the per-block work (colour conversion, DCT, quantization,
    // a progressive file's Huffman coding) may use, counting the calling
    // thread; 1 starts none. The file is the same byte for byte at any
    // count. libjpeg writes a baseline file on the calling thread.
    int threads = 1;
};

int jpeg_rdo_encode(const jpeg_rdo_input &in, int quality, byte_buffer *out);

// The quality the tables of a quality (1..100) are scaled for: the
// qualities of one table quality give one file, since the tables are all
// the encoder takes from the quality (and quality 100, which alone turns
// the trellis off, is a table quality of its own).
int jpeg_rdo_table_quality(int quality);

// A JPEG's own coefficients, as libjpeg's jpeg_read_coefficients gives
// them, requantized with this encoder's tables and trellis and written
// (jpeg_rdo_requantize) without a pixel: the picture is never held whole,
// only its coefficients, which are changed in place. components 1, or 3
// sampled 4:2:0 (luma 2 x 2, chroma 1 x 1), as in the input; with 3, a
// caller that found the chroma empty may pass 1 and the luma array alone.
// arrays: the input's jvirt_barray_ptr per component, realized in memory;
// steps: each component's quantization steps, natural order. Returns 1, or
// 0 when libjpeg refused or memory ran out.
struct jpeg_rdo_coefficients {
    int width = 0;
    int height = 0;
    int components = 3;
    void *arrays[3] = {};
    const unsigned short *steps[3] = {};
    const unsigned char *icc = nullptr;
    size_t icc_size = 0;
};
int jpeg_rdo_requantize(const jpeg_rdo_coefficients &in, int quality, const jpeg_rdo_options &options,
                        byte_buffer *out);
int jpeg_rdo_encode_with(const jpeg_rdo_input &in, int quality, const jpeg_rdo_options &options, byte_buffer *out);

// An opaque colour picture encoded while it is read: read(context, rows,
// n) fills the picture's next n rows (RGBA, width * 4 bytes each) and
// returns n, or anything else when it cannot; it is called from one
// thread at a time, top to bottom, while the rows before are transformed
// on the others. The file is the one jpeg_rdo_encode_with makes from the
// whole picture (components 4) with the same options. A picture the
// encoder would write grey (every pixel grey, unless may_be_grey is
// false) or with whole chroma is not written: it is known only once its
// rows are read, and the caller encodes it from the whole picture.
// Returns 1, 0 when libjpeg refused or memory ran out, -1 when read
// failed, 2 for such a picture (out empty but for 1).
struct jpeg_rdo_rows {
    int width = 0;
    int height = 0;
    int (*read)(void *context, unsigned char *const *rows, int n) = nullptr;
    void *context = nullptr;
    bool may_be_grey = true;
    const unsigned char *icc = nullptr;
    size_t icc_size = 0;
};
int jpeg_rdo_encode_rows(const jpeg_rdo_rows &in, int quality, const jpeg_rdo_options &options, byte_buffer *out);

#endif
