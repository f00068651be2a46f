// The target-look strategy: the smallest file whose decoded pixels stay
// within a perceptual distance of the picture, over the encoder's quality
// of one format or of each allowed format.
//
// Along the quality axis the distance falls about exponentially, so the
// search steers by a model of ln(distance) as a line in the quality: the
// first probe is where a prior line puts the target, the next ones
// interpolate (or extrapolate) the line through what was measured, inside
// the bracket of qualities known to miss and to meet the bound. Every
// candidate is encoded, decoded and measured in memory; the smallest that
// meets the bound is the product. A format whose encoder has a much faster
// setting (AVIF) is searched with that first, and its real encoder then
// needs only a few probes near the quality found. With several formats
// allowed, each search is told the size of a file another format found
// within the bound and ends once its own files show they cannot beat it.

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "codecs/codec.h"
#include "core/errors.h"
#include "core/parallel.h"
#include "metric/distance.h"
#include "pipeline/pipeline.h"
#include "pixels/pixels.h"

namespace {

// TARVEL_LOOK_HIGH, _MEDIUM, _LOW: the distances that keep JPEGs of the
// MATE wallpapers within butteraugli 1.5, 3.0 and 4.5 (bench/look_levels.py).
constexpr double LEVEL_DISTANCE[] = {1.2, 2.4, 3.4};
constexpr double PRIOR_SLOPE = 0.035; // -d ln(distance) / d quality, before anything is measured
constexpr double PRIOR_AT_80 = 1.3;   // the distance the prior line gives quality 80
constexpr int MAX_ENCODES = 10;       // per format
constexpr int MAX_SHRINK_ENCODES = 6; // after a miss, looking for a candidate no larger than the input
constexpr double FLOOR = 1e-3;        // distances below this count as this in the model
// A format with a quick encoder (CAP_QUICK) is searched with it first. On
// the MATE wallpapers the real encoder's file within the bound was 0.23 to
// 1.0 of the quick one's (median 0.68; the small shares on smooth pictures
// whose quick file was already far smaller than any other format's): when
// this share of the quick file is no smaller than the best of another
// format, the real encoder is taken not to win and is not run.
constexpr double QUICK_GAIN = 0.6;
// On a textured picture (under a fifth of it nearly flat) the real
// encoder gains less: there its file within the bound was 0.51 to 1.01 of
// the quick one's, and where it won, another format's best was at least
// 0.817 of the quick file (GreenMeadow at the high level); where it ran
// and lost, 0.76 to 0.77 (the Elephants wallpapers at medium and low).
constexpr double QUICK_GAIN_TEXTURED = 0.79;
constexpr double SMOOTH_SHARE = 0.2;
constexpr int MAX_REAL_ENCODES = 3; // the real encoder's search, from where the quick one ended
// About the real encoder's distance over the quick one's, at one quality,
// near the bound: on the MATE wallpapers 0.65 to 1.0, the photos near 0.9
// and the smooth gradients lower, and lower at the low level's distance
// than at the others'. The real search starts where the quick line puts
// this share of the quick distance: 0.9 up to the medium level's
// distance, falling along ln distance to 0.8 at the low level's and beyond.
// At 0.75 everywhere the first real probe missed on most photos, and
// three were spent on nearly every picture.
double quick_look(double target) {
    const double near = std::log(LEVEL_DISTANCE[1]), far = std::log(LEVEL_DISTANCE[2]);
    return std::clamp(0.9 - 0.1 * (std::log(target) - near) / (far - near), 0.8, 0.9);
}
// The search stops once the files at both ends of the bracket are within
// this share of each other: what is left to find is smaller than that.
constexpr double CLOSE_SIZES = 0.02;

// The encodings of one format the search keeps.
struct format_run {
    const codec *c = nullptr;
    byte_buffer best; // the smallest within the bound
    double best_distance = 0;
    int best_quality = -1;
    byte_buffer closest;                // the lowest distance, for when nothing meets the bound: among the candidates
    double closest_distance = INFINITY; // no larger than the input, or of all while none is
    int closest_quality = -1;
    bool closest_small = false; // closest is no larger than the input
    int encodes = 0;
    double slope = 0;        // -d ln(distance) / d quality, as last measured (0: never)
    double size_slope = 0;   // d ln(bytes) / d quality, between the last files on both sides (0: never)
    bool beaten = false;     // stopped by the size to beat: no file of this search can be smaller
    bool top_missed = false; // quality 100 was measured and missed the bound

    bool met() const { return best.data != nullptr; }
    int64_t size() const { return met() ? best.size : closest.size; }
    double distance() const { return met() ? best_distance : closest_distance; }
    int quality() const { return met() ? best_quality : closest_quality; }
};

struct look_job {
    const job_request &r;
    const image_meta *meta;
    double target;
    int64_t input_size; // a missed bound is no excuse for a file larger than this
};

// Keeps a measured candidate when it is the best of the run so far.
void keep(const look_job &job, int quality, double d, byte_buffer &&trial, format_run *run) {
    if (d <= job.target) {
        if (!run->met() || trial.size < run->best.size) {
            run->best = std::move(trial);
            run->best_distance = d;
            run->best_quality = quality;
        }
    } else if (!run->met()) {
        // A candidate no larger than the input beats any larger one.
        const bool small = trial.size <= job.input_size;
        if ((small && !run->closest_small) || (small == run->closest_small && d < run->closest_distance)) {
            run->closest = std::move(trial);
            run->closest_distance = d;
            run->closest_quality = quality;
            run->closest_small = small;
        }
    }
}

// One candidate: encoded, decoded, measured, kept when it is the best so
// far. 1 with *d, 2 when limit > 0 and the encoder saw it could not get
// under it (nothing kept), or 0 after recording why.
int probe(const look_job &job, rgba_image *image, const distance_reference *ref, int quality, bool lossless,
          int64_t limit, bool quick, format_run *run, double *d, int64_t *size = nullptr) {
    encode_options e;
    e.quality = quality;
    e.lossless = lossless;
    e.quick_search = quick;
    e.meta = job.meta;
    e.threads = job.r.threads;
    e.limit = limit;
    byte_buffer trial;
    if (!run->c->encode(image, e, &trial)) return set_err("%s: encode failed (%s)", job.r.op, run->c->name), 0;
    run->encodes++;
    if (!trial.data && limit > 0) return 2;
    if (!trial.data) return set_err("%s: encode failed (%s)", job.r.op, run->c->name), 0;
    if (size) *size = trial.size;
    rgba_image decoded{0, 0, nullptr};
    image_guard guard{decoded};
    image_meta decoded_meta;
    decode_options options;
    if (!run->c->decode("<candidate>", trial.data.get(), trial.size, options, &decoded, &decoded_meta)) return 0;
    if (!distance_measure(ref, decoded, d))
        return set_err("%s: cannot measure a %s candidate", job.r.op, run->c->name), 0;
    keep(job, quality, *d, std::move(trial), run);
    return 1;
}

int clamp_int(double v, int lo, int hi) {
    if (!(v > lo)) return lo; // NaN too
    if (v > hi) return hi;
    return (int)std::lround(v);
}

// The first probe of JPEG's search, of AVIF's quick one and of WebP's,
// from ln(target): the line through the median quality each level's
// search ended at on the MATE wallpapers, straight beyond its ends (0: no
// line). WebP's had started on the prior line (q82, q62, q53) where it
// ended near q98, q91 and q80, climbing in 2.6, 4.0 and 5.4 probes.
// The distance falls slowly with the quality near 90 to 100 and fast
// below 60, so one straight prior line started JPEG's high level near
// q82 where nearly every picture needed q87 to q97 (and the quick AVIF
// search at q62 at medium where it needed q70 to q95), and each search
// paid a probe to learn that. The search never starts below the prior
// line: where the distance stays flat over a span of qualities (the
// Ubuntu-Mate-Radioactive wallpaper at the low level, near 3.5 from q63
// to q76) a search that starts low climbs a few qualities a probe and
// can run out of probes before it meets the bound.
int fitted_start(const codec *c, bool quick, double lt) {
    constexpr double ld[] = {0.1823, 0.8755, 1.2238}; // ln of the levels' distances
    constexpr double jpeg[] = {91.5, 72.5, 47}, avif_quick[] = {93, 80, 67}, webp[] = {98, 91, 80};
    const double *at = c->format == TARVEL_FORMAT_JPEG            ? jpeg
                       : c->format == TARVEL_FORMAT_AVIF && quick ? avif_quick
                       : c->format == TARVEL_FORMAT_WEBP          ? webp
                                                                  : nullptr;
    if (!at) return 0;
    const int k = lt < ld[1] ? 0 : 1;
    return clamp_int(at[k] + (lt - ld[k]) * (at[k + 1] - at[k]) / (ld[k + 1] - ld[k]), 5, 98);
}

// Where a search starts: the quality of its first probe and the slope it
// assumes until it has measured one (0: the prior line's).
struct search_start {
    int quality = 0;
    double slope = 0;
    int good = 101;           // a quality taken to meet the bound before it is measured (101: none)
    double good_distance = 0; // the distance assumed there
    double size_slope = 0;    // d ln(bytes) / d quality assumed until measured (0: unknown)
    bool ahead = false;       // quality 100 may be probed ahead, on a thread of its own
};

// A first probe high up the qualities that misses the bound by this
// factor or more sends the search to quality 100 next: a search told so
// (search_start::ahead) probes 100 on a thread of its own as it starts,
// and takes that file when it comes to 100, as if it were probed then. Where JPEG
// wins at the high level, the quick AVIF search starts at 93 and misses
// there on every photo, by 1.2 to 1.6 on the MATE wallpapers, then
// probes 100 to learn that it cannot win.
constexpr double AHEAD_MISS = 1.5;

// A probe of a search, on any thread.
struct search_probe {
    const look_job *job = nullptr;
    rgba_image *image = nullptr;
    const distance_reference *ref = nullptr;
    int quality = 0;
    bool quick = false;
    format_run *run = nullptr;
    double d = 0;
    int64_t size = 0;
    int ok = 0;
    char err[sizeof s_err] = {}; // the failure's text, from the thread that ran it
};

// The probe at 100 made ahead, on a thread of its own while the search
// goes on (its own run holds its file); joined when the search comes to
// 100, or on the way out.
struct ahead_probe {
    format_run run;
    search_probe p;
    pthread_t id{};
    bool started = false;

    static void *work(void *arg) {
        search_probe &p = *(search_probe *)arg;
        p.ok = probe(*p.job, p.image, p.ref, p.quality, false, 0, p.quick, p.run, &p.d, &p.size);
        if (!p.ok) memcpy(p.err, s_err, sizeof p.err);
        return nullptr;
    }
    // false when no thread could be started: the search then probes 100
    // itself if it comes to it.
    bool start() { return started = pthread_create(&id, nullptr, work, &p) == 0; }
    void join() {
        if (started) pthread_join(id, nullptr);
        started = false;
    }
    ~ahead_probe() { join(); }
};

// The search over one format's quality. A format whose quality changes
// nothing is one encoding; limit > 0 (the size to beat) lets its encoder
// give up early, and ends the search at a miss no smaller than it (the
// sizes grow with the quality). quick: with the format's quick encoder
// (limit is then the quick file taken to lose to the size to beat).
int search_format(const look_job &job, rgba_image *image, const distance_reference *ref, int64_t limit, bool quick,
                  search_start start, int max_encodes, format_run *run) {
    double d = 0;
    if (run->c->quality != QUALITY_ENCODER) return probe(job, image, ref, 100, true, limit, false, run, &d) != 0;
    const double lt = std::log(job.target);
    // The bracket: bad misses the bound, good meets it (0 and 101 stand for
    // not yet known), with the distances measured there.
    int bad = 0, good = start.good <= 100 ? start.good : 101;
    int64_t size_bad = 0, size_good = 0, size = 0;
    int q_bad = 0, q_good = 0; // where those sizes were measured
    double lbad = 0, lgood = good <= 100 ? std::log(start.good_distance > FLOOR ? start.good_distance : FLOOR) : 0,
           slope = start.slope > 0 ? start.slope : PRIOR_SLOPE;
    int last_side = 0; // +1: the last probe met the bound, -1: it missed
    int q = start.quality > 0 ? clamp_int(start.quality, 1, 100)
                              : std::max(fitted_start(run->c, quick, lt),
                                         clamp_int(80 + (std::log(PRIOR_AT_80) - lt) / PRIOR_SLOPE, 5, 98));
    int lowest = 101; // the lowest quality probed
    ahead_probe ahead;
    bool ahead_pending = false;
    if (start.ahead && max_encodes > 1 && good > 100 && q < 100 && q + std::log(AHEAD_MISS) / slope + 1 >= 99.5) {
        ahead.run.c = run->c;
        ahead.p = search_probe{&job, image, ref, 100, quick, &ahead.run};
        ahead_pending = ahead.start();
    }
    while (run->encodes < max_encodes) {
        if (ahead_pending && q == 100) {
            ahead_pending = false;
            ahead.join();
            if (!ahead.p.ok) return set_err("%s", ahead.p.err), 0;
            run->encodes++;
            d = ahead.p.d;
            size = ahead.p.size;
            keep(job, 100, d, std::move(ahead.run.met() ? ahead.run.best : ahead.run.closest), run);
        } else if (!probe(job, image, ref, q, false, 0, quick, run, &d, &size)) {
            return 0;
        }
        if (q < lowest) lowest = q;
        const double ld = std::log(d > FLOOR ? d : FLOOR);
        const int side = d <= job.target ? 1 : -1;
        // Every quality of the encoder's setting at q gives this file.
        int (*const setting)(int) = run->c->setting;
        if (side > 0) {
            good = q;
            while (setting && good > 1 && setting(good - 1) == setting(q)) good--;
            lgood = ld;
            size_good = size;
            q_good = q;
        } else {
            if (q == 100) run->top_missed = true;
            bad = q;
            while (setting && bad < 100 && setting(bad + 1) == setting(q)) bad++;
            lbad = ld;
            size_bad = size;
            q_bad = q;
        }
        if (size_good > 0 && size_bad > 0 && q_good > q_bad && size_good > size_bad)
            run->size_slope = std::log((double)size_good / (double)size_bad) / (q_good - q_bad);
        if (good - bad <= 1) break;
        // A miss already as large as the file to beat: every quality that
        // meets the bound gives a larger file still.
        if (side < 0 && limit > 0 && size >= limit) {
            run->beaten = true;
            break;
        }
        // A file within the bound whose size, followed down the qualities
        // to where the distance line meets the bound, stays no smaller.
        const double size_slope = run->size_slope > 0 ? run->size_slope : start.size_slope;
        if (side > 0 && limit > 0 && size >= limit && size_slope > 0 &&
            (double)size * std::exp(-size_slope * (lt - ld) / slope) >= (double)limit) {
            run->beaten = true;
            break;
        }
        if (bad >= 1 && size_good > 0 && (double)(size_good - size_bad) <= CLOSE_SIZES * (double)size_good) break;
        if (bad >= 1 && good <= 100) {
            if (good - bad <= 2 && run->encodes >= 4) break; // a step of one quality is left
            if (lbad > lgood) slope = run->slope = (lbad - lgood) / (good - bad);
        }
        double next;
        if (bad >= 1 && good <= 100)
            next = bad + (lbad - lt) / (lbad - lgood) * (good - bad);
        else if (bad >= 1)
            next = bad + (lbad - lt) / slope + 1; // a little past the line: a miss costs a probe
        else
            next = good - (lt - lgood) / slope - 1;
        // The same end of the bracket moving twice: pull toward the middle,
        // so a bent curve cannot hold the search at one end.
        if (side == last_side && bad >= 1 && good <= 100) next = 0.5 * (next + 0.5 * (bad + good));
        last_side = side;
        q = clamp_int(next, bad + 1, good - 1);
        if (q > 100) break; // 100 missed: nothing meets the bound
    }
    if (ahead_pending) run->encodes++; // spent, if not taken
    // The quality taken to meet the bound, measured when nothing measured did.
    if (!run->met() && !run->beaten && start.good <= 100 && bad < start.good &&
        !probe(job, image, ref, start.good, false, 0, quick, run, &d))
        return 0;
    // A file within the bound is there to beat: a missed run cannot win.
    if (run->met() || run->closest_small || limit > 0) return 1;
    // Missed, and every candidate was larger than the input: the highest
    // quality that is not (the sizes fall with the quality), by bisection
    // between the lowest quality tried and nothing.
    int fits = 0, large = lowest;
    for (int extra = 0; extra < MAX_SHRINK_ENCODES && large - fits > 1; extra++) {
        q = fits == 0 ? (large + 1) / 2 : (fits + large) / 2;
        if (!probe(job, image, ref, q, false, 0, quick, run, &d, &size)) return 0;
        if (size <= job.input_size)
            fits = q;
        else
            large = q;
    }
    return 1;
}

// The reference the format is judged against: the picture itself, or for
// a format without alpha the picture on white, which is the best it can
// hold.
int prepare_reference(const job_request &r, const rgba_image *image, bool opaque, distance_reference **out) {
    if (!opaque || !has_transparency(image, (int64_t)image->width * image->height)) {
        if (!distance_prepare(*image, out)) return set_err("%s: out of memory", r.op), 0;
        return 1;
    }
    const int64_t n = (int64_t)image->width * image->height;
    rgba_image flat{image->width, image->height, (unsigned char *)malloc((size_t)n * 4)};
    image_guard guard{flat};
    if (!flat.pixels) return set_err("%s: out of memory", r.op), 0;
    for (int64_t i = 0; i < n; i++) {
        const unsigned char *s = image->pixels + i * 4;
        unsigned char *o = flat.pixels + i * 4;
        for (int c = 0; c < 3; c++) o[c] = on_white(s[c], s[3]);
        o[3] = 255;
    }
    if (!distance_prepare(flat, out)) return set_err("%s: out of memory", r.op), 0;
    return 1;
}

struct reference_guard {
    distance_reference *ref = nullptr;
    ~reference_guard() { distance_release(ref); }
};

// run is a better product than winner (a file within the bound, the
// smaller one; else the one no larger than the input, the closer one).
bool better(const format_run &run, const format_run &winner) {
    return !winner.c || (run.met() && (!winner.met() || run.size() < winner.size())) ||
           (!run.met() && !winner.met() &&
            (run.closest_small != winner.closest_small ? run.closest_small : run.distance() < winner.distance()));
}

// The size to beat of a quick search, from limit > 0, the size another
// format's file within the bound has: the search stops at a quick file
// QUICK_GAIN of which would not beat it.
int64_t quick_limit(int64_t limit) { return limit > 0 ? (int64_t)std::ceil((double)limit / QUICK_GAIN) : 0; }

// The real encoder's search after the quick one, from the quality the
// quick one found (its distances run above the real one's, so that
// quality meets the bound) with the slopes it measured, unless the quick
// search shows the real one cannot win. limit > 0: the size of the best
// file of the other formats. *out: the better of the two searches.
int search_real(const look_job &job, rgba_image *image, const distance_reference *ref, int64_t limit, format_run &quick,
                const format_run *others, format_run *out, int *encodes) {
    // Another format met the bound, and either the quick encoder missed it
    // at every quality (the format's own floor, 4:2:0 on sharp colour
    // edges, which the real encoder shares) or its files show the real one
    // cannot be smaller.
    const double gain = distance_flat_share(ref) < SMOOTH_SHARE ? QUICK_GAIN_TEXTURED : QUICK_GAIN;
    if (limit > 0 && (!quick.met() || quick.beaten || (double)quick.size() * gain >= (double)limit)) {
        *out = std::move(quick);
        return 1;
    }
    // The quick encoder missed the bound at quality 100, where both
    // encoders come near the picture alike: when another format came
    // at least as close, the real one cannot win; else its file at 100.
    const bool top_only = !quick.met() && quick.top_missed;
    if (top_only && others && others->c && !better(quick, *others)) {
        *out = std::move(quick);
        return 1;
    }
    format_run real;
    real.c = quick.c;
    const double slope = quick.slope > 0 ? quick.slope : PRIOR_SLOPE;
    search_start start{top_only ? 100 : 0, slope};
    start.size_slope = quick.size_slope;
    if (quick.met()) {
        start.quality = clamp_int(quick.quality() + std::log(quick_look(job.target)) / slope, 1, quick.quality());
        start.good = quick.quality();
        start.good_distance = quick.distance();
    }
    if (!search_format(job, image, ref, limit, false, start, top_only ? 1 : MAX_REAL_ENCODES, &real)) return 0;
    *encodes += real.encodes;
    *out = std::move(better(real, quick) ? real : quick);
    return 1;
}

// Where a format's search runs when several are allowed: the first
// format with a quality and no quick encoder (JPEG, quick to encode) sets
// the size to beat; the quick searches and the other formats with a
// quality follow, each told that size alone, so that they may run side by
// side on the threads the options allow and write the same files on any
// number of threads; then the real encoders of the formats probed quick,
// told the best file of the others; then the exact formats.
enum stage { STAGE_FIRST, STAGE_SIDE, STAGE_REAL, STAGE_EXACT, STAGES };

// One search of the side stage, run on any thread.
struct side_search {
    const look_job *job = nullptr;
    rgba_image *image = nullptr;
    const distance_reference *ref = nullptr;
    int64_t limit = 0;
    bool quick = false;
    bool ahead = false; // the threads allow each search of the stage two probes at once
    format_run *run = nullptr;
    int ok = 0;
    char err[sizeof s_err] = {}; // the failure's text, from the thread that ran it
};

void run_side(void *context, int i) {
    side_search &s = ((side_search *)context)[i];
    search_start start;
    start.ahead = s.ahead;
    s.ok = search_format(*s.job, s.image, s.ref, s.quick ? quick_limit(s.limit) : s.limit, s.quick, start, MAX_ENCODES,
                         s.run);
    if (!s.ok) memcpy(s.err, s_err, sizeof s.err);
}

} // namespace

double look_target(const job_request &r) {
    if (r.look_distance > 0) return r.look_distance;
    return LEVEL_DISTANCE[r.look_level >= 0 && r.look_level <= 2 ? r.look_level : 0];
}

int search_look(const job_request &r, const codec *out, rgba_image *image, const image_meta *meta, int64_t input_size,
                product *p) {
    look_job job{r, meta, look_target(r), input_size > 0 ? input_size : INT64_MAX};
    // Judged against the picture (alpha kept) and, for formats without
    // alpha, against the picture on white: each prepared when first needed.
    reference_guard refs[2];
    int count = 0;
    const codec *const *rows = codec_rows(&count);
    format_run winner; // the best file of a full search
    int encodes = 0;
    if (!r.look_formats) {
        const int kind = (out->caps & CAP_ALPHA) ? 0 : 1;
        if (!prepare_reference(r, image, kind == 1, &refs[kind].ref)) return 0;
        winner.c = out;
        if (out->quality != QUALITY_ENCODER || !(out->caps & CAP_QUICK)) {
            if (!search_format(job, image, refs[kind].ref, 0, false, search_start{}, MAX_ENCODES, &winner)) return 0;
            encodes = winner.encodes;
        } else {
            format_run quick;
            quick.c = out;
            if (!search_format(job, image, refs[kind].ref, 0, true, search_start{}, MAX_ENCODES, &quick)) return 0;
            encodes += quick.encodes;
            if (!search_real(job, image, refs[kind].ref, 0, quick, nullptr, &winner, &encodes)) return 0;
        }
    } else {
        constexpr int MAX_ROWS = 16;
        if (count > MAX_ROWS) count = MAX_ROWS;
        format_run quick[MAX_ROWS]; // the quick searches, until their real ones
        int first = -1;
        for (int k = 0; k < count && first < 0; k++)
            if ((r.look_formats & TARVEL_FORMAT_BIT(rows[k]->format)) && rows[k]->quality == QUALITY_ENCODER &&
                !(rows[k]->caps & CAP_QUICK))
                first = k;
        format_run side[MAX_ROWS]; // the other formats' searches, side by side
        side_search searches[MAX_ROWS];
        for (int pass = STAGE_FIRST; pass < STAGES; pass++) {
            int n = 0; // searches of the side stage
            for (int k = 0; k < count; k++) {
                const codec *c = rows[k];
                if (!(r.look_formats & TARVEL_FORMAT_BIT(c->format))) continue;
                const bool lossy = c->quality == QUALITY_ENCODER, probed_quick = lossy && (c->caps & CAP_QUICK);
                const int at = !lossy ? STAGE_EXACT : k == first ? STAGE_FIRST : STAGE_SIDE;
                if (at != pass && !(probed_quick && pass == STAGE_REAL)) continue;
                const int kind = (c->caps & CAP_ALPHA) ? 0 : 1;
                if (!refs[kind].ref && !prepare_reference(r, image, kind == 1, &refs[kind].ref)) return 0;
                const int64_t best = winner.c && winner.met() ? winner.size() : 0;
                if (pass == STAGE_SIDE) {
                    format_run *run = probed_quick ? &quick[k] : &side[k];
                    run->c = c;
                    searches[n].job = &job;
                    searches[n].image = image;
                    searches[n].ref = refs[kind].ref;
                    searches[n].limit = best;
                    searches[n].quick = probed_quick;
                    searches[n].run = run;
                    n++;
                    continue;
                }
                format_run run;
                run.c = c;
                if (pass == STAGE_REAL) {
                    if (!search_real(job, image, refs[kind].ref, best, quick[k], &winner, &run, &encodes)) return 0;
                } else {
                    if (!search_format(job, image, refs[kind].ref, best, false, search_start{}, MAX_ENCODES, &run))
                        return 0;
                    encodes += run.encodes;
                }
                if (better(run, winner)) winner = std::move(run);
            }
            if (pass != STAGE_SIDE) continue;
            // Every one told the same size to beat: what each finds does not
            // depend on the order they run in, or on the threads.
            for (int i = 0; i < n; i++) searches[i].ahead = r.threads >= 2 * n;
            run_parallel(n, r.threads, run_side, searches);
            for (int i = 0; i < n; i++)
                if (!searches[i].ok) return set_err("%s", searches[i].err), 0;
            for (int i = 0; i < n; i++) {
                encodes += searches[i].run->encodes;
                if (!searches[i].quick && better(*searches[i].run, winner)) winner = std::move(*searches[i].run);
            }
        }
    }
    if (!winner.c) return set_err("%s: no format to choose from", r.op), 0;
    p->result.format = winner.c->format;
    p->result.quality = winner.c->quality == QUALITY_ENCODER ? winner.quality() : -1;
    p->result.distance = winner.distance();
    p->result.look_missed = winner.met() ? 0 : 1;
    p->result.encodes = encodes;
    p->bytes = std::move(winner.met() ? winner.best : winner.closest);
    return 1;
}

int look_output_path(const char *output_path, const codec *winner, byte_buffer *path) {
    const char *slash = strrchr(output_path, '/');
    const char *base = slash ? slash + 1 : output_path;
    const char *dot = strrchr(base, '.');
    if (dot == base) dot = nullptr; // ".hidden" has no extension
    if (dot && dot[1] && codec_of_extension(dot + 1) == winner)
        return path->append(output_path, strlen(output_path) + 1);
    const size_t stem = dot ? (size_t)(dot - output_path) : strlen(output_path);
    return path->append(output_path, stem) && path->append(".", 1) &&
           path->append(winner->name, strlen(winner->name) + 1);
}
