// The thorough deflate compressor (see squeeze.h).
//
// Matches: hash chains over the whole 32 KB window; at each position the
// "staircase" of matches is kept, each longer than the one before and the
// nearest of its length, so that any length up to the longest can be taken
// at the smallest distance that reaches it. The parse: a shortest path over
// the positions, where a literal or a match costs the bits the model gives
// it. Codes: optimal lengths limited to 15 bits (7 for the code-length
// code) by package-merge.

#include "codecs/png/squeeze.h"
#include "codecs/png/deflate_tables.h"

#include <libdeflate.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/types.h"

namespace {

using deflate_tables::code_length_order;
using deflate_tables::dist_base;
using deflate_tables::dist_extra;
using deflate_tables::length_base;
using deflate_tables::length_extra;

constexpr int window = 32768;
constexpr int min_match = 3, max_match = 258;
constexpr int max_chain = 2048;
constexpr int max_steps = 8; // staircase entries kept a position
constexpr int litlen_codes = 286, dist_codes = 30, end_of_block = 256;

// How many of the first `limit` bytes of a and b agree, eight at a time.
int common_prefix(const unsigned char *a, const unsigned char *b, int limit) {
    int len = 0;
    while (len + 8 <= limit) {
        uint64_t x, y;
        memcpy(&x, a + len, 8);
        memcpy(&y, b + len, 8);
        if (x != y) {
            const int bit =
                std::endian::native == std::endian::little ? std::countr_zero(x ^ y) : std::countl_zero(x ^ y);
            return len + (bit >> 3);
        }
        len += 8;
    }
    while (len < limit && a[len] == b[len]) ++len;
    return len;
}

// One symbol of a parse: a literal (dist 0, the byte in len) or a match.
struct symbol {
    uint16_t len, dist;
};

template <typename T> using owned = std::unique_ptr<T, free_deleter>;
template <typename T> T *alloc(size_t n) { return (T *)malloc(n * sizeof(T) + 1); }

// ---------------------------------------------------------------- codes

// Code lengths limited to `limit` bits for the n symbols of freq, by
// package-merge. Symbols of count 0 get length 0; a lone used symbol gets 1.
struct length_builder {
    struct node {
        uint64_t weight;
        int leaf; // symbol, or -1 for a package of nodes a and b
        int a, b;
    };
    static constexpr int max_symbols = 288, max_limit = 15;
    node pool[max_symbols * 2 * max_limit + max_symbols];
    int list_a[2 * max_symbols], list_b[2 * max_symbols];

    // Huffman's lengths by two queues over the sorted leaves; false (len
    // untouched) when the longest passes limit.
    static bool plain_huffman(const uint32_t *freq, const int *leaves, int m, int limit, uint8_t *len) {
        uint64_t weight[2 * max_symbols];
        int parent[2 * max_symbols];
        int li = 0, qi = m, made = m;
        for (int i = 0; i < m; ++i) weight[i] = freq[leaves[i]];
        auto take = [&]() {
            if (li < m && (qi == made || weight[li] <= weight[qi])) return li++;
            return qi++;
        };
        while (made < 2 * m - 1) {
            const int a = take(), b = take();
            weight[made] = weight[a] + weight[b];
            parent[a] = parent[b] = made++;
        }
        uint8_t depth[2 * max_symbols];
        depth[2 * m - 2] = 0;
        for (int i = 2 * m - 3; i >= 0; --i) depth[i] = (uint8_t)(depth[parent[i]] + 1);
        for (int i = 0; i < m; ++i)
            if (depth[i] > limit) return false;
        for (int i = 0; i < m; ++i) len[leaves[i]] = depth[i];
        return true;
    }

    void build(const uint32_t *freq, int n, int limit, uint8_t *len) {
        int leaves[max_symbols], m = 0;
        for (int i = 0; i < n; ++i) {
            len[i] = 0;
            if (freq[i]) leaves[m++] = i;
        }
        if (m == 0) return;
        if (m == 1) {
            len[leaves[0]] = 1;
            return;
        }
        std::sort(leaves, leaves + m, [&](int x, int y) { return freq[x] != freq[y] ? freq[x] < freq[y] : x < y; });
        if (plain_huffman(freq, leaves, m, limit, len)) return;
        int used = 0;
        for (int i = 0; i < m; ++i) pool[used++] = {freq[leaves[i]], leaves[i], -1, -1};
        int *prev = list_a, *cur = list_b;
        int prev_n = m;
        for (int i = 0; i < m; ++i) prev[i] = i;
        for (int level = 1; level < limit; ++level) {
            // Packages of the previous list, two by two, merged with the leaves.
            int cur_n = 0, li = 0, pi = 0;
            const int packages = prev_n / 2;
            while (li < m || pi < packages) {
                const uint64_t pw =
                    pi < packages ? pool[prev[2 * pi]].weight + pool[prev[2 * pi + 1]].weight : UINT64_MAX;
                if (li < m && pool[li].weight <= pw) {
                    cur[cur_n++] = li++;
                } else {
                    pool[used] = {pw, -1, prev[2 * pi], prev[2 * pi + 1]};
                    cur[cur_n++] = used++;
                    ++pi;
                }
            }
            std::swap(prev, cur);
            prev_n = cur_n;
        }
        // Each leaf's length is how often it occurs in the first 2m - 2
        // items of the last list.
        int stack[max_symbols * max_limit * 2];
        for (int i = 0; i < 2 * m - 2; ++i) {
            int sp = 0;
            stack[sp++] = prev[i];
            while (sp) {
                const node &x = pool[stack[--sp]];
                if (x.leaf >= 0) {
                    ++len[x.leaf];
                } else {
                    stack[sp++] = x.a;
                    stack[sp++] = x.b;
                }
            }
        }
    }
};

// Canonical codes of lengths len[0, n), bit-reversed for an LSB-first
// stream.
void make_codes(const uint8_t *len, int n, uint16_t *code) {
    int count[16] = {}, next[16] = {};
    for (int i = 0; i < n; ++i) ++count[len[i]];
    count[0] = 0;
    for (int b = 1, c = 0; b < 16; ++b) {
        c = (c + count[b - 1]) << 1;
        next[b] = c;
    }
    for (int i = 0; i < n; ++i) {
        if (!len[i]) continue;
        unsigned c = (unsigned)next[len[i]]++, r = 0;
        for (int b = 0; b < len[i]; ++b) r |= ((c >> b) & 1u) << (len[i] - 1 - b);
        code[i] = (uint16_t)r;
    }
}

int length_symbol(int len) {
    int s = 0;
    while (s < 28 && length_base[s + 1] <= len) ++s;
    return s;
}

// ---------------------------------------------------------------- blocks

// What one block's codes are: its counts, lengths and the header that
// describes them.
struct block_codes {
    uint32_t lit_freq[litlen_codes], dist_freq[dist_codes];
    uint8_t lit_len[288], dist_len[dist_codes]; // 286 and 287: fixed codes only
    bool fixed = false;
    // The run-length coded lengths of the header.
    int hlit = 257, hdist = 1, hclen = 4;
    uint8_t cl_len[19];
    int items = 0;
    uint8_t item_sym[litlen_codes + dist_codes];
    uint8_t item_extra[litlen_codes + dist_codes];
    // The header's part, kept while another coding of it is tried.
    struct header {
        int hclen, items;
        uint8_t cl_len[19], item_sym[litlen_codes + dist_codes], item_extra[litlen_codes + dist_codes];
    };
    void save(header *h) const {
        h->hclen = hclen, h->items = items;
        memcpy(h->cl_len, cl_len, sizeof cl_len);
        memcpy(h->item_sym, item_sym, (size_t)items);
        memcpy(h->item_extra, item_extra, (size_t)items);
    }
    void restore(const header &h) {
        hclen = h.hclen, items = h.items;
        memcpy(cl_len, h.cl_len, sizeof cl_len);
        memcpy(item_sym, h.item_sym, (size_t)items);
        memcpy(item_extra, h.item_extra, (size_t)items);
    }
};

struct coder {
    length_builder lengths;
    uint8_t dist_symbol_of[window + 1];

    coder() {
        for (int s = 0; s < dist_codes; ++s) {
            const int end = s + 1 < dist_codes ? dist_base[s + 1] : window + 1;
            for (int d = dist_base[s]; d < end; ++d) dist_symbol_of[d] = (uint8_t)s;
        }
    }

    void count(const symbol *s, size_t n, block_codes *b) const {
        memset(b->lit_freq, 0, sizeof b->lit_freq);
        memset(b->dist_freq, 0, sizeof b->dist_freq);
        for (size_t i = 0; i < n; ++i) {
            if (s[i].dist == 0) {
                ++b->lit_freq[s[i].len];
            } else {
                ++b->lit_freq[257 + length_symbol(s[i].len)];
                ++b->dist_freq[dist_symbol_of[s[i].dist]];
            }
        }
        b->lit_freq[end_of_block] = 1;
    }

    // The bits of the block's data under its lengths (end of block included).
    static uint64_t data_bits(const block_codes &b) {
        uint64_t bits = 0;
        for (int i = 0; i < litlen_codes; ++i)
            bits += (uint64_t)b.lit_freq[i] * (b.lit_len[i] + (i > 256 ? length_extra[i - 257] : 0));
        for (int i = 0; i < dist_codes; ++i) bits += (uint64_t)b.dist_freq[i] * (b.dist_len[i] + dist_extra[i]);
        return bits;
    }

    static void fixed_lengths(block_codes *b) {
        for (int i = 0; i < 288; ++i) b->lit_len[i] = i < 144 ? 8 : i < 256 ? 9 : i < 280 ? 7 : 8;
        for (int i = 0; i < dist_codes; ++i) b->dist_len[i] = 5;
    }

    // Dynamic lengths and header; returns the header's bits.
    // Builds the code-length code of counts cl_freq; returns the header's
    // bits with the items made.
    uint64_t header_bits(block_codes *b, const uint32_t *cl_freq) {
        lengths.build(cl_freq, 19, 7, b->cl_len);
        b->hclen = 19;
        while (b->hclen > 4 && !b->cl_len[code_length_order[b->hclen - 1]]) --b->hclen;
        uint64_t bits = 5 + 5 + 4 + 3 * (uint64_t)b->hclen;
        for (int i = 0; i < b->items; ++i) {
            const int s = b->item_sym[i];
            bits += b->cl_len[s] + (s == 16 ? 2 : s == 17 ? 3 : s == 18 ? 7 : 0);
        }
        return bits;
    }

    // The items coding lengths all[0, total) most cheaply under b's
    // code-length code (a symbol it lacks costs 8 bits); their counts into
    // cl_freq.
    static void cheapest_runs(const uint8_t *all, int total, block_codes *b, uint32_t *cl_freq) {
        constexpr int max_total = litlen_codes + dist_codes;
        uint32_t cost[max_total + 1];
        uint8_t sym[max_total + 1], run[max_total + 1];
        auto c = [&](int s) -> uint32_t { return b->cl_len[s] ? b->cl_len[s] : 8; };
        cost[0] = 0;
        for (int j = 1; j <= total; ++j) cost[j] = UINT32_MAX;
        for (int i = 0; i < total; ++i) {
            const uint32_t here = cost[i];
            const uint8_t v = all[i];
            if (here + c(v) < cost[i + 1]) cost[i + 1] = here + c(v), sym[i + 1] = v, run[i + 1] = 1;
            int same = 0; // how far the value all[i] repeats from i
            while (i + same < total && all[i + same] == v && same < 138) ++same;
            if (i > 0 && all[i - 1] == v)
                for (int r = 3; r <= std::min(6, same); ++r)
                    if (here + c(16) + 2 < cost[i + r])
                        cost[i + r] = here + c(16) + 2, sym[i + r] = 16, run[i + r] = (uint8_t)r;
            if (v == 0) {
                for (int r = 3; r <= std::min(10, same); ++r)
                    if (here + c(17) + 3 < cost[i + r])
                        cost[i + r] = here + c(17) + 3, sym[i + r] = 17, run[i + r] = (uint8_t)r;
                for (int r = 11; r <= same; ++r)
                    if (here + c(18) + 7 < cost[i + r])
                        cost[i + r] = here + c(18) + 7, sym[i + r] = 18, run[i + r] = (uint8_t)r;
            }
        }
        int n = 0;
        for (int j = total; j > 0; j -= run[j]) ++n;
        b->items = n;
        memset(cl_freq, 0, 19 * sizeof(uint32_t));
        for (int j = total; j > 0; j -= run[j]) {
            --n;
            const int s = sym[j];
            b->item_sym[n] = (uint8_t)s;
            b->item_extra[n] = (uint8_t)(s == 16 ? run[j] - 3 : s == 17 ? run[j] - 3 : s == 18 ? run[j] - 11 : 0);
            ++cl_freq[s];
        }
    }

    // Smoothing: the lengths are built from counts averaged over windows of
    // `smooth` used symbols, so that neighbours get equal lengths that the
    // header codes as runs; 0 builds from the counts themselves.
    uint64_t dynamic(block_codes *b, int smooth, bool thorough) {
        if (smooth > 0) {
            uint32_t f[litlen_codes];
            smoothed(b->lit_freq, 256, smooth, f);
            smoothed(b->lit_freq + 256, litlen_codes - 256, smooth, f + 256);
            lengths.build(f, litlen_codes, 15, b->lit_len);
        } else {
            lengths.build(b->lit_freq, litlen_codes, 15, b->lit_len);
        }
        b->lit_len[286] = b->lit_len[287] = 0;
        uint32_t df[dist_codes];
        memcpy(df, b->dist_freq, sizeof df);
        // Two distance codes at least, so the tree is complete.
        int used = 0;
        for (uint32_t f : df) used += f != 0;
        for (int i = 0; used < 2 && i < dist_codes; ++i)
            if (!df[i]) df[i] = 1, ++used;
        lengths.build(df, dist_codes, 15, b->dist_len);
        b->hlit = litlen_codes;
        while (b->hlit > 257 && !b->lit_len[b->hlit - 1]) --b->hlit;
        b->hdist = dist_codes;
        while (b->hdist > 1 && !b->dist_len[b->hdist - 1]) --b->hdist;
        uint8_t all[litlen_codes + dist_codes];
        const int total = b->hlit + b->hdist;
        memcpy(all, b->lit_len, (size_t)b->hlit);
        memcpy(all + b->hlit, b->dist_len, (size_t)b->hdist);
        b->items = 0;
        uint32_t cl_freq[19] = {};
        auto put = [&](int sym, int extra) {
            b->item_sym[b->items] = (uint8_t)sym;
            b->item_extra[b->items++] = (uint8_t)extra;
            ++cl_freq[sym];
        };
        for (int i = 0; i < total;) {
            const uint8_t v = all[i];
            int run = 1;
            while (i + run < total && all[i + run] == v) ++run;
            int left = run;
            if (v == 0) {
                while (left >= 11) {
                    const int k = std::min(left, 138);
                    put(18, k - 11), left -= k;
                }
                if (left >= 3) put(17, left - 3), left = 0;
                while (left--) put(0, 0);
            } else {
                put(v, 0), --left;
                while (left >= 3) {
                    const int k = std::min(left, 6);
                    put(16, k - 3), left -= k;
                }
                while (left-- > 0) put(v, 0);
            }
            i += run;
        }
        uint64_t bits = header_bits(b, cl_freq);
        // The run-length coding again as the cheapest path under the
        // code-length code just made, twice; kept when smaller.
        block_codes::header h;
        b->save(&h);
        for (int round = 0; thorough && round < 2; ++round) {
            cheapest_runs(all, total, b, cl_freq);
            const uint64_t again = header_bits(b, cl_freq);
            if (again < bits) {
                bits = again;
                b->save(&h);
            }
        }
        b->restore(h);
        return bits;
    }

    // Smoothings tried when planning thoroughly, by code:
    //   1-9      runs of used symbols within smooth / 4 of their mean made
    //            equal;
    //   10-99    windows of smooth - 8 used symbols averaged;
    //   100-199  counts up to (smooth - 100) % 10 raised to it, gaps of
    //            up to (smooth - 100) / 10 unused symbols filled;
    //   200-299  windows of smooth - 200 symbols, unused ones included;
    //   300-399  runs within (smooth - 300) / 4 of their mean, unused
    //            symbols included;
    //   400-     runs within (smooth - 400) / 4 counts of their mean,
    //            unused symbols included (rare symbols of near counts
    //            share one length, so the header codes them as a run).
    // Filling unused symbols costs a little of the code space but makes
    // the runs the header codes cheaply.
    static constexpr int smoothings[] = {0,   1,   2,   4,   11,  16,  102, 103, 104, 106, 111, 112, 113, 114, 116,
                                         121, 122, 123, 124, 126, 132, 134, 204, 208, 216, 232, 264, 300, 301, 302,
                                         304, 306, 308, 312, 404, 406, 408, 412, 416, 420, 424, 432, 448};

    static void smoothed(const uint32_t *f, int n, int smooth, uint32_t *out) {
        if (smooth >= 400) {
            // Runs of symbols whose counts stay within (smooth - 400) / 4 of
            // the run's mean, unused ones included, from the first used
            // symbol to the last: a run of four or more gets its mean (at
            // least 1), shorter ones keep their counts.
            int lo = 0, hi = n - 1;
            while (lo < n && !f[lo]) ++lo;
            while (hi >= 0 && !f[hi]) --hi;
            for (int i = 0; i < n; ++i) out[i] = f[i];
            const double tolerance = (smooth - 400) / 4.0;
            for (int i = lo; i <= hi;) {
                int e = i + 1;
                double sum = f[i];
                while (e <= hi && std::fabs(f[e] - sum / (e - i)) <= tolerance) sum += f[e++];
                if (e - i >= 4)
                    for (int k = i; k < e; ++k) out[k] = (uint32_t)std::max(1.0, sum / (e - i) + 0.5);
                i = e;
            }
            return;
        }
        if (smooth >= 200) {
            // Runs (300 + tolerance in quarters) or windows (200 + size)
            // over every symbol between the first and last used one, unused
            // ones included: all of a run get its mean, at least 1.
            int lo = 0, hi = n - 1;
            while (lo < n && !f[lo]) ++lo;
            while (hi >= 0 && !f[hi]) --hi;
            for (int i = 0; i < n; ++i) out[i] = f[i];
            if (lo > hi) return;
            const bool runs = smooth >= 300;
            const double tolerance = (smooth - 300) / 4.0;
            const int window = smooth - 200;
            for (int i = lo; i <= hi;) {
                int e = i + 1;
                double sum = f[i];
                if (runs) {
                    while (e <= hi) {
                        const double mean = sum / (e - i);
                        if (std::fabs(f[e] - mean) > tolerance * mean + 1) break;
                        sum += f[e++];
                    }
                } else {
                    e = std::min(hi + 1, i + window);
                    sum = 0;
                    for (int k = i; k < e; ++k) sum += f[k];
                }
                for (int k = i; k < e; ++k) out[k] = (uint32_t)std::max(1.0, sum / (e - i) + 0.5);
                i = e;
            }
            return;
        }
        if (smooth >= 100) {
            const uint32_t low = (uint32_t)((smooth - 100) % 10);
            const int gap = (smooth - 100) / 10;
            for (int i = 0; i < n; ++i) out[i] = f[i] && f[i] <= low ? low : f[i];
            if (gap > 0) {
                int last = -1;
                for (int i = 0; i < n; ++i) {
                    if (!f[i]) continue;
                    if (last >= 0 && i - last - 1 <= gap)
                        for (int k = last + 1; k < i; ++k) out[k] = std::max<uint32_t>(1, low);
                    last = i;
                }
            }
            return;
        }
        if (smooth >= 10) {
            const int window = smooth - 8;
            for (int i = 0; i < n; i += window) {
                const int e = std::min(n, i + window);
                uint64_t sum = 0;
                int used = 0;
                for (int k = i; k < e; ++k) sum += f[k], used += f[k] != 0;
                for (int k = i; k < e; ++k) out[k] = f[k] ? (uint32_t)std::max<uint64_t>(1, sum / (uint64_t)used) : 0;
            }
            return;
        }
        const double tolerance = smooth / 4.0;
        for (int i = 0; i < n;) {
            int e = i + 1;
            double sum = f[i];
            if (f[i]) {
                while (e < n && f[e]) {
                    const double mean = sum / (e - i);
                    if (std::fabs(f[e] - mean) > tolerance * mean + 1) break;
                    sum += f[e++];
                }
            } else {
                while (e < n && !f[e]) ++e;
            }
            const bool run = f[i] && e - i >= 4;
            for (int k = i; k < e; ++k) out[k] = run ? (uint32_t)std::max(1.0, sum / (e - i) + 0.5) : f[k];
            i = e;
        }
    }

    // The bits of symbols s[0, n) as one block, its codes chosen (dynamic
    // or fixed) into b; `thorough` also tries smoothed dynamic codes.
    uint64_t plan(const symbol *s, size_t n, block_codes *b, bool thorough = false) {
        count(s, n, b);
        fixed_lengths(b);
        const uint64_t fixed_bits = 3 + data_bits(*b);
        uint64_t dyn_bits = UINT64_MAX;
        int best_smooth = 0;
        // Each smoothing judged with the plain run-length header; the best
        // gets the cheapest runs.
        for (int sm : smoothings) {
            const uint64_t bits = 3 + dynamic(b, sm, false) + data_bits(*b);
            if (bits < dyn_bits) dyn_bits = bits, best_smooth = sm;
            if (!thorough) break;
        }
        if (thorough) dyn_bits = 3 + dynamic(b, best_smooth, true) + data_bits(*b);
        b->fixed = fixed_bits < dyn_bits;
        if (b->fixed) fixed_lengths(b);
        return std::min(fixed_bits, dyn_bits);
    }
};

// ---------------------------------------------------------------- output

struct bit_writer {
    unsigned char *out, *end;
    uint64_t acc = 0;
    int bits = 0;
    bool full = false;
    void put(uint32_t v, int n) {
        acc |= (uint64_t)v << bits;
        bits += n;
        while (bits >= 8) {
            if (out == end) {
                full = true;
                return;
            }
            *out++ = (unsigned char)acc;
            acc >>= 8;
            bits -= 8;
        }
    }
    void flush() {
        if (bits > 0) put(0, 8 - bits);
    }
};

void write_block(coder &c, const symbol *s, size_t n, const block_codes &b, bool last, bit_writer &w) {
    w.put(last ? 1 : 0, 1);
    w.put(b.fixed ? 1 : 2, 2);
    uint16_t lit_code[288] = {}, dist_code[dist_codes] = {};
    make_codes(b.lit_len, 288, lit_code);
    make_codes(b.dist_len, dist_codes, dist_code);
    if (!b.fixed) {
        w.put((uint32_t)(b.hlit - 257), 5);
        w.put((uint32_t)(b.hdist - 1), 5);
        w.put((uint32_t)(b.hclen - 4), 4);
        for (int i = 0; i < b.hclen; ++i) w.put(b.cl_len[code_length_order[i]], 3);
        uint16_t cl_code[19] = {};
        make_codes(b.cl_len, 19, cl_code);
        for (int i = 0; i < b.items; ++i) {
            const int sym = b.item_sym[i];
            w.put(cl_code[sym], b.cl_len[sym]);
            if (sym == 16) w.put(b.item_extra[i], 2);
            if (sym == 17) w.put(b.item_extra[i], 3);
            if (sym == 18) w.put(b.item_extra[i], 7);
        }
    }
    for (size_t i = 0; i < n && !w.full; ++i) {
        if (s[i].dist == 0) {
            w.put(lit_code[s[i].len], b.lit_len[s[i].len]);
            continue;
        }
        const int ls = length_symbol(s[i].len);
        w.put(lit_code[257 + ls], b.lit_len[257 + ls]);
        w.put((uint32_t)(s[i].len - length_base[ls]), length_extra[ls]);
        const int ds = c.dist_symbol_of[s[i].dist];
        w.put(dist_code[ds], b.dist_len[ds]);
        w.put((uint32_t)(s[i].dist - dist_base[ds]), dist_extra[ds]);
    }
    w.put(lit_code[end_of_block], b.lit_len[end_of_block]);
}

// ---------------------------------------------------------------- parse

struct squeezer {
    const unsigned char *in;
    size_t n;
    coder c;
    // Staircases: those of position i are steps [first[i], first[i + 1]).
    owned<uint32_t> first;
    owned<uint16_t> step_len, step_dist;
    size_t steps = 0;
    // The parse's working arrays.
    owned<float> cost;
    owned<uint16_t> via_len, via_dist;
    float lit_cost[256], len_cost[max_match + 1], dist_cost[dist_codes];

    bool find_matches() {
        constexpr int hash_bits = 16;
        owned<int32_t> head(alloc<int32_t>((size_t)1 << hash_bits)), prev(alloc<int32_t>(n));
        first.reset(alloc<uint32_t>(n + 1));
        size_t cap = n + 1024;
        step_len.reset(alloc<uint16_t>(cap));
        step_dist.reset(alloc<uint16_t>(cap));
        if (!head || !prev || !first || !step_len || !step_dist) return false;
        std::fill(head.get(), head.get() + ((size_t)1 << hash_bits), -1);
        // Where the run of equal bytes holding each position starts (its
        // end, for the positions ahead): runs are what make chains long.
        owned<uint32_t> run_start(alloc<uint32_t>(n)), run_end(alloc<uint32_t>(n));
        if (!run_start || !run_end) return false;
        for (size_t i = 0; i < n; ++i)
            run_start.get()[i] = i > 0 && in[i] == in[i - 1] ? run_start.get()[i - 1] : (uint32_t)i;
        for (size_t i = n; i-- > 0;)
            run_end.get()[i] = i + 1 < n && in[i] == in[i + 1] ? run_end.get()[i + 1] : (uint32_t)(i + 1);
        for (size_t i = 0; i < n; ++i) {
            first.get()[i] = (uint32_t)steps;
            if (i + min_match > n) continue;
            const uint32_t h =
                ((uint32_t)in[i] << 16 | (uint32_t)in[i + 1] << 8 | in[i + 2]) * 2654435761u >> (32 - hash_bits);
            const int limit = (int)std::min<size_t>(max_match, n - i);
            int best = min_match - 1, chain = 0;
            if (steps + max_steps > cap) {
                cap = cap * 3 / 2 + max_steps;
                auto *l = (uint16_t *)realloc(step_len.get(), cap * sizeof(uint16_t) + 1);
                if (!l) return false;
                (void)step_len.release(), step_len.reset(l);
                auto *d = (uint16_t *)realloc(step_dist.get(), cap * sizeof(uint16_t) + 1);
                if (!d) return false;
                (void)step_dist.release(), step_dist.reset(d);
            }
            const size_t mine = steps;
            for (int32_t p = head.get()[h]; p >= 0 && i - (size_t)p <= window && chain < max_chain;
                 p = prev.get()[p], ++chain) {
                const int32_t here = p;
                const unsigned char *a = in + here, *b = in + i;
                // Inside a run of three or more equal bytes the chain walks
                // the run's positions one by one, down to its start. When the
                // run from p is longer than the one from i (or of another
                // byte), every one of them matches i as p does: they are
                // counted as visited and passed over.
                const size_t run_p = run_end.get()[here] - (size_t)here;
                if (run_p >= 3 && (a[0] != b[0] || run_p > run_end.get()[i] - i)) {
                    const uint32_t start = run_start.get()[here];
                    chain += (int)((size_t)here - start);
                    p = (int32_t)start;
                    if (a[0] != b[0]) continue;
                }
                // A run from p shorter than i's matches it for its own
                // length, one more at each position back along it: each is
                // a longer step at a farther distance, up to i's run or the
                // limit. Once the staircase is full each new step takes the
                // last one's place, so only the longest of them is written.
                const size_t run_i = run_end.get()[i] - i;
                if (run_p >= 3 && a[0] == b[0] && run_p < run_i && run_p < (size_t)limit) {
                    size_t k = std::min(run_i, (size_t)limit) - run_p; // positions back, here included
                    k = std::min(k, (size_t)here - run_start.get()[here] + 1);
                    k = std::min(k, (size_t)(max_chain - chain));
                    k = std::min(k, (size_t)window - (i - (size_t)here) + 1);
                    const int longest = (int)(run_p + k - 1);
                    for (int len = std::max(best + 1, (int)run_p); len <= longest; ++len) {
                        if (steps - mine == max_steps && len < longest) continue;
                        if (steps - mine == max_steps) --steps;
                        step_len.get()[steps] = (uint16_t)len;
                        step_dist.get()[steps++] = (uint16_t)(i - ((size_t)here - (len - run_p)));
                    }
                    best = std::max(best, longest);
                    chain += (int)k - 1;
                    p = (int32_t)((size_t)here - (k - 1));
                    continue;
                }
                if (a[best] != b[best]) continue;
                const int len = common_prefix(a, b, limit);
                if (len <= best) continue;
                best = len;
                // Full: the last step gives way to the longer one.
                if (steps - mine == max_steps) --steps;
                step_len.get()[steps] = (uint16_t)len;
                step_dist.get()[steps++] = (uint16_t)(i - (size_t)here);
                if (len == limit) break;
            }
            prev.get()[i] = head.get()[h];
            head.get()[h] = (int32_t)i;
        }
        first.get()[n] = (uint32_t)steps;
        return true;
    }

    // Bit costs from counts: each symbol's information, unused ones a
    // little dearer than the rarest.
    static void costs_of(const uint32_t *freq, int k, float *out) {
        uint64_t total = 0;
        for (int i = 0; i < k; ++i) total += freq[i];
        const double t = (double)std::max<uint64_t>(total, 1);
        for (int i = 0; i < k; ++i) out[i] = freq[i] ? (float)std::log2(t / freq[i]) : (float)(std::log2(t) + 2.0);
    }

    void set_model(const block_codes &b, bool from_lengths) {
        float lit[litlen_codes], dist[dist_codes];
        if (from_lengths) {
            for (int i = 0; i < litlen_codes; ++i) lit[i] = b.lit_len[i];
            for (int i = 0; i < dist_codes; ++i) dist[i] = b.dist_len[i];
        } else {
            costs_of(b.lit_freq, litlen_codes, lit);
            costs_of(b.dist_freq, dist_codes, dist);
        }
        for (int i = 0; i < 256; ++i) lit_cost[i] = lit[i];
        for (int l = min_match; l <= max_match; ++l) {
            const int s = length_symbol(l);
            len_cost[l] = lit[257 + s] + length_extra[s];
        }
        for (int i = 0; i < dist_codes; ++i) dist_cost[i] = dist[i] + dist_extra[i];
    }

    // The cheapest parse of in[s, e) under the model, into out (at most
    // e - s symbols); returns its length.
    size_t parse(size_t s, size_t e, symbol *out) {
        float *cst = cost.get();
        uint16_t *vl = via_len.get(), *vd = via_dist.get();
        const size_t m = e - s;
        for (size_t j = 1; j <= m; ++j) cst[j] = INFINITY;
        cst[0] = 0;
        for (size_t j = 0; j < m; ++j) {
            const float here = cst[j];
            const size_t i = s + j;
            if (here + lit_cost[in[i]] < cst[j + 1]) {
                cst[j + 1] = here + lit_cost[in[i]];
                vl[j + 1] = 1, vd[j + 1] = 0;
            }
            int from = min_match;
            const int reach = (int)std::min<size_t>(max_match, m - j);
            for (uint32_t k = first.get()[i]; k < first.get()[i + 1] && from <= reach; ++k) {
                const int top = std::min<int>(step_len.get()[k], reach);
                const int d = step_dist.get()[k];
                const float base = here + dist_cost[c.dist_symbol_of[d]];
                for (int l = from; l <= top; ++l) {
                    const float v = base + len_cost[l];
                    if (v < cst[j + l]) cst[j + l] = v, vl[j + l] = (uint16_t)l, vd[j + l] = (uint16_t)d;
                }
                from = std::max(from, top + 1);
            }
        }
        size_t count = 0;
        for (size_t j = m; j > 0; j -= vl[j]) ++count;
        size_t k = count;
        for (size_t j = m; j > 0; j -= vl[j]) {
            --k;
            if (vd[j] == 0)
                out[k] = {in[s + j - 1], 0};
            else
                out[k] = {vl[j], vd[j]};
        }
        return count;
    }

    // Rounds of the model over in[s, e), starting from b's codes; the
    // cheapest parse found is left in best (best_n symbols), its bits
    // returned.
    uint64_t rounds(size_t s, size_t e, int r, block_codes *b, bool start_fixed, symbol *best, size_t *best_n,
                    symbol *scratch) {
        uint64_t best_bits = UINT64_MAX;
        if (start_fixed) {
            coder::fixed_lengths(b);
            set_model(*b, true);
        } else {
            set_model(*b, false);
        }
        for (int k = 0; k < r; ++k) {
            const size_t got = parse(s, e, scratch);
            const uint64_t bits = c.plan(scratch, got, b);
            if (bits < best_bits) {
                best_bits = bits;
                memcpy(best, scratch, got * sizeof(symbol));
                *best_n = got;
            }
            set_model(*b, false);
        }
        return best_bits;
    }
};

// Byte length a run of symbols covers.
size_t covered(const symbol *s, size_t n) {
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) k += s[i].dist ? s[i].len : 1;
    return k;
}

constexpr int max_blocks = 64;

// Splits symbols s[0, n) into blocks where two sets of codes cost less
// than one, each part's bits counted under the codes it would get (a
// rougher estimate of the headers missed splits worth a few bytes on small
// pictures): each block is tried at up to 31 points, and split at the best
// while blocks are long enough. Writes the block starts (and n) into cut;
// returns the number of blocks.
int split_blocks(coder &c, const symbol *s, size_t n, block_codes *b, size_t *cut) {
    constexpr size_t min_block = 16;
    cut[0] = 0, cut[1] = n;
    int blocks = 1;
    for (int k = 0; k < blocks && blocks < max_blocks;) {
        const size_t a = cut[k], e = cut[k + 1];
        if (e - a < 2 * min_block) {
            ++k;
            continue;
        }
        const uint64_t whole = c.plan(s + a, e - a, b);
        uint64_t best = whole;
        size_t at = 0;
        const size_t points = std::min<size_t>(31, e - a - 2 * min_block + 1);
        for (size_t t = 0; t < points; ++t) {
            const size_t p = a + min_block + (e - a - 2 * min_block) * t / std::max<size_t>(points - 1, 1);
            const uint64_t bits = c.plan(s + a, p - a, b) + c.plan(s + p, e - p, b);
            if (bits < best) best = bits, at = p;
        }
        if (!at || best + 16 > whole) {
            ++k;
            continue;
        }
        std::copy_backward(cut + k + 1, cut + blocks + 1, cut + blocks + 2);
        cut[k + 1] = at;
        ++blocks;
    }
    return blocks;
}

} // namespace

size_t squeeze_zlib(const unsigned char *in, size_t n, int rounds, unsigned char *out, size_t avail) {
    if (avail < 8) return 0;
    std::unique_ptr<squeezer> z(new (std::nothrow) squeezer);
    std::unique_ptr<block_codes> b(new (std::nothrow) block_codes);
    owned<symbol> parse_a(alloc<symbol>(n + 1)), parse_b(alloc<symbol>(n + 1)), trial(alloc<symbol>(n + 1));
    if (!z || !b || !parse_a || !parse_b || !trial) return 0;
    z->in = in, z->n = n;
    z->cost.reset(alloc<float>(n + 1));
    z->via_len.reset(alloc<uint16_t>(n + 1));
    z->via_dist.reset(alloc<uint16_t>(n + 1));
    if (!z->cost || !z->via_len || !z->via_dist || !z->find_matches()) return 0;
    rounds = std::max(1, rounds);

    // The whole data under one model.
    size_t best_n = 0;
    z->rounds(0, n, rounds, b.get(), true, parse_a.get(), &best_n, trial.get());

    // Blocks, twice over: split where separate codes pay for their
    // headers, then each block's bytes parsed again under its own model
    // (kept when smaller). parse_a holds the parse, cut[] its blocks.
    size_t cut[max_blocks + 1] = {0, best_n};
    int blocks = 1;
    for (int pass = 0; pass < 2; ++pass) {
        blocks = split_blocks(z->c, parse_a.get(), best_n, b.get(), cut);
        size_t total_n = 0, byte_at = 0;
        size_t new_cut[max_blocks + 1] = {0};
        for (int k = 0; k < blocks; ++k) {
            const symbol *s = parse_a.get() + cut[k];
            const size_t len = cut[k + 1] - cut[k], bytes = covered(s, len);
            const uint64_t bits = z->c.plan(s, len, b.get());
            size_t again_n = 0;
            const uint64_t again = z->rounds(byte_at, byte_at + bytes, std::max(2, rounds / 2), b.get(), b->fixed,
                                             parse_b.get() + total_n, &again_n, trial.get());
            if (again >= bits) {
                memcpy(parse_b.get() + total_n, s, len * sizeof(symbol));
                again_n = len;
            }
            total_n += again_n;
            byte_at += bytes;
            new_cut[k + 1] = total_n;
        }
        std::swap(parse_a, parse_b);
        best_n = total_n;
        memcpy(cut, new_cut, sizeof cut);
    }

    // The stream: zlib header, the blocks, adler32.
    bit_writer w{out, out + avail};
    w.put(0x78, 8);
    w.put(0xDA, 8);
    for (int k = 0; k < blocks; ++k) {
        const symbol *s = parse_a.get() + cut[k];
        z->c.plan(s, cut[k + 1] - cut[k], b.get(), true);
        write_block(z->c, s, cut[k + 1] - cut[k], *b, k + 1 == blocks, w);
    }
    w.flush();
    const uint32_t adler = libdeflate_adler32(1, in, n);
    w.put(adler >> 24, 8), w.put((adler >> 16) & 0xFF, 8), w.put((adler >> 8) & 0xFF, 8), w.put(adler & 0xFF, 8);
    if (w.full) return 0;
    return (size_t)(w.out - out);
}
