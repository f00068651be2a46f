// The pipeline: from an input's bytes to an output's, and the endings that
// write the result or hand it to the caller.

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "codecs/codec.h"
#include "core/errors.h"
#include "core/io.h"
#include "core/parallel.h"
#include "meta/meta.h"
#include "pipeline/pipeline.h"
#include "pixels/palette.h"
#include "pixels/pixels.h"
#include "pixels/resize.h"

namespace {

// The codec an output name's extension asks for: null for a name with no
// extension (or one that names no format, unless the request is strict:
// then 0 is returned after recording why).
int codec_of_name(const job_request &r, const char *output_path, const codec **out) {
    *out = nullptr;
    const char *ext = path_extension(output_path, !r.strict_name);
    if (!ext) return 1;
    *out = codec_of_extension(ext);
    if (!*out && r.strict_name)
        return set_err("cannot write %s (the extension names no format tarvel writes)", output_path), 0;
    return 1;
}

// The metadata policy applied to what the input carried. The orientation
// is already in the pixels.
void apply_policy(const job_request &r, image_meta *meta) {
    meta->orientation = 1;
    apply_profile_policy(meta, r.metadata);
}

// Lossless into the input's own exact format: every decoded pixel kept
// (16-bit samples too, where the format holds them), and the input's own
// bytes, stripped of their metadata but the profile, written instead when
// no encoding beats them. An input with an orientation other than 1 has no
// such fallback: its bytes are not upright.
int lossless_same(const job_request &r, const char *input_name, input_file &in, const codec *out,
                  const char *output_name, rgba_image *image, image_meta *meta, int orientation, product *p) {
    // What an encoding has to beat: the size of the input's own bytes as a
    // result. They are made again only when nothing beats them, so the
    // encoder does not share the memory with a copy of the input.
    int64_t limit = 0;
    if (orientation == 1) {
        byte_buffer kept;
        if (!out->keep(in.data, in.size, meta, &kept)) {
            if (!s_err[0]) set_err("%s: encode failed for %s", r.op, output_name);
            return 0;
        }
        limit = kept.size;
    }
    // The input's bytes are let go too, unless never-larger may still want
    // them, and read again for the fallback.
    const int64_t read_size = in.size;
    if (!r.never_larger && in.owned) {
        in.owned.reset();
        in.data = nullptr;
    }
    encode_options e;
    e.lossless = true;
    e.quality = 100;
    e.meta = meta;
    e.limit = limit;
    e.release_pixels = true;
    e.threads = r.threads;
    if (!out->encode(image, e, &p->bytes)) return set_err("%s: encode failed for %s", r.op, output_name), 0;
    if (p->bytes.data) return 1;
    input_file again;
    if (!in.data) {
        if (!read_input(input_name, &again)) return 0;
        if (again.size != read_size) return set_err("%s: %s changed while it was read", r.op, input_name), 0;
    }
    const input_file &source = in.data ? in : again;
    if (!out->keep(source.data, source.size, meta, &p->bytes)) {
        if (!s_err[0]) set_err("%s: encode failed for %s", r.op, output_name);
        return 0;
    }
    p->result.input_kept = 1;
    return 1;
}

// One of the encodings palette mode makes side by side.
struct side_encoding {
    const codec *out;
    rgba_image *image;
    encode_options e;
    byte_buffer bytes;
    bool ok;
};

void encode_side(void *context, int i) {
    side_encoding &s = static_cast<side_encoding *>(context)[i];
    s.ok = s.out->encode(s.image, s.e, &s.bytes) != 0;
}

// Encodes a (with ea) and b (with eb) side by side, a on the larger half
// of threads and b on the rest. false when a's encoding failed; *b_bytes
// stays empty when b's did.
bool encode_two(const codec *out, rgba_image *a, const encode_options &ea, rgba_image *b, const encode_options &eb,
                int threads, byte_buffer *a_bytes, byte_buffer *b_bytes) {
    side_encoding both[2] = {{out, a, ea, {}, false}, {out, b, eb, {}, false}};
    both[0].e.threads = threads - threads / 2;
    both[1].e.threads = threads / 2;
    run_parallel(2, 2, encode_side, both);
    if (!both[0].ok) return false;
    *a_bytes = std::move(both[0].bytes);
    if (both[1].ok) *b_bytes = std::move(both[1].bytes);
    return true;
}

// Pictures of more pixel data than this are encoded as they are beside
// their palette file or grid picture (see produce and encode_fallback):
// below it the final pass is one segment, and the limit's early stop saves
// more than the threads would.
constexpr size_t side_by_side_from = (size_t)1280 << 10;

// Palette mode's truecolour file, for a picture no palette serves: the
// quality still allows an error, so the picture with its precision
// reduced within the palette's bound (pixels made equal to a neighbour,
// which the filters and deflate repeat) when that is smaller than the
// picture as it is, which is tried with the smaller file's size as its
// limit. Quality 100 keeps every pixel.
int encode_fallback(const job_request &r, const char *input_name, const codec *out, rgba_image *image, encode_options e,
                    const char *output_name, product *p) {
    p->result.quality = -1;
    rgba_image reduced{0, 0, nullptr};
    image_guard reduced_guard{reduced};
    const palette_status st = reduce_precision(*image, r.quality, &reduced, nullptr);
    if (st == PALETTE_FAILED) return fail_nomem(input_name);
    if (st == PALETTE_MISSED) {
        if (!out->encode(image, e, &p->bytes)) return set_err("%s: encode failed for %s", r.op, output_name), 0;
        return 1;
    }
    // A large picture with threads given: the two side by side on half of
    // them each, the picture as it is without a limit (where the two come
    // close, the limit would not stop it before its final pass).
    if (r.threads >= 2 && (size_t)image->width * image->height * 4 > side_by_side_from) {
        byte_buffer whole;
        if (!encode_two(out, &reduced, e, image, e, r.threads, &p->bytes, &whole))
            return set_err("%s: encode failed for %s", r.op, output_name), 0;
        if (whole.data && whole.size < p->bytes.size) p->bytes = std::move(whole);
        return 1;
    }
    if (!out->encode(&reduced, e, &p->bytes)) return set_err("%s: encode failed for %s", r.op, output_name), 0;
    e.limit = p->bytes.size;
    e.estimate_limit = true;
    byte_buffer whole;
    if (out->encode(image, e, &whole) && whole.data && whole.size < p->bytes.size) p->bytes = std::move(whole);
    return 1;
}

// Decodes, transforms and searches: the product of one request.
// Every format the job may write (the look search's choice, or the one
// output) can be used: a codec whose library cannot be loaded fails the job
// before the input is decoded, saying why.
int formats_usable(const job_request &r, const codec *out, const char *output_name) {
    const bool choice = r.operation == TARVEL_OP_TARGET_LOOK && r.look_formats;
    int count = 0;
    const codec *const *rows = codec_rows(&count);
    for (int k = 0; k < count; k++) {
        const codec *c = rows[k];
        if (!c->unavailable || !(choice ? (r.look_formats & TARVEL_FORMAT_BIT(c->format)) != 0 : c == out)) continue;
        if (const char *why = c->unavailable()) return set_err("%s: cannot write %s (%s)", r.op, output_name, why), 0;
    }
    return 1;
}

int produce(const job_request &r, const char *input_name, input_file &in, const codec *out, const char *output_name,
            product *p) {
    if (!formats_usable(r, out, output_name)) return 0;
    tarvel_result &res = p->result;
    res.input_bytes = in.size;
    res.format = out->format;
    res.quality = -1;
    res.scale = 100;
    res.distance = -1;

    const bool lossless = r.operation == TARVEL_OP_LOSSLESS;
    const bool fit = r.max_width > 0 || r.max_height > 0;
    if (lossless && in.format == out && out->rewrite && !fit) {
        const int done = out->rewrite(input_name, in.data, in.size, r.metadata, r.lenient, &p->bytes);
        if (done < 0) return set_err("%s: encode failed for %s", r.op, output_name), 0;
        return done;
    }

    decode_options d;
    d.keep16 = lossless && (out->caps & CAP_DEPTH16) && !fit; // the filter works on 8-bit samples
    d.lenient = r.lenient;
    d.max_pixels = r.max_pixels;
    // A fixed quality into the input's own format at its own size may be
    // made from what the file stores, without the picture (the codec says
    // when it can): its memory is the codec's, a fraction of the pixels'.
    // Shrunk to fit, on threads, it may be encoded while it is decoded.
    if (!r.upscale) d.fit_width = r.max_width, d.fit_height = r.max_height;
    if (r.operation == TARVEL_OP_QUALITY && in.format == out && out->requantize && (!fit || !r.upscale)) {
        int w = 0, h = 0, iw = 0, ih = 0;
        const int done = out->requantize(input_name, in.data, in.size, d, r.quality, r.threads, r.metadata, &p->bytes,
                                         &w, &h, &iw, &ih);
        if (done < 0) return set_err("%s: encode failed for %s", r.op, output_name), 0;
        if (done == 0) return 0;
        if (done == 1) {
            res.input_width = fit ? iw : w, res.output_width = w;
            res.input_height = fit ? ih : h, res.output_height = h;
            res.quality = r.quality;
            return 1;
        }
    }
    rgba_image image{0, 0, nullptr};
    image_guard guard{image};
    image_meta meta;
    if (!in.format->decode(input_name, in.data, in.size, d, &image, &meta)) return 0;
    // The input's bytes are not needed past its decoding unless they may
    // be the result (never-larger into its own format, the lossless
    // fallback, a look search that may choose its format): a file read here
    // is let go before the encodings take their memory.
    if (in.owned && r.operation != TARVEL_OP_TARGET_LOOK && !(r.never_larger && out == in.format) &&
        !(lossless && in.format == out)) {
        in.owned.reset();
        in.data = nullptr;
    }
    if (r.max_pixels > 0 && (int64_t)image.width * image.height > r.max_pixels)
        return set_err("cannot decode %s (%s)", input_name, "image too large"), 0;
    const int orientation = meta.orientation;
    if (!apply_orientation(&image, orientation)) return fail_nomem(input_name);
    clear_err();
    apply_policy(r, &meta);
    res.input_width = res.output_width = image.width;
    res.input_height = res.output_height = image.height;
    if (meta.stored_width > 0) {
        const bool swaps = orientation_swaps_sides(orientation);
        res.input_width = swaps ? meta.stored_height : meta.stored_width;
        res.input_height = swaps ? meta.stored_width : meta.stored_height;
    }

    // Resizing to fit comes first: every later step sees the new size.
    if (fit) {
        fit_box box;
        box.max_width = r.max_width, box.max_height = r.max_height, box.upscale = r.upscale;
        int w, h;
        if (fit_dimensions(image.width, image.height, box, &w, &h)) {
            rgba_image fitted{0, 0, nullptr};
            image_guard fitted_guard{fitted};
            if (!resize_rgba(image, w, h, &fitted, r.threads)) return fail_nomem(input_name);
            std::swap(image, fitted);
        }
        res.output_width = image.width;
        res.output_height = image.height;
    }
    const bool resized = image.width != res.input_width || image.height != res.input_height;

    if (lossless && in.format == out && out->keep && !resized)
        return lossless_same(r, input_name, in, out, output_name, &image, &meta, orientation, p);

    if (r.operation == TARVEL_OP_TARGET_LOOK) return search_look(r, out, &image, &meta, in.size, p);
    if (r.operation == TARVEL_OP_TARGET_SIZE) {
        if (out->quality == QUALITY_ENCODER) return search_bisect(r, out, &image, &meta, p);
        return search_ladder(r, out, &image, &meta, p);
    }

    // An exact format's quality keeps about that share of the pixels.
    rgba_image scaled{0, 0, nullptr};
    image_guard scaled_guard{scaled};
    rgba_image *source = &image;
    // Palette mode: the fewest colours within the quality's error, never
    // a shrink; a picture that needs more than 256 stays truecolour.
    if (!lossless && out->quality == QUALITY_SHRINK && r.palette) {
        palette_options po;
        po.quality = r.quality;
        palette_report report;
        const palette_status st = quantize_palette(image, po, &scaled, &report);
        if (st == PALETTE_FAILED) return fail_nomem(input_name);
        // A picture of few colours compresses well under the encoder's
        // lighter search; one that stays truecolour gets a lighter search
        // too, the filters that pay on its rows kept.
        encode_options e;
        e.quality = r.quality;
        e.meta = &meta;
        e.threads = r.threads;
        e.quick_search = st == PALETTE_DONE;
        e.fallback_search = st == PALETTE_MISSED;
        e.release_pixels = true;
        if (st == PALETTE_MISSED) return encode_fallback(r, input_name, out, &image, e, output_name, p);
        // A large picture of at most 256 colours (a gradient of a few
        // hundred tones, a drawing) is itself a palette file, made in about
        // the palette file's time, and wins as often as it loses: with
        // threads given, the two are made side by side on half of them
        // each, the picture as it is without a limit. The file kept is the
        // one the order below keeps: the limit there is to stop only an
        // encoding that cannot come under it (its level-6 estimate keeps
        // a margin).
        byte_buffer whole;
        bool whole_made = false;
        if (st == PALETTE_DONE && !report.exact && report.few && r.threads >= 2 &&
            (size_t)image.width * image.height * 4 > side_by_side_from) {
            encode_options kept = e;
            kept.release_pixels = false;
            if (!encode_two(out, &scaled, e, &image, kept, r.threads, &p->bytes, &whole))
                return set_err("%s: encode failed for %s", r.op, output_name), 0;
            whole_made = true;
        } else if (!out->encode(st == PALETTE_DONE ? &scaled : &image, e, &p->bytes)) {
            return set_err("%s: encode failed for %s", r.op, output_name), 0;
        }
        p->result.quality = -1;
        // Dithering can cost more bytes than the colours save (a smooth
        // gradient the filters predict well): the picture as it is wins
        // when it is smaller. Not tried for a picture kept exact (that is
        // the picture as it is), nor for a PNG input, not resized, of more
        // than twice the palette file's bytes (its pixels seldom compress
        // to half its size). The lighter search serves here too: a picture
        // that can win has few colours or smooth gradients, and the limit
        // lets the encoder stop early: after its fast trials, or after a
        // level-6 pass of their winner, before the final level's time.
        if (report.exact || (in.format == out && !resized && in.size > 2 * (int64_t)p->bytes.size)) return 1;
        if (!whole_made) {
            e.limit = p->bytes.size;
            e.release_pixels = false;
            e.estimate_limit = true;
            if (!out->encode(&image, e, &whole)) whole = byte_buffer();
        }
        if (whole.data && whole.size < p->bytes.size) p->bytes = std::move(whole);
        return 1;
    }
    // A size asked for is the size given: no shrink on top of it.
    if (!lossless && out->quality == QUALITY_SHRINK && r.shrink_png && !fit && r.quality < 100) {
        const double f = std::sqrt(r.quality / 100.0);
        const int w = scaled_side(image.width, f), h = scaled_side(image.height, f);
        if (w < image.width || h < image.height) {
            if (!resize_nearest(&image, w, h, &scaled)) return set_err("%s: out of memory", r.op), 0;
            // Only the shrunk picture is encoded.
            free(image.pixels);
            image.pixels = nullptr;
            source = &scaled;
            res.output_width = w;
            res.output_height = h;
            res.scale = (int)std::lround(f * 100);
        }
    }
    return search_fixed(r, out, source, &meta, output_name, p);
}

// Never-larger: an output in the input's format that is not smaller than
// the input is the input's own bytes. A look search choosing among formats
// may keep the input whenever its format is one of them: at distance 0 it
// is within any bound.
void keep_input_if_larger(const job_request &r, const input_file &in, const codec *out, product *p) {
    const bool look = r.operation == TARVEL_OP_TARGET_LOOK;
    const bool allowed =
        out == in.format || (look && r.look_formats && (r.look_formats & TARVEL_FORMAT_BIT(in.format->format)));
    // A look that missed its bound keeps the input too: it is within any.
    const bool missed = look && p->result.look_missed;
    if (!r.never_larger || !allowed || !in.data || (p->bytes.size < in.size && !missed)) return;
    byte_buffer copy;
    if (!copy.append(in.data, (size_t)in.size)) return; // the encoding stands
    p->bytes = std::move(copy);
    p->result.input_kept = 1;
    p->same_as_input = true;
    if (out != in.format) p->result.quality = -1; // no encoder made these bytes
    p->result.format = in.format->format;
    if (p->result.distance > 0) p->result.distance = 0; // the input's own pixels
    if (look) p->result.look_missed = 0;
}

} // namespace

int request_from_options(const tarvel_options *o, job_request *r) {
    tarvel_options d;
    tarvel_options_init(&d);
    if (o) {
        if (o->size < offsetof(tarvel_options, shrink_png) + sizeof o->shrink_png)
            return set_err("options: record of %zu bytes is older than any this library knows", o->size), 0;
        memcpy(&d, o, o->size < sizeof d ? o->size : sizeof d);
        d.size = sizeof d;
    }
    switch (d.operation) {
    case TARVEL_OP_QUALITY:
        r->op = "quality";
        break;
    case TARVEL_OP_LOSSLESS:
        r->op = "lossless";
        break;
    case TARVEL_OP_TARGET_SIZE:
        r->op = "target_size";
        if (d.target_bytes <= 0 || d.target_bytes > INT_MAX)
            return set_err("target_size: target_bytes must be 1 .. %d", INT_MAX), 0;
        break;
    case TARVEL_OP_TARGET_LOOK: {
        r->op = "target_look";
        if (!(d.look_distance >= 0) || d.look_distance > 100)
            return set_err("target_look: look_distance must be 0 .. 100"), 0;
        if (d.look_level < TARVEL_LOOK_HIGH || d.look_level > TARVEL_LOOK_LOW)
            return set_err("target_look: unknown look_level %d", d.look_level), 0;
        unsigned known = 0;
        int count = 0;
        const codec *const *rows = codec_rows(&count);
        for (int i = 0; i < count; i++) known |= TARVEL_FORMAT_BIT(rows[i]->format);
        if (d.look_formats & ~known)
            return set_err("target_look: look_formats holds a format this library does not write"), 0;
        r->look_distance = d.look_distance;
        r->look_level = d.look_level;
        r->look_formats = d.look_formats;
        break;
    }
    default:
        return set_err("options: unknown operation %d", d.operation), 0;
    }
    r->operation = d.operation;
    r->quality = clamp_quality(d.quality);
    r->target_bytes = d.target_bytes;
    r->format = nullptr;
    if (d.format != TARVEL_FORMAT_AUTO) {
        r->format = codec_of(d.format);
        if (!r->format) return set_err("options: unknown format %d", d.format), 0;
    } else if (d.format_name) {
        r->format = codec_of_extension(d.format_name);
        if (!r->format) return set_err("options: unknown format '%s'", d.format_name), 0;
    }
    r->strict_name = true;
    r->never_larger = d.never_larger != 0;
    if (d.metadata < TARVEL_META_DEFAULT || d.metadata > TARVEL_META_STRIP)
        return set_err("options: unknown metadata policy %d", d.metadata), 0;
    r->metadata = d.metadata;
    r->max_pixels = d.max_pixels > 0 && d.max_pixels < INT_MAX / 4 ? d.max_pixels : 0;
    r->lenient = d.strictness == TARVEL_DECODE_LENIENT;
    r->threads = d.threads > 1 ? d.threads : 1;
    r->shrink_png = d.shrink_png != 0;
    r->palette = d.palette != 0;
    if (d.max_width < 0 || d.max_height < 0)
        return set_err("options: max_width and max_height must be 0 or more (got %d, %d)", d.max_width, d.max_height),
               0;
    r->max_width = d.max_width;
    r->max_height = d.max_height;
    r->upscale = d.upscale != 0;
    return 1;
}

int run_path(const job_request &r, const char *input_path, const char *output_path, tarvel_result *result,
             bool *missed) {
    *missed = false;
    const codec *named = nullptr;
    if (!r.format && !codec_of_name(r, output_path, &named)) return 0;
    input_file in;
    if (!read_input(input_path, &in)) return 0;
    const codec *out = r.format ? r.format : named ? named : in.format;
    // Taken before anything is written: a missed budget leaves the input
    // alone when it is the output.
    const bool in_place = same_file(input_path, output_path);
    product p;
    if (!produce(r, input_path, in, out, output_path, &p)) return 0;
    if (r.operation == TARVEL_OP_TARGET_LOOK) out = codec_of(p.result.format);
    keep_input_if_larger(r, in, out, &p);
    // A format chosen by the look search is written under its own extension.
    byte_buffer chosen_path;
    if (r.operation == TARVEL_OP_TARGET_LOOK && r.look_formats) {
        out = codec_of(p.result.format);
        if (!look_output_path(output_path, out, &chosen_path)) return set_err("%s: out of memory", r.op), 0;
        output_path = (const char *)chosen_path.data.get();
    }
    p.result.output_bytes = p.bytes.size;
    // A longer path cannot be opened (PATH_MAX), so the copy is whole for
    // every file written.
    snprintf(p.result.output_path, sizeof p.result.output_path, "%s", output_path);
    *result = p.result;
    if (p.missed) {
        *missed = true;
        if (!in_place && !r.never_larger && write_output(output_path, p.bytes.data.get(), (size_t)p.bytes.size) < 0)
            return *missed = false, 0;
        set_err("target_size: could not get output <= %ld bytes (best: %ld)", (long)r.target_bytes, (long)p.bytes.size);
        return 0;
    }
    // The input kept in place is already where it belongs.
    if (!(p.same_as_input && in_place) && write_output(output_path, p.bytes.data.get(), (size_t)p.bytes.size) < 0)
        return 0;
    clear_err();
    return 1;
}

int run_memory(const job_request &r, const void *data, size_t size, product *p) {
    input_file in;
    if (!take_input("<memory>", data, size, &in)) return 0;
    const codec *out = r.format ? r.format : in.format;
    if (!produce(r, "<memory>", in, out, "<memory>", p)) return 0;
    if (r.operation == TARVEL_OP_TARGET_LOOK) out = codec_of(p->result.format);
    keep_input_if_larger(r, in, out, p);
    p->result.output_bytes = p->bytes.size;
    if (p->missed) {
        set_err("target_size: could not get output <= %ld bytes (best: %ld)", (long)r.target_bytes,
                (long)p->bytes.size);
        return 0;
    }
    clear_err();
    return 1;
}
