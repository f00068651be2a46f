// The options API: one call with an options record and a result record,
// from paths or from memory, and the format helpers the front-ends use
// instead of rules of their own.

#include <climits>
#include <cstdio>
#include <cstring>

#include "codecs/codec.h"
#include "core/errors.h"
#include "core/io.h"
#include "pipeline/pipeline.h"
#include "tarvel.h"

namespace {

// Copies a result into the caller's record, as much of it as the caller's
// record holds (size 0: the whole record).
void give_result(const tarvel_result &r, tarvel_result *out) {
    // Does nothing for a null out. Otherwise the caller must have set out->size beforehand, as it
    // decides how many bytes may be written.
    if (!out) return;
    // A size beyond this library's record is cut to sizeof r, so the tail of a longer caller
    // record stays untouched.
    const size_t size = out->size == 0 || out->size > sizeof r ? sizeof r : out->size;
    tarvel_result copy = r;
    // Tells the caller how many bytes were filled; tarvel_result_json relies on it before reading
    // the later fields.
    copy.size = size;
    memcpy(out, &copy, size);
}

} // namespace

extern "C" TARVEL_API int tarvel_options_init(tarvel_options *options) {
    if (!options) return 0;
    // A field with no line below starts as zero.
    memset(options, 0, sizeof *options);
    options->size = sizeof *options;
    options->operation = TARVEL_OP_QUALITY;
    options->quality = 75;
    options->format = TARVEL_FORMAT_AUTO;
    options->metadata = TARVEL_META_DEFAULT;
    // 536870911 pixels: at 4 bytes each that is 2147483644 bytes, the most whole RGBA pixels an
    // int can count.
    options->max_pixels = INT_MAX / 4;
    options->strictness = TARVEL_DECODE_STRICT;
    options->threads = 1;
    options->shrink_png = 1;
    options->palette = 0;
    options->max_width = 0;
    options->max_height = 0;
    options->upscale = 0;
    return 1;
}

// The caller's result is written only on success. A missed budget returns 0 like other failures,
// its flag and sizes dropped here.
extern "C" TARVEL_API int tarvel_compress(const char *input_path, const char *output_path,
                                          const tarvel_options *options, tarvel_result *result) {
    if (!input_path || !output_path) return set_err("compress: NULL input/output"), 0;
    job_request r;
    if (!request_from_options(options, &r)) return 0;
    tarvel_result made{};
    bool missed = false;
    if (!run_path(r, input_path, output_path, &made, &missed)) return 0;
    give_result(made, result);
    return 1;
}

// On success the caller owns the block in *output and gives it back through tarvel_free.
extern "C" TARVEL_API int tarvel_compress_memory(const void *input, size_t input_size, void **output,
                                                 size_t *output_size, const tarvel_options *options,
                                                 tarvel_result *result) {
    // Cleared before the argument check, so each failure leaves a null block and a zero size,
    // which tarvel_free accepts.
    if (output) *output = nullptr;
    if (output_size) *output_size = 0;
    if (!input || !output || !output_size) return set_err("compress_memory: NULL input/output"), 0;
    job_request r;
    if (!request_from_options(options, &r)) return 0;
    product p;
    if (!run_memory(r, input, input_size, &p)) return 0;
    *output_size = (size_t)p.bytes.size;
    *output = p.bytes.release();
    give_result(p.result, result);
    return 1;
}

extern "C" TARVEL_API void tarvel_free(void *block) { free(block); }

extern "C" TARVEL_API const char *tarvel_format_name(int format) {
    const codec *c = codec_of(format);
    return c ? c->name : nullptr;
}

// Callers can list extensions by counting index up from 0 until null: AVIF gives "avif" at 0 and
// null at 1.
extern "C" TARVEL_API const char *tarvel_format_extension(int format, int index) {
    const codec *c = codec_of(format);
    if (!c || index < 0) return nullptr;
    // Walks to the null terminator instead of indexing directly, so a large index cannot read past
    // the array.
    for (int i = 0; c->extensions[i]; ++i)
        if (i == index) return c->extensions[i];
    return nullptr;
}

extern "C" TARVEL_API int tarvel_format_from_name(const char *name) {
    const codec *c = name ? codec_of_extension(name) : nullptr;
    return c ? c->format : 0;
}

// Returns the number of rows, not of entries written: with 5 rows and capacity 2 it fills 2 and
// returns 5. A null formats just asks for the count.
extern "C" TARVEL_API int tarvel_formats(int *formats, int capacity) {
    int count = 0;
    const codec *const *rows = codec_rows(&count);
    for (int i = 0; formats && i < count && i < capacity; ++i) formats[i] = rows[i]->format;
    return count;
}

extern "C" TARVEL_API int tarvel_sniff(const void *data, size_t size) {
    if (!data || size < 2) return 0;
    // The cap keeps a huge size_t from turning negative as int64_t.
    const codec *c = codec_sniff((const unsigned char *)data, (int64_t)(size > INT_MAX ? INT_MAX : size));
    return c ? c->format : 0;
}

// Returns 0 for a null path or one without an extension, but -1 for an extension no codec claims.
extern "C" TARVEL_API int tarvel_format_of_path(const char *path) {
    const char *ext = path ? path_extension(path, false) : nullptr;
    if (!ext) return 0;
    const codec *c = codec_of_extension(ext);
    return c ? c->format : -1;
}

extern "C" TARVEL_API int tarvel_same_file(const char *a, const char *b) { return a && b && same_file(a, b) ? 1 : 0; }

// Returns snprintf's count, the full length without the terminator, so a value of capacity or more
// means the text was cut. A null record gives -1.
extern "C" TARVEL_API int tarvel_result_json(const tarvel_result *r, char *buffer, size_t capacity) {
    if (!r) return -1;
    const int64_t saved = r->input_bytes - r->output_bytes;
    // 1000 bytes in and 250 out give 75.00; an output that grew to 1200 gives -20.00. An empty
    // input gives 0 instead of dividing by zero.
    const double ratio = r->input_bytes > 0 ? (double)saved * 100.0 / (double)r->input_bytes : 0.0;
    const char *format = tarvel_format_name(r->format);
    char empty = 0;
    // Lets a call without a buffer measure the text: only the terminator lands in this one byte.
    if (!buffer || capacity == 0) buffer = &empty, capacity = 1;
    // A target-look result adds how close it came and what it took.
    char look[96] = "";
    // A field is read only if the record's size covers it, since a shorter caller record ends
    // before it.
    if (r->size >= offsetof(tarvel_result, encodes) + sizeof r->encodes && r->encodes > 0) {
        // Tested apart from encodes: a record too short for this field omits the key rather than
        // reporting false.
        const bool has_missed = r->size >= offsetof(tarvel_result, look_missed) + sizeof r->look_missed;
        snprintf(look, sizeof look, ",\"distance\":%.4f,\"encodes\":%d%s", r->distance, r->encodes,
                 !has_missed      ? ""
                 : r->look_missed ? ",\"look_missed\":true"
                                  : ",\"look_missed\":false");
    }
    return snprintf(buffer, capacity,
                    "{\"input_size\":%ld,\"output_size\":%ld,\"ratio\":%.2f,\"saved_bytes\":%ld,"
                    "\"input_width\":%d,\"input_height\":%d,\"output_width\":%d,\"output_height\":%d,"
                    "\"format\":\"%s\",\"quality\":%d,\"scale\":%d,\"input_kept\":%s%s}",
                    (long)r->input_bytes, (long)r->output_bytes, ratio, (long)saved, r->input_width, r->input_height,
                    r->output_width, r->output_height, format ? format : "", r->quality, r->scale,
                    r->input_kept ? "true" : "false", look);
}
