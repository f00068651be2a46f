// Colour reduction: histogram, median cut, k-means, and the redraw with
// contrast-modulated error diffusion (see palette.h).

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "pixels/palette.h"

namespace {

template <class T> using array_ptr = std::unique_ptr<T[], free_deleter>;

template <class T> array_ptr<T> alloc_array(size_t n) { return array_ptr<T>((T *)malloc((n ? n : 1) * sizeof(T))); }

// ---- colour space -----------------------------------------------------------

float srgb_to_linear(float c) { // c in 0..1
    return c <= 0.04045f ? c / 12.92f : powf((c + 0.055f) / 1.055f, 2.4f);
}

float linear_to_srgb(float c) {
    if (c <= 0.0f) return 0.0f;
    if (c >= 1.0f) return 1.0f;
    return c <= 0.0031308f ? c * 12.92f : 1.055f * powf(c, 1.0f / 2.4f) - 0.055f;
}

// The cube root to about 1e-6 relative: a first guess from the float's
// exponent bits, two Newton steps.
inline float fast_cbrt(float x) {
    if (x <= 1e-12f) return 0.0f;
    uint32_t i;
    memcpy(&i, &x, 4);
    i = i / 3 + 709921077u;
    float y;
    memcpy(&y, &i, 4);
    y = (2.0f * y + x / (y * y)) * (1.0f / 3.0f);
    y = (2.0f * y + x / (y * y)) * (1.0f / 3.0f);
    return y;
}

// Linear RGB to OKLab. With toe, the cube root gives way to a straight
// line near black (as CIE L* does there): the composites of faint pixels
// over black are dark, and the bare cube root would count their tiny
// differences as large ones.
inline void linear_to_oklab(float r, float g, float b, float lab[3], bool fast, bool toe = false) {
    float l = 0.4122214708f * r + 0.5363325363f * g + 0.0514459929f * b;
    float m = 0.2119034982f * r + 0.6806995451f * g + 0.1073969566f * b;
    float s = 0.0883024619f * r + 0.2817188376f * g + 0.6299787005f * b;
    if (toe) {
        constexpr float knee = 0.008856452f, slope = 7.787037f, base = 4.0f / 29.0f;
        l = l < knee ? l * slope + base : (fast ? fast_cbrt(l) : cbrtf(l));
        m = m < knee ? m * slope + base : (fast ? fast_cbrt(m) : cbrtf(m));
        s = s < knee ? s * slope + base : (fast ? fast_cbrt(s) : cbrtf(s));
    } else if (fast) {
        l = fast_cbrt(l), m = fast_cbrt(m), s = fast_cbrt(s);
    } else {
        l = cbrtf(std::max(l, 0.0f)), m = cbrtf(std::max(m, 0.0f)), s = cbrtf(std::max(s, 0.0f));
    }
    lab[0] = 0.2104542553f * l + 0.7936177850f * m - 0.0040720468f * s;
    lab[1] = 1.9779984951f * l - 2.4285922050f * m + 0.4505937099f * s;
    lab[2] = 0.0259040371f * l + 0.7827717662f * m - 0.8086757660f * s;
}

inline void oklab_to_linear(const float lab[3], float rgb[3]) {
    float l = lab[0] + 0.3963377774f * lab[1] + 0.2158037573f * lab[2];
    float m = lab[0] - 0.1055613458f * lab[1] - 0.0638541728f * lab[2];
    float s = lab[0] - 0.0894841775f * lab[1] - 1.2914855480f * lab[2];
    l = l * l * l, m = m * m * m, s = s * s * s;
    rgb[0] = 4.0767416621f * l - 3.3077115913f * m + 0.2309699292f * s;
    rgb[1] = -1.2684380046f * l + 2.6097574011f * m - 0.3413193965f * s;
    rgb[2] = -0.0041960863f * l - 0.7034186147f * m + 1.7076147010f * s;
}

// The comparison space has five coordinates: lightness over black and
// over white (0 and 3), whose squared weights add to 1 so that an opaque
// colour's distances are plain OKLab ones; the chroma (1, 2); and alpha
// (4), constant for opaque colours. Over white weighs more: there a rim's
// or shadow's errors show on a bright ground. Against pngquant's default
// look (SSIM and butteraugli over both grounds, the worse counting) 0.8
// of the weight over white met it on more icons than 0.5 or 0.7. Alpha's
// own coordinate keeps a dark shadow's alpha (which shows over white
// alone) within what the quality allows; more weight took colours from
// pictures drawn all in translucent pixels.
constexpr int dims = 5;
constexpr float white_share = 0.8f;
constexpr float scale_black = 0.44721360f, scale_white = 0.89442719f; // the roots of 0.2 and 0.8
constexpr float alpha_weight = 0.85f;

// The comparison vector of a colour given as sRGB values 0..255 (not
// necessarily whole) and alpha 0..1: the colour as it shows over black and
// over white, composited in sRGB as viewers do, in OKLab (with the toe for
// a translucent one). The lightness over black and over white take
// coordinates 0 and 3, the chroma the mean of the two, alpha the last; an
// opaque colour shows the same over both. fast takes the quick cube root.
void appearance(float r, float g, float b, float alpha, float v[dims], bool fast) {
    float lab[3];
    if (alpha >= 1.0f) {
        linear_to_oklab(srgb_to_linear(r / 255.0f), srgb_to_linear(g / 255.0f), srgb_to_linear(b / 255.0f), lab, fast);
        v[0] = lab[0] * scale_black, v[1] = lab[1], v[2] = lab[2], v[3] = lab[0] * scale_white;
        v[4] = alpha_weight;
        return;
    }
    const float k = alpha / 255.0f, clear = 1.0f - alpha;
    float over_white[3];
    linear_to_oklab(srgb_to_linear(r * k), srgb_to_linear(g * k), srgb_to_linear(b * k), lab, fast, true);
    linear_to_oklab(srgb_to_linear(r * k + clear), srgb_to_linear(g * k + clear), srgb_to_linear(b * k + clear),
                    over_white, fast, true);
    v[0] = lab[0] * scale_black;
    v[1] = 0.5f * (lab[1] + over_white[1]);
    v[2] = 0.5f * (lab[2] + over_white[2]);
    v[3] = over_white[0] * scale_white;
    v[4] = alpha * alpha_weight;
}

void colour_vector(float r, float g, float b, float alpha, float v[dims]) { appearance(r, g, b, alpha, v, false); }

// The 8-bit opaque colour nearest an opaque vector (coordinates 0 and 3
// the same lightness, scaled), as R | G << 8 | B << 16 | 255 << 24.
uint32_t opaque_colour(const float v[dims]) {
    float lab[3] = {(v[0] + v[3]) / (scale_black + scale_white), v[1], v[2]};
    float rgb[3];
    oklab_to_linear(lab, rgb);
    unsigned c[3];
    for (int i = 0; i < 3; ++i) c[i] = (unsigned)lrintf(linear_to_srgb(rgb[i]) * 255.0f);
    return c[0] | c[1] << 8 | c[2] << 16 | 0xFF000000u;
}

// The translucent 8-bit colour of premultiplied sRGB sums pr, pg, pb
// (0..255 scale) and alpha sum pa over a weight w: the colour whose
// composite over any background is the mean of the composites (alpha
// kept within 1..top_alpha).
uint32_t translucent_colour(double pr, double pg, double pb, double pa, double w, long top_alpha) {
    double a = pa / w;
    unsigned a8 = (unsigned)std::min(top_alpha, std::max(1L, lrint(a * 255.0)));
    double inv = 255.0 / (a8 * w);
    unsigned c[3];
    const double p[3] = {pr, pg, pb};
    for (int i = 0; i < 3; ++i) c[i] = (unsigned)std::min(255L, std::max(0L, lrint(p[i] * inv)));
    return c[0] | c[1] << 8 | c[2] << 16 | a8 << 24;
}

void entry_vector(uint32_t c, float v[dims]) {
    colour_vector((float)(c & 0xFF), (float)((c >> 8) & 0xFF), (float)((c >> 16) & 0xFF), (c >> 24) / 255.0f, v);
}

inline float dist2(const float a[dims], const float b[dims]) {
    float d0 = a[0] - b[0], d1 = a[1] - b[1], d2 = a[2] - b[2], d3 = a[3] - b[3], d4 = a[4] - b[4];
    return d0 * d0 + d1 * d1 + d2 * d2 + d3 * d3 + d4 * d4;
}

// ---- histogram ---------------------------------------------------------------

// One colour of the histogram (sums of the pixels that fell into it).
struct hist_entry {
    uint32_t key;
    uint32_t count;
    uint64_t sum[4];
    double weight; // the pixels' importance (see pixel_importance)
};

// At most this many colours are kept; past it the precision drops a bit.
constexpr int hist_cap = 1 << 16;
constexpr int hist_slots = 1 << 17;

struct histogram {
    array_ptr<hist_entry> entries;
    array_ptr<int32_t> slots;
    int count = 0;
    int level = 0; // bits dropped from R, G, B (alpha drops level / 2)
    uint32_t mask = 0xFFFFFFFFu;
    uint64_t transparent = 0; // pixels of alpha 0

    bool init() {
        entries = alloc_array<hist_entry>(hist_cap);
        slots = alloc_array<int32_t>(hist_slots);
        if (!entries || !slots) return false;
        memset(slots.get(), 0xFF, sizeof(int32_t) * hist_slots);
        return true;
    }
    static uint32_t hash(uint32_t key) { return (key * 2654435761u) >> (32 - 17); }
    uint32_t key_of(uint32_t px) const {
        // An opaque pixel keeps alpha 255 exactly: opaque colours never
        // share an entry with translucent ones.
        uint32_t k = px & mask;
        if ((px >> 24) == 255) k |= 0xFF000000u;
        return k;
    }
    void set_level(int l) {
        level = l;
        uint32_t c = (0xFFu << l) & 0xFFu, a = (0xFFu << (l / 2)) & 0xFFu;
        mask = c | c << 8 | c << 16 | a << 24;
    }
    // The entry of key, made when missing; -1 when the table is full.
    int find(uint32_t key) {
        uint32_t h = hash(key);
        for (;;) {
            int32_t i = slots[h];
            if (i < 0) {
                if (count == hist_cap) return -1;
                slots[h] = count;
                hist_entry &e = entries[count];
                e.key = key, e.count = 0, e.sum[0] = e.sum[1] = e.sum[2] = e.sum[3] = 0, e.weight = 0;
                return count++;
            }
            if (entries[i].key == key) return i;
            h = (h + 1) & (hist_slots - 1);
        }
    }
    // Drops a bit of precision and merges the entries that then agree.
    void coarsen() {
        set_level(level + 1);
        int n = count;
        count = 0;
        memset(slots.get(), 0xFF, sizeof(int32_t) * hist_slots);
        for (int j = 0; j < n; ++j) {
            hist_entry e = entries[j];
            int i = find(key_of(e.key)); // never full: at most j + 1 entries so far
            hist_entry &t = entries[i];
            t.count += e.count;
            t.weight += e.weight;
            for (int c = 0; c < 4; ++c) t.sum[c] += e.sum[c];
        }
    }
    void add(uint32_t px, int idx, double importance) {
        hist_entry &e = entries[idx];
        e.count++;
        e.weight += importance;
        e.sum[0] += px & 0xFF, e.sum[1] += (px >> 8) & 0xFF, e.sum[2] += (px >> 16) & 0xFF, e.sum[3] += px >> 24;
    }
};

inline uint32_t load_px(const unsigned char *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

inline int channel_diff(const unsigned char *a, const unsigned char *b) {
    int d = 0;
    for (int c = 0; c < 4; ++c) d = std::max(d, std::abs((int)a[c] - (int)b[c]));
    return d;
}

// The largest channel difference between the pixel at p, (x, y), and its
// four neighbours.
inline int local_contrast(const rgba_image &src, const unsigned char *p, int x, int y) {
    const size_t stride = (size_t)src.width * 4;
    int c = 0;
    if (x > 0) c = std::max(c, channel_diff(p, p - 4));
    if (x + 1 < src.width) c = std::max(c, channel_diff(p, p + 4));
    if (y > 0) c = std::max(c, channel_diff(p, p - stride));
    if (y + 1 < src.height) c = std::max(c, channel_diff(p, p + stride));
    return c;
}

// How much a pixel's colour counts in choosing the palette: an error shows
// most on a smooth spot (a shadow, a gradient, a flat fill, where SSIM and
// the eye see every step) and least on an edge or in texture, which hide
// it. Five times as much on a flat spot as on a sharp edge; measured
// against pngquant's default look, more than that took colours from the
// rest of the picture.
inline double pixel_importance(int contrast) { return 1.0 + 4.0 / (1.0 + contrast); }

bool build_histogram(const rgba_image &src, histogram *h) {
    if (!h->init()) return false;
    const unsigned char *p = src.pixels;
    uint32_t last_key = 0;
    int last = -1;
    for (int y = 0; y < src.height; ++y)
        for (int x = 0; x < src.width; ++x, p += 4) {
            uint32_t px = load_px(p);
            if ((px >> 24) == 0) {
                h->transparent++;
                continue;
            }
            uint32_t key = h->key_of(px);
            if (last < 0 || key != last_key) {
                int idx = h->find(key);
                while (idx < 0) {
                    h->coarsen();
                    key = h->key_of(px);
                    idx = h->find(key);
                }
                last = idx, last_key = key;
            }
            h->add(px, last, pixel_importance(local_contrast(src, p, x, y)));
        }
    return true;
}

// ---- median cut and k-means ------------------------------------------------------

enum { CLS_OPAQUE = 0, CLS_TRANSLUCENT = 1 };

struct point {
    float v[dims];
    float pm[4]; // premultiplied sRGB (0..255) and alpha (0..1), for a translucent entry's colour
    float w;     // weight in the median cut and k-means: the pixels' importance
    float n;     // pixels, which the error target counts
    int cls;
};

struct box {
    int begin, end, cls;
    double w, sum[dims], sum2[dims], sse;
};

void box_stats(const point *pts, const int *order, box *b) {
    b->w = 0;
    for (int c = 0; c < dims; ++c) b->sum[c] = b->sum2[c] = 0;
    for (int i = b->begin; i < b->end; ++i) {
        const point &p = pts[order[i]];
        b->w += p.w;
        for (int c = 0; c < dims; ++c) {
            double x = p.v[c];
            b->sum[c] += p.w * x;
            b->sum2[c] += p.w * x * x;
        }
    }
    b->sse = 0;
    if (b->w > 0)
        for (int c = 0; c < dims; ++c) b->sse += std::max(0.0, b->sum2[c] - b->sum[c] * b->sum[c] / b->w);
}

struct median_cut {
    const point *pts;
    int n;
    array_ptr<int> order;
    array_ptr<double> prefix; // scratch for the split search
    box boxes[256];
    int nboxes = 0;

    bool init(const point *p, int count) {
        pts = p, n = count;
        order = alloc_array<int>(n);
        prefix = alloc_array<double>(3 * (size_t)n + 3);
        return order && prefix;
    }
    // The first boxes: one a class present (opaque points sorted first),
    // or one for all when merge is set.
    void start(bool merge) {
        // Opaque points first, then translucent ones.
        int m = 0;
        for (int c = CLS_OPAQUE; c <= CLS_TRANSLUCENT; ++c)
            for (int i = 0; i < n; ++i)
                if (pts[i].cls == c) order[m++] = i;
        nboxes = 0;
        int i = 0;
        while (i < n) {
            int j = i;
            if (merge)
                j = n;
            else
                while (j < n && pts[order[j]].cls == pts[order[i]].cls) ++j;
            box &b = boxes[nboxes++];
            b.begin = i, b.end = j, b.cls = merge ? CLS_TRANSLUCENT : pts[order[i]].cls;
            box_stats(pts, order.get(), &b);
            i = j;
        }
    }
    double total_sse() const {
        double s = 0;
        for (int i = 0; i < nboxes; ++i) s += boxes[i].sse;
        return s;
    }
    // Splits the box of the largest error; false when none can be split.
    bool split() {
        int bi = -1;
        for (int i = 0; i < nboxes; ++i)
            if (boxes[i].end - boxes[i].begin >= 2 && boxes[i].sse > 0 && (bi < 0 || boxes[i].sse > boxes[bi].sse))
                bi = i;
        if (bi < 0 || nboxes == 256) return false;
        box &b = boxes[bi];
        // The lightness coordinates count at their full scale (an opaque
        // box's two agree: either sorts it).
        int axis = 0;
        double best_var = -1;
        for (int c = 0; c < dims; ++c) {
            double var = (b.sum2[c] - b.sum[c] * b.sum[c] / b.w) * (c == 0   ? 1.0 / (1.0 - white_share)
                                                                    : c == 3 ? 1.0 / white_share
                                                                             : 1.0);
            if (var > best_var) best_var = var, axis = c;
        }
        int *o = order.get();
        std::sort(o + b.begin, o + b.end, [&](int x, int y) { return pts[x].v[axis] < pts[y].v[axis]; });
        // Prefix sums along the axis; the cut of the least error of both halves.
        double w = 0, s = 0, s2 = 0;
        int m = b.begin + 1;
        double best = -1;
        for (int i = b.begin; i < b.end - 1; ++i) {
            const point &p = pts[o[i]];
            w += p.w, s += p.w * p.v[axis], s2 += p.w * p.v[axis] * p.v[axis];
            double rw = b.w - w, rs = b.sum[axis] - s, rs2 = b.sum2[axis] - s2;
            double e = (s2 - s * s / w) + (rw > 0 ? rs2 - rs * rs / rw : 0);
            if (best < 0 || e < best) best = e, m = i + 1;
        }
        box &nb = boxes[nboxes++];
        nb.begin = m, nb.end = b.end, nb.cls = b.cls;
        b.end = m;
        box_stats(pts, o, &b);
        box_stats(pts, o, &nb);
        return true;
    }
};

// Palette vectors sorted by their first coordinate, for nearest-colour
// searches that stop once the first coordinate alone is farther than the
// best distance found.
struct searcher {
    int n = 0;
    float key[256];
    float vec[256][dims];
    int id[256];

    void build(const float (*v)[dims], const int *ids, int count) {
        n = count;
        int tmp[256];
        for (int i = 0; i < count; ++i) tmp[i] = i;
        std::sort(tmp, tmp + count, [&](int a, int b) { return v[a][0] < v[b][0]; });
        for (int i = 0; i < count; ++i) {
            memcpy(vec[i], v[tmp[i]], sizeof(float) * dims);
            key[i] = vec[i][0];
            id[i] = ids[tmp[i]];
        }
    }
    // The position of the entry nearest v, starting from the position hint.
    // A side stops at the first entry past v's own first coordinate that
    // is farther in it alone than the best so far; entries on v's near side
    // of the hint may still be nearer (many share a first coordinate: every
    // black of a shadow has 0 there).
    int find(const float v[dims], int hint, float *best_d) const {
        int best = hint < n ? hint : n - 1;
        float bd = dist2(v, vec[best]);
        for (int i = best - 1, j = best + 1; i >= 0 || j < n;) {
            if (i >= 0) {
                float dk = v[0] - key[i];
                if (dk > 0 && dk * dk >= bd)
                    i = -1;
                else {
                    float d = dist2(v, vec[i]);
                    if (d < bd) bd = d, best = i;
                    --i;
                }
            }
            if (j < n) {
                float dk = key[j] - v[0];
                if (dk > 0 && dk * dk >= bd)
                    j = n;
                else {
                    float d = dist2(v, vec[j]);
                    if (d < bd) bd = d, best = j;
                    ++j;
                }
            }
        }
        *best_d = bd;
        return best;
    }
};

// Centroids of k boxes refined by k-means over the points; each point
// keeps to the centroids of its class, which move to the importance-weighted
// mean of their points: an opaque one in the comparison space, a
// translucent one to the colour of the points' mean premultiplied sRGB
// and alpha (whose composite over any background is the mean composite),
// so that it is always a colour the palette can hold. Returns the squared
// error of the last assignment (summed over the pixels, as the target
// counts it).
struct kmeans {
    int k = 0;
    float cent[256][dims];
    int cls[256];
    uint32_t colour[256]; // a translucent centroid's colour
    long top_alpha = 254; // 255 when the kinds share entries
};

// A translucent centroid placed at the colour of weighted premultiplied
// sums.
void place_translucent(kmeans *km, int c, const double pm[4], double w) {
    km->colour[c] = translucent_colour(pm[0], pm[1], pm[2], pm[3], w, km->top_alpha);
    entry_vector(km->colour[c], km->cent[c]);
}

double refine(const point *pts, int n, kmeans *km, int iterations, int *hint) {
    double sse = 0;
    for (int it = 0; it <= iterations; ++it) {
        searcher s[2];
        int pos_of[2][256];
        for (int c = 0; c < 2; ++c) {
            float v[256][dims];
            int ids[256];
            int m = 0;
            for (int i = 0; i < km->k; ++i)
                if (km->cls[i] == c) memcpy(v[m], km->cent[i], sizeof v[m]), ids[m++] = i;
            s[c].build(v, ids, m);
            for (int i = 0; i < s[c].n; ++i) pos_of[c][s[c].id[i]] = i;
        }
        double acc[256][dims + 1] = {}, acc_pm[256][4] = {};
        sse = 0;
        for (int i = 0; i < n; ++i) {
            const point &p = pts[i];
            const searcher &se = s[p.cls];
            float d;
            int h = hint[i] >= 0 && km->cls[hint[i]] == p.cls ? pos_of[p.cls][hint[i]] : se.n / 2;
            int pos = se.find(p.v, h, &d);
            int c = se.id[pos];
            hint[i] = c;
            sse += (double)p.n * d;
            for (int j = 0; j < dims; ++j) acc[c][j] += (double)p.w * p.v[j];
            acc[c][dims] += p.w;
            if (km->cls[c] == CLS_TRANSLUCENT)
                for (int j = 0; j < 4; ++j) acc_pm[c][j] += (double)p.w * p.pm[j];
        }
        if (it == iterations) break;
        for (int c = 0; c < km->k; ++c) {
            if (acc[c][dims] <= 0) continue;
            if (km->cls[c] == CLS_TRANSLUCENT)
                place_translucent(km, c, acc_pm[c], acc[c][dims]);
            else
                for (int j = 0; j < dims; ++j) km->cent[c][j] = (float)(acc[c][j] / acc[c][dims]);
        }
    }
    return sse;
}

// ---- the redraw ------------------------------------------------------------------------

// Dithering strength from the largest channel difference to the four
// neighbours: none on a flat spot (handled apart), full up to edge_low,
// fading to none at edge_high.
constexpr int edge_low = 8, edge_high = 40;

inline float edge_strength(int c, float full) {
    if (c <= edge_low) return full;
    if (c >= edge_high) return 0.0f;
    return full * (float)(edge_high - c) / (edge_high - edge_low);
}

// The strength on smooth spots for a palette of error bound b: 0.8 for a
// coarse palette (about quality 79 and below), whose steps would band;
// none for a fine one (from quality 91 up), whose steps hardly show;
// between, a fade. On a fine palette the noise cost bytes and looked no
// better: against pngquant's default look, judged by SSIM and butteraugli
// over white and over black, a strength of 0.4 there took 5-50 % more
// bytes on pictures with gradients (video-x-generic, a sky gradient, a soft
// shadow), and lowered their SSIM.
float dither_strength(double b) {
    const double t = std::min(1.0, std::max(0.0, (b - 0.002) / 0.003));
    return (float)(0.8 * t);
}

// Spreads the error of a pixel at x (t wanted, q taken, scaled by s) to
// the pixel ahead on its row and the three below (Floyd-Steinberg); dx is
// the direction of the row. Rows carry one guard pixel on each side.
inline void diffuse(const float t[dims], const float q[dims], float s, float error_limit, int dx, int x, float *cur,
                    float *next) {
    float err[dims];
    for (int c = 0; c < dims; ++c) err[c] = std::min(std::max(s * (t[c] - q[c]), -error_limit), error_limit);
    float *ahead = cur + ((size_t)(x + dx) + 1) * dims;
    float *below = next + ((size_t)x + 1) * dims;
    float *below_back = next + ((size_t)(x - dx) + 1) * dims;
    float *below_ahead = next + ((size_t)(x + dx) + 1) * dims;
    for (int c = 0; c < dims; ++c) {
        ahead[c] += err[c] * (7.0f / 16);
        below_back[c] += err[c] * (3.0f / 16);
        below[c] += err[c] * (5.0f / 16);
        below_ahead[c] += err[c] * (1.0f / 16);
    }
}

struct pixel_space {
    float lin[256];
    void init() {
        for (int i = 0; i < 256; ++i) lin[i] = srgb_to_linear(i / 255.0f);
    }
    void vec(const unsigned char *p, float v[dims]) const {
        if (p[3] != 255) return appearance(p[0], p[1], p[2], p[3] * (1.0f / 255.0f), v, true);
        float lab[3];
        linear_to_oklab(lin[p[0]], lin[p[1]], lin[p[2]], lab, true);
        v[0] = lab[0] * scale_black, v[1] = lab[1], v[2] = lab[2], v[3] = lab[0] * scale_white;
        v[4] = alpha_weight;
    }
};

// Each colour's vector, kept in a table of 4096 slots keyed by the pixel:
// pictures repeat their colours, and the cube roots are most of a pass's
// work. A clear pixel (key 0 with alpha 0) is never looked up.
struct vector_cache {
    static constexpr int bits = 12;
    array_ptr<uint32_t> key = alloc_array<uint32_t>((size_t)1 << bits);
    array_ptr<float> vec = alloc_array<float>(((size_t)1 << bits) * dims);
    pixel_space space;
    bool init() {
        if (!key || !vec) return false;
        memset(key.get(), 0, sizeof(uint32_t) << bits);
        space.init();
        return true;
    }
    const float *of(const unsigned char *p) {
        const uint32_t px = load_px(p);
        const uint32_t slot = (px * 2654435761u) >> (32 - bits);
        float *v = vec.get() + (size_t)slot * dims;
        if (key[slot] != px) {
            space.vec(p, v);
            key[slot] = px;
        }
        return v;
    }
};

// Draws src with the k colours of palette (R | G << 8 | B << 16 | A << 24)
// into out; no component of the error a pixel passes on exceeds
// error_limit.
bool redraw(const rgba_image &src, const uint32_t *palette, int k, bool dither, float strength, float error_limit,
            unsigned char *out) {
    int w = src.width, h = src.height;
    float pv[256][dims];
    int opaque_ids[256] = {}, clear_ids[256] = {}, all_ids[256] = {};
    float opaque_v[256][dims], clear_v[256][dims], all_v[256][dims];
    int no = 0, nt = 0, na = 0;
    for (int i = 0; i < k; ++i) {
        uint32_t c = palette[i];
        entry_vector(c, pv[i]);
        if ((c >> 24) == 0) continue;
        memcpy(all_v[na], pv[i], sizeof pv[i]), all_ids[na++] = i;
        if ((c >> 24) == 255)
            memcpy(opaque_v[no], pv[i], sizeof pv[i]), opaque_ids[no++] = i;
        else
            memcpy(clear_v[nt], pv[i], sizeof pv[i]), clear_ids[nt++] = i;
    }
    searcher opaque, translucent, all;
    opaque.build(opaque_v, opaque_ids, no);
    translucent.build(clear_v, clear_ids, nt);
    all.build(all_v, all_ids, na);
    // Opaque pixels take opaque entries, translucent ones translucent
    // entries; without entries of their kind (a palette too small to keep
    // the kinds apart) they take any.
    const searcher &for_opaque = no > 0 ? opaque : all;
    const searcher &for_translucent = nt > 0 ? translucent : all;

    // Each colour's vector, once (every pixel of a gradient of 2
    // megapixels is one of a few hundred colours).
    vector_cache cache;
    if (!cache.init()) return false;
    size_t row_floats = ((size_t)w + 2) * dims;
    array_ptr<float> err_a = alloc_array<float>(dither ? row_floats : 1);
    array_ptr<float> err_b = alloc_array<float>(dither ? row_floats : 1);
    if (!err_a || !err_b) return false;
    float *cur = err_a.get(), *next = err_b.get();
    if (dither) {
        memset(cur, 0, sizeof(float) * row_floats);
        memset(next, 0, sizeof(float) * row_floats);
    }
    int hint_o = for_opaque.n / 2, hint_t = for_translucent.n / 2;
    const size_t stride = (size_t)w * 4;
    for (int y = 0; y < h; ++y) {
        const unsigned char *row = src.pixels + (size_t)y * stride;
        unsigned char *orow = out + (size_t)y * stride;
        bool rtl = dither && (y & 1);
        for (int i = 0; i < w; ++i) {
            int x = rtl ? w - 1 - i : i;
            const unsigned char *p = row + (size_t)x * 4;
            uint32_t chosen = 0;
            if (p[3] != 0 && na > 0) {
                bool is_opaque = p[3] == 255;
                const searcher &se = is_opaque ? for_opaque : for_translucent;
                int &hint = is_opaque ? hint_o : hint_t;
                float v[dims], d;
                memcpy(v, cache.of(p), sizeof v);
                float s = 0;
                if (dither) {
                    int c = 0;
                    if (x > 0) c = std::max(c, channel_diff(p, p - 4));
                    if (x + 1 < w) c = std::max(c, channel_diff(p, p + 4));
                    if (y > 0) c = std::max(c, channel_diff(p, p - stride));
                    if (y + 1 < h) c = std::max(c, channel_diff(p, p + stride));
                    s = edge_strength(c, strength);
                    // A flat spot takes its nearest entry and passes no
                    // error on: noise there shows, and costs bytes.
                    if (c == 0) s = 0;
                }
                {
                    float t[dims];
                    memcpy(t, v, sizeof t);
                    if (s > 0) {
                        const float *e = cur + ((size_t)x + 1) * dims;
                        for (int c = 0; c < dims; ++c) t[c] += s * e[c];
                    }
                    int pos = se.find(t, hint, &d);
                    hint = pos;
                    chosen = palette[se.id[pos]];
                    if (s > 0) diffuse(t, se.vec[pos], s, error_limit, rtl ? -1 : 1, x, cur, next);
                }
            }
            unsigned char *o = orow + (size_t)x * 4;
            o[0] = (unsigned char)chosen, o[1] = (unsigned char)(chosen >> 8);
            o[2] = (unsigned char)(chosen >> 16), o[3] = (unsigned char)(chosen >> 24);
        }
        if (dither) {
            std::swap(cur, next);
            memset(next, 0, sizeof(float) * row_floats);
        }
    }
    return true;
}

// The picture as it is, its clear pixels made one colour.
palette_status exact_copy(const rgba_image &src, int colours, rgba_image *out, palette_report *rep) {
    size_t npx = (size_t)src.width * src.height, bytes = npx * 4;
    unsigned char *px = (unsigned char *)malloc(bytes);
    if (!px) return PALETTE_FAILED;
    memcpy(px, src.pixels, bytes);
    for (size_t i = 0; i < npx; ++i)
        if (px[4 * i + 3] == 0) memset(px + 4 * i, 0, 4);
    out->width = src.width, out->height = src.height, out->depth = 8, out->pixels = px;
    rep->colours = colours;
    rep->error = 0;
    rep->exact = true;
    return PALETTE_DONE;
}

} // namespace

double palette_error_bound(int quality) {
    int q = std::min(std::max(quality, 1), 100);
    double t = (100 - q) / 100.0;
    return 0.0006 + 0.0457 * pow(t, 1.5);
}

palette_status quantize_palette(const rgba_image &src, const palette_options &options, rgba_image *out,
                                palette_report *report) {
    palette_report local;
    palette_report &rep = report ? *report : local;
    rep = palette_report();
    rep.bound = palette_error_bound(options.quality);
    if (src.depth != 8 || !src.pixels || src.width <= 0 || src.height <= 0) return PALETTE_MISSED;
    int max_colours = std::min(std::max(options.max_colours, 2), 256);
    size_t npx = (size_t)src.width * src.height;
    size_t bytes = npx * 4;

    histogram hist;
    if (!build_histogram(src, &hist)) return PALETTE_FAILED;
    int reserved = hist.transparent ? 1 : 0;
    rep.few = hist.level == 0 && hist.count + reserved <= 256;

    bool exact_fits = hist.level == 0 && hist.count + reserved <= max_colours;
    // Quality 100 asks for no loss a palette can avoid.
    if (exact_fits && options.quality >= 100) return exact_copy(src, hist.count + reserved, out, &rep);

    int n = hist.count;
    array_ptr<point> pts = alloc_array<point>(n);
    array_ptr<int> hint = alloc_array<int>(n);
    if (!pts || !hint) return PALETTE_FAILED;
    double weight = 0, importance = 0;
    bool classes[2] = {false, false};
    for (int i = 0; i < n; ++i) {
        const hist_entry &e = hist.entries[i];
        point &p = pts[i];
        double c = e.count;
        p.cls = (e.key >> 24) == 255 ? CLS_OPAQUE : CLS_TRANSLUCENT;
        float alpha = p.cls == CLS_OPAQUE ? 1.0f : (float)(e.sum[3] / c / 255.0);
        const float r = (float)(e.sum[0] / c), g = (float)(e.sum[1] / c), b = (float)(e.sum[2] / c);
        colour_vector(r, g, b, alpha, p.v);
        p.pm[0] = r * alpha, p.pm[1] = g * alpha, p.pm[2] = b * alpha, p.pm[3] = alpha;
        p.w = (float)e.weight;
        p.n = (float)e.count;
        weight += e.count;
        importance += e.weight;
        classes[p.cls] = true;
    }
    hist.entries.reset();
    hist.slots.reset();

    int budget = max_colours - reserved;
    bool merge = budget < (classes[0] ? 1 : 0) + (classes[1] ? 1 : 0);
    if (merge)
        for (int i = 0; i < n; ++i) pts[i].cls = CLS_TRANSLUCENT;
    median_cut mc;
    if (!mc.init(pts.get(), n)) return PALETTE_FAILED;

    // The median cut's error at every box count, to start the search for
    // the fewest colours near where it will end (weighted by importance,
    // brought to the pixels' scale).
    double target = rep.bound * rep.bound * weight;
    double cut_sse[257];
    mc.start(merge);
    int first = mc.nboxes;
    cut_sse[first] = mc.total_sse();
    int reached = first;
    while (reached < budget && mc.split()) cut_sse[++reached] = mc.total_sse();
    // k-means takes a share off the cut's error: start where the cut
    // comes within 1.3 times the target.
    int k = reached;
    for (int i = first; i <= reached; ++i)
        if (cut_sse[i] * weight / importance <= 1.3 * target) {
            k = i;
            break;
        }

    // Quality 100: every colour the palette may hold.
    if (options.quality >= 100) k = reached;
    kmeans km;
    // The palette of k colours refined; its squared error. The cut's
    // splits are the same whatever count they stop at, so a count above
    // the boxes the cut holds goes on from them (the search asks for ever
    // more colours, and the pass above left the cut at `reached`); a count
    // below starts it again.
    auto attempt = [&](int count) {
        if (mc.nboxes > count) mc.start(merge);
        while (mc.nboxes < count && mc.split()) {
        }
        km.k = mc.nboxes;
        km.top_alpha = merge ? 255 : 254;
        for (int i = 0; i < km.k; ++i) {
            const box &b = mc.boxes[i];
            km.cls[i] = b.cls;
            if (b.cls == CLS_OPAQUE) {
                for (int c = 0; c < dims; ++c) km.cent[i][c] = (float)(b.sum[c] / b.w);
                continue;
            }
            double pm[4] = {0, 0, 0, 0};
            for (int j = b.begin; j < b.end; ++j) {
                const point &p = pts[mc.order[j]];
                for (int c = 0; c < 4; ++c) pm[c] += (double)p.w * p.pm[c];
            }
            place_translucent(&km, i, pm, b.w);
        }
        for (int i = 0; i < n; ++i) hint[i] = -1;
        return refine(pts.get(), n, &km, 4, hint.get());
    };
    double sse = attempt(k);
    while (sse > target && k < reached) {
        k = std::min(reached, k + std::max(1, k / 8));
        sse = attempt(k);
    }
    // Qualities 96 to 99 climb from the fewest colours towards every
    // colour quality 100 takes, by a fifth of the way each on a log scale:
    // near the floor of the bound the fewest colours hardly change, and a
    // picture between them and all 256 would have no quality to ask for.
    if (sse <= target && options.quality > 95 && options.quality < 100 && k < reached) {
        const int more = (int)lrint(k * pow((double)reached / k, (options.quality - 95) / 5.0));
        if (more > k) {
            kmeans fewer = km;
            const double fewer_sse = sse;
            sse = attempt(more);
            if (sse > fewer_sse) km = fewer, sse = fewer_sse;
        }
    }
    rep.colours = km.k + reserved;
    rep.error = sqrt(sse / weight);
    if (sse > target) return PALETTE_MISSED;
    // No fewer colours than the picture has: it stays as it is.
    if (exact_fits && km.k >= n) return exact_copy(src, n + reserved, out, &rep);

    uint32_t palette[256];
    int np = 0;
    for (int i = 0; i < km.k; ++i) {
        // Each entry keeps its kind: an opaque centroid is opaque by
        // construction, a translucent one's alpha stays within 1..254.
        const uint32_t c = km.cls[i] == CLS_OPAQUE ? opaque_colour(km.cent[i]) : km.colour[i];
        palette[np++] = c;
    }
    if (reserved) palette[np++] = 0;

    unsigned char *px = (unsigned char *)malloc(bytes);
    if (!px) return PALETTE_FAILED;
    // The error a pixel passes on is capped near what the quality allows, so
    // that a fine palette's dither stays faint; a coarse one may carry more.
    const float limit = (float)std::max(0.02, 1.5 * rep.bound);
    const float strength = dither_strength(rep.bound);
    if (!redraw(src, palette, np, options.dither && strength > 0, strength, limit, px)) {
        free(px);
        return PALETTE_FAILED;
    }
    out->width = src.width, out->height = src.height, out->depth = 8, out->pixels = px;
    return PALETTE_DONE;
}

namespace {

// PNG's Paeth predictor: of the left, upper and upper-left samples, the
// one nearest to left + upper - upper left.
inline int paeth(int a, int b, int c) {
    const int pa = abs(b - c), pb = abs(a - c), pc = abs(a + b - 2 * c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// The sample nearest to v among pred + k * step, k whole, within 0..255.
inline int on_grid(int v, int pred, int step) {
    const int r = v - pred;
    const int k = r >= 0 ? (r + step / 2) / step : -((-r + step / 2) / step);
    const int q = pred + k * step;
    return q < 0 ? q + step : q > 255 ? q - step : q;
}

// One pass of reduce_precision: in reading order, each visible pixel's
// R, G and B become the Paeth prediction from the pixels already drawn
// plus the multiple of that channel's step nearest to its own value (a
// step of 1 keeps the channel). Alpha is kept, clear pixels become
// (0, 0, 0, 0). Returns the summed squared error.
double grid_pass(const rgba_image &src, const int step[3], vector_cache &cache, unsigned char *out) {
    const int w = src.width, h = src.height;
    const ptrdiff_t stride = (ptrdiff_t)w * 4;
    double sse = 0;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            const size_t i = (size_t)y * w + x;
            const unsigned char *p = src.pixels + 4 * i;
            unsigned char *o = out + 4 * i;
            if (p[3] == 0) {
                memset(o, 0, 4);
                continue;
            }
            for (int c = 0; c < 3; ++c) {
                const int a = x > 0 ? o[c - 4] : 0, b = y > 0 ? o[c - stride] : 0;
                o[c] = (unsigned char)on_grid(p[c], paeth(a, b, x > 0 && y > 0 ? o[c - stride - 4] : 0), step[c]);
            }
            o[3] = p[3];
            if (memcmp(o, p, 3) != 0) {
                float q[dims];
                memcpy(q, cache.of(o), sizeof q);
                sse += dist2(cache.of(p), q);
            }
        }
    }
    return sse;
}

} // namespace

palette_status reduce_precision(const rgba_image &src, int quality, rgba_image *out, palette_report *report) {
    palette_report local;
    palette_report &rep = report ? *report : local;
    rep = palette_report();
    rep.bound = palette_error_bound(quality);
    if (src.depth != 8 || !src.pixels || src.width <= 0 || src.height <= 0 || quality >= 100) return PALETTE_MISSED;
    const size_t npx = (size_t)src.width * src.height;
    vector_cache cache;
    unsigned char *px = (unsigned char *)malloc(npx * 4);
    if (!cache.init() || !px) {
        free(px);
        return PALETTE_FAILED;
    }
    double seen = 0;
    for (size_t i = 0; i < npx; ++i) seen += src.pixels[4 * i + 3] != 0;
    const double target = rep.bound * rep.bound * seen;
    // The steps of R, G and B, coarser down the list. Below a step of 3 in
    // every channel the finer rungs keep some channels whole (blue, which
    // counts least in lightness, first) rather than leaving some pixels
    // whole and moving others: at equal error by the measure such a
    // mixture looked worse than the coarser rung's file by SSIM and
    // butteraugli, so a higher quality would look worse. Each rung's whole
    // picture is drawn on its grid: mixed steps in one channel cost more
    // bytes than the coarser saves.
    static const int rungs[][3] = {{1, 1, 3}, {3, 1, 3}, {3, 3, 3},    {5, 3, 5},   {5, 5, 5},
                                   {7, 7, 7}, {9, 9, 9}, {11, 11, 11}, {13, 13, 13}};
    int found = -1;
    for (int k = 0; k < (int)(sizeof rungs / sizeof rungs[0]); ++k) {
        if (grid_pass(src, rungs[k], cache, px) > target) break;
        found = k;
    }
    if (found < 0) {
        free(px);
        return PALETTE_MISSED;
    }
    const double sse = grid_pass(src, rungs[found], cache, px);
    rep.error = seen > 0 ? sqrt(sse / seen) : 0;
    out->width = src.width, out->height = src.height, out->depth = 8, out->pixels = px;
    return PALETTE_DONE;
}
