// The one pipeline every operation runs: read the input once, decode it
// once, plan the transforms from the output codec's capabilities (the
// orientation, the metadata policy, shrinking), run a search strategy for
// the bytes, then hand them to one safe write (or to the caller's memory).
//
//   pipeline.cpp  the request, decoding, planning and the endings
//   search.cpp    the strategies: fixed quality, byte-budget bisection over
//                 the encoder's quality, the scale ladder
//   dir.cpp       directory runs: the classic batch and the options API's
#ifndef TARVEL_PIPELINE_H
#define TARVEL_PIPELINE_H

#include <cstdint>

#include "codecs/codec.h"
#include "core/types.h"
#include "tarvel.h"

// What one operation is asked to do.
struct job_request {
    const char *op = "quality"; // the operation's name in its texts
    int operation = TARVEL_OP_QUALITY;
    int quality = 75; // already clamped to 1..100
    int64_t target_bytes = 0;
    const codec *format = nullptr; // explicit output format; null: the output name's, else the input's
    bool strict_name = false;      // an output extension that names no format is refused (else ignored)
    bool never_larger = false;
    int metadata = TARVEL_META_DEFAULT;
    int64_t max_pixels = 0;
    bool lenient = false;
    int threads = 1;
    bool shrink_png = true;
    double look_distance = 0; // TARVEL_OP_TARGET_LOOK: > 0, the bound; else the level's
    int look_level = TARVEL_LOOK_HIGH;
    unsigned look_formats = 0; // TARVEL_FORMAT_BIT()s to choose among; 0: the one output format
    bool palette = false;
    int max_width = 0, max_height = 0; // 0: no bound
    bool upscale = false;
};

// A quality clamped to 1..100, as every entry point takes it.
inline int clamp_quality(int quality) { return quality > 100 ? 100 : quality <= 0 ? 1 : quality; }

// The options record read into a request (null: the defaults). 1, or 0
// after recording why the options are refused.
int request_from_options(const tarvel_options *options, job_request *r);

// What a run made: the bytes and the record. missed: a byte budget was not
// met (bytes then hold the last trial, result their size).
struct product {
    byte_buffer bytes;
    tarvel_result result{};
    bool missed = false;
    bool same_as_input = false; // bytes are exactly the input's (never-larger)
};

// One image from a path to a path. Returns 1 with *result filled; 0 after
// recording why (for a missed budget with result and *missed set too).
int run_path(const job_request &r, const char *input_path, const char *output_path, tarvel_result *result,
             bool *missed);
// One image from bytes to bytes (in the product).
int run_memory(const job_request &r, const void *data, size_t size, product *p);

// ---- search.cpp
struct input_file;
// The search strategies, over one decoded (and transformed) picture. Each
// fills p->bytes and the quality/scale of p->result; 0 after recording why
// (a missed budget is a success with p->missed set).
int search_fixed(const job_request &r, const codec *out, rgba_image *image, const image_meta *meta,
                 const char *output_name, product *p);
int search_bisect(const job_request &r, const codec *out, rgba_image *image, const image_meta *meta, product *p);
int search_ladder(const job_request &r, const codec *out, rgba_image *image, const image_meta *meta, product *p);

// ---- look.cpp
// The bound a target-look request asks for.
double look_target(const job_request &r);
// The smallest encoding within the bound, of out or of the best of the
// allowed formats: fills p->bytes and the format, quality, distance and
// encodes of p->result.
// A miss prefers the closest candidate no larger than input_size (0: no
// bound).
int search_look(const job_request &r, const codec *out, rgba_image *image, const image_meta *meta, int64_t input_size,
                product *p);
// The path a chosen format is written to: output_path when its extension
// names the winner, else output_path with the winner's name for an
// extension. NUL-terminated in *path; false when memory runs out.
int look_output_path(const char *output_path, const codec *winner, byte_buffer *path);

#endif
