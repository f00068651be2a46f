// The perceptual distance (see distance.h). Every picture-sized loop below
// is written so the compiler can vectorize it: planes of floats, one row at
// a time, no branches inside the loops but min/max, and sums gathered in
// eight lanes.
#include "metric/distance.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <new>

namespace {

using float_ptr = std::unique_ptr<float, free_deleter>;

constexpr int RADIUS = 3;            // the blur kernel spans 2 * RADIUS + 1 taps
constexpr int TAPS = 2 * RADIUS + 1; //
constexpr float BLUR_SIGMA = 1.5f;   // the window of the structural term
constexpr float SSIM_C1 = 0.0001f;   // (0.01 of the Y range)^2
constexpr float SSIM_C2 = 0.0009f;   // (0.03 of the Y range)^2
constexpr float X_GAIN = 14.0f;      // brings X's small range near Y's
constexpr float FLAT_FLOOR = 4e-5f;  // variance under which an area counts as flat (about 2 levels of Y)
constexpr float OPSIN_BIAS = 0.0037930732552754493f;
constexpr int MIN_SIDE = 8; // a scale below this many pixels a side is not compared
// butteraugli reads the banding and blocks of a smooth picture as worse
// than the pooled maps do: on the MATE wallpapers its score over the
// distance runs from 0.9 on textured photos to 1.7 on the smoothest
// gradients, and follows the share of the picture that is nearly flat. The
// distance is scaled by 1 + FLAT_GAIN times that share: the share of Y
// whose local variance is under FLAT_SHARE_VARIANCE (a standard deviation
// of about half a level of Y), at the first scale no more than
// FLAT_SHARE_SIDE pixels a side, so that a gradient counts alike at any
// size of the picture (the variance of a gradient over the window falls
// with the square of the size; butteraugli's reading of it hardly does).
constexpr float FLAT_SHARE_VARIANCE = 2.5e-6f;
constexpr double FLAT_GAIN = 0.6;
constexpr int FLAT_SHARE_SIDE = 1536;

// The distance is the weighted sum of the pooled values to this power. The
// weights, in distance_features order, are fitted by bench/look_fit.py
// against butteraugli (non-negative least squares with ridge, on JPEG and
// WebP over their quality range, blur and noise of the wallpapers at
// 1024 pixels and of two made pictures).
constexpr double POWER = 0.7;
constexpr double WEIGHTS[DISTANCE_FEATURES] = {
#include "metric/weights.inc"
};

struct level {
    int width = 0;
    int height = 0;
    float *image[DISTANCE_CHANNELS] = {};
    float *mean[DISTANCE_CHANNELS] = {};
    float *variance[DISTANCE_CHANNELS] = {};
};

bool product_fits(int64_t a, int64_t b, int64_t limit) { return a > 0 && b > 0 && a <= limit / b; }

// Floats of the pyramid planes for a base of w x h, with the size of each level.
int level_count(int w, int h, int sizes[DISTANCE_SCALES][2]) {
    int count = 0;
    while (count < DISTANCE_SCALES) {
        if (count > 0 && (w < MIN_SIDE || h < MIN_SIDE)) break;
        sizes[count][0] = w;
        sizes[count][1] = h;
        count++;
        w = (w + 1) / 2;
        h = (h + 1) / 2;
    }
    return count;
}

} // namespace

struct distance_reference {
    int width = 0;
    int height = 0;
    int shrink = 1;      // 2: judged from a 2x2 average (large pictures)
    int backgrounds = 1; // 2: transparent, judged on black and on white
    int levels = 0;
    bool every = false; // every channel prepared, not only those the weights use
    int sizes[DISTANCE_SCALES][2] = {};
    float background[2] = {1.0f, 0.0f}; // linear light of the backgrounds
    float linear[256] = {};             // sRGB byte to linear light
    float kernel[TAPS] = {};
    double gain = 1; // 1 + FLAT_GAIN * the nearly flat share
    level pyramid[2][DISTANCE_SCALES];
    float_ptr block;
};

namespace {

float *alloc_floats(size_t count) {
    if (count == 0 || count > SIZE_MAX / sizeof(float)) return nullptr;
    return (float *)malloc(count * sizeof(float));
}

// Eight floats at once: GCC's vector types, which lower to whatever vector
// unit the code is compiled for (two SSE registers on plain x86-64, one AVX
// register in the clones below). These helpers are always inlined, so the
// ABI of passing such vectors, which -Wpsabi warns about, never applies.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef float vfloat __attribute__((vector_size(32)));
typedef int32_t vint __attribute__((vector_size(32)));
constexpr int LANES = 8;
// The hot loops are built twice on x86-64, the second time for AVX2 (one
// register a vector), and the loader picks what the processor runs. The
// build turns off contraction into FMA for this file, so both versions
// round alike and equal pictures measure 0 on either. The sanitizer
// builds take the one plain version: the loader's choice runs before
// ThreadSanitizer's runtime is up, and crashes the program.
#if defined(__x86_64__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define TARVEL_WIDE __attribute__((target_clones("avx2", "default")))
#else
#define TARVEL_WIDE
#endif
inline vfloat load(const float *p) {
    vfloat v;
    memcpy(&v, p, sizeof v);
    return v;
}
inline void store(float *p, const vfloat &v) { memcpy(p, &v, sizeof v); }
inline int32_t bits_of(float v) { return std::bit_cast<int32_t>(v); }
inline vint bits_of(const vfloat &v) { return (vint)v; }
inline float from_bits(int32_t v) { return std::bit_cast<float>(v); }
inline vfloat from_bits(const vint &v) { return (vfloat)v; }
inline float to_float(int32_t v) { return (float)v; }
inline vfloat to_float(const vint &v) { return __builtin_convertvector(v, vfloat); }
inline int32_t to_int(float v) { return (int32_t)v; }
inline vint to_int(const vfloat &v) { return __builtin_convertvector(v, vint); }
template <class T> inline T positive(const T &v) { return v > 0.0f ? v : 0.0f; }
inline vfloat positive(const vfloat &v) { return v > 0.0f ? v : (vfloat){}; }

// Cube root of x > 0 to about float precision: a first guess that divides
// the exponent by three (through float arithmetic, which vectorizes where an
// integer division does not), refined by two Newton steps.
template <class T> inline T fast_cbrt(const T &x) {
    T y = from_bits(to_int(to_float(bits_of(x)) * (1.0f / 3.0f)) + 709921077);
    y = (2.0f / 3.0f) * y + x / (3.0f * y * y);
    y = (2.0f / 3.0f) * y + x / (3.0f * y * y);
    return y;
}

inline uint8_t sample_at(const rgba_image &image, size_t index) {
    if (image.depth == 16) return (uint8_t)((image.samples16()[index] * 255u + 32767u) / 65535u);
    return image.pixels[index];
}

// One row of the picture, composited on a background of linear light bg,
// to linear light (r, g, b planes of the base level's width). With shrink 2
// each output pixel averages a 2x2 block (the last row and column repeat
// when the size is odd).
void row_to_linear(const distance_reference &ref, const rgba_image &image, int y, float bg, float *r, float *g,
                   float *b) {
    const int s = ref.shrink;
    const int out_width = ref.sizes[0][0];
    const float *lut = ref.linear;
    if (s == 1 && image.depth == 8) {
        const unsigned char *in = image.pixels + (size_t)y * image.width * 4;
        for (int x = 0; x < out_width; x++) {
            float alpha = in[4 * x + 3] * (1.0f / 255.0f), under = bg * (1.0f - alpha);
            r[x] = lut[in[4 * x]] * alpha + under;
            g[x] = lut[in[4 * x + 1]] * alpha + under;
            b[x] = lut[in[4 * x + 2]] * alpha + under;
        }
        return;
    }
    for (int x = 0; x < out_width; x++) {
        float sum[3] = {0, 0, 0};
        for (int dy = 0; dy < s; dy++) {
            int sy = y * s + dy < image.height ? y * s + dy : image.height - 1;
            for (int dx = 0; dx < s; dx++) {
                int sx = x * s + dx < image.width ? x * s + dx : image.width - 1;
                size_t at = ((size_t)sy * image.width + sx) * 4;
                float alpha = sample_at(image, at + 3) * (1.0f / 255.0f);
                for (int c = 0; c < 3; c++) sum[c] += lut[sample_at(image, at + c)] * alpha + bg * (1.0f - alpha);
            }
        }
        const float scale = 1.0f / (float)(s * s);
        r[x] = sum[0] * scale;
        g[x] = sum[1] * scale;
        b[x] = sum[2] * scale;
    }
}

void to_linear(const distance_reference &ref, const rgba_image &image, float bg, float *const plane[3]) {
    const size_t w = ref.sizes[0][0];
    for (int y = 0; y < ref.sizes[0][1]; y++)
        row_to_linear(ref, image, y, bg, plane[0] + y * w, plane[1] + y * w, plane[2] + y * w);
}

// A 2x2 average of a w x h plane into a (w+1)/2 x (h+1)/2 one.
void halve(const float *src, int w, int h, float *dst) {
    const int dw = (w + 1) / 2, dh = (h + 1) / 2;
    for (int y = 0; y < dh; y++) {
        const float *r0 = src + (size_t)(2 * y) * w;
        const float *r1 = src + (size_t)(2 * y + 1 < h ? 2 * y + 1 : 2 * y) * w;
        float *out = dst + (size_t)y * dw;
        const int pairs = w / 2;
        for (int x = 0; x < pairs; x++) out[x] = 0.25f * (r0[2 * x] + r0[2 * x + 1] + r1[2 * x] + r1[2 * x + 1]);
        if (dw > pairs) out[pairs] = 0.5f * (r0[w - 1] + r1[w - 1]);
    }
}

// Linear RGB to the compared channels: X (scaled), Y, and B - Y.
template <class T> inline void xyb_of(const T &r, const T &g, const T &b, float base, T &ox, T &oy, T &ob) {
    T l = 0.30f * r + 0.622f * g + 0.078f * b + OPSIN_BIAS;
    T m = 0.23f * r + 0.692f * g + 0.078f * b + OPSIN_BIAS;
    T s = 0.24342269f * r + 0.20476744f * g + 0.55180987f * b + OPSIN_BIAS;
    l = fast_cbrt(l) - base;
    m = fast_cbrt(m) - base;
    s = fast_cbrt(s) - base;
    oy = 0.5f * (l + m);
    ox = (X_GAIN * 0.5f) * (l - m);
    ob = s - oy;
}

TARVEL_WIDE void to_xyb(float *const rgb[3], size_t n, float *const xyb[3]) {
    const float base = fast_cbrt(OPSIN_BIAS);
    const float *r = rgb[0], *g = rgb[1], *b = rgb[2];
    float *ox = xyb[0], *oy = xyb[1], *ob = xyb[2];
    size_t i = 0;
    for (; i + LANES <= n; i += LANES) {
        vfloat x, y, bb;
        xyb_of(load(r + i), load(g + i), load(b + i), base, x, y, bb);
        store(ox + i, x);
        store(oy + i, y);
        store(ob + i, bb);
    }
    for (; i < n; i++) xyb_of(r[i], g[i], b[i], base, ox[i], oy[i], ob[i]);
}

// Sums of v, v^4 and v^8 over a row, in eight lanes held in registers
// (inlined into the vector clones of its caller).
[[gnu::always_inline]] inline void pool_row(const float *v, int n, double *sum1, double *sum4, double *sum8) {
    vfloat a1 = {}, a4 = {}, a8 = {};
    int x = 0;
    for (; x + LANES <= n; x += LANES) {
        const vfloat e = load(v + x), e2 = e * e, e4 = e2 * e2;
        a1 += e;
        a4 += e4;
        a8 += e4 * e4;
    }
    double s1 = 0, s4 = 0, s8 = 0;
    for (; x < n; x++) {
        double e = v[x], e4 = e * e * e * e;
        s1 += e;
        s4 += e4;
        s8 += e4 * e4;
    }
    for (int k = 0; k < 8; k++) {
        s1 += a1[k];
        s4 += a4[k];
        s8 += a8[k];
    }
    *sum1 += s1;
    *sum4 += s4;
    *sum8 += s8;
}

// The three maps at a pixel from the local means (mc, mr), the candidate's
// mean square, the reference's variance, the mean product and both values:
// the structural error (1 - SSIM, of the XYB channel), detail the candidate
// adds around the pixel, detail it lost, and the squared error against the
// reference's local variance. SSIM's constant hides errors where both
// pictures vary less than it, which is where smooth gradients band and
// blocks show; the last map weighs an error the more, the flatter the area.
template <class T>
inline void maps_of(const T &mc, const T &mr, const T &square, const T &vr, const T &cross, const T &c, const T &r,
                    T &err, T &added, T &lost, T &flat) {
    T vc = square - mc * mc;
    T cov = cross - mc * mr;
    T num = (2.0f * mc * mr + SSIM_C1) * (2.0f * cov + SSIM_C2);
    // mc^2 + mr^2 written so that equal pictures give num == den exactly.
    T dm = mc - mr;
    T den = (dm * dm + 2.0f * mc * mr + SSIM_C1) * (vc + vr + SSIM_C2);
    err = positive(1.0f - num / den);
    T dc = c - mc, dr = r - mr;
    dc = positive(dc) + positive(-dc);
    dr = positive(dr) + positive(-dr);
    added = positive(dc - dr);
    lost = positive(dr - dc);
    T d = c - r;
    flat = d * d / (positive(vr) + FLAT_FLOOR);
}

// Scratch for one measure or one prepare: the linear planes of a level
// and of the next, the XYB planes of the level, and rows for the blurs.
struct scratch {
    float *linear[3];
    float *next[3];
    float *xyb[3];
    float *rows; // 7 padded rows of the base width, for the candidate's stream
    float_ptr block;

    bool make(size_t n, size_t next_n, int width) {
        const size_t row = (size_t)width + 2 * RADIUS;
        size_t total = 6 * n + 3 * next_n + 7 * row;
        block.reset(alloc_floats(total));
        if (!block) return false;
        float *p = block.get();
        auto take = [&p](size_t count) {
            float *at = p;
            p += count;
            return at;
        };
        for (int c = 0; c < 3; c++) linear[c] = take(n);
        for (int c = 0; c < 3; c++) next[c] = take(next_n);
        for (int c = 0; c < 3; c++) xyb[c] = take(n);
        rows = take(7 * row);
        return true;
    }
};

// Pads a row of w values held at row[RADIUS..] with its edge values.
inline void pad_row(float *row, int w) {
    for (int i = 0; i < RADIUS; i++) {
        row[i] = row[RADIUS];
        row[RADIUS + w + i] = row[RADIUS + w - 1];
    }
}

// Vertical pass at x: the blurred candidate, its square, and its product
// with the reference.
template <class T, class L>
inline void vertical_at(const float *kernel, const float *const *c, const float *const *r, size_t x, L ld, T &m, T &sq,
                        T &cr) {
    T cv = ld(c[0] + x);
    T kc = kernel[0] * cv;
    m = kc;
    sq = kc * cv;
    cr = kc * ld(r[0] + x);
    for (int j = 1; j < TAPS; j++) {
        cv = ld(c[j] + x);
        kc = kernel[j] * cv;
        m += kc;
        sq += kc * cv;
        cr += kc * ld(r[j] + x);
    }
}

template <class T, class L>
[[gnu::always_inline]] inline T horizontal_at(const float *kernel, const float *row, int x, L ld) {
    T v = kernel[0] * ld(row + x);
    for (int j = 1; j < TAPS; j++) v += kernel[j] * ld(row + x + j);
    return v;
}

// One channel of one level: the candidate's local means, mean squares and
// mean products with the reference streamed a row at a time (vertical
// pass, then horizontal), the three maps made from them row by row and
// pooled into features[0 .. DISTANCE_MAPS * DISTANCE_NORMS).
TARVEL_WIDE void measure_channel(const distance_reference &ref, const level &lv, int c, const float *cand, float *rows,
                                 double *features) {
    const int w = lv.width, h = lv.height;
    const size_t stride = (size_t)w + 2 * RADIUS;
    float *vm = rows, *vs = rows + stride, *vx = rows + 2 * stride;
    float *maps[DISTANCE_MAPS] = {rows + 3 * stride, rows + 4 * stride, rows + 5 * stride, rows + 6 * stride};
    const float *kernel = ref.kernel;
    double sum1[DISTANCE_MAPS] = {}, sum4[DISTANCE_MAPS] = {}, sum8[DISTANCE_MAPS] = {};
    auto lv4 = [](const float *p) { return load(p); };
    auto l1 = [](const float *p) { return *p; };
    for (int y = 0; y < h; y++) {
        const float *cr[TAPS], *rr[TAPS];
        for (int j = 0; j < TAPS; j++) {
            int sy = y + j - RADIUS;
            sy = sy < 0 ? 0 : (sy >= h ? h - 1 : sy);
            cr[j] = cand + (size_t)sy * w;
            rr[j] = lv.image[c] + (size_t)sy * w;
        }
        int x = 0;
        for (; x + LANES <= w; x += LANES) {
            vfloat m, sq, xr;
            vertical_at(kernel, cr, rr, x, lv4, m, sq, xr);
            store(vm + RADIUS + x, m);
            store(vs + RADIUS + x, sq);
            store(vx + RADIUS + x, xr);
        }
        for (; x < w; x++) vertical_at(kernel, cr, rr, x, l1, vm[RADIUS + x], vs[RADIUS + x], vx[RADIUS + x]);
        pad_row(vm, w);
        pad_row(vs, w);
        pad_row(vx, w);
        const size_t at = (size_t)y * w;
        const float *cy = cand + at, *ry = lv.image[c] + at, *rm = lv.mean[c] + at, *rv = lv.variance[c] + at;
        x = 0;
        for (; x + LANES <= w; x += LANES) {
            vfloat e, a, l, f;
            maps_of(horizontal_at<vfloat>(kernel, vm, x, lv4), load(rm + x), horizontal_at<vfloat>(kernel, vs, x, lv4),
                    load(rv + x), horizontal_at<vfloat>(kernel, vx, x, lv4), load(cy + x), load(ry + x), e, a, l, f);
            store(maps[0] + x, e);
            store(maps[1] + x, a);
            store(maps[2] + x, l);
            store(maps[3] + x, f);
        }
        for (; x < w; x++)
            maps_of(horizontal_at<float>(kernel, vm, x, l1), rm[x], horizontal_at<float>(kernel, vs, x, l1), rv[x],
                    horizontal_at<float>(kernel, vx, x, l1), cy[x], ry[x], maps[0][x], maps[1][x], maps[2][x],
                    maps[3][x]);
        for (int m = 0; m < DISTANCE_MAPS; m++) pool_row(maps[m], w, &sum1[m], &sum4[m], &sum8[m]);
    }
    const double n = (double)w * h;
    for (int m = 0; m < DISTANCE_MAPS; m++) {
        double *f = features + DISTANCE_NORMS * m;
        f[0] = sum1[m] / n;
        f[1] = std::sqrt(std::sqrt(sum4[m] / n));
        f[2] = std::sqrt(std::sqrt(std::sqrt(sum8[m] / n)));
    }
}

// The reference's local means and variances of one channel of a level,
// by the same stream and in the same order of operations as the
// candidate's, so a candidate equal to the reference measures 0 exactly.
TARVEL_WIDE void reference_stats(const float *kernel, const float *image, int w, int h, float *mean, float *variance,
                                 float *rows) {
    const size_t stride = (size_t)w + 2 * RADIUS;
    float *vm = rows, *vs = rows + stride, *vx = rows + 2 * stride;
    auto lv4 = [](const float *p) { return load(p); };
    auto l1 = [](const float *p) { return *p; };
    for (int y = 0; y < h; y++) {
        const float *ir[TAPS];
        for (int j = 0; j < TAPS; j++) {
            int sy = y + j - RADIUS;
            sy = sy < 0 ? 0 : (sy >= h ? h - 1 : sy);
            ir[j] = image + (size_t)sy * w;
        }
        int x = 0;
        for (; x + LANES <= w; x += LANES) {
            vfloat m, sq, xr;
            vertical_at(kernel, ir, ir, x, lv4, m, sq, xr);
            store(vm + RADIUS + x, m);
            store(vs + RADIUS + x, sq);
        }
        for (; x < w; x++) vertical_at(kernel, ir, ir, x, l1, vm[RADIUS + x], vs[RADIUS + x], vx[RADIUS + x]);
        pad_row(vm, w);
        pad_row(vs, w);
        float *om = mean + (size_t)y * w, *ov = variance + (size_t)y * w;
        x = 0;
        for (; x + LANES <= w; x += LANES) {
            vfloat m = horizontal_at<vfloat>(kernel, vm, x, lv4);
            store(om + x, m);
            store(ov + x, horizontal_at<vfloat>(kernel, vs, x, lv4) - m * m);
        }
        for (; x < w; x++) {
            om[x] = horizontal_at<float>(kernel, vm, x, l1);
            ov[x] = horizontal_at<float>(kernel, vs, x, l1) - om[x] * om[x];
        }
    }
}

// The next level's linear planes from the current ones (swapping the two
// sets of planes).
void step_down(int w, int h, float *cur[3], float *nxt[3]) {
    for (int c = 0; c < 3; c++) {
        halve(cur[c], w, h, nxt[c]);
        float *t = cur[c];
        cur[c] = nxt[c];
        nxt[c] = t;
    }
}

// True when some weight of a channel of a level is not zero.
bool weighed(int li, int c) {
    const double *w = WEIGHTS + (li * DISTANCE_CHANNELS + c) * DISTANCE_MAPS * DISTANCE_NORMS;
    for (int i = 0; i < DISTANCE_MAPS * DISTANCE_NORMS; i++)
        if (w[i] != 0) return true;
    return false;
}

// The pooled values of one background into features. Unless every value
// is wanted, a channel of a level the weights ignore is not measured (its
// values stay 0).
void measure_background(const distance_reference &ref, int bg, const rgba_image &candidate, scratch &s,
                        double *features, bool every) {
    to_linear(ref, candidate, ref.background[bg], s.linear);
    float *cur[3] = {s.linear[0], s.linear[1], s.linear[2]};
    float *nxt[3] = {s.next[0], s.next[1], s.next[2]};
    for (int i = 0; i < DISTANCE_FEATURES; i++) features[i] = 0;
    for (int li = 0; li < ref.levels; li++) {
        const level &lv = ref.pyramid[bg][li];
        if (li > 0) step_down(ref.pyramid[bg][li - 1].width, ref.pyramid[bg][li - 1].height, cur, nxt);
        to_xyb(cur, (size_t)lv.width * lv.height, s.xyb);
        for (int c = 0; c < DISTANCE_CHANNELS; c++)
            if (every || weighed(li, c))
                measure_channel(ref, lv, c, s.xyb[c], s.rows,
                                features + (li * DISTANCE_CHANNELS + c) * DISTANCE_MAPS * DISTANCE_NORMS);
    }
}

double weigh(const double *features) {
    double d = 0;
    for (int i = 0; i < DISTANCE_FEATURES; i++) d += WEIGHTS[i] * features[i];
    return d > 0 ? std::pow(d, POWER) : 0.0;
}

} // namespace

namespace {

int prepare(const rgba_image &reference, bool every, distance_reference **out) {
    *out = nullptr;
    if (!reference.pixels || reference.width <= 0 || reference.height <= 0) return 0;
    if (reference.depth != 8 && reference.depth != 16) return 0;
    if (!product_fits(reference.width, reference.height, INT64_MAX / 64)) return 0;
    std::unique_ptr<distance_reference> ref(new (std::nothrow) distance_reference);
    if (!ref) return 0;
    ref->width = reference.width;
    ref->height = reference.height;
    const int64_t pixels = (int64_t)reference.width * reference.height;
    ref->shrink = pixels > DISTANCE_FULL_PIXELS ? 2 : 1;
    const int bw = (reference.width + ref->shrink - 1) / ref->shrink;
    const int bh = (reference.height + ref->shrink - 1) / ref->shrink;
    ref->levels = level_count(bw, bh, ref->sizes);
    for (int i = 0; i < 256; i++) {
        double v = i / 255.0;
        ref->linear[i] = (float)(v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
    }
    double ksum = 0;
    for (int j = 0; j < TAPS; j++)
        ksum += std::exp(-(double)(j - RADIUS) * (j - RADIUS) / (2.0 * BLUR_SIGMA * BLUR_SIGMA));
    for (int j = 0; j < TAPS; j++)
        ref->kernel[j] =
            (float)(std::exp(-(double)(j - RADIUS) * (j - RADIUS) / (2.0 * BLUR_SIGMA * BLUR_SIGMA)) / ksum);

    // Transparent when any pixel is not opaque.
    const size_t count = (size_t)pixels;
    for (size_t i = 0; i < count && ref->backgrounds == 1; i++)
        if (sample_at(reference, i * 4 + 3) != 255) ref->backgrounds = 2;

    // Only the channels the weights use, unless every one is asked for.
    ref->every = every;
    size_t level_floats = 0;
    for (int li = 0; li < ref->levels; li++)
        for (int c = 0; c < DISTANCE_CHANNELS; c++)
            if (every || weighed(li, c)) level_floats += (size_t)ref->sizes[li][0] * ref->sizes[li][1];
    ref->block.reset(alloc_floats(level_floats * 3 * ref->backgrounds));
    if (!ref->block) return 0;
    const size_t n0 = (size_t)bw * bh;
    const size_t n1 = ref->levels > 1 ? (size_t)ref->sizes[1][0] * ref->sizes[1][1] : 1;
    scratch s;
    if (!s.make(n0, n1, bw)) return 0;

    float *p = ref->block.get();
    for (int bg = 0; bg < ref->backgrounds; bg++) {
        to_linear(*ref, reference, ref->background[bg], s.linear);
        float *cur[3] = {s.linear[0], s.linear[1], s.linear[2]};
        float *nxt[3] = {s.next[0], s.next[1], s.next[2]};
        for (int li = 0; li < ref->levels; li++) {
            level &lv = ref->pyramid[bg][li];
            lv.width = ref->sizes[li][0];
            lv.height = ref->sizes[li][1];
            const size_t n = (size_t)lv.width * lv.height;
            if (li > 0) step_down(ref->pyramid[bg][li - 1].width, ref->pyramid[bg][li - 1].height, cur, nxt);
            float *planes[3];
            for (int c = 0; c < 3; c++) {
                if (!every && !weighed(li, c)) {
                    planes[c] = s.xyb[c]; // converted, then dropped
                    continue;
                }
                planes[c] = lv.image[c] = p;
                lv.mean[c] = p + n;
                lv.variance[c] = p + 2 * n;
                p += 3 * n;
            }
            to_xyb(cur, n, planes);
            for (int c = 0; c < 3; c++)
                if (lv.image[c])
                    reference_stats(ref->kernel, lv.image[c], lv.width, lv.height, lv.mean[c], lv.variance[c], s.rows);
        }
    }
    // The nearly flat share, of Y on the first background.
    int li = 0;
    while (li + 1 < ref->levels && (ref->sizes[li][0] > FLAT_SHARE_SIDE || ref->sizes[li][1] > FLAT_SHARE_SIDE)) li++;
    const level &at = ref->pyramid[0][li];
    if (at.variance[1]) {
        const size_t n = (size_t)at.width * at.height;
        size_t flat = 0;
        for (size_t i = 0; i < n; i++) flat += at.variance[1][i] < FLAT_SHARE_VARIANCE;
        ref->gain = 1 + FLAT_GAIN * (double)flat / (double)n;
    }
    *out = ref.release();
    return 1;
}

int features_of(const distance_reference *ref, const rgba_image &candidate, double *features, bool every) {
    if (!ref || !candidate.pixels || candidate.width != ref->width || candidate.height != ref->height) return 0;
    if (every && !ref->every) return 0;
    if (candidate.depth != 8 && candidate.depth != 16) return 0;
    const int bw = ref->sizes[0][0], bh = ref->sizes[0][1];
    const size_t n0 = (size_t)bw * bh;
    const size_t n1 = ref->levels > 1 ? (size_t)ref->sizes[1][0] * ref->sizes[1][1] : 1;
    scratch s;
    if (!s.make(n0, n1, bw)) return 0;
    double worst = -1;
    for (int bg = 0; bg < ref->backgrounds; bg++) {
        double f[DISTANCE_FEATURES];
        measure_background(*ref, bg, candidate, s, f, every);
        double d = weigh(f);
        if (d > worst) {
            worst = d;
            memcpy(features, f, sizeof f);
        }
    }
    return 1;
}

} // namespace

int distance_prepare(const rgba_image &reference, distance_reference **out) { return prepare(reference, false, out); }

int distance_prepare_every(const rgba_image &reference, distance_reference **out) {
    return prepare(reference, true, out);
}

int distance_features(const distance_reference *ref, const rgba_image &candidate, double *features) {
    return features_of(ref, candidate, features, true);
}

int distance_measure(const distance_reference *ref, const rgba_image &candidate, double *out) {
    double f[DISTANCE_FEATURES];
    if (!features_of(ref, candidate, f, false)) return 0;
    *out = weigh(f) * ref->gain;
    return 1;
}

double distance_flat_share(const distance_reference *ref) { return ref ? (ref->gain - 1) / FLAT_GAIN : 0; }

void distance_release(distance_reference *ref) { delete ref; }
