// The codec table: one row per image format. Sniffing, the extension map,
// decoding, encoding and what each format can hold all come from here; the
// pipeline plans its work from a row's capabilities and never asks which
// format it has.
//
// A codec's own files live in src/codecs/<name>/ and stay private to that
// folder: the rest of the library reaches a codec only through its row.
#ifndef TARVEL_CODEC_H
#define TARVEL_CODEC_H

#include <cstdint>

#include "core/types.h"
#include "tarvel.h"

// What a format can hold.
enum codec_caps : unsigned {
    CAP_ALPHA = 1u << 0,   // stores alpha; otherwise its encoder composites on white
    CAP_DEPTH16 = 1u << 1, // stores 16-bit samples
    CAP_EXACT = 1u << 2,   // has an exact mode: every stored pixel decodes back as given
    CAP_PROFILE = 1u << 3, // carries an ICC profile
    CAP_QUICK = 1u << 4,   // quick_search has a lossy encoder many times faster, whose files at each
                           // quality are larger and look worse than the real one's
};

// What "quality" means to a format.
enum quality_kind {
    QUALITY_NONE,    // nothing: the file is the same at every quality
    QUALITY_ENCODER, // the encoder's own quality, 1..100: searched by bisection
    QUALITY_SHRINK,  // an exact format: quality below 100 keeps about that share of the pixels
};

struct decode_options {
    bool keep16 = false;    // 16-bit samples that do not reduce to 8 bits stay 16-bit (depth 16)
    bool lenient = false;   // decode what can be decoded instead of refusing a damaged file
    int64_t max_pixels = 0; // > 0: a claim of more pixels is refused before decoding
    // > 0 (either): the picture is to be shrunk to fit a box of these upright
    // sides (0: no bound); a decoder may decode it smaller if it still covers
    // the box, and then says so in image_meta's stored size.
    int fit_width = 0;
    int fit_height = 0;
};

struct encode_options {
    int quality = 75;                 // 1..100
    bool lossless = false;            // the format's best: exact where CAP_EXACT, else quality 100
    const image_meta *meta = nullptr; // the profile to embed (when the codec can hold it)
    int64_t limit = 0;                // > 0: only an encoding of fewer bytes is wanted; a codec that
                                      // sees it cannot get there may stop and return 1 with out empty
    bool release_pixels = false;      // the encoder may free image->pixels once it no longer needs them
    int threads = 1;                  // threads the encoder may use (1: the calling thread alone)
    bool quick_search = false;        // a lighter search where the format has one (PNG: fewer trials
                                      // and lighter levels, for a picture of few colours; AVIF: a
                                      // much faster encoder speed, for probing a quality)
    bool fallback_search = false;     // PNG: the lighter search of a truecolour picture that a palette
                                      // could not hold (quick_search wins when both are set)
    bool estimate_limit = false;      // PNG, under a limit, with a lighter search: a fast pass of the
                                      // winner judges first whether the final level may get under it
};

struct codec {
    int format;                    // TARVEL_FORMAT_*
    const char *name;              // "jpeg": the name the options API and the command use
    const char *const *extensions; // null-terminated, the usual one first, without the dot
    unsigned caps;                 // codec_caps
    quality_kind quality;
    bool classic; // one of the four formats tarvel_batch has always taken

    // True when the leading bytes are this format's signature.
    bool (*sniff)(const unsigned char *data, int64_t size);
    // The whole file to 8-bit RGBA (or 16-bit with keep16), as stored: the
    // orientation is not applied here but reported in meta, with the
    // profile. 1, or 0 after recording "cannot decode <path> (<reason>)".
    int (*decode)(const char *path, const unsigned char *data, int64_t size, const decode_options &options,
                  rgba_image *image, image_meta *meta);
    // The picture to bytes in memory. 1, or 0 (no text recorded: the
    // operation says what failed). A codec never writes a file.
    int (*encode)(rgba_image *image, const encode_options &options, byte_buffer *out);
    // Optional: a lossless rewrite of a file of this same format without
    // decoding its pixels (JPEG's coefficients). 1; 0 after recording why the
    // input was refused; -1 when the encoding failed (no text recorded).
    // The profile follows the metadata policy (TARVEL_META_*); lenient as
    // in decode_options.
    int (*rewrite)(const char *path, const unsigned char *data, int64_t size, int metadata, bool lenient,
                   byte_buffer *out);
    // Optional, for exact formats: the input's own bytes as a lossless
    // result of the same format, stripped of its metadata but meta's profile.
    // A lossless re-encoding that cannot beat them gives way to them. 1, or 0
    // when they cannot be made.
    int (*keep)(const unsigned char *data, int64_t size, const image_meta *meta, byte_buffer *out);
    // Optional: a fixed-quality encoding of a file of this same format, at
    // its own size, made from what the file stores without decoding it to
    // a picture (JPEG's coefficients requantized). The profile follows the
    // metadata policy. 1 with the picture's size; 0 after recording why the
    // input was refused; -1 when the encoding failed (no text recorded); 2
    // when this input is not one it takes (an orientation to apply, a
    // sampling it does not keep): the caller decodes it instead. threads as
    // in encode_options. With a box to fit (options.fit_width or
    // fit_height) and threads > 1, the picture shrunk to fit as the pixel
    // path shrinks it: width and height the new size, input_width and
    // input_height the stored one; 2 as well when it takes no such input.
    // Otherwise input_width and input_height are left as they are.
    int (*requantize)(const char *path, const unsigned char *data, int64_t size, const decode_options &options,
                      int quality, int threads, int metadata, byte_buffer *out, int *width, int *height,
                      int *input_width, int *input_height);
    // Optional, for QUALITY_ENCODER: the encoder's own setting a quality
    // maps to (the qualities of one setting make one file); null when each
    // quality is a setting of its own.
    int (*setting)(int quality);
    // Optional, for a codec whose library is loaded when first used: null
    // while it can be used, else why not, as one line (the job that asks
    // for the format fails with it). Null for the codecs always there.
    const char *(*unavailable)();
};

// The row of a format code, null for none.
const codec *codec_of(int format);
// The row whose signature the bytes carry, null for none.
const codec *codec_sniff(const unsigned char *data, int64_t size);
// The row an extension (without the dot, any letter case) names, null for none.
const codec *codec_of_extension(const char *ext);
// The text after the last '.' of a path's last component, or null when it
// has none (no dot, a dot at its end, or, unless hidden_counts, a name
// whose only dot leads it, ".png").
const char *path_extension(const char *path, bool hidden_counts);
// Every row, in format-code order.
const codec *const *codec_rows(int *count);

#endif
