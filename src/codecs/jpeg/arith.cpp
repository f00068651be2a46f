// The walk over arithmetic-coded scans (arith.h): the adaptive binary
// decoder, the context models of the DC and AC coefficients for sequential
// and progressive scans, and the accounting of what each restart interval
// reads past the end of its data.

#include "codecs/jpeg/arith.h"

#include <cstring>

namespace {

// The probability estimation states: the estimate of the less likely
// value's probability (on a scale where 0x10000 is certainty), the state
// after a renormalisation following the more likely value, the state after
// the less likely one, and whether the less likely one swaps the two. The
// last row is the fixed even estimate, which never moves.
struct qe_state {
    uint16_t qe;
    uint8_t next_mps, next_lps, swap;
};

constexpr qe_state qe_states[114] = {
    {0x5a1d, 1, 1, 1},     {0x2586, 2, 14, 0},    {0x1114, 3, 16, 0},    {0x080b, 4, 18, 0},    {0x03d8, 5, 20, 0},
    {0x01da, 6, 23, 0},    {0x00e5, 7, 25, 0},    {0x006f, 8, 28, 0},    {0x0036, 9, 30, 0},    {0x001a, 10, 33, 0},
    {0x000d, 11, 35, 0},   {0x0006, 12, 9, 0},    {0x0003, 13, 10, 0},   {0x0001, 13, 12, 0},   {0x5a7f, 15, 15, 1},
    {0x3f25, 16, 36, 0},   {0x2cf2, 17, 38, 0},   {0x207c, 18, 39, 0},   {0x17b9, 19, 40, 0},   {0x1182, 20, 42, 0},
    {0x0cef, 21, 43, 0},   {0x09a1, 22, 45, 0},   {0x072f, 23, 46, 0},   {0x055c, 24, 48, 0},   {0x0406, 25, 49, 0},
    {0x0303, 26, 51, 0},   {0x0240, 27, 52, 0},   {0x01b1, 28, 54, 0},   {0x0144, 29, 56, 0},   {0x00f5, 30, 57, 0},
    {0x00b7, 31, 59, 0},   {0x008a, 32, 60, 0},   {0x0068, 33, 62, 0},   {0x004e, 34, 63, 0},   {0x003b, 35, 32, 0},
    {0x002c, 9, 33, 0},    {0x5ae1, 37, 37, 1},   {0x484c, 38, 64, 0},   {0x3a0d, 39, 65, 0},   {0x2ef1, 40, 67, 0},
    {0x261f, 41, 68, 0},   {0x1f33, 42, 69, 0},   {0x19a8, 43, 70, 0},   {0x1518, 44, 72, 0},   {0x1177, 45, 73, 0},
    {0x0e74, 46, 74, 0},   {0x0bfb, 47, 75, 0},   {0x09f8, 48, 77, 0},   {0x0861, 49, 78, 0},   {0x0706, 50, 79, 0},
    {0x05cd, 51, 48, 0},   {0x04de, 52, 50, 0},   {0x040f, 53, 50, 0},   {0x0363, 54, 51, 0},   {0x02d4, 55, 52, 0},
    {0x025c, 56, 53, 0},   {0x01f8, 57, 54, 0},   {0x01a4, 58, 55, 0},   {0x0160, 59, 56, 0},   {0x0125, 60, 57, 0},
    {0x00f6, 61, 58, 0},   {0x00cb, 62, 59, 0},   {0x00ab, 63, 61, 0},   {0x008f, 32, 61, 0},   {0x5b12, 65, 65, 1},
    {0x4d04, 66, 80, 0},   {0x412c, 67, 81, 0},   {0x37d8, 68, 82, 0},   {0x2fe8, 69, 83, 0},   {0x293c, 70, 84, 0},
    {0x2379, 71, 86, 0},   {0x1edf, 72, 87, 0},   {0x1aa9, 73, 87, 0},   {0x174e, 74, 72, 0},   {0x1424, 75, 72, 0},
    {0x119c, 76, 74, 0},   {0x0f6b, 77, 74, 0},   {0x0d51, 78, 75, 0},   {0x0bb6, 79, 77, 0},   {0x0a40, 48, 77, 0},
    {0x5832, 81, 80, 1},   {0x4d1c, 82, 88, 0},   {0x438e, 83, 89, 0},   {0x3bdd, 84, 90, 0},   {0x34ee, 85, 91, 0},
    {0x2eae, 86, 92, 0},   {0x299a, 87, 93, 0},   {0x2516, 71, 86, 0},   {0x5570, 89, 88, 1},   {0x4ca9, 90, 95, 0},
    {0x44d9, 91, 96, 0},   {0x3e22, 92, 97, 0},   {0x3824, 93, 99, 0},   {0x32b4, 94, 99, 0},   {0x2e17, 86, 93, 0},
    {0x56a8, 96, 95, 1},   {0x4f46, 97, 101, 0},  {0x47e5, 98, 102, 0},  {0x41cf, 99, 103, 0},  {0x3c3d, 100, 104, 0},
    {0x375e, 93, 99, 0},   {0x5231, 102, 105, 0}, {0x4c0f, 103, 106, 0}, {0x4639, 104, 107, 0}, {0x415e, 99, 103, 0},
    {0x5627, 106, 105, 1}, {0x50e7, 107, 108, 0}, {0x4b85, 103, 109, 0}, {0x5597, 109, 110, 0}, {0x504f, 107, 111, 0},
    {0x5a10, 111, 110, 1}, {0x5522, 109, 112, 0}, {0x59eb, 111, 112, 1}, {0x5a1d, 113, 113, 0},
};
constexpr uint8_t fixed_state = 113;

// Decisions whose less likely value has an estimate of at least this are
// the ones a made-up tail pays for (about one in 20). Those at the fixed
// even estimate (signs of AC coefficients, refinement bits) are left out:
// a regular picture whose blocks repeat (stripes a block wide, a flat
// progressive picture's DC refinement) codes a bit of zeros for each of
// them over its whole area, as a made-up remainder of positive
// coefficients does.
constexpr uint16_t telling_qe = 0x0800;

// A statistics bin: bit 7 the more likely value, bits 0-6 the state.
using bin = uint8_t;

// The decoder over one restart interval's data, [at, end): end is where the
// marker that closes the interval begins. Past end it reads zero bytes, as
// libjpeg does, and counts them.
struct qm_decoder {
    const unsigned char *at = nullptr, *end = nullptr;
    uint32_t c = 0, a = 0;
    int ct = 0;
    int64_t zeros = 0;   // zero bytes fed past the end
    int64_t telling = 0; // bits shifted in past the end by uncertain decisions
    int64_t decisions = 0;

    void byte_in() {
        if (at < end) {
            const unsigned b = *at++;
            if (b == 0xFF && at < end) ++at; // the stuffed zero after a data byte 0xFF
            c += b << 8;
        } else {
            ++zeros;
        }
        ct = 8;
    }
    void start(const unsigned char *from, const unsigned char *to) {
        at = from, end = to, c = 0, zeros = 0, telling = 0;
        byte_in();
        c <<= 8;
        byte_in();
        c <<= 8;
        ct = 0;
        a = 0x10000;
    }
    int decode(bin *s) {
        ++decisions;
        const qe_state &e = qe_states[*s & 0x7F];
        const int mps = *s >> 7;
        const bool telling_state = e.qe >= telling_qe && (*s & 0x7F) != fixed_state;
        a -= e.qe;
        int d;
        bool likely;
        if ((c >> 16) < a) {
            if (a >= 0x8000) return mps;
            likely = a >= e.qe; // below it the lower part is the less likely value's
        } else {
            c -= a << 16;
            likely = a < e.qe;
            a = e.qe;
        }
        if (likely) {
            d = mps;
            *s = (bin)(mps << 7 | e.next_mps);
        } else {
            d = !mps;
            *s = (bin)((e.swap ? !mps : mps) << 7 | e.next_lps);
        }
        do {
            if (ct == 0) byte_in();
            a <<= 1;
            c <<= 1;
            --ct;
            if (zeros > 0 && telling_state) ++telling;
        } while (a < 0x8000);
        return d;
    }
};

struct scan_walk {
    jpeg_arith_walk *w;
    const jpeg_arith_scan *scan;
    qm_decoder dec;
    bin dc_bins[4][64];
    bin ac_bins[4][256];
    bin fixed;
    int dc_context[4];
    int last_dc[4];
    bool bad = false; // a code no encoder writes
    int coef[64];     // the block being decoded, for on_block

    void reset_statistics() {
        memset(dc_bins, 0, sizeof dc_bins);
        memset(ac_bins, 0, sizeof ac_bins);
        fixed = fixed_state;
        memset(dc_context, 0, sizeof dc_context);
        memset(last_dc, 0, sizeof last_dc);
    }

    // A DC difference, shifted by nothing: the magnitude category, then its
    // bits, each decision conditioned on the previous difference.
    int dc_difference(int ci, int table) {
        bin *base = dc_bins[table];
        bin *s = base + dc_context[ci];
        if (!dec.decode(s)) {
            dc_context[ci] = 0;
            return 0;
        }
        const int sign = dec.decode(s + 1);
        s += 2 + sign;
        int m = dec.decode(s);
        if (m) {
            s = base + 20;
            while (dec.decode(s)) {
                m <<= 1;
                if (m == 0x8000) return bad = true, 0;
                ++s;
            }
        }
        if (m < (1 << w->dc_lower[table]) >> 1)
            dc_context[ci] = 0;
        else if (m > (1 << w->dc_upper[table]) >> 1)
            dc_context[ci] = 12 + 4 * sign;
        else
            dc_context[ci] = 4 + 4 * sign;
        int v = m;
        s += 14;
        while (m >>= 1)
            if (dec.decode(s)) v |= m;
        return sign ? -(v + 1) : v + 1;
    }

    // Coefficients ss to se of a block, first pass. record: the block's
    // history, when kept.
    void ac_first(int table, int ss, int se, uint64_t *record) {
        bin *base = ac_bins[table];
        for (int k = ss; k <= se; ++k) {
            bin *s = base + 3 * (k - 1);
            if (dec.decode(s)) return; // end of block
            while (!dec.decode(s + 1)) {
                s += 3;
                if (++k > se) return (void)(bad = true);
            }
            const int sign = dec.decode(&fixed);
            s += 2;
            int m = dec.decode(s);
            if (m && dec.decode(s)) {
                m <<= 1;
                s = base + (k <= w->ac_kx[table] ? 189 : 217);
                while (dec.decode(s)) {
                    m <<= 1;
                    if (m == 0x8000) return (void)(bad = true);
                    ++s;
                }
            }
            int v = m;
            s += 14;
            while (m >>= 1)
                if (dec.decode(s)) v |= m;
            coef[k] = sign ? -(v + 1) : v + 1;
            if (record) *record |= (uint64_t)1 << k;
        }
    }

    // A refinement pass over coefficients ss to se of a block whose history
    // says which are nonzero already.
    void ac_refine(int table, int ss, int se, uint64_t *history) {
        bin *base = ac_bins[table];
        int last = se; // the last coefficient nonzero before this pass
        while (last > 0 && !(*history >> last & 1)) --last;
        for (int k = ss; k <= se; ++k) {
            bin *s = base + 3 * (k - 1);
            if (k > last && dec.decode(s)) return;
            while (true) {
                if (*history >> k & 1) {
                    dec.decode(s + 2); // the next bit of a coefficient known
                    break;
                }
                if (dec.decode(s + 1)) { // newly nonzero: its sign
                    dec.decode(&fixed);
                    *history |= (uint64_t)1 << k;
                    break;
                }
                s += 3;
                if (++k > se) return (void)(bad = true);
            }
        }
    }
};

int64_t ceil_div(int64_t a, int64_t b) { return (a + b - 1) / b; }

} // namespace

const char *jpeg_arith_walk_scan(jpeg_arith_walk *w, const jpeg_arith_scan &scan, const unsigned char *data,
                                 int64_t size) {
    const jpeg_arith_frame &f = w->frame;
    int max_h = 1, max_v = 1;
    for (int i = 0; i < f.components; ++i) {
        if (f.h[i] > max_h) max_h = f.h[i];
        if (f.v[i] > max_v) max_v = f.v[i];
    }
    int64_t blocks_w[4], blocks_h[4];
    for (int i = 0; i < f.components; ++i) {
        blocks_w[i] = ceil_div(ceil_div(f.width * f.h[i], max_h), 8);
        blocks_h[i] = ceil_div(ceil_div(f.height * f.v[i], max_v), 8);
    }
    const bool dc_scan = !f.progressive || scan.ss == 0;
    const bool ac_scan = !f.progressive || scan.ss > 0;
    const bool refine = f.progressive && scan.ah != 0;
    const int first_ac = f.progressive ? scan.ss : 1, last_ac = f.progressive ? scan.se : 63;

    // The history of the coefficients, for progressive AC scans.
    uint64_t *history = nullptr;
    if (f.progressive && ac_scan) {
        const int ci = scan.comp[0];
        if (!w->history[ci] && !w->history_refused) {
            int64_t held = 0;
            for (int i = 0; i < f.components; ++i)
                if (w->history[i]) held += blocks_w[i] * blocks_h[i] * 8;
            const int64_t need = blocks_w[ci] * blocks_h[ci] * 8;
            if (held + need > w->history_limit) {
                w->history_refused = true;
            } else {
                w->history[ci].reset((uint64_t *)calloc((size_t)(blocks_w[ci] * blocks_h[ci]), 8));
                if (!w->history[ci]) return "out of memory";
            }
        }
        history = w->history[ci].get();
        if (refine && !history) {
            ++w->stats.skipped_scans;
            return nullptr;
        }
    }

    int64_t mcus_x, mcus_y;
    if (scan.n == 1) {
        mcus_x = blocks_w[scan.comp[0]], mcus_y = blocks_h[scan.comp[0]];
    } else {
        mcus_x = ceil_div(f.width, 8 * max_h), mcus_y = ceil_div(f.height, 8 * max_v);
    }
    const int64_t mcus = mcus_x * mcus_y;
    const int64_t interval = w->restart > 0 ? w->restart : mcus;

    scan_walk walk;
    scan_walk *const sw = &walk;
    sw->w = w;
    sw->scan = &scan;
    const unsigned char *at = data, *const stop = data + size;
    const char *problem = nullptr;
    int64_t mcu = 0;
    for (int64_t n = 0; mcu < mcus; ++n) {
        // This interval's data runs to the next marker.
        const unsigned char *end = at;
        while (end < stop && !(end[0] == 0xFF && end + 1 < stop && end[1] != 0x00))
            end += end[0] == 0xFF && end + 1 < stop ? 2 : 1;
        sw->reset_statistics();
        sw->dec.start(at, end);
        const int64_t last = mcu + interval < mcus ? mcu + interval : mcus;
        int64_t dry_from = -1, late_base = -1;
        for (; mcu < last && !sw->bad; ++mcu) {
            const int64_t mx = mcu % mcus_x, my = mcu / mcus_x;
            for (int i = 0; i < scan.n; ++i) {
                const int ci = scan.comp[i];
                const int bw = scan.n == 1 ? 1 : f.h[ci], bh = scan.n == 1 ? 1 : f.v[ci];
                for (int by = 0; by < bh; ++by)
                    for (int bx = 0; bx < bw; ++bx) {
                        const int64_t row = my * bh + by, col = mx * bw + bx;
                        if (w->on_block) memset(sw->coef, 0, sizeof sw->coef);
                        if (dc_scan) {
                            if (refine)
                                sw->dec.decode(&sw->fixed);
                            else
                                sw->last_dc[ci] += sw->dc_difference(ci, scan.dc_table[i]);
                            sw->coef[0] = sw->last_dc[ci];
                        }
                        if (ac_scan) {
                            uint64_t *h = history ? history + row * blocks_w[ci] + col : nullptr;
                            if (refine)
                                sw->ac_refine(scan.ac_table[i], first_ac, last_ac, h);
                            else
                                sw->ac_first(scan.ac_table[i], first_ac, last_ac, h);
                        }
                        if (w->on_block && !f.progressive) w->on_block(w->on_block_ctx, ci, row, col, sw->coef);
                    }
            }
            // A whole interval's last row may be coded in zeros (a regular
            // picture); a made-up one goes on past it.
            if (dry_from < 0 && sw->dec.zeros > 0) dry_from = mcu;
            if (dry_from >= 0 && late_base < 0 && mcu >= dry_from + mcus_x) late_base = sw->dec.telling;
            if (late_base >= 0 && sw->dec.telling - late_base > jpeg_arith_past_end_bits) break;
        }
        const int64_t late = late_base >= 0 ? sw->dec.telling - late_base : 0;
        if (late > w->stats.most_late_bits) w->stats.most_late_bits = late;
        jpeg_arith_stats &st = w->stats;
        st.decisions += sw->dec.decisions;
        sw->dec.decisions = 0;
        ++st.intervals;
        if (sw->dec.zeros > st.most_zero_bytes) st.most_zero_bytes = sw->dec.zeros;
        if (sw->dec.telling > st.most_telling_bits) st.most_telling_bits = sw->dec.telling;
        st.unread_bytes += sw->dec.end - sw->dec.at > 0 ? sw->dec.end - sw->dec.at : 0;
        if (sw->bad) {
            problem = "bad arithmetic code";
            break;
        }
        if (late > jpeg_arith_past_end_bits) {
            problem = "scan data cut short";
            break;
        }
        // A restart marker closes every interval but the last.
        at = end;
        if (mcu < mcus) {
            while (at < stop && at[0] == 0xFF && at + 1 < stop && at[1] == 0xFF) ++at;
            if (stop - at < 2 || at[1] != 0xD0 + (n & 7)) {
                problem = "restart marker missing or out of order";
                break;
            }
            at += 2;
        }
    }
    // Nothing but fill may follow the last interval: another restart marker
    // means intervals the frame has no blocks for.
    if (!problem) {
        const unsigned char *p = at;
        while (p < stop && *p != 0xFF) ++p;
        while (p + 1 < stop && p[0] == 0xFF && p[1] == 0xFF) ++p;
        if (p + 1 < stop && p[1] >= 0xD0 && p[1] <= 0xD7) problem = "restart marker missing or out of order";
    }
    return problem;
}
