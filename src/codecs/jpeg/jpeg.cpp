// JPEG through libjpeg: decoding to RGBA, encoding from RGB in memory, the
// target-size quality search, and the lossless rewrite of a JPEG's entropy
// coding.
//
// libjpeg reports errors by calling error_exit, which must not return: ours
// formats libjpeg's message and longjmps back. Every function that calls
// setjmp owns only C objects (the libjpeg structs, malloc'd blocks) kept in
// a struct reached through a pointer, so their values survive the jump, and
// releases them on its error path; no object with a destructor lives in a
// frame a longjmp crosses.

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <pthread.h>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <jerror.h>

#include "codecs/codec.h"
#include "codecs/jpeg/jpeg.h"
#include "codecs/jpeg/rdo.h"
#include "core/errors.h"
#include "core/parallel.h"
#include "meta/meta.h"
#include "pixels/pixels.h"
#include "pixels/resize.h"

namespace {

// A progressive file may hold any number of scans, each a pass over the
// coefficients; encoders write about ten. More than this is refused.
constexpr int max_scans = 500;

// The error manager: libjpeg's fields first, then where to jump and why.
struct jpeg_failure {
    jpeg_error_mgr mgr;
    jmp_buf jump;
    char reason[JMSG_LENGTH_MAX];
    bool lenient; // corrupt data is decoded as well as it can be, not refused
};

[[noreturn]] void fail_with(j_common_ptr cinfo, const char *reason) {
    auto *f = (jpeg_failure *)cinfo->err;
    snprintf(f->reason, sizeof f->reason, "%s", reason);
    longjmp(f->jump, 1);
}

[[noreturn]] void on_error(j_common_ptr cinfo) {
    auto *f = (jpeg_failure *)cinfo->err;
    // A frame side above what libjpeg handles is a picture too large to
    // decode, the same refusal as the RGBA bound.
    if (cinfo->err->msg_code == JERR_IMAGE_TOO_BIG) fail_with(cinfo, "image too large");
    char message[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, message);
    snprintf(f->reason, sizeof f->reason, "%s", message);
    longjmp(f->jump, 1);
}

// The warnings that mean the entropy-coded data is damaged or missing: the
// decoder would go on with made-up coefficients.
bool corrupt_data(int code) {
    return code == JWRN_HIT_MARKER || code == JWRN_HUFF_BAD_CODE || code == JWRN_ARITH_BAD_CODE ||
           code == JWRN_MUST_RESYNC || code == JWRN_BOGUS_PROGRESSION;
}

// A file that ends before its data does is refused. Damaged data is
// refused with libjpeg's own words, unless the caller asked for a lenient
// decoding. Warnings that whole files carry (stray bytes between markers,
// as camera files have; a bad ICC segment, which is read apart; an unknown
// JFIF revision) are counted and passed over. Trace messages (level 1 and
// up) are dropped.
void on_message(j_common_ptr cinfo, int level) {
    if (level >= 0) return;
    const int code = cinfo->err->msg_code;
    if (code == JWRN_JPEG_EOF) fail_with(cinfo, "truncated");
    if (corrupt_data(code) && !((jpeg_failure *)cinfo->err)->lenient) {
        char message[JMSG_LENGTH_MAX];
        (*cinfo->err->format_message)(cinfo, message);
        fail_with(cinfo, message);
    }
    cinfo->err->num_warnings++;
}

void init_failure(jpeg_failure *f, bool lenient = false) {
    jpeg_std_error(&f->mgr);
    f->mgr.error_exit = on_error;
    f->mgr.emit_message = on_message;
    f->reason[0] = '\0';
    f->lenient = lenient;
}

// Called by libjpeg while it absorbs a multi-scan file: stops a file with
// too many scans before it costs a pass per scan.
void on_progress(j_common_ptr cinfo) {
    if (cinfo->is_decompressor && ((j_decompress_ptr)cinfo)->input_scan_number > max_scans)
        fail_with(cinfo, "too many scans");
}

// A decompressor reading from memory with the error manager and the scan
// count in place; the header read and checked against the RGBA bound.
void open_decoder(jpeg_decompress_struct *c, jpeg_failure *f, jpeg_progress_mgr *progress, const unsigned char *data,
                  int64_t size) {
    memset(c, 0, sizeof *c);
    c->err = &f->mgr;
    jpeg_create_decompress(c);
    memset(progress, 0, sizeof *progress);
    progress->progress_monitor = on_progress;
    c->progress = progress;
    jpeg_mem_src(c, data, (unsigned long)size);
    jpeg_read_header(c, TRUE);
    // The decoded picture is one block of 8-bit RGBA.
    if ((int64_t)c->image_width * c->image_height * 4 > INT_MAX) fail_with((j_common_ptr)c, "image too large");
}

// ---------------------------------------------------------------- decoding

struct decoder {
    jpeg_decompress_struct cinfo;
    jpeg_failure failure;
    jpeg_progress_mgr progress;
    unsigned char *pixels;
};

// Adobe CMYK (as Photoshop and libjpeg write it, marked by an APP14 Adobe
// segment) stores every ink inverted; without the marker the inks are
// plain. One row of CMYK becomes RGBA in place.
void cmyk_row_to_rgba(unsigned char *p, JDIMENSION width, bool inverted) {
    for (JDIMENSION x = 0; x < width; ++x, p += 4) {
        unsigned c = p[0], m = p[1], y = p[2], k = p[3];
        if (!inverted) c = 255 - c, m = 255 - m, y = 255 - y, k = 255 - k;
        p[0] = (unsigned char)((c * k + 127) / 255);
        p[1] = (unsigned char)((m * k + 127) / 255);
        p[2] = (unsigned char)((y * k + 127) / 255);
        p[3] = 255;
    }
}

// The output the decoder is set up for: RGBA, or CMYK that becomes RGBA.
bool set_output(jpeg_decompress_struct *c) {
    bool cmyk = c->jpeg_color_space == JCS_CMYK || c->jpeg_color_space == JCS_YCCK;
    c->out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    return cmyk;
}

int run_decoder(decoder *d, const unsigned char *data, int64_t size, rgba_image *image, int fit_width, int fit_height,
                image_meta *meta) {
    jpeg_decompress_struct *c = &d->cinfo;
    if (setjmp(d->failure.jump)) {
        jpeg_destroy_decompress(c);
        free(d->pixels);
        d->pixels = nullptr;
        return 0;
    }
    open_decoder(c, &d->failure, &d->progress, data, size);
    const bool cmyk = set_output(c);
    bool scaled = false;
    if (fit_width > 0 || fit_height > 0) {
        fit_box box;
        box.max_width = fit_width, box.max_height = fit_height;
        int w, h;
        if (fit_dimensions((int)c->image_width, (int)c->image_height, box, &w, &h)) {
            const dct_scale s = jpeg_dct_scale((int)c->image_width, (int)c->image_height, w, h);
            if (s.num != s.denom) {
                c->scale_num = (unsigned)s.num;
                c->scale_denom = (unsigned)s.denom;
                scaled = true;
            }
        }
    }
    jpeg_start_decompress(c);
    // A progressive file has been read whole by now: the pixel block comes
    // after everything that can refuse it.
    size_t stride = (size_t)c->output_width * 4;
    d->pixels = (unsigned char *)malloc(stride * c->output_height);
    if (!d->pixels) fail_with((j_common_ptr)c, "out of memory");
    while (c->output_scanline < c->output_height) {
        JSAMPROW rows[8];
        JDIMENSION first = c->output_scanline, n = c->output_height - first;
        if (n > 8) n = 8;
        for (JDIMENSION i = 0; i < n; ++i) rows[i] = d->pixels + (first + i) * stride;
        JDIMENSION got = jpeg_read_scanlines(c, rows, n);
        if (cmyk)
            for (JDIMENSION i = 0; i < got; ++i) cmyk_row_to_rgba(rows[i], c->output_width, c->saw_Adobe_marker);
    }
    jpeg_finish_decompress(c);
    image->width = (int)c->output_width;
    image->height = (int)c->output_height;
    image->pixels = d->pixels;
    if (scaled && meta) {
        meta->stored_width = (int)c->image_width;
        meta->stored_height = (int)c->image_height;
    }
    d->pixels = nullptr;
    jpeg_destroy_decompress(c);
    return 1;
}

// A sequential file whose picture would take more than this is first
// decoded at an eighth of its size: its whole entropy-coded data is read
// and judged (damage refused as in the real decoding) in a few rows of
// memory, so that a file whose data ends early is refused before the full
// picture's block is made. A progressive file is read whole into its
// coefficients before any row either way.
constexpr int64_t scout_above_bytes = (int64_t)64 << 20;

// 1 when the scan data decodes as decode_jpeg would decode it (or the
// file needs no scouting), 0 with the reason in d->failure.
int run_scout(decoder *d, const unsigned char *data, int64_t size) {
    jpeg_decompress_struct *c = &d->cinfo;
    if (setjmp(d->failure.jump)) {
        jpeg_destroy_decompress(c);
        free(d->pixels);
        d->pixels = nullptr;
        return 0;
    }
    open_decoder(c, &d->failure, &d->progress, data, size);
    if (c->progressive_mode || (int64_t)c->image_width * c->image_height * 4 <= scout_above_bytes) {
        jpeg_destroy_decompress(c);
        return 1;
    }
    set_output(c);
    c->scale_num = 1;
    c->scale_denom = 8;
    c->do_fancy_upsampling = FALSE;
    jpeg_start_decompress(c);
    d->pixels = (unsigned char *)malloc((size_t)c->output_width * 4);
    if (!d->pixels) fail_with((j_common_ptr)c, "out of memory");
    while (c->output_scanline < c->output_height) {
        JSAMPROW row = d->pixels;
        jpeg_read_scanlines(c, &row, 1);
    }
    jpeg_finish_decompress(c);
    jpeg_destroy_decompress(c);
    free(d->pixels);
    d->pixels = nullptr;
    return 1;
}

// Sets the decoder up for the pixels as decode_jpeg would, without reading
// the scans (in buffered-image mode the start returns before them): 1 when
// every step up to the first row would be taken, 0 with the reason in
// d->failure. The lossless rewrite asks this before it reads coefficients,
// so it refuses what a decoding refuses (a sampling the decoder cannot
// scale, a colour space it cannot convert).
int decoder_sets_up(decoder *d, const unsigned char *data, int64_t size) {
    jpeg_decompress_struct *c = &d->cinfo;
    if (setjmp(d->failure.jump)) {
        jpeg_destroy_decompress(c);
        return 0;
    }
    open_decoder(c, &d->failure, &d->progress, data, size);
    set_output(c);
    c->buffered_image = TRUE;
    jpeg_start_decompress(c);
    jpeg_destroy_decompress(c);
    return 1;
}

// ---------------------------------------------------------------- encoding

// libjpeg's destination: one growing byte_buffer the caller owns.
struct memory_destination {
    jpeg_destination_mgr pub;
    byte_buffer *out;
};

void dest_init(j_compress_ptr cinfo) {
    auto *d = (memory_destination *)cinfo->dest;
    d->out->size = 0;
    if (!d->out->reserve(16384)) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 0);
    d->pub.next_output_byte = d->out->data.get();
    d->pub.free_in_buffer = d->out->capacity;
}

// The block is full: double it and go on after what is written.
boolean dest_empty(j_compress_ptr cinfo) {
    auto *d = (memory_destination *)cinfo->dest;
    size_t used = d->out->capacity;
    if (!d->out->reserve(used + 1)) ERREXIT1(cinfo, JERR_OUT_OF_MEMORY, 1);
    d->pub.next_output_byte = d->out->data.get() + used;
    d->pub.free_in_buffer = d->out->capacity - used;
    return TRUE;
}

void dest_term(j_compress_ptr cinfo) {
    auto *d = (memory_destination *)cinfo->dest;
    d->out->size = (int64_t)(d->out->capacity - d->pub.free_in_buffer);
}

void use_memory_destination(jpeg_compress_struct *c, memory_destination *d, byte_buffer *out) {
    d->pub.init_destination = dest_init;
    d->pub.empty_output_buffer = dest_empty;
    d->pub.term_destination = dest_term;
    d->out = out;
    c->dest = &d->pub;
}

// ---------------------------------------------------------------- lossless

// Both libjpeg objects of a rewrite share one error manager; `writing`
// tells whose failure it was.
struct transcoder {
    jpeg_decompress_struct in;
    jpeg_compress_struct out;
    jpeg_failure failure;
    jpeg_progress_mgr progress;
    memory_destination dest;
    const image_meta *meta; // the profile and orientation the rewrite carries
    bool out_created;
    bool writing;
    long warnings;   // the decoder's, counted before the encoder resets the count
    bool incomplete; // a progressive file that leaves coefficients unrefined
};

// Writes the coefficients read into t->in with optimized tables into b.
void write_coefficients(transcoder *t, jvirt_barray_ptr *coefficients, byte_buffer *b) {
    jpeg_compress_struct *o = &t->out;
    use_memory_destination(o, &t->dest, b);
    jpeg_copy_critical_parameters(&t->in, o);
    // Ink values keep their meaning only with the input's Adobe marker, or
    // without it when the input had none.
    if (t->in.jpeg_color_space == JCS_CMYK) o->write_Adobe_marker = t->in.saw_Adobe_marker;
    o->optimize_coding = TRUE;
    jpeg_write_coefficients(o, coefficients);
    // The pixels stay as they are stored, so the orientation goes with them
    // in a minimal EXIF block, then the profile when it describes the
    // file's components; both right after the JFIF segment.
    const image_meta *meta = t->meta;
    if (meta && meta->orientation != 1) {
        unsigned char exif[exif_segment_size];
        exif_orientation_segment(meta->orientation, exif);
        jpeg_write_marker(o, JPEG_APP0 + 1, exif + 4, (unsigned)(exif_segment_size - 4));
    }
    if (meta && meta->icc && icc_fits_components(meta, o->num_components))
        jpeg_write_icc_profile(o, meta->icc.get(), (unsigned)meta->icc_size);
    jpeg_finish_compress(o);
}

// Reads the coefficients of a JPEG and writes them baseline, with
// optimized tables, into *out. Returns 1, or 0 with the reason in
// t->failure.
//
// Progressive coding is not tried: on the bench's JPEGs (three of them
// progressive, 80 % of the bytes) writing it too and keeping the smaller
// saved 0.3 % of the bytes for 1.74 times the time of the baseline rewrite.
// A progressive input whose own coding is smaller than the rewrite is kept
// as it is (see lossless_jpeg).
int run_transcoder(transcoder *t, const unsigned char *data, int64_t size, byte_buffer *out) {
    t->out_created = false;
    t->writing = false;
    if (setjmp(t->failure.jump)) {
        if (t->out_created) jpeg_destroy_compress(&t->out);
        jpeg_destroy_decompress(&t->in);
        return 0;
    }
    open_decoder(&t->in, &t->failure, &t->progress, data, size);
    jvirt_barray_ptr *coefficients = jpeg_read_coefficients(&t->in);
    t->warnings = t->failure.mgr.num_warnings;
    // A coefficient some scan left unsent or short of its last bits is
    // estimated by the decoder's block smoothing when it makes pixels; the
    // rewrite would store it as read, fully known, and decode differently.
    t->incomplete = false;
    if (t->in.progressive_mode && t->in.coef_bits)
        for (int ci = 0; ci < t->in.num_components; ++ci)
            for (int k = 0; k < DCTSIZE2; ++k) t->incomplete |= t->in.coef_bits[ci][k] != 0;
    t->writing = true;
    memset(&t->out, 0, sizeof t->out);
    t->out.err = &t->failure.mgr;
    jpeg_create_compress(&t->out);
    t->out_created = true;
    write_coefficients(t, coefficients, out);
    t->failure.mgr.num_warnings = 0;
    jpeg_finish_decompress(&t->in);
    t->warnings += t->failure.mgr.num_warnings;
    jpeg_destroy_compress(&t->out);
    jpeg_destroy_decompress(&t->in);
    return 1;
}

} // namespace

// ---------------------------------------------------------------- interface

int decode_jpeg(const char *input_path, const unsigned char *data, int64_t size, rgba_image *image, bool lenient,
                int fit_width, int fit_height, image_meta *meta) {
    decoder d;
    init_failure(&d.failure, lenient);
    d.pixels = nullptr;
    if (!run_scout(&d, data, size) || !run_decoder(&d, data, size, image, fit_width, fit_height, meta)) {
        char reason[JMSG_LENGTH_MAX];
        return set_err("cannot decode %s (%s)", input_path, printable_reason(d.failure.reason, reason, sizeof reason)),
               0;
    }
    return 1;
}

// The RGB bytes the JPEG encoder gets: R, G, B copied while every alpha is
// 255, the whole image composited on white as soon as one is not. The copy
// and the opacity scan run together, a block of pixels at a time, so an
// opaque image is read once.
unsigned char *make_jpeg_rgb(const rgba_image *image) {
    unsigned char *rgb = alloc_rgb(image);
    if (!rgb) return nullptr;
    int64_t n = (int64_t)image->width * image->height;
    const int64_t block = 4096;
    for (int64_t start = 0; start < n; start += block) {
        int64_t count = n - start < block ? n - start : block;
        const unsigned char *p = image->pixels + 4 * start;
        unsigned char *q = rgb + 3 * start;
        unsigned opaque = 255;
        for (int64_t i = 0; i < count; ++i, p += 4, q += 3) {
            q[0] = p[0], q[1] = p[1], q[2] = p[2];
            opaque &= p[3];
        }
        if (opaque != 255) {
            composite_on_white(image, rgb, n);
            break;
        }
    }
    return rgb;
}

// True when every pixel of n RGB triples has R = G = B; stops at the first
// that has not.
static bool rgb_is_grey(const unsigned char *rgb, int64_t n) {
    for (int64_t i = 0; i < n; ++i, rgb += 3)
        if (rgb[0] != rgb[1] || rgb[1] != rgb[2]) return false;
    return true;
}

// One pass over the RGBA bytes: whether every alpha is 255, and whether
// every pixel has R = G = B.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "scan_rgba reads a pixel as a little-endian word");
// Bands of the pixels, scanned on up to `threads` threads; the bands'
// findings are an AND and an OR, the same in any order.
struct rgba_scan {
    const unsigned char *pixels;
    int64_t n;
    int bands;
    uint32_t alpha[64], colour[64];
};

static void scan_band(void *context, int b) {
    auto *s = (rgba_scan *)context;
    const int64_t first = s->n * b / s->bands, end = s->n * (b + 1) / s->bands;
    // A pixel at a time as one little-endian word: A is the top byte, and
    // R = G = B makes the low two bytes of w ^ (w >> 8) zero.
    uint32_t alpha = 0xFFFFFFFFu, colour = 0;
    for (int64_t i = first; i < end; ++i) {
        uint32_t w;
        memcpy(&w, s->pixels + 4 * i, 4);
        alpha &= w;
        colour |= (w ^ (w >> 8)) & 0xFFFFu;
    }
    s->alpha[b] = alpha;
    s->colour[b] = colour;
}

static void scan_rgba(const rgba_image *image, bool *opaque, bool *grey, int threads) {
    rgba_scan s;
    s.pixels = image->pixels;
    s.n = (int64_t)image->width * image->height;
    // Bands of at least 256 Ki pixels: below that a thread costs more than
    // it saves.
    const int64_t most = s.n >> 18;
    s.bands = threads > 1 ? (int)std::min<int64_t>({threads, 64, most > 1 ? most : 1}) : 1;
    run_parallel(s.bands, threads, scan_band, &s);
    uint32_t alpha = 0xFFFFFFFFu, colour = 0;
    for (int b = 0; b < s.bands; ++b) alpha &= s.alpha[b], colour |= s.colour[b];
    *opaque = (alpha >> 24) == 255;
    *grey = colour == 0;
}

int make_jpeg_source(const rgba_image *image, jpeg_source *src, int threads) {
    src->width = image->width;
    src->height = image->height;
    bool opaque = false;
    scan_rgba(image, &opaque, &src->grey, threads);
    if (opaque) {
        src->pixels = image->pixels;
        src->components = 4;
        return 1;
    }
    int64_t n = (int64_t)image->width * image->height;
    src->rgb.reset(make_jpeg_rgb(image));
    if (!src->rgb) return 0;
    src->pixels = src->rgb.get();
    src->components = 3;
    src->grey = rgb_is_grey(src->pixels, n);
    return 1;
}

int encode_jpeg_mem(const jpeg_source *src, int quality, byte_buffer *out, const image_meta *meta, int threads) {
    // The profile goes in when its colour space is the file's.
    const bool fits = meta && meta->icc && icc_space_is(meta, src->grey ? "GRAY" : "RGB ");
    jpeg_rdo_input in;
    in.width = src->width;
    in.height = src->height;
    in.pixels = src->pixels;
    in.components = src->components;
    in.grey = src->grey;
    in.icc = fits ? meta->icc.get() : nullptr;
    in.icc_size = fits ? meta->icc_size : 0;
    // Quality 100 asks for the closest file there is: every coefficient
    // rounded to its nearest step.
    jpeg_rdo_options options;
    options.trellis = quality < 100;
    options.threads = threads;
    return jpeg_rdo_encode_with(in, quality, options, out);
}

// The pixels to encode for a file that is to carry meta's profile: an RGB
// profile needs three components, so a grey picture stays in colour.
static int make_jpeg_source_for(const rgba_image *image, const image_meta *meta, jpeg_source *src, int threads = 1) {
    if (!make_jpeg_source(image, src, threads)) return 0;
    if (profile_wants_colour(meta)) src->grey = false;
    return 1;
}

int encode_jpg(const rgba_image *image, int quality, const image_meta *meta, byte_buffer *out) {
    jpeg_source src;
    if (!make_jpeg_source_for(image, meta, &src)) return 0;
    return encode_jpeg_mem(&src, quality, out, meta);
}

int jpeg_rewrite(const char *input_path, const unsigned char *data, int64_t size, int metadata, bool lenient,
                 byte_buffer *out) {
    // The same structural checks as before any decoding, then the
    // decoder's own set-up: the rewrite refuses whatever a decoding refuses.
    if (!(lenient ? check_jpeg : check_jpeg_scans)(input_path, data, size)) return 0;
    char reason[JMSG_LENGTH_MAX];
    {
        decoder d;
        init_failure(&d.failure, lenient);
        d.pixels = nullptr;
        if (!decoder_sets_up(&d, data, size) || !run_scout(&d, data, size))
            return set_err("cannot decode %s (%s)", input_path,
                           printable_reason(d.failure.reason, reason, sizeof reason)),
                   0;
    }
    // The pixels stay as they are stored: the file keeps the input's
    // orientation in a minimal EXIF block, and its profile as the policy
    // says, and nothing else of the input's metadata. The input's own
    // coding, stripped the same way, is kept when the rewrite is not
    // smaller.
    image_meta meta;
    if (!jpeg_read_meta(data, size, &meta)) return fail_nomem(input_path);
    apply_profile_policy(&meta, metadata);
    byte_buffer rewrite;
    transcoder t;
    init_failure(&t.failure, lenient);
    t.meta = &meta;
    if (!run_transcoder(&t, data, size, &rewrite)) {
        if (t.writing) return -1;
        return set_err("cannot decode %s (%s)", input_path, printable_reason(t.failure.reason, reason, sizeof reason)),
               0;
    }
    // A file the decoder warned about (stray bytes, damaged data decoded
    // leniently) or whose coefficients are not all fully sent decodes to
    // pixels that its coefficients rewritten would not: such a file keeps
    // its own coding, or is refused when that cannot be had.
    const bool own_coding = t.warnings > 0 || t.incomplete;
    byte_buffer stripped;
    const bool stripped_ok = jpeg_strip_meta(data, size, &stripped) && jpeg_add_meta(&stripped, &meta, true);
    if (own_coding && !stripped_ok)
        return set_err("cannot decode %s (%s)", input_path, "its own coding cannot be kept without its metadata"), 0;
    if (stripped_ok && (own_coding || stripped.size < rewrite.size)) rewrite = std::move(stripped);
    *out = std::move(rewrite);
    return 1;
}

// ---------------------------------------------------------------- requantizing

namespace {

struct requantizer {
    jpeg_decompress_struct in;
    jpeg_failure failure;
    jpeg_progress_mgr progress;
};

// Whether the input's layout is one the encoder writes as it is: YCbCr
// sampled 4:2:0, or one grey component, of 8-bit samples.
bool keeps_layout(const jpeg_decompress_struct *c) {
    if (c->data_precision != 8) return false;
    const jpeg_component_info *ci = c->comp_info;
    if (c->num_components == 1) return c->jpeg_color_space == JCS_GRAYSCALE;
    return c->num_components == 3 && c->jpeg_color_space == JCS_YCbCr && ci[0].h_samp_factor == 2 &&
           ci[0].v_samp_factor == 2 && ci[1].h_samp_factor == 1 && ci[1].v_samp_factor == 1 &&
           ci[2].h_samp_factor == 1 && ci[2].v_samp_factor == 1;
}

// True when every chroma coefficient is zero: the picture decodes grey.
bool chroma_is_empty(jpeg_decompress_struct *c, jvirt_barray_ptr *arrays) {
    for (int ci = 1; ci < 3; ++ci) {
        const jpeg_component_info *comp = &c->comp_info[ci];
        for (JDIMENSION by = 0; by < comp->height_in_blocks; ++by) {
            JBLOCKARRAY row = c->mem->access_virt_barray((j_common_ptr)c, arrays[ci], by, 1, FALSE);
            for (JDIMENSION bx = 0; bx < comp->width_in_blocks; ++bx)
                for (int k = 0; k < DCTSIZE2; ++k)
                    if (row[0][bx][k]) return false;
        }
    }
    return true;
}

// 1, 0 with the reason in q->failure, -1 when the encoder failed, 2 when the
// input's layout or coding is not one to requantize.
int run_requantizer(requantizer *q, const unsigned char *data, int64_t size, int quality, int threads, image_meta *meta,
                    byte_buffer *out, int *width, int *height) {
    jpeg_decompress_struct *c = &q->in;
    if (setjmp(q->failure.jump)) {
        jpeg_destroy_decompress(c);
        return 0;
    }
    open_decoder(c, &q->failure, &q->progress, data, size);
    if (!keeps_layout(c)) {
        jpeg_destroy_decompress(c);
        return 2;
    }
    jvirt_barray_ptr *arrays = jpeg_read_coefficients(c);
    // Coefficients a progressive file leaves unrefined are estimated by the
    // decoder's smoothing when it makes pixels; those files are decoded.
    bool incomplete = false;
    if (c->progressive_mode && c->coef_bits)
        for (int ci = 0; ci < c->num_components; ++ci)
            for (int k = 0; k < DCTSIZE2; ++k) incomplete |= c->coef_bits[ci][k] != 0;
    for (int ci = 0; ci < c->num_components; ++ci) incomplete |= !c->comp_info[ci].quant_table;
    if (incomplete) {
        jpeg_destroy_decompress(c);
        return 2;
    }
    const bool grey = c->num_components == 1 || (!profile_wants_colour(meta) && chroma_is_empty(c, arrays));
    const bool fits = meta->icc && icc_space_is(meta, grey ? "GRAY" : "RGB ");
    jpeg_rdo_coefficients in;
    in.width = (int)c->image_width;
    in.height = (int)c->image_height;
    in.components = grey ? 1 : 3;
    for (int ci = 0; ci < in.components; ++ci) {
        in.arrays[ci] = arrays[ci];
        in.steps[ci] = c->comp_info[ci].quant_table->quantval;
    }
    in.icc = fits ? meta->icc.get() : nullptr;
    in.icc_size = fits ? meta->icc_size : 0;
    jpeg_rdo_options options;
    options.trellis = quality < 100;
    options.threads = threads;
    if (!jpeg_rdo_requantize(in, quality, options, out)) {
        jpeg_destroy_decompress(c);
        return -1;
    }
    // What is left of the file is read as a decoding reads it.
    jpeg_finish_decompress(c);
    *width = in.width;
    *height = in.height;
    jpeg_destroy_decompress(c);
    return 1;
}

// A colour picture that is not requantized is encoded while it is
// decoded (jpeg_rdo_encode_rows): the rows the decoder gives are
// transformed on the other threads while it makes the next ones. The
// decoder's state and its error manager, as decode_jpeg has them.
struct row_reader {
    decoder d;
    bool destroyed;
};

int read_rows(void *context, unsigned char *const *rows, int n) {
    auto *r = (row_reader *)context;
    jpeg_decompress_struct *c = &r->d.cinfo;
    if (setjmp(r->d.failure.jump)) return -1;
    for (int got = 0; got < n;) {
        const JDIMENSION more = jpeg_read_scanlines(c, (JSAMPARRAY)rows + got, (JDIMENSION)(n - got));
        if (!more) fail_with((j_common_ptr)c, "truncated");
        got += (int)more;
    }
    // Past the last row the decoder's memory is let go before the
    // encoder's passes.
    if (c->output_scanline == c->output_height) {
        jpeg_finish_decompress(c);
        jpeg_destroy_decompress(c);
        r->destroyed = true;
    }
    return n;
}

// 1 written, 0 with the reason in r->d.failure, -1 when the encoder
// failed, 2 when the picture is not one to encode this way.
int run_row_encoder(row_reader *r, const unsigned char *data, int64_t size, int quality, int threads,
                    const image_meta *meta, byte_buffer *out, int *width, int *height) {
    jpeg_decompress_struct *c = &r->d.cinfo;
    r->destroyed = false;
    if (setjmp(r->d.failure.jump)) {
        jpeg_destroy_decompress(c);
        return 0;
    }
    open_decoder(c, &r->d.failure, &r->d.progress, data, size);
    if (c->num_components != 3 || (c->jpeg_color_space != JCS_YCbCr && c->jpeg_color_space != JCS_RGB)) {
        jpeg_destroy_decompress(c);
        return 2;
    }
    set_output(c);
    jpeg_start_decompress(c);
    jpeg_rdo_rows in;
    in.width = (int)c->output_width;
    in.height = (int)c->output_height;
    in.read = read_rows;
    in.context = r;
    in.may_be_grey = !profile_wants_colour(meta);
    const bool fits = meta->icc && icc_space_is(meta, "RGB ");
    in.icc = fits ? meta->icc.get() : nullptr;
    in.icc_size = fits ? meta->icc_size : 0;
    jpeg_rdo_options options;
    options.trellis = quality < 100;
    options.threads = threads;
    // From here libjpeg is called by read_rows alone, under its own jump.
    const int done = jpeg_rdo_encode_rows(in, quality, options, out);
    if (!r->destroyed) jpeg_destroy_decompress(c);
    if (done == -1) return 0; // the decoder's reason
    if (done == 0) return -1;
    if (done == 1) *width = in.width, *height = in.height;
    return done;
}

// A colour picture shrunk to fit is encoded while it is decoded and
// resized: a thread of its own decodes the rows (DCT-scaled) into a ring
// of rows, while the encoder's reader resizes each band of output rows
// once the decoder has made the rows its filter reads, and the encoder's
// other threads transform the bands read. The file is the one the pixel
// path makes: the pixels are resize_rgba's, the encoding
// jpeg_rdo_encode_rows's, the same at any thread count.
struct resize_reader {
    decoder d;
    band_resizer *resizer;
    int bands;      // of the resizer: about 64 output rows each (a few rows of the
                    // filter's floats), so the last, resized once the decoding
                    // has ended, is short
    int width;      // of the output
    int given;      // output rows given to the encoder
    int bands_done; // resizer bands run
    pthread_mutex_t lock;
    pthread_cond_t changed;
    int ring;    // rows of d.pixels, source row y in row y % ring (0: every row)
    int low;     // the first source row a band still to be resized reads
    int decoded; // decoded rows
    bool failed; // the decoder gave up (its reason in d.failure)
    bool stop;   // the encoder wants no more rows
};

// Decodes every row, telling the reader as they come; stops early when
// the encoder wants no more.
void decode_for_resize(resize_reader *r) {
    jpeg_decompress_struct *c = &r->d.cinfo;
    if (setjmp(r->d.failure.jump)) {
        pthread_mutex_lock(&r->lock);
        r->failed = true;
        pthread_cond_broadcast(&r->changed);
        pthread_mutex_unlock(&r->lock);
        return;
    }
    const size_t stride = (size_t)c->output_width * 4;
    while (c->output_scanline < c->output_height) {
        JSAMPROW rows[16];
        const JDIMENSION first = c->output_scanline, n = std::min<JDIMENSION>(16, c->output_height - first);
        // The ring's rows are written over once no band still to come reads
        // them.
        if (r->ring) {
            pthread_mutex_lock(&r->lock);
            while ((int)(first + n) > r->low + r->ring && !r->stop) pthread_cond_wait(&r->changed, &r->lock);
            const bool stop = r->stop;
            pthread_mutex_unlock(&r->lock);
            if (stop) return;
        }
        for (JDIMENSION i = 0; i < n; ++i)
            rows[i] = r->d.pixels + (r->ring ? (first + i) % (JDIMENSION)r->ring : first + i) * stride;
        for (JDIMENSION got = 0; got < n;) {
            const JDIMENSION more = jpeg_read_scanlines(c, rows + got, n - got);
            if (!more) fail_with((j_common_ptr)c, "truncated");
            got += more;
        }
        // The last rows are told once what follows them is read too.
        if (c->output_scanline == c->output_height) jpeg_finish_decompress(c);
        pthread_mutex_lock(&r->lock);
        r->decoded = (int)c->output_scanline;
        const bool stop = r->stop;
        pthread_cond_broadcast(&r->changed);
        pthread_mutex_unlock(&r->lock);
        if (stop) return;
    }
}

int read_resized(void *context, unsigned char *const *rows, int n) {
    auto *r = (resize_reader *)context;
    band_resizer &b = *r->resizer;
    for (int i = 0; i < n; ++i) {
        const int y = r->given + i;
        if (r->bands_done == 0 || b.end(r->bands_done - 1) <= y) {
            const int need = b.rows_needed(b.end(r->bands_done));
            pthread_mutex_lock(&r->lock);
            while (r->decoded < need && !r->failed) pthread_cond_wait(&r->changed, &r->lock);
            const bool failed = r->failed;
            pthread_mutex_unlock(&r->lock);
            if (failed) return -1;
            b.run(r->bands_done++);
            pthread_mutex_lock(&r->lock);
            r->low = b.rows_from(r->bands_done);
            pthread_cond_broadcast(&r->changed);
            pthread_mutex_unlock(&r->lock);
            // Past the last band the decoded picture is let go before the
            // encoder's passes.
            if (r->bands_done == b.bands()) {
                free(r->d.pixels);
                r->d.pixels = nullptr;
            }
        }
        memcpy(rows[i], b.row_for(y), (size_t)r->width * 4);
    }
    r->given += n;
    return n;
}

// The decoding's own thread.
void *resize_decoding(void *context) {
    decode_for_resize((resize_reader *)context);
    return nullptr;
}

// The decoder set up for a resize to fit, its rows not yet read: 1, 0
// with the reason in r->d.failure, 2 when the picture is not one to
// encode this way.
int start_resize_decoder(resize_reader *r, const unsigned char *data, int64_t size, const decode_options &o, int *w,
                         int *h) {
    jpeg_decompress_struct *c = &r->d.cinfo;
    if (setjmp(r->d.failure.jump)) {
        jpeg_destroy_decompress(c);
        free(r->d.pixels);
        r->d.pixels = nullptr;
        return 0;
    }
    open_decoder(c, &r->d.failure, &r->d.progress, data, size);
    fit_box box;
    box.max_width = o.fit_width, box.max_height = o.fit_height;
    if (c->num_components != 3 || (c->jpeg_color_space != JCS_YCbCr && c->jpeg_color_space != JCS_RGB) ||
        !fit_dimensions((int)c->image_width, (int)c->image_height, box, w, h)) {
        jpeg_destroy_decompress(c);
        return 2;
    }
    const dct_scale s = jpeg_dct_scale((int)c->image_width, (int)c->image_height, *w, *h);
    c->scale_num = (unsigned)s.num;
    c->scale_denom = (unsigned)s.denom;
    set_output(c);
    jpeg_start_decompress(c);
    // The box is fitted from the decoded size, as the pixel path fits it; a
    // picture decoded at its new size is that path's.
    if (!fit_dimensions((int)c->output_width, (int)c->output_height, box, w, h)) {
        jpeg_destroy_decompress(c);
        return 2;
    }
    // The decoded rows the bands still read, in a ring.
    r->bands = std::max(1, *h / 64);
    r->ring = band_resizer::ring_rows((int)c->output_height, *h, r->bands);
    r->d.pixels = (unsigned char *)malloc((size_t)c->output_width * 4 * (r->ring ? (size_t)r->ring : c->output_height));
    if (!r->d.pixels) fail_with((j_common_ptr)c, "out of memory");
    return 1;
}

// 1 written, 0 with the reason in r->d.failure, -1 when the encoder
// failed, 2 when the picture is not one to encode this way.
int run_resize_encoder(resize_reader *r, const unsigned char *data, int64_t size, const decode_options &o, int quality,
                       int threads, const image_meta *meta, byte_buffer *out, int *width, int *height, int *input_width,
                       int *input_height) {
    int w = 0, h = 0;
    r->d.pixels = nullptr;
    const int set_up = start_resize_decoder(r, data, size, o, &w, &h);
    if (set_up != 1) return set_up;
    jpeg_decompress_struct *c = &r->d.cinfo;
    const int stored_width = (int)c->image_width, stored_height = (int)c->image_height;
    rgba_image source{(int)c->output_width, (int)c->output_height, r->d.pixels};
    band_resizer resizer;
    if (!resizer.start(source, r->ring, w, h, r->bands)) {
        jpeg_destroy_decompress(c);
        free(r->d.pixels);
        r->d.pixels = nullptr;
        return -1;
    }
    r->resizer = &resizer;
    r->width = w;
    r->given = r->bands_done = r->decoded = r->low = 0;
    r->failed = r->stop = false;
    jpeg_rdo_rows in;
    in.width = w;
    in.height = h;
    in.read = read_resized;
    in.context = r;
    in.may_be_grey = !profile_wants_colour(meta);
    const bool fits = meta->icc && icc_space_is(meta, "RGB ");
    in.icc = fits ? meta->icc.get() : nullptr;
    in.icc_size = fits ? meta->icc_size : 0;
    pthread_mutex_init(&r->lock, nullptr);
    pthread_cond_init(&r->changed, nullptr);
    // From here libjpeg is called by the decoding thread alone, under its
    // own jump: one of the threads asked for decodes, the others encode.
    // Without that thread the picture takes the pixel path.
    pthread_t decoding;
    int done = 2;
    if (pthread_create(&decoding, nullptr, resize_decoding, r) == 0) {
        jpeg_rdo_options options;
        options.trellis = quality < 100;
        options.threads = threads - 1;
        done = jpeg_rdo_encode_rows(in, quality, options, out);
        pthread_mutex_lock(&r->lock);
        r->stop = true;
        pthread_cond_broadcast(&r->changed);
        pthread_mutex_unlock(&r->lock);
        pthread_join(decoding, nullptr);
    }
    pthread_cond_destroy(&r->changed);
    pthread_mutex_destroy(&r->lock);
    jpeg_destroy_decompress(c);
    free(r->d.pixels);
    r->d.pixels = nullptr;
    if (done == -1) return 0; // the decoder's reason
    if (done == 0) return -1;
    if (done == 1) *width = w, *height = h, *input_width = stored_width, *input_height = stored_height;
    return done;
}

int requantize(const char *path, const unsigned char *data, int64_t size, const decode_options &o, int quality,
               int threads, int metadata, byte_buffer *out, int *width, int *height, int *input_width,
               int *input_height) {
    const bool fit = o.fit_width > 0 || o.fit_height > 0;
    if (fit && threads < 2) return 2;
    if (!check_jpeg(path, data, size)) return 0;
    int64_t w = 0, h = 0;
    if (jpeg_frame_size(data, size, &w, &h) && !check_pixels(path, w, h, o.max_pixels)) return 0;
    if (!o.lenient && !check_jpeg_scans(path, data, size)) return 0;
    image_meta meta;
    if (!jpeg_read_meta(data, size, &meta)) return fail_nomem(path);
    if (meta.orientation != 1) return 2;
    apply_profile_policy(&meta, metadata);
    char reason[JMSG_LENGTH_MAX];
    {
        // The same refusals as a decoding: its set-up, and the scout of a
        // large sequential file.
        decoder d;
        init_failure(&d.failure, o.lenient);
        d.pixels = nullptr;
        if (!decoder_sets_up(&d, data, size) || !run_scout(&d, data, size))
            return set_err("cannot decode %s (%s)", path, printable_reason(d.failure.reason, reason, sizeof reason)), 0;
    }
    if (fit) {
        resize_reader r;
        init_failure(&r.d.failure, o.lenient);
        const int done = run_resize_encoder(&r, data, size, o, quality, threads, &meta, out, width, height, input_width,
                                            input_height);
        if (done == 0)
            return set_err("cannot decode %s (%s)", path, printable_reason(r.d.failure.reason, reason, sizeof reason)),
                   0;
        return done;
    }
    requantizer q;
    init_failure(&q.failure, o.lenient);
    const int done = run_requantizer(&q, data, size, quality, threads, &meta, out, width, height);
    if (done == 0)
        return set_err("cannot decode %s (%s)", path, printable_reason(q.failure.reason, reason, sizeof reason)), 0;
    if (done != 2) return done;
    row_reader r;
    init_failure(&r.d.failure, o.lenient);
    r.d.pixels = nullptr;
    const int streamed = run_row_encoder(&r, data, size, quality, threads, &meta, out, width, height);
    if (streamed == 0)
        return set_err("cannot decode %s (%s)", path, printable_reason(r.d.failure.reason, reason, sizeof reason)), 0;
    return streamed;
}

} // namespace

// ---------------------------------------------------------------- the row

namespace {

bool sniff(const unsigned char *b, int64_t size) { return size >= 2 && b[0] == 0xFF && b[1] == 0xD8; }

int decode(const char *path, const unsigned char *data, int64_t size, const decode_options &o, rgba_image *image,
           image_meta *meta) {
    if (!check_jpeg(path, data, size)) return 0;
    int64_t w = 0, h = 0;
    if (jpeg_frame_size(data, size, &w, &h) && !check_pixels(path, w, h, o.max_pixels)) return 0;
    if (!o.lenient && !check_jpeg_scans(path, data, size)) return 0;
    if (!jpeg_read_meta(data, size, meta)) return fail_nomem(path);
    // The box is upright; the file's sides are as stored.
    const bool swaps = orientation_swaps_sides(meta->orientation);
    return decode_jpeg(path, data, size, image, o.lenient, swaps ? o.fit_height : o.fit_width,
                       swaps ? o.fit_width : o.fit_height, meta);
}

int encode(rgba_image *image, const encode_options &o, byte_buffer *out) {
    jpeg_source src;
    if (!make_jpeg_source_for(image, o.meta, &src, o.threads)) return 0;
    // With an RGB copy made, the copy is all the encoder reads: a picture
    // the caller lets go is freed before the encoding's bytes grow.
    if (o.release_pixels && src.rgb) {
        free(image->pixels);
        image->pixels = nullptr;
    }
    return encode_jpeg_mem(&src, o.lossless ? 100 : o.quality, out, o.meta, o.threads);
}

const char *const extensions[] = {"jpg", "jpeg", nullptr};

} // namespace

extern const codec jpeg_codec = {
    TARVEL_FORMAT_JPEG,
    "jpeg",
    extensions,
    CAP_PROFILE,
    QUALITY_ENCODER,
    true,
    sniff,
    decode,
    encode,
    jpeg_rewrite,
    nullptr,
    requantize,
    jpeg_rdo_table_quality,
    nullptr,
};
