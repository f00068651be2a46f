// The row filters, and three ways of choosing one for each row: by the sum
// of absolute values (cheap, the classic rule), by the entropy of the row's
// bytes, and by compressing each candidate after the rows already chosen
// (a small deflate with a short window of history), which follows what the
// final compression will see most closely.

#include "codecs/png/filters.h"

#include <libdeflate.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

// The deflate choice: the history bytes each trial compresses before the
// row (its level is the caller's).
constexpr size_t trial_context = row_chooser_history;

unsigned paeth(unsigned a, unsigned b, unsigned c) {
    int p = (int)a + (int)b - (int)c;
    int pa = abs(p - (int)a), pb = abs(p - (int)b), pc = abs(p - (int)c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

uint64_t sum_abs(const unsigned char *row, size_t n) {
    uint64_t s = 0;
    for (size_t i = 0; i < n; ++i) s += (uint64_t)abs((int)(signed char)row[i]);
    return s;
}

// c log c of a count c, in bits.
double c_log_c(uint32_t c) { return (double)c * std::log2((double)c); }

// The row's bytes coded by their own histogram, in bits (n log n less the
// sum of c log c over the counts). table holds c log c for the counts up
// to table_n (0 for 0 and 1), each the value c_log_c gives, so the sum is
// the same to the last bit.
double entropy_bits(const unsigned char *row, size_t n, const double *table, size_t table_n) {
    // Four histograms, so that a run of one byte value (most of a palette
    // row) does not wait on its own count at every byte.
    uint32_t part[4][256] = {};
    size_t i = 0;
    for (; i + 4 <= n; i += 4) ++part[0][row[i]], ++part[1][row[i + 1]], ++part[2][row[i + 2]], ++part[3][row[i + 3]];
    for (; i < n; ++i) ++part[0][row[i]];
    double s = 0;
    for (int v = 0; v < 256; ++v) {
        const uint32_t c = part[0][v] + part[1][v] + part[2][v] + part[3][v];
        if (c > 1) s += c <= table_n ? table[c] : c_log_c(c);
    }
    return table[0] - s;
}

} // namespace

void png_filter_row(int f, const unsigned char *cur, const unsigned char *prev, size_t n, size_t bpp,
                    unsigned char *out) {
    const size_t head = std::min(bpp, n);
    switch (f) {
    case 0:
        memcpy(out, cur, n);
        break;
    case 1:
        memcpy(out, cur, head);
        for (size_t i = bpp; i < n; ++i) out[i] = (unsigned char)(cur[i] - cur[i - bpp]);
        break;
    case 2:
        for (size_t i = 0; i < n; ++i) out[i] = (unsigned char)(cur[i] - prev[i]);
        break;
    case 3:
        for (size_t i = 0; i < head; ++i) out[i] = (unsigned char)(cur[i] - (prev[i] >> 1));
        for (size_t i = bpp; i < n; ++i) out[i] = (unsigned char)(cur[i] - ((cur[i - bpp] + (unsigned)prev[i]) >> 1));
        break;
    default:
        for (size_t i = 0; i < head; ++i) out[i] = (unsigned char)(cur[i] - prev[i]);
        for (size_t i = bpp; i < n; ++i) out[i] = (unsigned char)(cur[i] - paeth(cur[i - bpp], prev[i], prev[i - bpp]));
        break;
    }
}

void row_chooser::free_deleter::operator()(void *p) const { free(p); }
void row_chooser::compressor_deleter::operator()(libdeflate_compressor *c) const { libdeflate_free_compressor(c); }

row_chooser::row_chooser() = default;
row_chooser::~row_chooser() = default;

void row_chooser::release() {
    trials_.reset();
    table_.reset();
    work_.reset();
    compressor_.reset();
}

bool row_chooser::init(row_choice kind, size_t n, int level) {
    kind_ = kind;
    n_ = n;
    trials_.reset((unsigned char *)malloc(5 * (n + 1)));
    if (!trials_) return false;
    if (kind == CHOOSE_ENTROPY) {
        // The logarithms of a row's counts, made once rather than for each
        // of its five trials (most of the entropy choice's time): entry 0
        // is the row's own n log n.
        table_n_ = std::min(n, entropy_table_max);
        table_.reset((double *)malloc((table_n_ + 1) * sizeof(double)));
        if (!table_) return false;
        table_.get()[0] = c_log_c((uint32_t)n);
        if (table_n_ >= 1) table_.get()[1] = 0;
        for (size_t c = 2; c <= table_n_; ++c) table_.get()[c] = c_log_c((uint32_t)c);
    }
    if (kind != CHOOSE_DEFLATE) return true;
    compressor_.reset(libdeflate_alloc_compressor(level));
    if (!compressor_) return false;
    // The history kept before a row: short, so that wide rows stay cheap.
    context_ = trial_context;
    const size_t in = context_ + n + 1;
    work_out_ = libdeflate_deflate_compress_bound(compressor_.get(), in);
    work_.reset((unsigned char *)malloc(in + work_out_));
    return work_ != nullptr;
}

void row_chooser::choose(const unsigned char *cur, const unsigned char *prev, size_t bpp, const unsigned char *history,
                         size_t history_len, unsigned char *out) {
    const size_t n = n_;
    int best = 0;
    if (kind_ == CHOOSE_DEFLATE) {
        const size_t ctx = std::min(history_len, context_);
        unsigned char *work = work_.get();
        memcpy(work, history + history_len - ctx, ctx);
        unsigned char *row = work + ctx;
        size_t best_size = SIZE_MAX;
        for (int f = 0; f < 5; ++f) {
            row[0] = (unsigned char)f;
            png_filter_row(f, cur, prev, n, bpp, row + 1);
            size_t size =
                libdeflate_deflate_compress(compressor_.get(), work, ctx + n + 1, work + context_ + n + 1, work_out_);
            if (size == 0) size = SIZE_MAX - 1;
            if (size < best_size) {
                best_size = size, best = f;
                memcpy(trials_.get(), row + 1, n);
            }
        }
        out[0] = (unsigned char)best;
        memcpy(out + 1, trials_.get(), n);
        return;
    }
    double best_cost = 0;
    for (int f = 0; f < 5; ++f) {
        unsigned char *t = trials_.get() + (size_t)f * (n + 1);
        png_filter_row(f, cur, prev, n, bpp, t);
        double cost = kind_ == CHOOSE_SUM ? (double)sum_abs(t, n) : entropy_bits(t, n, table_.get(), table_n_);
        if (f == 0 || cost < best_cost) best_cost = cost, best = f;
    }
    out[0] = (unsigned char)best;
    memcpy(out + 1, trials_.get() + (size_t)best * (n + 1), n);
}
