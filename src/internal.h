// Everything inside the library, in one include for the white-box tests,
// the fuzz harnesses and the microbenchmark. The library's own sources
// include only the headers they need. Nothing here is exported: the
// library's interface is tarvel.h.
//
//   api/       the exported functions: the eight classic ones, the options
//              API, the per-thread error text and statistics
//   pipeline/  decode once, plan, search, write: every operation's one path
//   codecs/    the codec table, and one folder per format
//   meta/      EXIF orientation and ICC profiles
//   pixels/    pixel work: compositing, resizing
//   core/      the shared types, reading inputs, writing outputs, the errors
#ifndef TARVEL_INTERNAL_H
#define TARVEL_INTERNAL_H

#include "codecs/bmp/bmp.h"
#include "codecs/codec.h"
#include "codecs/jpeg/arith.h"
#include "codecs/jpeg/check.h"
#include "codecs/jpeg/jpeg.h"
#include "codecs/png/png.h"
#include "core/errors.h"
#include "core/io.h"
#include "core/types.h"
#include "meta/icc_srgb.h"
#include "meta/meta.h"
#include "pipeline/pipeline.h"
#include "pixels/pixels.h"
#include "tarvel.h"

// An input read and decoded by its codec row and turned upright, as the
// pipeline does: 1 with the picture and its format, or 0 with the text.
inline int load_rgba(const char *path, rgba_image *image, int *format) {
    input_file in;
    if (!read_input(path, &in)) return 0;
    image_meta meta;
    rgba_image decoded{0, 0, nullptr};
    if (!in.format->decode(path, in.data, in.size, decode_options{}, &decoded, &meta)) return 0;
    if (!apply_orientation(&decoded, meta.orientation)) {
        free(decoded.pixels);
        return fail_nomem(path);
    }
    *image = decoded;
    *format = in.format->format;
    return 1;
}

#endif
