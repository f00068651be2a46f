// Resizing to fit, over stb_image_resize2.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "pixels/resize.h"

#include "core/parallel.h"

// The resizer's own allocations go through malloc (the default), so a
// failing one makes stbir_resize_extended return 0. It starts no threads of
// its own: with threads asked for, its samplers are built for that many
// splits (bands of output rows, each with buffers of its own) and our
// threads run the splits. A split computes its rows as the whole picture's
// run would, so the pixels do not depend on the splits.
// Under AddressSanitizer stb_image_resize2 would make each of its blocks
// apart, on a path whose cleanup after a failed allocation reads pointers
// it has not set yet. The one-block path every other build takes is kept.
#if defined(__SANITIZE_ADDRESS__)
#pragma push_macro("__SANITIZE_ADDRESS__")
#undef __SANITIZE_ADDRESS__
#define TARVEL_RESTORE_ASAN_MACRO
#endif
#define STB_IMAGE_RESIZE_IMPLEMENTATION
#define STB_IMAGE_RESIZE_STATIC
#include <stb_image_resize2.h>
#if defined(TARVEL_RESTORE_ASAN_MACRO)
#pragma pop_macro("__SANITIZE_ADDRESS__")
#endif

namespace {

// round(a * b / c) for positive values, in 64 bits.
int64_t scale_round(int64_t a, int64_t b, int64_t c) { return (2 * a * b + c) / (2 * c); }

// The source pixels under output pixel o of n across a source of m: its
// footprint rounded outward, at least one pixel.
void footprint(int o, int n, int m, int *lo, int *hi) {
    int64_t a = (int64_t)o * m / n, b = ((int64_t)(o + 1) * m + n - 1) / n - 1;
    if (b < a) b = a;
    if (b > m - 1) b = m - 1;
    *lo = (int)a, *hi = (int)b;
}

// Byte-wise minimum and maximum of two packed RGBA pixels.
#if defined(__SSE2__)
inline uint32_t min_u8x4(uint32_t a, uint32_t b) {
    return (uint32_t)_mm_cvtsi128_si32(_mm_min_epu8(_mm_cvtsi32_si128((int)a), _mm_cvtsi32_si128((int)b)));
}
inline uint32_t max_u8x4(uint32_t a, uint32_t b) {
    return (uint32_t)_mm_cvtsi128_si32(_mm_max_epu8(_mm_cvtsi32_si128((int)a), _mm_cvtsi32_si128((int)b)));
}
#else
inline uint32_t min_u8x4(uint32_t a, uint32_t b) {
    uint32_t r = 0;
    for (int s = 0; s < 32; s += 8) r |= std::min((a >> s) & 0xFFu, (b >> s) & 0xFFu) << s;
    return r;
}
inline uint32_t max_u8x4(uint32_t a, uint32_t b) {
    uint32_t r = 0;
    for (int s = 0; s < 32; s += 8) r |= std::max((a >> s) & 0xFFu, (b >> s) & 0xFFu) << s;
    return r;
}
#endif

// Keeps every output sample within the range of the source samples under
// its footprint: the cubic's negative lobes sharpen, but ring no further
// than the picture's own values (no halo along edges). The colour range
// counts only pixels that are not fully clear (theirs is no colour), and
// a pixel whose footprint is all clear keeps its colour. Works on sRGB
// bytes, a monotonic map of linear light, so the clamp holds in both.
// Output rows [first, end), out holding row out_top on; source row y is
// src's row y % ring (ring 0: row y); lo and hi: scratch of src.width words each,
// spans: each output column's footprint.
void clamp_rows(const rgba_image &src, int ring, unsigned char *out, int out_top, int width, int height,
                const int *spans, uint32_t *lo, uint32_t *hi, int first, int end) {
    const size_t stride = (size_t)src.width * 4;
    auto row = [&](int y) { return src.pixels + (size_t)(ring ? y % ring : y) * stride; };
    for (int oy = first; oy < end; ++oy) {
        int y0, y1;
        footprint(oy, height, src.height, &y0, &y1);
        // Down the rows of the footprint first: each source column's range.
        // A clear pixel's colour takes no part (its colour bytes count as
        // 255 for the minimum and 0 for the maximum).
        int x = 0;
#if defined(__SSE2__)
        const __m128i colour = _mm_set1_epi32(0x00FFFFFF), zero = _mm_setzero_si128();
        for (; x + 4 <= src.width; x += 4) {
            __m128i mn = _mm_set1_epi32(-1), mx = zero;
            for (int y = y0; y <= y1; ++y) {
                __m128i v = _mm_loadu_si128((const __m128i *)(row(y) + (size_t)x * 4));
                __m128i clear = _mm_and_si128(_mm_cmpeq_epi32(_mm_srli_epi32(v, 24), zero), colour);
                mn = _mm_min_epu8(mn, _mm_or_si128(v, clear));
                mx = _mm_max_epu8(mx, _mm_andnot_si128(clear, v));
            }
            _mm_storeu_si128((__m128i *)(lo + x), mn);
            _mm_storeu_si128((__m128i *)(hi + x), mx);
        }
#endif
        for (; x < src.width; ++x) {
            uint32_t mn = 0xFFFFFFFFu, mx = 0;
            for (int y = y0; y <= y1; ++y) {
                const unsigned char *p = row(y) + (size_t)x * 4;
                uint32_t v = (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
                uint32_t clear = p[3] ? 0 : 0x00FFFFFFu;
                mn = min_u8x4(mn, v | clear);
                mx = max_u8x4(mx, v & ~clear);
            }
            lo[x] = mn, hi[x] = mx;
        }
        // Then across: each output pixel held to its footprint's range.
        unsigned char *q = out + (size_t)(oy - out_top) * width * 4;
        for (int o = 0; o < width; ++o, q += 4) {
            uint32_t mn = 0xFFFFFFFFu, mx = 0;
            for (int sx = spans[2 * o]; sx <= spans[2 * o + 1]; ++sx) {
                mn = min_u8x4(mn, lo[sx]);
                mx = max_u8x4(mx, hi[sx]);
            }
            if (!(mx >> 24)) continue; // all clear: nothing to hold the colour to
            uint32_t v = (uint32_t)q[0] | (uint32_t)q[1] << 8 | (uint32_t)q[2] << 16 | (uint32_t)q[3] << 24;
            v = max_u8x4(min_u8x4(v, mx), mn);
            q[0] = (unsigned char)v, q[1] = (unsigned char)(v >> 8), q[2] = (unsigned char)(v >> 16);
            q[3] = (unsigned char)(v >> 24);
        }
    }
}

// The clamp over bands of output rows, one for each thread.
struct clamp_job {
    const rgba_image *src;
    unsigned char *out;
    int width, height, bands;
    const int *spans;
    uint32_t *scratch; // two rows of src.width words for each band
};

void clamp_band(void *context, int i) {
    const auto *c = (const clamp_job *)context;
    uint32_t *lo = c->scratch + (size_t)2 * c->src->width * i, *hi = lo + c->src->width;
    clamp_rows(*c->src, 0, c->out, 0, c->width, c->height, c->spans, lo, hi, (int)((int64_t)c->height * i / c->bands),
               (int)((int64_t)c->height * (i + 1) / c->bands));
}

// 0 when the scratch rows cannot be allocated.
int clamp_to_footprint(const rgba_image &src, unsigned char *out, int width, int height, int threads) {
    const int bands = threads > 1 ? std::min(threads, height) : 1;
    std::unique_ptr<uint32_t[], free_deleter> scratch(
        (uint32_t *)malloc(sizeof(uint32_t) * 2 * (size_t)src.width * (size_t)bands));
    std::unique_ptr<int[], free_deleter> spans((int *)malloc(sizeof(int) * 2 * (size_t)width));
    if (!scratch || !spans) return 0;
    for (int o = 0; o < width; ++o) footprint(o, width, src.width, &spans[2 * o], &spans[2 * o + 1]);
    clamp_job c{&src, out, width, height, bands, spans.get(), scratch.get()};
    run_parallel(bands, threads, clamp_band, &c);
    return 1;
}

// Whether every alpha is 255, band by band.
struct opacity_scan {
    const unsigned char *pixels;
    size_t n;
    int bands;
    bool opaque[64];
};

void scan_opacity(void *context, int b) {
    auto *s = (opacity_scan *)context;
    const size_t first = s->n * b / s->bands, end = s->n * (b + 1) / s->bands;
    bool opaque = true;
    for (size_t i = first; i < end && opaque; ++i) opaque = s->pixels[4 * i + 3] == 255;
    s->opaque[b] = opaque;
}

bool is_opaque(const rgba_image &src, int threads) {
    opacity_scan s;
    s.pixels = src.pixels;
    s.n = (size_t)src.width * src.height;
    // Bands of at least 256 Ki pixels: below that a thread costs more than
    // it saves.
    const size_t most = s.n >> 18;
    s.bands = threads > 1 ? (int)std::min<size_t>({(size_t)threads, 64, most > 1 ? most : 1}) : 1;
    run_parallel(s.bands, threads, scan_opacity, &s);
    for (int b = 0; b < s.bands; ++b)
        if (!s.opaque[b]) return false;
    return true;
}

// The resizer's splits, each run by one call.
struct split_job {
    STBIR_RESIZE *resize;
    std::atomic<int> failed{0};
};

void run_split(void *context, int i) {
    auto *s = (split_job *)context;
    if (!stbir_resize_extended_split(s->resize, i, 1)) s->failed.store(1);
}

// The filter itself: 1, or 0 when its memory cannot be had.
int filter(STBIR_RESIZE *r, int threads) {
    if (threads <= 1) return stbir_resize_extended(r);
    const int splits = stbir_build_samplers_with_splits(r, threads);
    if (!splits) return 0;
    split_job s{r};
    run_parallel(splits, threads, run_split, &s);
    stbir_free_samplers(r);
    return !s.failed.load();
}

} // namespace

bool fit_dimensions(int width, int height, const fit_box &box, int *out_width, int *out_height) {
    *out_width = width;
    *out_height = height;
    if (width <= 0 || height <= 0) return false;
    int64_t mw = box.max_width > 0 ? box.max_width : 0;
    int64_t mh = box.max_height > 0 ? box.max_height : 0;
    if (!mw && !mh) return false;
    // The side that binds: width when mw / width <= mh / height.
    bool by_width = mw && (!mh || mw * height <= mh * width);
    int64_t w, h;
    if (by_width) {
        w = mw;
        h = scale_round(height, mw, width);
        if (mh && h > mh) h = mh;
    } else {
        h = mh;
        w = scale_round(width, mh, height);
        if (mw && w > mw) w = mw;
    }
    if (w < 1) w = 1;
    if (h < 1) h = 1;
    bool grows = by_width ? mw > width : mh > height;
    if (grows && !box.upscale) return false;
    if (w > INT32_MAX || h > INT32_MAX) return false;
    if (w == width && h == height) return false;
    *out_width = (int)w;
    *out_height = (int)h;
    return true;
}

int resize_rgba(const rgba_image &src, int width, int height, rgba_image *dst, int threads) {
    if (width <= 0 || height <= 0 || src.width <= 0 || src.height <= 0 || src.depth != 8 || !src.pixels) return 0;
    size_t bytes = (size_t)width * (size_t)height * 4;
    unsigned char *out = (unsigned char *)malloc(bytes);
    if (!out) return 0;
    // An opaque picture needs no alpha weighting: its alpha, 255 throughout,
    // filters to 255.
    const bool opaque = is_opaque(src, threads);
    STBIR_RESIZE r;
    stbir_resize_init(&r, src.pixels, src.width, src.height, src.width * 4, out, width, height, width * 4,
                      opaque ? STBIR_4CHANNEL : STBIR_RGBA, STBIR_TYPE_UINT8_SRGB);
    stbir_set_filters(&r, STBIR_FILTER_CATMULLROM, STBIR_FILTER_CATMULLROM);
    stbir_set_edgemodes(&r, STBIR_EDGE_CLAMP, STBIR_EDGE_CLAMP);
    if (!filter(&r, threads) || !clamp_to_footprint(src, out, width, height, threads)) {
        free(out);
        return 0;
    }
    dst->width = width;
    dst->height = height;
    dst->pixels = out;
    dst->depth = 8;
    return 1;
}

band_resizer::~band_resizer() {
    if (resize_) {
        stbir_free_samplers((STBIR_RESIZE *)resize_);
        delete (STBIR_RESIZE *)resize_;
    }
    free(spans_);
    free(scratch_);
    free(rows_);
}

namespace {

// The source's rows, from the ring.
const void *ring_row(void *, const void *, int, int x, int y, void *context) {
    return ((const band_resizer *)context)->source_row(y) + (size_t)x * 4;
}

// The resizer's rows, each copied into the band's rows as it is made.
void keep_row(const void *row, int pixels, int y, void *context) {
    auto *b = (band_resizer *)context;
    memcpy(b->row_for(y), row, (size_t)pixels * 4);
}

} // namespace

int band_resizer::start(const rgba_image &src, int ring, int width, int height, int bands) {
    if (resize_ || width <= 0 || height <= 0 || src.width <= 0 || src.height <= 0 || src.depth != 8 || !src.pixels ||
        bands < 1)
        return 0;
    src_ = &src, ring_ = ring, width_ = width, height_ = height;
    scratch_ = (uint32_t *)malloc(sizeof(uint32_t) * 2 * (size_t)src.width);
    spans_ = (int *)malloc(sizeof(int) * 2 * (size_t)width);
    auto *r = new (std::nothrow) STBIR_RESIZE;
    if (!scratch_ || !spans_ || !r) return delete r, 0;
    for (int o = 0; o < width; ++o) footprint(o, width, src.width, &spans_[2 * o], &spans_[2 * o + 1]);
    stbir_resize_init(r, src.pixels, src.width, src.height, src.width * 4, nullptr, width, height, width * 4,
                      STBIR_4CHANNEL, STBIR_TYPE_UINT8_SRGB);
    stbir_set_filters(r, STBIR_FILTER_CATMULLROM, STBIR_FILTER_CATMULLROM);
    stbir_set_edgemodes(r, STBIR_EDGE_CLAMP, STBIR_EDGE_CLAMP);
    stbir_set_pixel_callbacks(r, ring ? ring_row : nullptr, keep_row);
    stbir_set_user_data(r, this);
    count_ = stbir_build_samplers_with_splits(r, bands);
    if (!count_) return delete r, 0;
    resize_ = r;
    if (ring && span() + 16 > ring) return 0;
    int most = 0;
    for (int i = 0; i < count_; ++i) most = std::max(most, end(i) - (i ? end(i - 1) : 0));
    rows_ = (unsigned char *)malloc((size_t)most * width * 4);
    return rows_ != nullptr;
}

int band_resizer::end(int i) const {
    const auto *r = (const STBIR_RESIZE *)resize_;
    return r->samplers->split_info[i].end_output_y;
}

int band_resizer::rows_needed(int end) const {
    if (end <= 0) return 0;
    // The filter's taps for the last row, in source rows: a Catmull-Rom of
    // radius 2 output rows, widened by the shrink, two rows to spare; the
    // clamp's footprint lies inside it.
    const double scale = (double)src_->height / height_;
    const double centre = (end - 0.5) * scale;
    const int64_t last = (int64_t)(centre + 2 * std::max(scale, 1.0)) + 2;
    return (int)std::min<int64_t>(last + 1, src_->height);
}

int band_resizer::rows_from(int i) const {
    if (i <= 0) return 0;
    if (i >= count_) return src_->height;
    const double scale = (double)src_->height / height_;
    const int64_t first = (int64_t)(end(i - 1) * scale - 2 * std::max(scale, 1.0)) - 3;
    return (int)std::max<int64_t>(first, 0);
}

int band_resizer::ring_rows(int source_height, int height, int bands) {
    if (source_height <= 0 || height <= 0 || bands < 1) return 0;
    // A band's output rows (at most, as the resizer shares them out), their
    // source rows with the taps on both sides and the margins rows_from and
    // rows_needed keep, twice over, so that the next band's rows are decoded
    // while one is resized, and a read of 16 rows ahead.
    const int64_t band = (height + bands - 1) / bands + 1;
    const double scale = (double)source_height / height;
    const int64_t rows = 2 * ((int64_t)(band * scale + 4 * std::max(scale, 1.0)) + 8) + 32;
    return rows >= source_height ? 0 : (int)rows;
}

int band_resizer::span() const {
    int most = 0;
    for (int i = 0; i < count_; ++i) most = std::max(most, rows_needed(end(i)) - rows_from(i));
    return most;
}

const unsigned char *band_resizer::source_row(int y) const {
    return src_->pixels + (size_t)(ring_ ? y % ring_ : y) * src_->width * 4;
}

void band_resizer::run(int i) {
    top_ = i ? end(i - 1) : 0;
    stbir_resize_extended_split((STBIR_RESIZE *)resize_, i, 1);
    clamp_rows(*src_, ring_, rows_, top_, width_, height_, spans_, scratch_, scratch_ + src_->width, top_, end(i));
}

unsigned char *band_resizer::row_for(int y) const { return rows_ + (size_t)(y - top_) * width_ * 4; }

dct_scale jpeg_dct_scale(int width, int height, int out_width, int out_height) {
    dct_scale s;
    if (width <= 0 || height <= 0 || out_width <= 0 || out_height <= 0) return s;
    if ((int64_t)out_width * 2 > width || (int64_t)out_height * 2 > height) return s;
    for (int num : {1, 2, 4}) {
        int64_t w = ((int64_t)width * num + 7) / 8;
        int64_t h = ((int64_t)height * num + 7) / 8;
        if (w >= out_width && h >= out_height) {
            s.num = num;
            return s;
        }
    }
    return s; // unreachable: 4/8 covers any shrink by 2
}
