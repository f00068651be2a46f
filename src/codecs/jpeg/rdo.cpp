// The rate-distortion JPEG encoder (see rdo.h).
//
// The picture goes through these steps:
//   1. the tables: the standard's examples made flatter (each step's
//      ratio to the DC step raised to a power below 1) with a finer DC
//      step, scaled by quality
//      as libjpeg scales them; chroma sampling: 4:2:0 unless halving the
//      chroma would smear sharp edges between colours;
//   2. each band of blocks is converted to YCbCr, the chroma averaged 2 x 2
//      when it is halved; in a luma block with hard edges, the white and
//      black samples are moved past the clamp to make the block smoother
//      (dering_block); each block is transformed by an orthonormal 8 x 8
//      DCT; the unquantized coefficients, times 8 as libjpeg's own DCT
//      gives them, wait in libjpeg's coefficient arrays;
//   3. a first pass rounds the coefficients of a sample of the blocks to
//      count how often each Huffman symbol occurs, which gives each
//      symbol's cost in bits;
//   4. a trellis search picks, block by block, the AC values (each its
//      rounded value, one step nearer zero, or zero) that minimise
//      error + lambda * bits, the chroma's at a smaller lambda and a flat
//      block's errors weighed more; a second search runs with the costs the first
//      search's choices give, and its choices are written;
//   5. the last pass also counts the symbols each coding would spend
//      (baseline, and the progressive scans with their end-of-band runs),
//      which tells from Huffman code lengths which file is the smaller;
//   6. the coefficients are written with optimized Huffman tables in that
//      coding: a progressive file by our own coder, its scans' shares
//      counted and coded on the threads (scans.h), a baseline one by
//      libjpeg.
//
// libjpeg reports errors through error_exit, which must not return: ours
// longjmps back to the one function that calls setjmp. Everything that
// function owns lives in a struct of C objects reached through a pointer
// (the libjpeg structs, malloc'd blocks), freed on its error path; no
// object with a destructor lives in a frame the jump crosses.

#include "codecs/jpeg/rdo.h"
#include "codecs/jpeg/scans.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include "core/parallel.h"

namespace {

// Zigzag position k holds the coefficient at natural (row-major) index
// zigzag[k].
constexpr int zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                            41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                            30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The example tables printed with the JPEG standard, natural order: the
// base from which libjpeg's quality scale derives its tables.
constexpr unsigned luma_base[64] = {16, 11, 10, 16, 24,  40,  51,  61,  12, 12, 14, 19, 26,  58,  60,  55,
                                    14, 13, 16, 24, 40,  57,  69,  56,  14, 17, 22, 29, 51,  87,  80,  62,
                                    18, 22, 37, 56, 68,  109, 103, 77,  24, 35, 55, 64, 81,  104, 113, 92,
                                    49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99};
constexpr unsigned chroma_base[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                      24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                      99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                      99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};

// ---------------------------------------------------------------- libjpeg

struct rdo_failure {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

[[noreturn]] void on_error(j_common_ptr cinfo) { longjmp(((rdo_failure *)cinfo->err)->jump, 1); }
void on_message(j_common_ptr, int) {}

// The destination: one malloc'd block that doubles as it fills.
struct block_destination {
    jpeg_destination_mgr pub;
    unsigned char *data;
    size_t capacity;
    size_t size;
};

bool grow_block(block_destination *d, size_t need) {
    if (need <= d->capacity) return true;
    size_t cap = d->capacity ? d->capacity : 65536;
    while (cap < need) cap *= 2;
    auto *p = (unsigned char *)realloc(d->data, cap);
    if (!p) return false;
    d->data = p;
    d->capacity = cap;
    return true;
}

void dest_init(j_compress_ptr cinfo) {
    auto *d = (block_destination *)cinfo->dest;
    if (!grow_block(d, 65536)) on_error((j_common_ptr)cinfo);
    d->size = 0;
    d->pub.next_output_byte = d->data;
    d->pub.free_in_buffer = d->capacity;
}

boolean dest_empty(j_compress_ptr cinfo) {
    auto *d = (block_destination *)cinfo->dest;
    size_t used = d->capacity;
    if (!grow_block(d, used + 1)) on_error((j_common_ptr)cinfo);
    d->pub.next_output_byte = d->data + used;
    d->pub.free_in_buffer = d->capacity - used;
    return TRUE;
}

void dest_term(j_compress_ptr cinfo) {
    auto *d = (block_destination *)cinfo->dest;
    d->size = d->capacity - d->pub.free_in_buffer;
}

// Makes d the writer's destination.
void attach_destination(j_compress_ptr c, block_destination *d) {
    d->pub.init_destination = dest_init;
    d->pub.empty_output_buffer = dest_empty;
    d->pub.term_destination = dest_term;
    c->dest = &d->pub;
}

// ---------------------------------------------------------------- pixels

// The orthonormal 8-point DCT basis: basis[u][x] = c(u)/2 cos((2x+1)u pi/16).
struct dct_basis {
    float m[8][8];
    dct_basis() {
        for (int u = 0; u < 8; ++u)
            for (int x = 0; x < 8; ++x)
                m[u][x] = (float)((u == 0 ? std::sqrt(0.125) : 0.5) * std::cos((2 * x + 1) * u * M_PI / 16));
    }
};

// Nearest, halves away from zero (as libjpeg's quantizer rounds), without
// a branch on the sign.
inline int round_to_int(float x) { return (int)(x + std::copysign(0.5f, x)); }

// The 8-point DCT of one row or column (stride apart) by its even and odd
// halves: the even coefficients depend on the sums x[i] + x[7-i] alone, the
// odd ones on the differences, so each half is a 4 x 4 product.
inline void dct8(const dct_basis &b, const float *in, int step, float *out, int out_step) {
    float e[4], o[4];
    for (int i = 0; i < 4; ++i) {
        float a = in[i * step], z = in[(7 - i) * step];
        e[i] = a + z;
        o[i] = a - z;
    }
    for (int u = 0; u < 8; u += 2)
        out[u * out_step] = b.m[u][0] * e[0] + b.m[u][1] * e[1] + b.m[u][2] * e[2] + b.m[u][3] * e[3];
    for (int u = 1; u < 8; u += 2)
        out[u * out_step] = b.m[u][0] * o[0] + b.m[u][1] * o[1] + b.m[u][2] * o[2] + b.m[u][3] * o[3];
}

// One 8 x 8 block of samples (centred on zero) to 8 times its orthonormal
// DCT coefficients, natural order, rounded as libjpeg's DCT output is.
void forward_dct(const dct_basis &b, const float *in, int stride, JCOEF *out) {
    float rows[64], cols[64];
    for (int y = 0; y < 8; ++y) dct8(b, in + y * stride, 1, rows + y * 8, 1);
    for (int u = 0; u < 8; ++u) dct8(b, rows + u, 8, cols + u, 8);
    for (int i = 0; i < 64; ++i) out[i] = (JCOEF)round_to_int(8 * cols[i]);
}

// Saturated samples of a block with hard edges, given values past the
// clamp. The decoder limits every sample to 0..255, so a sample at either
// end (white or black in the luma) decodes the same from any value beyond
// it. Those samples take values, at most `overshoot` past the end, that
// make the block smoother (smaller second differences along its rows and
// columns), which carries the slope of an edge on past the limit instead
// of stopping it dead. The step the quantizer then sees is gentler, and
// the ringing it leaves in the flat area beside the edge falls partly
// past the clamp, where the decoder hides it. Blocks with no saturated
// sample, only those, or no hard edge beside one are left as they are
// (returns false); otherwise the block goes to out, 8 apart.
bool dering_block(const float *in, int stride, float overshoot, float *out) {
    constexpr float low = -128, high = 127;
    signed char side[64]; // +1 white, -1 black, 0 kept
    int loose[64], n = 0;
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x) {
            float v = in[y * stride + x];
            int i = y * 8 + x;
            out[i] = v;
            side[i] = v > high - 0.5f ? 1 : v < low + 0.5f ? -1 : 0;
            loose[n] = i;
            n += side[i] != 0;
        }
    if (n == 0 || n == 64) return false;
    // Only a hard edge rings: a saturated sample beside one at least
    // `hard` away. Highlights that clip softly (an overexposed sky) are
    // left alone; raised past the clamp, their white would put an edge
    // where the picture has none.
    constexpr float hard = 32;
    bool edge = false;
    for (int i = 0; i < 64 && !edge; ++i) {
        if (!side[i]) continue;
        const int x = i & 7, y = i >> 3;
        for (int j : {x > 0 ? i - 1 : i, x < 7 ? i + 1 : i, y > 0 ? i - 8 : i, y < 7 ? i + 8 : i})
            edge |= std::fabs(out[j] - out[i]) >= hard;
    }
    if (!edge) return false;
    // One sweep of projected Gauss-Seidel: each loose sample in turn takes
    // the value that minimises the second differences it is part of (three
    // along its row, three along its column, fewer at the block's sides),
    // held between the end and the end plus the overshoot. The loose
    // samples start at the far end of that range: those beside an edge
    // come down to carry its slope on, the flat stretches keep the room
    // that hides the ringing. Started from the clamp, even 200 sweeps left
    // less room; from the far end one sweep did as well as 2, 4 or 24
    // (docs/benchmarks.md).
    for (int k = 0; k < n; ++k) out[loose[k]] = side[loose[k]] > 0 ? high + overshoot : low - overshoot;
    for (int k = 0; k < n; ++k) {
        const int i = loose[k], x = i & 7, y = i >> 3;
        float num = 0, den = 0;
        // A second difference centred on c, along the axis of step d,
        // with the sample's own weight w in it.
        auto term = [&](int c, int d, float w) {
            float rest = out[c - d] - 2 * out[c] + out[c + d] - w * out[i];
            num -= w * rest;
            den += w * w;
        };
        if (x >= 2) term(i - 1, 1, 1);
        if (x >= 1 && x <= 6) term(i, 1, -2);
        if (x <= 5) term(i + 1, 1, 1);
        if (y >= 2) term(i - 8, 8, 1);
        if (y >= 1 && y <= 6) term(i, 8, -2);
        if (y <= 5) term(i + 8, 8, 1);
        float v = num / den;
        out[i] = side[i] > 0 ? std::clamp(v, high, high + overshoot) : std::clamp(v, low - overshoot, low);
    }
    return true;
}

// What the encoder knows of the picture's geometry.
struct layout {
    int width, height;
    int components;  // in the file: 1 or 3
    int sub;         // 2: chroma halved both ways; 1: full
    int blocks_w[3]; // blocks held per row and rows held, MCU padding included
    int blocks_h[3];
    // The blocks that cover the picture. libjpeg writes the others (the
    // padding of the last MCUs) as blocks of the previous block's DC
    // alone, whatever they hold.
    int inside_w[3];
    int inside_h[3];
};

void make_layout(layout *l, int width, int height, int components, int sub) {
    l->width = width;
    l->height = height;
    l->components = components;
    l->sub = components == 3 ? sub : 1;
    int mcu = 8 * l->sub;
    int mcus_w = (width + mcu - 1) / mcu, mcus_h = (height + mcu - 1) / mcu;
    for (int c = 0; c < 3; ++c) {
        int f = c == 0 ? l->sub : 1;
        l->blocks_w[c] = mcus_w * f;
        l->blocks_h[c] = mcus_h * f;
        l->inside_w[c] = ((width * f + l->sub - 1) / l->sub + 7) / 8;
        l->inside_h[c] = ((height * f + l->sub - 1) / l->sub + 7) / 8;
    }
}

inline void to_ycc(const unsigned char *p, float *y, float *cb, float *cr) {
    float r = p[0], g = p[1], b = p[2];
    *y = 0.299f * r + 0.587f * g + 0.114f * b - 128;
    *cb = -0.168736f * r - 0.331264f * g + 0.5f * b;
    *cr = 0.5f * r - 0.418688f * g - 0.081312f * b;
}

// The measure over bands of the sampled rows, on threads: each band
// counts its cells, and the counts (whole numbers) are added.
struct chroma_measure {
    const jpeg_rdo_input *in;
    float limit;
    int rows; // sampled rows on each grid
    int bands;
    int64_t cells[64], smeared[64];
};

// One row of cells of the measure: rows r0 and r1 (the one below), from
// column `shift`, px bytes a pixel.
void measure_cells(const unsigned char *r0, const unsigned char *r1, int width, int px, int shift, float limit,
                   int64_t *cells, int64_t *smeared) {
    for (int x = shift; x + 1 < width; x += 2) {
        float cb[4], cr[4], l;
        to_ycc(r0 + x * px, &l, &cb[0], &cr[0]);
        to_ycc(r0 + (x + 1) * px, &l, &cb[1], &cr[1]);
        to_ycc(r1 + x * px, &l, &cb[2], &cr[2]);
        to_ycc(r1 + (x + 1) * px, &l, &cb[3], &cr[3]);
        float mb = (cb[0] + cb[1] + cb[2] + cb[3]) / 4, mr = (cr[0] + cr[1] + cr[2] + cr[3]) / 4;
        float e = 0;
        for (int i = 0; i < 4; ++i) e += (cb[i] - mb) * (cb[i] - mb) + (cr[i] - mr) * (cr[i] - mr);
        if (e > limit) ++*smeared;
        ++*cells;
    }
}

void measure_band(void *context, int b) {
    auto *m = (chroma_measure *)context;
    const jpeg_rdo_input &in = *m->in;
    const int px = in.components;
    int64_t cells = 0, smeared = 0;
    const int first = (int)((int64_t)m->rows * b / m->bands), end = (int)((int64_t)m->rows * (b + 1) / m->bands);
    // One row of cells in four is enough for the measure. The cells are
    // taken on the sampling grid and on the grid one pixel down and right:
    // the decoder's upsampling blends each cell's chroma into its
    // neighbours', so an edge that falls between two cells is smeared as
    // much as one that falls inside a cell.
    for (int shift = 0; shift < 2; ++shift)
        for (int r = first; r < end; ++r) {
            const int y = shift + 8 * r;
            if (y + 1 >= in.height) break;
            const unsigned char *r0 = in.pixels + (size_t)y * in.width * px, *r1 = r0 + (size_t)in.width * px;
            measure_cells(r0, r1, in.width, px, shift, m->limit, &cells, &smeared);
        }
    m->cells[b] = cells;
    m->smeared[b] = smeared;
}

// Whether halving the chroma would smear sharp coloured edges: the share
// of 2 x 2 cells whose chroma, replaced by its mean, is off by more than a
// low-frequency chroma step (root mean square over the cell's samples).
// Grain and soft colour lose a little everywhere, which the quantizer loses
// anyway; edges between saturated colours lose a lot in few cells, and
// when more than one cell in a hundred does, the chroma stays whole.
bool wants_full_chroma(const jpeg_rdo_input &in, float chroma_step, int threads) {
    chroma_measure m;
    m.in = &in;
    m.limit = 8 * chroma_step * chroma_step;
    m.rows = (in.height + 7) / 8;
    // Bands of at least 32 sampled rows.
    m.bands = threads > 1 ? std::min({threads, 64, std::max(1, m.rows / 32)}) : 1;
    run_parallel(m.bands, threads, measure_band, &m);
    int64_t cells = 0, smeared = 0;
    for (int b = 0; b < m.bands; ++b) cells += m.cells[b], smeared += m.smeared[b];
    return cells > 0 && smeared * 100 > cells;
}

// One row of n pixels of PX bytes to Y, Cb and Cr (centred on zero).
template <int PX> void convert_row(const unsigned char *p, int n, float *Y, float *cb, float *cr) {
    for (int x = 0; x < n; ++x) {
        float r = p[x * PX], g = p[x * PX + 1], b = p[x * PX + 2];
        Y[x] = 0.299f * r + 0.587f * g + 0.114f * b - 128;
        cb[x] = -0.168736f * r - 0.331264f * g + 0.5f * b;
        cr[x] = 0.5f * r - 0.418688f * g - 0.081312f * b;
    }
}

// The last sample of a row repeated to the row's padded width.
inline void pad_row(float *row, int n, int width) {
    for (int x = n; x < width; ++x) row[x] = row[n - 1];
}

// Fills one band of block rows (MCU row `band`) of every component with
// 8 times the DCT of the picture's samples, edges replicated, the luma's
// saturated samples past the clamp by up to `overshoot` (dering_block; 0:
// as they are). source: the band's rows of pixels (8 or 16, the rows
// past the picture's last repeating it), px bytes a pixel, width pixels
// each. scratch holds two rows of the luma's padded width.
void transform_band(const unsigned char *const *source, int width, int px, const layout &l, const dct_basis &basis,
                    int band, float *planes[3], float *scratch, JBLOCKARRAY rows[3], float overshoot) {
    int sub = l.sub;
    int lw = l.blocks_w[0] * 8, lh = 8 * sub; // luma band width and height
    int cw = l.blocks_w[1] * 8;
    bool colour = l.components == 3;
    for (int y = 0; y < lh; ++y) {
        const unsigned char *row = source[y];
        float *Y = planes[0] + (size_t)y * lw;
        if (!colour) {
            if (px == 1)
                for (int x = 0; x < width; ++x) Y[x] = (float)row[x] - 128;
            else
                for (int x = 0; x < width; ++x)
                    Y[x] = 0.299f * row[x * px] + 0.587f * row[x * px + 1] + 0.114f * row[x * px + 2] - 128;
            pad_row(Y, width, lw);
            continue;
        }
        // Full-resolution chroma goes straight to its plane, or, to be
        // halved, to the scratch rows first.
        float *cb = sub == 1 ? planes[1] + (size_t)y * cw : scratch;
        float *cr = sub == 1 ? planes[2] + (size_t)y * cw : scratch + lw;
        if (px == 4)
            convert_row<4>(row, width, Y, cb, cr);
        else
            convert_row<3>(row, width, Y, cb, cr);
        pad_row(Y, width, lw);
        pad_row(cb, width, lw);
        pad_row(cr, width, lw);
        if (sub == 2) {
            // The chroma of a cell of 2 x 2 pixels is their mean.
            float *hb = planes[1] + (size_t)(y / 2) * cw, *hr = planes[2] + (size_t)(y / 2) * cw;
            if (y % 2 == 0)
                for (int x = 0; x < cw; ++x) hb[x] = hr[x] = 0;
            for (int x = 0; x < cw; ++x) {
                hb[x] += 0.25f * (cb[2 * x] + cb[2 * x + 1]);
                hr[x] += 0.25f * (cr[2 * x] + cr[2 * x + 1]);
            }
        }
    }
    for (int c = 0; c < l.components; ++c) {
        int f = c == 0 ? sub : 1;
        int w = l.blocks_w[c] * 8;
        for (int by = 0; by < f; ++by) {
            JBLOCKROW out = rows[c][band * f + by];
            for (int bx = 0; bx < l.blocks_w[c]; ++bx) {
                const float *samples = planes[c] + (size_t)by * 8 * w + bx * 8;
                float smoothed[64];
                if (c == 0 && overshoot > 0 && dering_block(samples, w, overshoot, smoothed))
                    forward_dct(basis, smoothed, 8, out[bx]);
                else
                    forward_dct(basis, samples, w, out[bx]);
            }
        }
    }
}

// The bands of a picture, transformed in `runs` runs of consecutive bands.
struct transform_job {
    const jpeg_rdo_input *in;
    const layout *l;
    const dct_basis *basis;
    JBLOCKARRAY rows[3];
    int bands, runs;
    size_t floats;   // of one run's planes and scratch rows
    float *work;     // runs times floats
    float overshoot; // the deringing's room past the clamp (transform_band)
};

void transform_run(void *context, int i) {
    const auto *t = (const transform_job *)context;
    float *base = t->work + t->floats * i, *planes[3] = {}, *p = base;
    for (int c = 0; c < t->l->components; ++c) {
        planes[c] = p;
        p += (size_t)t->l->blocks_w[c] * 8 * 8 * (c == 0 ? t->l->sub : 1);
    }
    JBLOCKARRAY rows[3] = {t->rows[0], t->rows[1], t->rows[2]};
    const int first = (int)((int64_t)t->bands * i / t->runs), end = (int)((int64_t)t->bands * (i + 1) / t->runs);
    const jpeg_rdo_input &in = *t->in;
    const int lh = 8 * t->l->sub;
    for (int b = first; b < end; ++b) {
        const unsigned char *source[16];
        for (int y = 0; y < lh; ++y)
            source[y] = in.pixels + (size_t)std::min(b * lh + y, in.height - 1) * in.width * in.components;
        transform_band(source, in.width, in.components, *t->l, *t->basis, b, planes, p, rows, t->overshoot);
    }
}

// ---------------------------------------------------------------- quantization

inline int bit_size(int v) { return v ? 32 - __builtin_clz((unsigned)v) : 0; }

// Counts of the AC Huffman symbols (run << 4 | size) of one table.
struct symbol_counts {
    double n[256];
};

// The cost in bits of every AC symbol of one table, its extra bits not
// included: what an optimal code for the counted symbols would spend.
struct symbol_costs {
    float bits[256];
    float least; // the cheapest
};

void costs_from_counts(const symbol_counts &s, symbol_costs *out) {
    double total = 0;
    for (double v : s.n) total += v;
    for (int i = 0; i < 256; ++i) {
        double b = s.n[i] > 0 ? std::log2(total / s.n[i]) : std::log2(total + 2) + 1;
        out->bits[i] = (float)(b < 1 ? 1 : b > 16 ? 16 : b);
    }
}

// One table's quantization as the trellis sees it: the inverse step of
// each coefficient, zigzag order, times 8 (libjpeg's DCT scale), and the
// weight of a bit against a squared error of one step. Error is counted
// in steps: the table already says how much each frequency matters;
// flat_weight weighs the errors of flat blocks more (jpeg_rdo_options).
struct quantizer {
    float inv_step8[64];
    float inv_step8_natural[64];
    float lambda;
    float flat_weight;
};

// Counts the AC symbols of a block of quantized values (zigzag order).
void count_block(const int *v, symbol_counts *s) {
    int run = 0;
    for (int k = 1; k < 64; ++k) {
        if (!v[k]) {
            ++run;
            continue;
        }
        while (run > 15) s->n[0xF0] += 1, run -= 16;
        s->n[(run << 4) | bit_size(v[k] < 0 ? -v[k] : v[k])] += 1;
        run = 0;
    }
    if (run) s->n[0] += 1;
}

// The nearest value of every coefficient, zigzag order; halves go away
// from zero as libjpeg rounds them, or, with ties_to_zero, toward zero (the
// same error for fewer bits, as the trellis would choose). Computed in
// natural order, where the loop has no gather, then reordered.
void round_block(const JCOEF *raw, const quantizer &q, bool ties_to_zero, int *v) {
    int r[64];
    const float tie = ties_to_zero ? 0.5f : -1.0f; // -1: no value is a tie
    for (int i = 0; i < 64; ++i) {
        float x = raw[i] * q.inv_step8_natural[i];
        float a = std::fabs(x);
        int n = (int)(a + 0.5f);
        n -= (float)n - a == tie;
        r[i] = x < 0 ? -n : n;
    }
    if (ties_to_zero) r[0] = round_to_int(raw[0] * q.inv_step8_natural[0]);
    for (int k = 0; k < 64; ++k) v[k] = r[zigzag[k]];
}

// The trellis: AC values minimising the squared error (in steps) plus
// lambda times the bits of their Huffman symbols and extra bits. Each
// coefficient may take its rounded value, one step nearer zero, or zero;
// a path through the block is the list of its nonzero coefficients, and
// the best path to every coefficient that can be nonzero is found from the
// best paths to those before it. DC keeps its rounded value.
void trellis_block(const JCOEF *raw, const quantizer &q, const symbol_costs &cost, int *v) {
    // The coefficients in steps, natural order (a loop without gathers),
    // then zigzag; the squared errors of zeroing them, summed along the
    // zigzag; and the positions whose rounded value is nonzero, the only
    // ones the search visits, listed without a branch.
    float natural[64], x[64], zero_prefix[64];
    int rounded[64], visit[64], visits = 0;
    for (int i = 0; i < 64; ++i) natural[i] = raw[i] * q.inv_step8_natural[i];
    for (int k = 0; k < 64; ++k) x[k] = natural[zigzag[k]];
    for (int k = 0; k < 64; ++k) rounded[k] = (int)(std::fabs(x[k]) + 0.5f);
    float energy = 0;
    for (int k = 1; k < 64; ++k) energy += x[k] * x[k];
    const float weight = 1.0f + q.flat_weight / (energy + 1.0f);
    zero_prefix[0] = 0;
    for (int k = 1; k < 64; ++k) {
        zero_prefix[k] = zero_prefix[k - 1] + weight * x[k] * x[k];
        visit[visits] = k;
        visits += rounded[k] != 0;
    }
    v[0] = round_to_int(x[0]);
    for (int k = 1; k < 64; ++k) v[k] = 0;
    if (visits == 0) return;
    const float lambda = q.lambda;
    // nodes[0] is the start (nothing coded yet); then every coefficient
    // whose rounded value is nonzero. node_base: the cost of the path to
    // the node less the zeros' error up to it.
    int node_pos[64], node_val[64], node_prev[64];
    float node_cost[64], node_base[64], least_base[64];
    int nodes = 1;
    node_pos[0] = 0;
    node_cost[0] = node_base[0] = least_base[0] = 0;
    node_prev[0] = -1;
    node_val[0] = 0;
    const float zrl = cost.bits[0xF0];
    for (int i = 0; i < visits; ++i) {
        const int k = visit[i];
        const float ax = std::fabs(x[k]);
        const int r = rounded[k];
        float best = INFINITY;
        int best_prev = 0, best_val = r;
        // One step nearer zero costs fewer bits only where it drops to a
        // smaller size class (r a power of two); elsewhere it only adds
        // error.
        const bool nearer = r >= 2 && (r & (r - 1)) == 0;
        const int s = bit_size(r), s_near = nearer ? s - 1 : s;
        const float here = weight * (ax - (float)r) * (ax - (float)r) + lambda * (float)s;
        const float here_near =
            nearer ? weight * (ax - (float)(r - 1)) * (ax - (float)(r - 1)) + lambda * (float)s_near : INFINITY;
        const float *bits = cost.bits + s, *bits_near = cost.bits + s_near;
        // The nodes nearest k first: the best path usually comes from
        // them, and once no earlier node can beat it (their least base,
        // plus the cheapest symbol) the rest are passed over.
        const float floor = (here < here_near ? here : here_near) + cost.least;
        for (int j = nodes - 1; j >= 0 && least_base[j] + floor < best; --j) {
            int run = k - node_pos[j] - 1;
            float to = node_base[j] + (float)(run >> 4) * zrl;
            float c = to + bits[(run & 15) << 4] + here;
            if (c < best) best = c, best_prev = j, best_val = r;
            if (nearer) {
                c = to + bits_near[(run & 15) << 4] + here_near;
                if (c < best) best = c, best_prev = j, best_val = r - 1;
            }
        }
        // node_cost holds the cost of coefficients 1..k with k the last
        // nonzero one: the zeros before k are in it.
        node_pos[nodes] = k;
        node_val[nodes] = best_val;
        node_prev[nodes] = best_prev;
        node_cost[nodes] = best + zero_prefix[k - 1];
        node_base[nodes] = best + zero_prefix[k - 1] - zero_prefix[k];
        least_base[nodes] = node_base[nodes] < least_base[nodes - 1] ? node_base[nodes] : least_base[nodes - 1];
        ++nodes;
    }
    // Where the block ends: after the last nonzero coefficient comes an
    // end-of-block symbol, unless it is the 63rd.
    float best = INFINITY;
    int last = 0;
    const float eob = cost.bits[0x00];
    for (int j = 0; j < nodes; ++j) {
        float c = node_cost[j] + (zero_prefix[63] - zero_prefix[node_pos[j]]) + (node_pos[j] < 63 ? eob : 0);
        if (c < best) best = c, last = j;
    }
    for (int j = last; j > 0; j = node_prev[j]) {
        int k = node_pos[j];
        v[k] = x[k] < 0 ? -node_val[j] : node_val[j];
    }
}

// ---------------------------------------------------------------- the coding

// The bits an optimal Huffman code for these symbol counts spends on the
// symbols (their extra bits not counted), with the all-ones code reserved
// as libjpeg reserves it, and the bytes of its table in the file.
double huffman_bits(const double *n, int symbols, double *table_bytes) {
    // Leaves, then inner nodes; the two lightest free nodes are joined
    // until one is left. depth[] follows the parents from each leaf.
    double weight[2 * 258];
    int parent[2 * 258], leaf_symbol[258];
    bool joined[2 * 258];
    int leaves = 0;
    for (int i = 0; i < symbols; ++i)
        if (n[i] > 0) leaf_symbol[leaves] = i, weight[leaves++] = n[i];
    *table_bytes = leaves ? 21 + leaves : 0;
    if (leaves == 0) return 0;
    leaf_symbol[leaves] = -1, weight[leaves++] = 0.5; // the reserved code
    int nodes = leaves;
    for (int i = 0; i < nodes; ++i) joined[i] = false;
    for (int left = leaves; left > 1; --left) {
        int a = -1, b = -1;
        for (int i = 0; i < nodes; ++i) {
            if (joined[i]) continue;
            if (a < 0 || weight[i] < weight[a])
                b = a, a = i;
            else if (b < 0 || weight[i] < weight[b])
                b = i;
        }
        joined[a] = joined[b] = true;
        parent[a] = parent[b] = nodes;
        weight[nodes] = weight[a] + weight[b];
        joined[nodes] = false;
        ++nodes;
    }
    double bits = 0;
    for (int i = 0; i < leaves; ++i) {
        if (leaf_symbol[i] < 0) continue;
        int depth = 0;
        for (int j = i; j != nodes - 1; j = parent[j]) ++depth;
        // Codes longer than 16 bits are shortened by libjpeg at a small
        // cost elsewhere; the estimate takes them at 16.
        bits += n[leaf_symbol[i]] * (depth > 16 ? 16 : depth);
    }
    return bits;
}

// What baseline and progressive coding spend on the AC coefficients
// beyond what both spend alike (the DC scan is the same in both, and so
// are the coefficients' extra bits): the Huffman symbols, and for the
// progressive scans their end-of-band runs' extra bits. The blocks are
// seen in each component's raster order, as a progressive scan codes
// them.
struct band_scan {
    int component, first, last;
    symbol_counts counts;
    double eob_run_bits;
    int eob_run;
};

struct coding_estimate {
    symbol_counts baseline[2];
    band_scan scans[4];
    int num_scans;
};

void note_eob_run(band_scan *s) {
    int bits = 31 - __builtin_clz((unsigned)s->eob_run);
    s->counts.n[bits << 4] += 1;
    s->eob_run_bits += bits;
    s->eob_run = 0;
}

void start_estimate(coding_estimate *e, const layout &l) {
    memset(e, 0, sizeof *e);
    // The script configure_writer writes with scan_script 1.
    static const int colour[4][3] = {{0, 1, 5}, {1, 1, 63}, {2, 1, 63}, {0, 6, 63}};
    static const int grey[2][3] = {{0, 1, 5}, {0, 6, 63}};
    e->num_scans = l.components == 1 ? 2 : 4;
    for (int i = 0; i < e->num_scans; ++i) {
        band_scan &s = e->scans[i];
        const int *d = l.components == 1 ? grey[i] : colour[i];
        s.component = d[0], s.first = d[1], s.last = d[2];
    }
    // Baseline codes the MCUs' padding blocks too, each an end of block;
    // progressive scans of one component leave them out.
    for (int c = 0; c < l.components; ++c)
        e->baseline[c == 0 ? 0 : 1].n[0] +=
            (double)l.blocks_w[c] * l.blocks_h[c] - (double)l.inside_w[c] * l.inside_h[c];
}

// Whether progressive coding is expected to be the smaller: the symbols'
// bits, the extra bits of the end-of-band runs, the tables' and the scan
// headers' bytes.
bool progressive_smaller(coding_estimate *e) {
    double baseline = 0, progressive = 0, table;
    for (auto &counts : e->baseline) baseline += huffman_bits(counts.n, 256, &table) / 8 + table;
    for (int i = 0; i < e->num_scans; ++i) {
        band_scan &s = e->scans[i];
        if (s.eob_run) note_eob_run(&s);
        progressive += (huffman_bits(s.counts.n, 256, &table) + s.eob_run_bits) / 8 + table + 10;
    }
    return progressive < baseline;
}

// ---------------------------------------------------------------- a pass

// A share of one component's blocks in its raster order, as the coding's
// estimate sees it. A progressive scan's end-of-band runs cross from one
// share into the next, so a share keeps apart the run it begins with (the
// empty bands before its first coded coefficient, which lengthen the run
// the share before left open), counts the rest as one scan would, and
// leaves its last run open.
struct scan_share {
    band_scan scan;
    int64_t lead; // empty bands before the first coded coefficient
    bool coded;   // a coefficient of the band was coded in this share
};

struct estimate_share {
    symbol_counts baseline;
    scan_share scans[2]; // of the component's scans, in the script's order
};

// Counts one block's band into a share's scan (zigzag values).
void count_band_share(const int *v, scan_share *s) {
    band_scan &b = s->scan;
    int run = 0;
    for (int k = b.first; k <= b.last; ++k) {
        if (!v[k]) {
            ++run;
            continue;
        }
        if (!s->coded)
            s->coded = true;
        else if (b.eob_run)
            note_eob_run(&b);
        while (run > 15) b.counts.n[0xF0] += 1, run -= 16;
        b.counts.n[(run << 4) | bit_size(v[k] < 0 ? -v[k] : v[k])] += 1;
        run = 0;
    }
    if (!run) return;
    if (!s->coded)
        ++s->lead;
    else if (++b.eob_run == 0x7FFF)
        note_eob_run(&b);
}

// Ends a run of n empty bands into a scan as one scan codes them: runs of
// the longest length, then the rest, left open.
void add_run(band_scan *s, int64_t n) {
    n += s->eob_run;
    s->eob_run = 0;
    for (; n >= 0x7FFF; n -= 0x7FFF) {
        s->eob_run = 0x7FFF;
        note_eob_run(s);
    }
    s->eob_run = (int)n;
}

// One pass of the quantizer over the blocks: each component's rows of
// blocks cut into the same number of shares, which threads take in turn.
// A counting pass counts each share's symbols apart, and the shares'
// counts are summed in order afterwards: the counts are whole numbers, so
// the sums are exact and the same however the rows were shared. The last
// pass writes every block's values in place and counts them for the
// coding's estimate, share by share.
struct quantize_pass {
    const layout *l;
    JBLOCKARRAY *rows;
    const quantizer *q;
    const symbol_costs *costs;
    const coding_estimate *estimate; // the scans, when the last pass estimates
    int pass;
    bool last;
    bool skip[3];              // a component this pass leaves alone
    int stride[3];             // every block, or every other one both ways
    int shares;                // for each component
    symbol_counts *counts;     // one table for each share
    estimate_share *estimates; // one for each share, when estimating
};

void quantize_share(void *context, int i) {
    const auto *w = (const quantize_pass *)context;
    const int c = i / w->shares, k = i % w->shares;
    symbol_counts *counts = w->counts + i;
    memset(counts, 0, sizeof *counts);
    estimate_share *e = w->last && w->estimate ? w->estimates + i : nullptr;
    int scan_of[2] = {-1, -1};
    if (e) {
        memset(e, 0, sizeof *e);
        for (int n = 0, m = 0; n < w->estimate->num_scans; ++n)
            if (w->estimate->scans[n].component == c) {
                scan_of[m] = n;
                e->scans[m].scan.first = w->estimate->scans[n].first;
                e->scans[m].scan.last = w->estimate->scans[n].last;
                ++m;
            }
    }
    if (w->skip[c]) return;
    const int t = c == 0 ? 0 : 1;
    const quantizer &q = w->q[t];
    const int stride = w->stride[c], items = (w->l->inside_h[c] + stride - 1) / stride;
    const int first = (int)((int64_t)items * k / w->shares), end = (int)((int64_t)items * (k + 1) / w->shares);
    for (int item = first; item < end; ++item) {
        JBLOCKROW row = w->rows[c][item * stride];
        for (int bx = 0; bx < w->l->inside_w[c]; bx += stride) {
            JCOEF *block = row[bx];
            int v[64];
            // A table the trellis does not weigh (lambda 0) is rounded.
            if (w->pass == 0 || q.lambda <= 0)
                round_block(block, q, w->pass > 0, v);
            else
                trellis_block(block, q, w->costs[t], v);
            if (!w->last) {
                count_block(v, counts);
                continue;
            }
            for (int z = 0; z < 64; ++z) block[zigzag[z]] = (JCOEF)v[z];
            if (!e) continue;
            count_block(v, &e->baseline);
            for (int m = 0; m < 2; ++m)
                if (scan_of[m] >= 0) count_band_share(v, &e->scans[m]);
        }
    }
}

// The shares' estimates added into the whole picture's, in order.
void merge_estimates(const quantize_pass &w, int components, coding_estimate *e) {
    for (int c = 0; c < components; ++c)
        for (int k = 0; k < w.shares; ++k) {
            const estimate_share &s = w.estimates[c * w.shares + k];
            for (int n = 0; n < 256; ++n) e->baseline[c == 0 ? 0 : 1].n[n] += s.baseline.n[n];
            for (int n = 0, m = 0; n < e->num_scans; ++n) {
                band_scan &b = e->scans[n];
                if (b.component != c) continue;
                const scan_share &part = s.scans[m++];
                add_run(&b, part.lead);
                if (!part.coded) continue;
                // The share's first coded coefficient ends the run left open.
                if (b.eob_run) note_eob_run(&b);
                for (int z = 0; z < 256; ++z) b.counts.n[z] += part.scan.counts.n[z];
                b.eob_run_bits += part.scan.eob_run_bits;
                b.eob_run = part.scan.eob_run;
            }
        }
}

// ---------------------------------------------------------------- the encoder

// Everything the setjmp frame owns.
struct rdo_job {
    jpeg_compress_struct holder; // owns the coefficient arrays
    jpeg_compress_struct writer; // writes a file from them
    rdo_failure failure;
    bool holder_made, writer_made;
    block_destination dest;
    unsigned char *best;
    size_t best_size;
    float *work;               // each transforming thread's planes and scratch rows
    symbol_counts *shares;     // each quantizing share's counts
    estimate_share *estimates; // and its part of the coding's estimate
    counted_share *counted;    // those parts as the progressive writer takes them
    JBLOCKROW *rows[3];        // the rows of coefficients held by the caller
    bool holds_rows;           // the coefficients are the holder's own
    coding_estimate estimate;
};

void free_job(rdo_job *j) {
    if (j->writer_made) jpeg_destroy_compress(&j->writer);
    if (j->holder_made) jpeg_destroy_compress(&j->holder);
    j->writer_made = j->holder_made = false;
    free(j->dest.data);
    j->dest.data = nullptr;
    free(j->best);
    j->best = nullptr;
    free(j->work);
    j->work = nullptr;
    free(j->shares);
    j->shares = nullptr;
    free(j->estimates);
    j->estimates = nullptr;
    free(j->counted);
    j->counted = nullptr;
    for (JBLOCKROW *&r : j->rows) free(r), r = nullptr;
}

// The table of one quality from a base table, as libjpeg scales it
// (steps 1 to 255).
void scaled_table(const unsigned *base, int quality, float gamma, float dc, unsigned short *out) {
    int scale = jpeg_quality_scaling(quality);
    for (int i = 0; i < 64; ++i) {
        double b = base[0] * std::pow((double)base[i] / base[0], gamma) * (i == 0 ? dc : 1.0);
        long v = (long)((b * scale + 50) / 100);
        out[i] = (unsigned short)(v < 1 ? 1 : v > 255 ? 255 : v);
    }
}

// The quality the tables are scaled for. Below 75 the trellis and the
// flatter tables cost more look than libjpeg's tables of the same quality
// lose, so the tables are finer: 0.3 steps for each step below 75, 15 at
// quality 25, falling to none at 1. (The median butteraugli distance over
// the bench's pictures at quality 50 was 4 % above cjpeg's with 0.15 a
// step, 4 % below with 0.3.)
int tables_quality(int quality) {
    double q = quality;
    if (quality < 25)
        q += 15.0 * (quality - 1) / 24;
    else if (quality < 75)
        q += 0.3 * (75 - quality);
    return (int)(q + 0.5);
}

// The writer's parameters for one coding of the held coefficients.
void configure_writer(j_compress_ptr w, const layout &l, const unsigned short tables[2][64], bool progressive,
                      int script) {
    w->image_width = (JDIMENSION)l.width;
    w->image_height = (JDIMENSION)l.height;
    w->input_components = l.components;
    w->in_color_space = l.components == 1 ? JCS_GRAYSCALE : JCS_YCbCr;
    jpeg_set_defaults(w);
    jpeg_set_colorspace(w, l.components == 1 ? JCS_GRAYSCALE : JCS_YCbCr);
    for (int t = 0; t < 2; ++t) {
        unsigned base[64];
        for (int i = 0; i < 64; ++i) base[i] = tables[t][i];
        jpeg_add_quant_table(w, t, base, 100, FALSE);
    }
    w->comp_info[0].h_samp_factor = w->comp_info[0].v_samp_factor = l.sub;
    w->optimize_coding = TRUE;
    if (progressive && script == 0) jpeg_simple_progression(w);
    if (progressive && script > 0) {
        // Spectral selection alone, no successive approximation: DC of all
        // components together, then the luma's first AC coefficients, the
        // chroma's, the rest of the luma's.
        static const jpeg_scan_info colour[] = {
            {3, {0, 1, 2, 0}, 0, 0, 0, 0},  {1, {0, 0, 0, 0}, 1, 5, 0, 0},  {1, {1, 0, 0, 0}, 1, 63, 0, 0},
            {1, {2, 0, 0, 0}, 1, 63, 0, 0}, {1, {0, 0, 0, 0}, 6, 63, 0, 0},
        };
        static const jpeg_scan_info grey[] = {
            {1, {0, 0, 0, 0}, 0, 0, 0, 0}, {1, {0, 0, 0, 0}, 1, 5, 0, 0}, {1, {0, 0, 0, 0}, 6, 63, 0, 0}};
        w->scan_info = l.components == 1 ? grey : colour;
        w->num_scans = l.components == 1 ? 3 : 5;
    }
}

// The tables of one quality.
void make_tables(int quality, const jpeg_rdo_options &opt, unsigned short tables[2][64]) {
    const int table_quality = tables_quality(quality);
    scaled_table(luma_base, table_quality, opt.luma_gamma, opt.dc_scale, tables[0]);
    scaled_table(chroma_base, table_quality, opt.chroma_gamma, opt.dc_scale, tables[1]);
}

void start_job(rdo_job *j) {
    jpeg_compress_struct *h = &j->holder;
    h->err = &j->failure.mgr;
    jpeg_create_compress(h);
    j->holder_made = true;
}

// first: the first counting pass's sums for each table, when the caller
// counted them already, or null.
int quantize_and_write(rdo_job *j, const layout &l, const unsigned short tables[2][64], JBLOCKARRAY rows[3],
                       jvirt_barray_ptr arrays[3], const unsigned char *icc, size_t icc_size,
                       const jpeg_rdo_options &opt, const symbol_counts *first = nullptr);

// The quantizers of the two tables, and how the first counting pass takes
// each component's blocks: a block in four (every other one both ways)
// gives the symbols' shares, at a quarter of the work, when the picture
// has blocks enough; a table the trellis does not weigh needs no counts.
void make_quantizers(const unsigned short tables[2][64], const jpeg_rdo_options &opt, quantizer q[2]) {
    for (int t = 0; t < 2; ++t) {
        for (int k = 0; k < 64; ++k) {
            q[t].inv_step8[k] = 1.0f / (8.0f * tables[t][zigzag[k]]);
            q[t].inv_step8_natural[k] = 1.0f / (8.0f * tables[t][k]);
        }
        q[t].lambda = t == 0 ? opt.lambda : opt.lambda * opt.chroma_lambda;
        q[t].flat_weight = opt.flat_weight;
    }
}

int counting_stride(const layout &l, int c) { return l.inside_w[c] * l.inside_h[c] >= 4096 ? 2 : 1; }

int run_job(rdo_job *j, const jpeg_rdo_input &in, int quality, const jpeg_rdo_options &opt) {
    if (setjmp(j->failure.jump)) {
        free_job(j);
        return 0;
    }
    int components = in.components == 1 || in.grey ? 1 : 3;
    unsigned short tables[2][64];
    make_tables(quality, opt, tables);

    int sub = 2;
    if (components == 1 || opt.subsample == jpeg_rdo_choice::no)
        sub = 1;
    else if (opt.subsample == jpeg_rdo_choice::automatic &&
             wants_full_chroma(in, (tables[1][1] + tables[1][8] + tables[1][9] + tables[1][0]) / 4.0f, opt.threads))
        sub = 1;
    layout l;
    make_layout(&l, in.width, in.height, components, sub);

    start_job(j);
    jpeg_compress_struct *h = &j->holder;
    jvirt_barray_ptr arrays[3] = {};
    for (int c = 0; c < components; ++c)
        arrays[c] = h->mem->request_virt_barray((j_common_ptr)h, JPOOL_IMAGE, FALSE, (JDIMENSION)l.blocks_w[c],
                                                (JDIMENSION)l.blocks_h[c], (JDIMENSION)l.blocks_h[c]);
    h->mem->realize_virt_arrays((j_common_ptr)h);
    JBLOCKARRAY rows[3] = {};
    for (int c = 0; c < components; ++c)
        rows[c] = h->mem->access_virt_barray((j_common_ptr)h, arrays[c], 0, (JDIMENSION)l.blocks_h[c], TRUE);
    j->holds_rows = true;

    // The DCT, a band of blocks at a time: the bands split into one run
    // of bands for each thread, each with planes and scratch rows of its
    // own. A band's coefficients depend on its pixels alone, so the split
    // changes no value.
    static const dct_basis basis;
    // The ringing a hard edge leaves grows with the luma's steps, and so
    // does the room past the clamp that hides it.
    float mean_step = 0;
    for (int k = 1; k < 64; ++k) mean_step += tables[0][k] / 63.0f;
    transform_job t{&in, &l, &basis, {}, l.blocks_h[0] / sub, 1, 0, nullptr, opt.dering * mean_step};
    t.runs = opt.threads > 1 ? (opt.threads < t.bands ? opt.threads : t.bands) : 1;
    for (int c = 0; c < components; ++c) t.rows[c] = rows[c];
    for (int c = 0; c < components; ++c) t.floats += (size_t)l.blocks_w[c] * 8 * 8 * (c == 0 ? sub : 1);
    t.floats += (size_t)l.blocks_w[0] * 8 * 2;
    j->work = (float *)malloc(t.floats * t.runs * sizeof(float));
    if (!j->work) on_error((j_common_ptr)h);
    t.work = j->work;
    run_parallel(t.runs, opt.threads, transform_run, &t);
    free(j->work);
    j->work = nullptr;
    return quantize_and_write(j, l, tables, rows, arrays, in.icc, in.icc_size, opt);
}

// A picture encoded while it is decoded: one thread reads the rows into a
// ring of bands, the others (and the reader, when the ring is full or the
// rows are all read) take each band as it arrives, measure its chroma,
// look for colour and transform it. The transform is that of a colour
// picture with halved chroma, the usual outcome; a picture that turns out
// grey, or whose measure wants the chroma whole, is handed back (the
// caller encodes it from its whole pixels, which gives the same file).
struct stream_job {
    const jpeg_rdo_rows *in;
    const layout *l;
    const dct_basis *basis;
    JBLOCKARRAY rows[3];
    float overshoot, limit;
    int bands, slots;
    size_t slot_bytes;
    unsigned char *ring;
    size_t floats; // of one thread's planes and scratch rows
    float *work;
    int64_t *cells, *smeared; // the measure of each band
    const quantizer *q;       // with the trellis: the first counting pass's
    int count_stride[3];      // 0: the component is not counted
    symbol_counts *counts;    // each work area's, two tables
    uint32_t *colour;         // each band's pixels: zero when all grey
    unsigned char *done;      // each band's transform finished
    int64_t all_cells;        // the measure's cells over the whole picture
    pthread_mutex_t lock;
    pthread_cond_t changed;
    int decoded;            // bands read into the ring
    int next;               // the next band to transform
    int64_t smeared_so_far; // of the bands transformed
    bool finished;          // no more bands will be read
    bool read_failed;       // the reader gave up
    bool wants_whole;       // the measure already wants the chroma whole
};

// Measures, scans and transforms band b, with the planes of work area w.
void stream_band(stream_job *s, int b, int w) {
    const layout &l = *s->l;
    const int width = s->in->width, height = s->in->height, lh = 16;
    const unsigned char *slot = s->ring + s->slot_bytes * (size_t)(b % s->slots);
    const size_t stride = (size_t)width * 4;
    const int top = b * lh, real = std::min(lh, height - top);
    const unsigned char *source[16];
    for (int y = 0; y < lh; ++y) source[y] = slot + stride * (size_t)std::min(y, real - 1);
    // The sampled rows of the measure that fall in this band (wants_full_chroma).
    int64_t cells = 0, smeared = 0;
    for (int shift = 0; shift < 2; ++shift)
        for (int r = 2 * b; r < 2 * b + 2; ++r) {
            const int y = shift + 8 * r;
            if (y + 1 >= height) break;
            measure_cells(source[y - top], source[y - top + 1], width, 4, shift, s->limit, &cells, &smeared);
        }
    // R = G = B makes the low two bytes of w ^ (w >> 8) zero (scan_rgba).
    uint32_t colour = 0;
    for (int y = 0; y < real; ++y)
        for (int x = 0; x < width; ++x) {
            uint32_t v;
            memcpy(&v, source[y] + 4 * x, 4);
            colour |= (v ^ (v >> 8)) & 0xFFFFu;
        }
    s->cells[b] = cells, s->smeared[b] = smeared, s->colour[b] = colour;
    float *planes[3], *p = s->work + s->floats * (size_t)w;
    for (int c = 0; c < 3; ++c) {
        planes[c] = p;
        p += (size_t)l.blocks_w[c] * 8 * 8 * (c == 0 ? 2 : 1);
    }
    transform_band(source, width, 4, l, *s->basis, b, planes, p, s->rows, s->overshoot);
    // The first counting pass over the band's blocks, as quantize_share
    // would take them once every band is in: the counts are whole numbers,
    // so their sums are the same in any order.
    if (!s->q) return;
    for (int c = 0; c < 3; ++c) {
        const int stride = s->count_stride[c], t = c == 0 ? 0 : 1;
        if (!stride) continue;
        symbol_counts *counts = s->counts + 2 * (size_t)w + t;
        for (int r = c == 0 ? 2 * b : b; r < (c == 0 ? 2 * b + 2 : b + 1) && r < l.inside_h[c]; ++r) {
            if (r % stride) continue;
            JBLOCKROW row = s->rows[c][r];
            for (int bx = 0; bx < l.inside_w[c]; bx += stride) {
                int v[64];
                round_block(row[bx], s->q[t], false, v);
                count_block(v, counts);
            }
        }
    }
}

// Takes and transforms bands that have arrived until none is waiting;
// called and returning with the lock held.
void stream_take(stream_job *s, int w) {
    while (s->next < s->decoded && !s->wants_whole) {
        const int b = s->next++;
        pthread_mutex_unlock(&s->lock);
        stream_band(s, b, w);
        pthread_mutex_lock(&s->lock);
        s->done[b] = 1;
        s->smeared_so_far += s->smeared[b];
        // Past this share of the whole picture's cells the chroma stays
        // whole whatever the other bands hold: reading on would be wasted.
        if (s->smeared_so_far * 100 > s->all_cells) s->wants_whole = true;
        pthread_cond_broadcast(&s->changed);
    }
}

void stream_reader(stream_job *s) {
    const int width = s->in->width, height = s->in->height;
    for (int b = 0; b < s->bands; ++b) {
        pthread_mutex_lock(&s->lock);
        // The slot is band b - slots's until that band is transformed.
        while (b >= s->slots && !s->done[b - s->slots] && !s->wants_whole) {
            if (s->next < s->decoded)
                stream_take(s, 0);
            else
                pthread_cond_wait(&s->changed, &s->lock);
        }
        const bool stop = s->wants_whole;
        pthread_mutex_unlock(&s->lock);
        if (stop) break;
        unsigned char *slot = s->ring + s->slot_bytes * (size_t)(b % s->slots);
        unsigned char *rows[16];
        const int n = std::min(16, height - 16 * b);
        for (int y = 0; y < n; ++y) rows[y] = slot + (size_t)width * 4 * y;
        const bool ok = s->in->read(s->in->context, rows, n) == n;
        pthread_mutex_lock(&s->lock);
        if (!ok) {
            s->read_failed = s->finished = true;
            pthread_cond_broadcast(&s->changed);
            pthread_mutex_unlock(&s->lock);
            return;
        }
        s->decoded = b + 1;
        pthread_cond_broadcast(&s->changed);
        pthread_mutex_unlock(&s->lock);
    }
    pthread_mutex_lock(&s->lock);
    s->finished = true;
    pthread_cond_broadcast(&s->changed);
    stream_take(s, 0);
    pthread_mutex_unlock(&s->lock);
}

// Item 0 reads; the others transform until the rows are all read and
// taken.
void stream_item(void *context, int i) {
    auto *s = (stream_job *)context;
    if (i == 0) return stream_reader(s);
    pthread_mutex_lock(&s->lock);
    for (;;) {
        stream_take(s, i);
        if (s->finished || s->wants_whole) break;
        pthread_cond_wait(&s->changed, &s->lock);
    }
    pthread_mutex_unlock(&s->lock);
}

// Everything a streamed encoding owns besides the job's libjpeg objects.
struct stream_parts {
    unsigned char *ring;
    float *work;
    int64_t *counts;
    uint32_t *colour;
    unsigned char *done;
    symbol_counts *first; // the first counting pass's, each work area's
};

void free_stream_parts(stream_parts *p) {
    free(p->ring), free(p->work), free(p->counts), free(p->colour), free(p->done), free(p->first);
    memset(p, 0, sizeof *p);
}

// 1 written, 0 refused (libjpeg or memory), -1 the rows could not be
// read, 2 handed back.
int run_stream_job(rdo_job *j, stream_parts *parts, const jpeg_rdo_rows &in, int quality, const jpeg_rdo_options &opt) {
    if (setjmp(j->failure.jump)) {
        free_job(j);
        free_stream_parts(parts);
        return 0;
    }
    unsigned short tables[2][64];
    make_tables(quality, opt, tables);
    layout l;
    make_layout(&l, in.width, in.height, 3, 2);
    start_job(j);
    jpeg_compress_struct *h = &j->holder;
    jvirt_barray_ptr arrays[3] = {};
    for (int c = 0; c < 3; ++c)
        arrays[c] = h->mem->request_virt_barray((j_common_ptr)h, JPOOL_IMAGE, FALSE, (JDIMENSION)l.blocks_w[c],
                                                (JDIMENSION)l.blocks_h[c], (JDIMENSION)l.blocks_h[c]);
    h->mem->realize_virt_arrays((j_common_ptr)h);
    JBLOCKARRAY rows[3] = {};
    for (int c = 0; c < 3; ++c)
        rows[c] = h->mem->access_virt_barray((j_common_ptr)h, arrays[c], 0, (JDIMENSION)l.blocks_h[c], TRUE);
    j->holds_rows = true;

    static const dct_basis basis;
    float mean_step = 0;
    for (int k = 1; k < 64; ++k) mean_step += tables[0][k] / 63.0f;
    const float chroma_step = (tables[1][1] + tables[1][8] + tables[1][9] + tables[1][0]) / 4.0f;
    // The bands come no faster than the decoder makes them, which a few
    // threads keep pace with: more of them only wait, and wake on every
    // band (a 5640 x 3172 photo: the same time on 5 or 7 threads, 10 ms
    // more on 14). The passes after the last row take every thread.
    constexpr int most_stream_threads = 7;
    const int threads = std::min(opt.threads > 1 ? opt.threads : 1, most_stream_threads);
    stream_job s;
    memset(&s, 0, sizeof s);
    s.in = &in;
    s.l = &l;
    s.basis = &basis;
    for (int c = 0; c < 3; ++c) s.rows[c] = rows[c];
    s.overshoot = opt.dering * mean_step;
    s.limit = 8 * chroma_step * chroma_step;
    s.bands = l.blocks_h[0] / 2;
    // A band for each thread and two more in the ring: a band takes a
    // thread less time to transform than the decoder to make, so the reader
    // seldom waits for a slot.
    s.slots = threads > 1 ? std::min(s.bands, threads + 2) : 1;
    s.slot_bytes = (size_t)in.width * 4 * 16;
    s.floats = (size_t)l.blocks_w[0] * 8 * 16 + 2 * (size_t)l.blocks_w[1] * 8 * 8 + (size_t)l.blocks_w[0] * 8 * 2;
    parts->ring = (unsigned char *)malloc(s.slot_bytes * (size_t)s.slots);
    parts->work = (float *)malloc(s.floats * (size_t)threads * sizeof(float));
    parts->counts = (int64_t *)malloc(2 * sizeof(int64_t) * (size_t)s.bands);
    parts->colour = (uint32_t *)malloc(sizeof(uint32_t) * (size_t)s.bands);
    parts->done = (unsigned char *)calloc((size_t)s.bands, 1);
    if (!parts->ring || !parts->work || !parts->counts || !parts->colour || !parts->done) on_error((j_common_ptr)h);
    // With the trellis, the first counting pass is done on the bands as
    // they are transformed, while the decoder makes the next ones.
    quantizer q[2];
    make_quantizers(tables, opt, q);
    const bool count_first = opt.trellis && opt.trellis_passes > 0;
    if (count_first) {
        parts->first = (symbol_counts *)calloc(2 * (size_t)threads, sizeof(symbol_counts));
        if (!parts->first) on_error((j_common_ptr)h);
        s.q = q;
        s.counts = parts->first;
        for (int c = 0; c < 3; ++c) s.count_stride[c] = q[c == 0 ? 0 : 1].lambda > 0 ? counting_stride(l, c) : 0;
    }
    s.ring = parts->ring, s.work = parts->work, s.colour = parts->colour, s.done = parts->done;
    s.cells = parts->counts, s.smeared = parts->counts + s.bands;
    // The cells wants_full_chroma counts: rows 8r + shift and the one below
    // inside the picture, from column shift, two columns a cell.
    for (int shift = 0; shift < 2; ++shift)
        for (int r = 0; r < (in.height + 7) / 8 && shift + 8 * r + 1 < in.height; ++r)
            s.all_cells += std::max(0, (in.width - shift) / 2);
    pthread_mutex_init(&s.lock, nullptr);
    pthread_cond_init(&s.changed, nullptr);
    run_parallel(threads, threads, stream_item, &s);
    pthread_cond_destroy(&s.changed);
    pthread_mutex_destroy(&s.lock);
    if (s.read_failed) {
        free_job(j);
        free_stream_parts(parts);
        return -1;
    }
    int64_t cells = 0, smeared = 0;
    uint32_t colour = 0;
    for (int b = 0; b < s.bands && !s.wants_whole; ++b)
        cells += s.cells[b], smeared += s.smeared[b], colour |= s.colour[b];
    symbol_counts first[2];
    memset(first, 0, sizeof first);
    for (int i = 0; count_first && i < 2 * threads; ++i)
        for (int k = 0; k < 256; ++k) first[i % 2].n[k] += parts->first[i].n[k];
    free_stream_parts(parts);
    const bool grey = colour == 0 && in.may_be_grey;
    const bool whole =
        opt.subsample == jpeg_rdo_choice::automatic && (s.wants_whole || (cells > 0 && smeared * 100 > cells));
    if (s.wants_whole || grey || whole || opt.subsample == jpeg_rdo_choice::no) {
        free_job(j);
        return 2;
    }
    return quantize_and_write(j, l, tables, rows, arrays, in.icc, in.icc_size, opt, count_first ? first : nullptr);
}

// A component's stored coefficients times their steps and 8, in shares of
// its rows.
struct scale_job {
    JBLOCKARRAY rows;
    int width, height, shares;
    int64_t steps[64];
};

void scale_share(void *context, int i) {
    const auto *s = (const scale_job *)context;
    const int first = (int)((int64_t)s->height * i / s->shares), end = (int)((int64_t)s->height * (i + 1) / s->shares);
    for (int by = first; by < end; ++by)
        for (int bx = 0; bx < s->width; ++bx) {
            JCOEF *b = s->rows[by][bx];
            for (int k = 0; k < 64; ++k) {
                // Held within what 8-bit samples can give (8 x 1023),
                // which every step codes, as a damaged file may not be.
                int64_t v = (int64_t)b[k] * s->steps[k];
                b[k] = (JCOEF)(v < -8184 ? -8184 : v > 8184 ? 8184 : v);
            }
        }
}

// A JPEG's own coefficients: each block's values times the input's steps
// and 8 are the DCT coefficients our transform would give (libjpeg's scale),
// which the quantizer takes as they are. The rows are reached through the
// holder, so a failure lands in this job's handler.
int run_coefficient_job(rdo_job *j, const jpeg_rdo_coefficients &in, int quality, const jpeg_rdo_options &opt) {
    if (setjmp(j->failure.jump)) {
        free_job(j);
        return 0;
    }
    unsigned short tables[2][64];
    make_tables(quality, opt, tables);
    layout l;
    make_layout(&l, in.width, in.height, in.components, in.components == 3 ? 2 : 1);
    start_job(j);
    jpeg_compress_struct *h = &j->holder;
    jvirt_barray_ptr arrays[3] = {};
    JBLOCKARRAY rows[3] = {};
    for (int c = 0; c < in.components; ++c) {
        arrays[c] = (jvirt_barray_ptr)in.arrays[c];
        j->rows[c] = (JBLOCKROW *)malloc((size_t)l.inside_h[c] * sizeof(JBLOCKROW));
        if (!j->rows[c]) on_error((j_common_ptr)h);
        rows[c] = j->rows[c];
        for (int by = 0; by < l.inside_h[c]; ++by)
            rows[c][by] = h->mem->access_virt_barray((j_common_ptr)h, arrays[c], (JDIMENSION)by, 1, TRUE)[0];
        scale_job s{rows[c], l.inside_w[c], l.inside_h[c], 1, {}};
        for (int k = 0; k < 64; ++k) s.steps[k] = 8 * (int64_t)in.steps[c][k];
        s.shares = opt.threads > 1 ? (opt.threads < s.height ? opt.threads : s.height) : 1;
        run_parallel(s.shares, opt.threads, scale_share, &s);
    }
    return quantize_and_write(j, l, tables, rows, arrays, in.icc, in.icc_size, opt);
}

// The pages of the holder's coefficients given back to the kernel in
// shares on the threads once the file is written, so that the holder's
// release, which would free them one by one on the calling thread, finds
// them gone (Elephants_5640x3172.jpg: 9 ms on one thread, 3 ms on 7).
// libjpeg holds an array whole in one block unless it is too large for
// one; an array in pieces, or coefficients of less than 4 MiB, where
// starting the threads would cost more, are left to the release.
struct discard_job {
    uintptr_t first[3];
    size_t pages[3];
    size_t page;
    int shares;
};

void discard_share(void *context, int i) {
    const auto *d = (const discard_job *)context;
    const int c = i / d->shares, k = i % d->shares;
    const size_t n = d->pages[c], shares = (size_t)d->shares;
    const size_t p0 = n * (size_t)k / shares, p1 = n * (size_t)(k + 1) / shares;
    if (p1 > p0) madvise((void *)(d->first[c] + p0 * d->page), (p1 - p0) * d->page, MADV_DONTNEED);
}

void discard_coefficients(const layout &l, JBLOCKARRAY rows[3], int threads) {
    const long page = sysconf(_SC_PAGESIZE);
    if (page <= 0) return;
    discard_job d{};
    d.page = (size_t)page;
    d.shares = threads;
    size_t all = 0;
    for (int c = 0; c < l.components; ++c) {
        const int w = l.blocks_w[c], h = l.blocks_h[c];
        if (h <= 0 || rows[c][h - 1] != rows[c][0] + (size_t)(h - 1) * (size_t)w) continue;
        const uintptr_t a = ((uintptr_t)rows[c][0] + d.page - 1) & ~(uintptr_t)(d.page - 1);
        const uintptr_t b = (uintptr_t)(rows[c][h - 1] + w) & ~(uintptr_t)(d.page - 1);
        d.first[c] = a;
        d.pages[c] = b > a ? (b - a) / d.page : 0;
        all += d.pages[c] * d.page;
    }
    if (all >= ((size_t)4 << 20)) run_parallel(l.components * d.shares, threads, discard_share, &d);
}

int quantize_and_write(rdo_job *j, const layout &l, const unsigned short tables[2][64], JBLOCKARRAY rows[3],
                       jvirt_barray_ptr arrays[3], const unsigned char *icc, size_t icc_size,
                       const jpeg_rdo_options &opt, const symbol_counts *first) {
    const int components = l.components;
    // Quantization.
    quantizer q[2];
    make_quantizers(tables, opt, q);
    int passes = opt.trellis ? 1 + opt.trellis_passes : 1;
    const bool estimating = opt.progressive == jpeg_rdo_choice::automatic && opt.scan_script == 1;
    if (estimating) start_estimate(&j->estimate, l);
    symbol_costs costs[2];
    quantize_pass qp{&l, rows, q, costs, estimating ? &j->estimate : nullptr, 0, false, {}, {}, 1, nullptr, nullptr};
    // Four shares of each component a thread, so that a thread whose rows
    // are quick takes another share.
    qp.shares = opt.threads > 1 ? 4 * opt.threads : 1;
    const int shares = qp.shares * components;
    j->shares = (symbol_counts *)malloc(sizeof(symbol_counts) * (size_t)shares);
    if (!j->shares) on_error((j_common_ptr)&j->holder);
    qp.counts = j->shares;
    if (estimating) {
        j->estimates = (estimate_share *)malloc(sizeof(estimate_share) * (size_t)shares);
        if (!j->estimates) on_error((j_common_ptr)&j->holder);
        qp.estimates = j->estimates;
    }
    // The trellis weighs bits by lambda: the costs are kept weighed.
    auto take_counts = [&](const symbol_counts counts[2]) {
        for (int t = 0; t < 2; ++t) {
            costs_from_counts(counts[t], &costs[t]);
            costs[t].least = INFINITY;
            for (float &b : costs[t].bits) {
                b *= q[t].lambda;
                if (b < costs[t].least) costs[t].least = b;
            }
        }
    };
    if (first && passes > 1) take_counts(first);
    for (int pass = first && passes > 1 ? 1 : 0; pass < passes; ++pass) {
        bool last = pass == passes - 1;
        qp.pass = pass;
        qp.last = last;
        for (int c = 0; c < components; ++c) {
            // The padding blocks are not written: they are passed over.
            qp.stride[c] = !last ? counting_stride(l, c) : 1;
            qp.skip[c] = !last && q[c == 0 ? 0 : 1].lambda <= 0;
        }
        run_parallel(shares, opt.threads, quantize_share, &qp);
        symbol_counts counts[2];
        memset(counts, 0, sizeof counts);
        for (int i = 0; i < shares; ++i) {
            const int t = i / qp.shares == 0 ? 0 : 1;
            for (int k = 0; k < 256; ++k) counts[t].n[k] += qp.counts[i].n[k];
        }
        if (last && estimating) merge_estimates(qp, components, &j->estimate);
        if (!last) take_counts(counts);
    }

    // The files.
    jpeg_rdo_choice coding = opt.progressive;
    if (estimating) coding = progressive_smaller(&j->estimate) ? jpeg_rdo_choice::yes : jpeg_rdo_choice::no;
    // A progressive file of the encoder's script is written by our own
    // coder, on the threads (scans.h); libjpeg writes the others.
    const bool own_writer = coding == jpeg_rdo_choice::yes && opt.scan_script == 1;
    if (own_writer) {
        progressive_picture p;
        p.width = l.width, p.height = l.height, p.components = l.components, p.sub = l.sub;
        for (int c = 0; c < 3; ++c) {
            p.blocks_w[c] = l.blocks_w[c], p.blocks_h[c] = l.blocks_h[c];
            p.inside_w[c] = l.inside_w[c], p.inside_h[c] = l.inside_h[c];
            p.rows[c] = rows[c];
        }
        p.tables = tables;
        p.icc = icc, p.icc_size = icc_size;
        // The last pass counted the AC scans' shares for its estimate, as
        // the writer counts them: it takes them as they are.
        if (estimating) {
            const int n = j->estimate.num_scans;
            j->counted = (counted_share *)calloc((size_t)n * (size_t)qp.shares, sizeof(counted_share));
            if (!j->counted) on_error((j_common_ptr)&j->holder);
            for (int i = 0; i < n; ++i) {
                const int c = j->estimate.scans[i].component;
                int m = 0; // the scan's place among its component's
                for (int e = 0; e < i; ++e) m += j->estimate.scans[e].component == c;
                for (int k = 0; k < qp.shares; ++k) {
                    const scan_share &part = j->estimates[c * qp.shares + k].scans[m];
                    counted_share &to = j->counted[i * qp.shares + k];
                    to.counts = part.scan.counts.n;
                    to.lead = part.lead, to.coded = part.coded, to.tail = part.scan.eob_run;
                }
            }
            p.counted = j->counted, p.counted_shares = qp.shares;
        }
        if (!write_progressive(p, opt.threads, &j->best, &j->best_size)) on_error((j_common_ptr)&j->holder);
    }
    if (!own_writer) {
        jpeg_compress_struct *w = &j->writer;
        w->err = &j->failure.mgr;
        jpeg_create_compress(w);
        j->writer_made = true;
        attach_destination(w, &j->dest);
        for (int attempt = 0; attempt < 2; ++attempt) {
            bool progressive = attempt == 1;
            if (coding == jpeg_rdo_choice::no && progressive) continue;
            if (coding == jpeg_rdo_choice::yes && !progressive) continue;
            configure_writer(w, l, tables, progressive, opt.scan_script);
            jpeg_write_coefficients(w, arrays);
            if (icc && icc_size) jpeg_write_icc_profile(w, icc, (unsigned)icc_size);
            jpeg_finish_compress(w);
            if (!j->best || j->dest.size < j->best_size) {
                free(j->best);
                j->best = j->dest.data;
                j->best_size = j->dest.size;
                j->dest.data = nullptr;
                j->dest.capacity = 0;
            }
        }
        jpeg_destroy_compress(w);
        j->writer_made = false;
    }
    if (j->holds_rows && opt.threads > 1) discard_coefficients(l, rows, opt.threads);
    jpeg_destroy_compress(&j->holder);
    j->holder_made = false;
    free(j->dest.data);
    j->dest.data = nullptr;
    for (JBLOCKROW *&r : j->rows) free(r), r = nullptr;
    free(j->shares);
    j->shares = nullptr;
    free(j->estimates);
    j->estimates = nullptr;
    free(j->counted);
    j->counted = nullptr;
    return 1;
}

} // namespace

namespace {

void init_job(rdo_job *j) {
    memset(j, 0, sizeof *j);
    jpeg_std_error(&j->failure.mgr);
    j->failure.mgr.error_exit = on_error;
    j->failure.mgr.emit_message = on_message;
}

int take_result(rdo_job *j, byte_buffer *out) {
    out->data.reset(j->best);
    out->size = (int64_t)j->best_size;
    out->capacity = j->best_size;
    out->ok = true;
    return 1;
}

int clamp_quality(int quality) { return quality < 1 ? 1 : quality > 100 ? 100 : quality; }

} // namespace

int jpeg_rdo_table_quality(int quality) { return tables_quality(clamp_quality(quality)); }

int jpeg_rdo_encode_with(const jpeg_rdo_input &in, int quality, const jpeg_rdo_options &options, byte_buffer *out) {
    out->clear();
    if (in.width <= 0 || in.height <= 0 || in.width > JPEG_MAX_DIMENSION || in.height > JPEG_MAX_DIMENSION ||
        !in.pixels || (in.components != 1 && in.components != 3 && in.components != 4))
        return 0;
    if (in.icc_size > UINT_MAX) return 0;
    rdo_job j;
    init_job(&j);
    if (!run_job(&j, in, clamp_quality(quality), options)) return 0;
    return take_result(&j, out);
}

int jpeg_rdo_encode(const jpeg_rdo_input &in, int quality, byte_buffer *out) {
    return jpeg_rdo_encode_with(in, quality, jpeg_rdo_options{}, out);
}

int jpeg_rdo_encode_rows(const jpeg_rdo_rows &in, int quality, const jpeg_rdo_options &options, byte_buffer *out) {
    out->clear();
    if (in.width <= 0 || in.height <= 0 || in.width > JPEG_MAX_DIMENSION || in.height > JPEG_MAX_DIMENSION ||
        !in.read || in.icc_size > UINT_MAX)
        return 0;
    rdo_job j;
    init_job(&j);
    stream_parts parts;
    memset(&parts, 0, sizeof parts);
    const int done = run_stream_job(&j, &parts, in, clamp_quality(quality), options);
    if (done != 1) return done;
    return take_result(&j, out);
}

int jpeg_rdo_requantize(const jpeg_rdo_coefficients &in, int quality, const jpeg_rdo_options &options,
                        byte_buffer *out) {
    out->clear();
    if (in.width <= 0 || in.height <= 0 || in.width > JPEG_MAX_DIMENSION || in.height > JPEG_MAX_DIMENSION ||
        (in.components != 1 && in.components != 3) || in.icc_size > UINT_MAX)
        return 0;
    for (int c = 0; c < in.components; ++c)
        if (!in.arrays[c] || !in.steps[c]) return 0;
    rdo_job j;
    init_job(&j);
    jpeg_rdo_options o = options;
    o.subsample = jpeg_rdo_choice::automatic; // the input's sampling is kept
    if (!run_coefficient_job(&j, in, clamp_quality(quality), o)) return 0;
    return take_result(&j, out);
}
