// The rate-distortion JPEG encoder: our own colour conversion, chroma
// sampling, DCT and quantization, with each block's AC coefficients chosen
// by a trellis search that weighs the bits a coefficient costs against the
// error it saves; libjpeg-turbo writes the coefficients (optimized Huffman
// tables, baseline or progressive).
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
    // automatic measures the picture.
    jpeg_rdo_choice subsample = jpeg_rdo_choice::automatic;
    // Progressive coding; automatic keeps the smaller of both codings.
    jpeg_rdo_choice progressive = jpeg_rdo_choice::automatic;
    // false: every coefficient rounded to its nearest step (the plain
    // quantizer), with the same tables.
    bool trellis = true;
    // The bench's handles on the trellis: the weight of a bit against a
    // squared error of one quantizer step, and how many searches run (each
    // with the symbol costs the one before gave).
    float lambda = 0.1f;
    float masking = 0.0f;
    float chroma_lambda = 0.0f;
    int chroma_quality = 0;
    float low_weight = 1.0f;
    int trellis_passes = 2;
};

int jpeg_rdo_encode(const jpeg_rdo_input &in, int quality, byte_buffer *out);
int jpeg_rdo_encode_with(const jpeg_rdo_input &in, int quality, const jpeg_rdo_options &options, byte_buffer *out);

#endif
