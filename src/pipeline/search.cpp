// The search strategies. Each encodes in memory only; the pipeline writes
// the one result.

#include "codecs/codec.h"
#include "core/errors.h"
#include "pipeline/pipeline.h"
#include "pixels/pixels.h"

// One encoding at the request's quality (or the format's best for
// lossless).
int search_fixed(const job_request &r, const codec *out, rgba_image *image, const image_meta *meta,
                 const char *output_name, product *p) {
    encode_options e;
    e.lossless = r.operation == TARVEL_OP_LOSSLESS;
    e.quality = e.lossless ? 100 : r.quality;
    e.meta = meta;
    e.threads = r.threads;
    // The last use of the picture: the encoder may free it when it is done with it.
    e.release_pixels = true;
    if (!out->encode(image, e, &p->bytes)) return set_err("%s: encode failed for %s", r.op, output_name), 0;
    p->result.quality = out->quality == QUALITY_ENCODER ? e.quality : -1;
    return 1;
}

// Bisects the encoder's quality for the highest whose file fits the
// budget: the first probe is 50, each probe halves the range left (at most
// seven). Every probe is a whole file, profile included. When none fits,
// the last probe (quality 1, the smallest) is the product.
int search_bisect(const job_request &r, const codec *out, rgba_image *image, const image_meta *meta, product *p) {
    // A format without alpha composites the picture on white for every
    // probe, into a copy of its own: done once here, in place, the probes
    // read the picture as it is (the same files, a copy less held).
    if (!(out->caps & CAP_ALPHA) && image->depth != 16 && image->pixels) flatten_on_white(image);
    byte_buffer best, trial;
    int lo = 1, hi = 100, best_quality = 0, last_quality = 0;
    encode_options e;
    e.meta = meta;
    e.threads = r.threads;
    while (lo <= hi) {
        const int mid = (lo + hi) >> 1;
        e.quality = mid;
        if (!out->encode(image, e, &trial)) return set_err("%s: encode failed", r.op), 0;
        last_quality = mid;
        if (trial.size <= r.target_bytes) {
            best_quality = mid;
            std::swap(best, trial);
            lo = mid + 1;
        } else {
            hi = mid - 1;
        }
    }
    p->missed = best_quality == 0;
    p->bytes = std::move(p->missed ? trial : best);
    p->result.quality = p->missed ? last_quality : best_quality;
    return 1;
}

// The picture at 100, 80, 60, 40 and 20 per cent of each side, at the
// format's best, stopping at the first that fits. The budget goes down to
// the encoder, which may give up early on a scale that cannot fit; the last
// scale is encoded whatever its size, to be the product of a miss.
int search_ladder(const job_request &r, const codec *out, rgba_image *image, const image_meta *meta, product *p) {
    static const int scales[] = {100, 80, 60, 40, 20};
    byte_buffer last;
    int last_scale = 0;
    for (int scale : scales) {
        const double f = scale / 100.0;
        encode_options e;
        e.lossless = true;
        e.quality = 100;
        e.meta = meta;
        e.threads = r.threads;
        e.limit = scale == scales[4] ? 0 : r.target_bytes + 1;
        byte_buffer file;
        if (scale < 100) {
            rgba_image scaled{0, 0, nullptr};
            image_guard scaled_guard{scaled};
            if (!resize_nearest(image, scaled_side(image->width, f), scaled_side(image->height, f), &scaled)) continue;
            if (!out->encode(&scaled, e, &file)) continue;
        } else if (!out->encode(image, e, &file)) {
            continue;
        }
        if (!file.data) continue; // could not get under the budget
        if (file.size <= r.target_bytes) {
            p->bytes = std::move(file);
            p->result.scale = scale;
            p->result.output_width = scaled_side(image->width, f);
            p->result.output_height = scaled_side(image->height, f);
            return 1;
        }
        last = std::move(file);
        last_scale = scale;
    }
    if (!last.data) return set_err("%s: encode failed", r.op), 0;
    p->missed = true;
    p->bytes = std::move(last);
    p->result.scale = last_scale;
    return 1;
}
