// A walk over the arithmetic-coded scans of a JPEG: every binary decision
// of every block decoded with the adaptive binary coder and its context
// models, without keeping a coefficient or a pixel. What it learns is
// whether each restart interval's data holds what its blocks need.
//
// libjpeg feeds zero bytes to its arithmetic decoder once a scan's data
// ends, and an encoder drops the zero bytes that end its code, so a scan
// cut short with an EOI appended decodes without a warning into made-up
// blocks. A whole interval can end in a long run of zero code: a flat
// picture codes millions of blocks in no data at all, and a regular one
// (a gradient, stripes) its last row of blocks with a bit or so a block.
// The walk counts the code bits spent past the end of each interval's data
// on decisions that are not nearly certain, from one row of MCUs after the
// data ran out: real files of every kind measured stay within 9 bits,
// while the made-up remainder of a cut busy picture spends them on every
// block. A cut whose remainder comes out cheap (a picture continued as
// flat blocks) cannot be told from a real file by its code, only by a
// restart marker that is missing.
#ifndef TARVEL_JPEG_ARITH_H
#define TARVEL_JPEG_ARITH_H

#include <cstdint>
#include <memory>

#include "core/types.h"

// What the walk needs to know of a frame and its components.
struct jpeg_arith_frame {
    int64_t width = 0, height = 0;
    int components = 0;
    int h[4] = {}, v[4] = {};
    bool progressive = false;
};

// One scan header, the components as indices into the frame.
struct jpeg_arith_scan {
    int n = 0;
    int comp[4] = {}, dc_table[4] = {}, ac_table[4] = {};
    int ss = 0, se = 63, ah = 0, al = 0;
};

// Code bits spent, from one MCU row after an interval's data ran out, on
// decisions whose less likely value has an estimate of 1/32 or more (the
// fixed even estimate of signs and refinement bits aside), beyond which
// the scan is taken as cut short: 7 times the most real files spent.
constexpr int jpeg_arith_past_end_bits = 64;

// What the walk measured (for the measurements and the tests).
struct jpeg_arith_stats {
    int64_t intervals = 0;
    int64_t most_zero_bytes = 0;   // zero bytes fed past the end of one interval, at most
    int64_t most_telling_bits = 0; // code bits past the end spent on uncertain decisions, at most
    int64_t most_late_bits = 0;    // the same from one MCU row after the end on (what is judged)
    int64_t unread_bytes = 0;      // data bytes an interval left unread, in all
    int64_t decisions = 0;
    int64_t skipped_scans = 0; // refinement scans not walked (no room for their history)
};

// The decoded coefficients of one block (zig-zag order, before the
// point transform), for the tests: sequential scans only.
typedef void jpeg_arith_block_fn(void *ctx, int component, int64_t row, int64_t col, const int *coef);

// The state kept from one scan to the next in a frame.
struct jpeg_arith_walk {
    jpeg_arith_frame frame;
    // Conditioning of the DC and AC statistics (set by DAC segments).
    int dc_lower[4] = {0, 0, 0, 0}, dc_upper[4] = {1, 1, 1, 1}, ac_kx[4] = {5, 5, 5, 5};
    int64_t restart = 0; // MCUs per restart interval, 0 for none
    // Which AC coefficients of each block are nonzero so far (one bit
    // each), kept for progressive refinement scans; made at the first AC
    // scan, when within history_limit bytes for all components.
    std::unique_ptr<uint64_t, free_deleter> history[4];
    bool history_refused = false;
    int64_t history_limit = 24 << 20;
    jpeg_arith_stats stats;
    jpeg_arith_block_fn *on_block = nullptr;
    void *on_block_ctx = nullptr;
};

// Walks one scan's entropy-coded data (restart markers included): null
// when it is whole, or why not: "scan data cut short", "restart marker
// missing or out of order", "bad arithmetic code", "out of memory".
const char *jpeg_arith_walk_scan(jpeg_arith_walk *w, const jpeg_arith_scan &scan, const unsigned char *data,
                                 int64_t size);

#endif
