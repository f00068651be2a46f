// The encoder's progressive files, coded by our own Huffman coder (see
// scans.h).

#include "codecs/jpeg/scans.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/parallel.h"

namespace {

// The zigzag position of each coefficient: natural[k] is the natural-order
// index of the k-th coefficient in zigzag order.
constexpr int natural[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                             41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                             30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// Which of a block's values are not zero, bit k for zigzag position k.
// The natural order's mask is made 16 values at a time, then each of its
// bytes (a row of the block) is spread to the rows' zigzag positions.
struct zigzag_spread {
    uint64_t bits[8][256];
    constexpr zigzag_spread() : bits() {
        int position[64] = {};
        for (int k = 0; k < 64; ++k) position[natural[k]] = k;
        for (int r = 0; r < 8; ++r)
            for (int v = 0; v < 256; ++v)
                for (int x = 0; x < 8; ++x)
                    if (v >> x & 1) bits[r][v] |= 1ull << position[8 * r + x];
    }
};
constexpr zigzag_spread spread;

inline uint64_t nonzero_mask(const JCOEF *b) {
    uint64_t natural_mask = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    for (int i = 0; i < 64; i += 16) {
        // A saturating pack keeps a value zero or not.
        const __m128i packed =
            _mm_packs_epi16(_mm_loadu_si128((const __m128i *)(b + i)), _mm_loadu_si128((const __m128i *)(b + i + 8)));
        const unsigned zeros = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(packed, zero));
        natural_mask |= (uint64_t)(~zeros & 0xFFFFu) << i;
    }
#else
    for (int i = 0; i < 64; ++i) natural_mask |= (uint64_t)(b[i] != 0) << i;
#endif
    uint64_t m = 0;
    for (int r = 0; r < 8; ++r) m |= spread.bits[r][(natural_mask >> (8 * r)) & 0xFF];
    return m;
}

// The longest end-of-band run one symbol codes.
constexpr int max_eob_run = 0x7FFF;

inline int bit_size(unsigned v) { return v ? 32 - __builtin_clz(v) : 0; }

// A malloc'd byte block that doubles as it fills; a failed growth is
// remembered and later bytes dropped.
struct bytes {
    unsigned char *data = nullptr;
    size_t size = 0, capacity = 0;
    bool failed = false;

    bool reserve(size_t need) {
        if (need <= capacity) return true;
        if (failed) return false;
        size_t cap = capacity ? capacity : 4096;
        while (cap < need) cap *= 2;
        auto *p = (unsigned char *)realloc(data, cap);
        if (!p) {
            failed = true;
            return false;
        }
        data = p;
        capacity = cap;
        return true;
    }
    void put(unsigned char b) {
        if (size < capacity || reserve(size + 1)) data[size++] = b;
    }
    void put2(unsigned v) { put((unsigned char)(v >> 8)), put((unsigned char)v); }
    void append(const void *p, size_t n) {
        if (!reserve(size + n)) return;
        memcpy(data + size, p, n);
        size += n;
    }
};

// Bits packed from the most significant end, unstuffed: four bytes at a
// time into out, the last few bits kept in acc (below 32).
struct bit_writer {
    bytes *out;
    uint64_t acc = 0;
    int n = 0;
    // len at most 32.
    void put(uint32_t value, int len) {
        acc = (acc << len) | (value & (uint32_t)((1ull << len) - 1));
        n += len;
        if (n < 32) return;
        n -= 32;
        if (out->size + 4 > out->capacity && !out->reserve(out->size + 4)) return;
        const uint32_t word = (uint32_t)(acc >> n);
        unsigned char *p = out->data + out->size;
        p[0] = (unsigned char)(word >> 24), p[1] = (unsigned char)(word >> 16);
        p[2] = (unsigned char)(word >> 8), p[3] = (unsigned char)word;
        out->size += 4;
    }
    // The whole bytes left, and the bits past them.
    void finish(uint64_t *rest, int *rest_bits) {
        while (n >= 8) {
            n -= 8;
            out->put((unsigned char)(acc >> n));
        }
        *rest = acc & ((1u << n) - 1);
        *rest_bits = n;
    }
};

// One Huffman table: its marker's counts and values, and each symbol's
// code.
struct huffman_table {
    unsigned char bits[17];
    unsigned char values[256];
    int num_values;
    unsigned code[256];
    unsigned char size[256];
};

// The optimal table of the standard's procedure, as libjpeg makes it: a
// reserved symbol of count 1 keeps any code from being all ones, the two
// least frequent nodes merge (of equal counts, the highest symbol first),
// and lengths above 16 are folded back. false when a code length would
// pass 32.
bool make_table(const int64_t *counts, huffman_table *t) {
    int64_t freq[257];
    int codesize[257], others[257];
    for (int i = 0; i < 256; ++i) freq[i] = counts[i];
    freq[256] = 1;
    for (int i = 0; i < 257; ++i) codesize[i] = 0, others[i] = -1;
    for (;;) {
        int c1 = -1, c2 = -1;
        int64_t v = INT64_MAX;
        for (int i = 0; i <= 256; ++i)
            if (freq[i] && freq[i] <= v) v = freq[i], c1 = i;
        v = INT64_MAX;
        for (int i = 0; i <= 256; ++i)
            if (freq[i] && freq[i] <= v && i != c1) v = freq[i], c2 = i;
        if (c2 < 0) break;
        freq[c1] += freq[c2];
        freq[c2] = 0;
        ++codesize[c1];
        while (others[c1] >= 0) c1 = others[c1], ++codesize[c1];
        others[c1] = c2;
        ++codesize[c2];
        while (others[c2] >= 0) c2 = others[c2], ++codesize[c2];
    }
    int lengths[33] = {};
    for (int i = 0; i <= 256; ++i)
        if (codesize[i]) {
            if (codesize[i] > 32) return false;
            ++lengths[codesize[i]];
        }
    for (int i = 32; i > 16; --i)
        while (lengths[i] > 0) {
            int j = i - 2;
            while (lengths[j] == 0) --j;
            lengths[i] -= 2;
            ++lengths[i - 1];
            lengths[j + 1] += 2;
            --lengths[j];
        }
    int last = 16;
    while (lengths[last] == 0) --last;
    --lengths[last]; // the reserved symbol's code
    memset(t->bits, 0, sizeof t->bits);
    for (int i = 1; i <= 16; ++i) t->bits[i] = (unsigned char)lengths[i];
    int p = 0;
    for (int len = 1; len <= 32; ++len)
        for (int s = 0; s < 256; ++s)
            if (codesize[s] == len) t->values[p++] = (unsigned char)s;
    t->num_values = p;
    // Canonical codes in the order of the values.
    memset(t->size, 0, sizeof t->size);
    memset(t->code, 0, sizeof t->code);
    unsigned code = 0;
    for (int len = 1, k = 0; len <= 16; ++len, code <<= 1)
        for (int i = 0; i < t->bits[len]; ++i, ++k) {
            t->code[t->values[k]] = code++;
            t->size[t->values[k]] = (unsigned char)len;
        }
    return true;
}

struct scan_def {
    int ncomps;
    int comp[3];
    int first, last; // the band of zigzag positions
};

constexpr scan_def colour_scans[] = {
    {3, {0, 1, 2}, 0, 0}, {1, {0, 0, 0}, 1, 5}, {1, {1, 0, 0}, 1, 63}, {1, {2, 0, 0}, 1, 63}, {1, {0, 0, 0}, 6, 63}};
constexpr scan_def grey_scans[] = {{1, {0, 0, 0}, 0, 0}, {1, {0, 0, 0}, 1, 5}, {1, {0, 0, 0}, 6, 63}};

// The zigzag positions of a scan's band as bits.
inline uint64_t band_of(const scan_def &s) { return (~0ull >> (63 - s.last)) & (~0ull << s.first); }

// One share of a scan: its rows (of MCUs for the DC scan of a colour
// picture, of the component's blocks otherwise), what counting found, and
// its coded bits.
struct unit {
    int scan, first, end;
    bool last_of_scan;
    // The symbols' counts: an AC scan's table, or the DC scan's two (the
    // luma's sizes 0-15 first, the chroma's after).
    int64_t counts[256];
    // AC: the empty bands before the first coded coefficient, whether one
    // was coded, the run left open at the end; and the run open when the
    // share begins, found by joining the shares before.
    int64_t lead;
    bool coded;
    int tail;
    int eob_in;
    bytes out; // whole bytes, unstuffed
    uint64_t rest;
    int rest_bits;
};

struct writing {
    const progressive_picture *p;
    const scan_def *scans;
    int num_scans;
    unit *units;
    huffman_table tables[5][2]; // each scan's
};

// Whether a block of an interleaved MCU covers the picture: libjpeg codes
// a padding block as the block before it, a DC difference of zero.
inline bool inside(const progressive_picture &p, int c, int by, int bx) {
    return by < p.inside_h[c] && bx < p.inside_w[c];
}

// The DC values that start a share: those of the last block of each
// component before its first row.
void dc_start(const progressive_picture &p, const scan_def &s, int first, int pred[3]) {
    for (int i = 0; i < 3; ++i) pred[i] = 0;
    if (first == 0) return;
    for (int i = 0; i < s.ncomps; ++i) {
        const int c = s.comp[i];
        const int v = s.ncomps == 1 ? 1 : c == 0 ? p.sub : 1;
        pred[i] = p.rows[c][first * v - 1][p.inside_w[c] - 1][0];
    }
}

// Calls fn(table, difference) for each block of a DC share in the scan's
// order.
template <class Fn> void walk_dc(const progressive_picture &p, const scan_def &s, const unit &u, Fn fn) {
    int pred[3];
    dc_start(p, s, u.first, pred);
    if (s.ncomps == 1) {
        const int c = s.comp[0], t = c == 0 ? 0 : 1;
        for (int by = u.first; by < u.end; ++by) {
            const JBLOCKROW row = p.rows[c][by];
            for (int bx = 0; bx < p.inside_w[c]; ++bx) {
                const int dc = row[bx][0];
                fn(t, dc - pred[0]);
                pred[0] = dc;
            }
        }
        return;
    }
    const int mcus_w = p.blocks_w[0] / p.sub;
    for (int my = u.first; my < u.end; ++my)
        for (int mx = 0; mx < mcus_w; ++mx)
            for (int i = 0; i < s.ncomps; ++i) {
                const int c = s.comp[i], f = c == 0 ? p.sub : 1, t = c == 0 ? 0 : 1;
                for (int y = 0; y < f; ++y)
                    for (int x = 0; x < f; ++x) {
                        const int by = my * f + y, bx = mx * f + x;
                        if (!inside(p, c, by, bx)) {
                            fn(t, 0);
                            continue;
                        }
                        const int dc = p.rows[c][by][bx][0];
                        fn(t, dc - pred[i]);
                        pred[i] = dc;
                    }
            }
}

void count_unit(void *context, int i) {
    auto *w = (writing *)context;
    unit &u = w->units[i];
    const progressive_picture &p = *w->p;
    const scan_def &s = w->scans[u.scan];
    memset(u.counts, 0, sizeof u.counts);
    if (s.first == 0) {
        walk_dc(p, s, u, [&](int t, int d) { ++u.counts[16 * t + bit_size((unsigned)(d < 0 ? -d : d))]; });
        return;
    }
    const int c = s.comp[0];
    const uint64_t band = band_of(s);
    int64_t *n = u.counts;
    int eob = 0;
    for (int by = u.first; by < u.end; ++by) {
        const JBLOCKROW row = p.rows[c][by];
        for (int bx = 0; bx < p.inside_w[c]; ++bx) {
            uint64_t m = nonzero_mask(row[bx]) & band;
            int prev = s.first - 1;
            if (m) {
                // The run open before the share's first coded coefficient
                // is joined to the shares before and counted then.
                if (!u.coded)
                    u.coded = true;
                else if (eob)
                    ++n[(bit_size((unsigned)eob) - 1) << 4], eob = 0;
                const JCOEF *b = row[bx];
                for (; m; m &= m - 1) {
                    const int k = __builtin_ctzll(m), v = b[natural[k]];
                    int r = k - prev - 1;
                    prev = k;
                    for (; r > 15; r -= 16) ++n[0xF0];
                    ++n[(r << 4) | bit_size((unsigned)(v < 0 ? -v : v))];
                }
            }
            if (prev == s.last) continue;
            if (!u.coded)
                ++u.lead;
            else if (++eob == max_eob_run)
                ++n[(bit_size((unsigned)eob) - 1) << 4], eob = 0;
        }
    }
    u.tail = eob;
}

// Joins the shares of one AC scan in order: each share's leading empty
// bands lengthen the run the shares before left open; the runs that ends
// are counted into the scan's table, and each share learns the run it
// begins inside.
void join_runs(unit *units, int count, int64_t *total) {
    auto note = [&](int64_t run) { ++total[(bit_size((unsigned)run) - 1) << 4]; };
    int64_t open = 0;
    for (int i = 0; i < count; ++i) {
        unit &u = units[i];
        u.eob_in = (int)open;
        open += u.lead;
        for (; open >= max_eob_run; open -= max_eob_run) note(max_eob_run);
        if (!u.coded) continue;
        if (open) note(open);
        for (int k = 0; k < 256; ++k) total[k] += u.counts[k];
        open = u.tail;
    }
    if (open) note(open);
}

void code_unit(void *context, int i) {
    auto *w = (writing *)context;
    unit &u = w->units[i];
    const progressive_picture &p = *w->p;
    const scan_def &s = w->scans[u.scan];
    const huffman_table *tables = w->tables[u.scan];
    bit_writer bw{&u.out};
    if (s.first == 0) {
        walk_dc(p, s, u, [&](int t, int d) {
            const int size = bit_size((unsigned)(d < 0 ? -d : d));
            const uint32_t extra = (uint32_t)(d < 0 ? d - 1 : d) & ((1u << size) - 1);
            bw.put(tables[t].code[size] << size | extra, tables[t].size[size] + size);
        });
    } else {
        const huffman_table &t = tables[0];
        auto run = [&](int eob) {
            const int size = bit_size((unsigned)eob) - 1;
            bw.put(t.code[size << 4] << size | ((uint32_t)eob & ((1u << size) - 1)), t.size[size << 4] + size);
        };
        const int c = s.comp[0];
        const uint64_t band = band_of(s);
        int eob = u.eob_in;
        for (int by = u.first; by < u.end; ++by) {
            const JBLOCKROW row = p.rows[c][by];
            for (int bx = 0; bx < p.inside_w[c]; ++bx) {
                uint64_t m = nonzero_mask(row[bx]) & band;
                int prev = s.first - 1;
                if (m) {
                    if (eob) run(eob), eob = 0;
                    const JCOEF *b = row[bx];
                    for (; m; m &= m - 1) {
                        const int k = __builtin_ctzll(m), v = b[natural[k]];
                        int r = k - prev - 1;
                        prev = k;
                        for (; r > 15; r -= 16) bw.put(t.code[0xF0], t.size[0xF0]);
                        const int size = bit_size((unsigned)(v < 0 ? -v : v)), sym = (r << 4) | size;
                        const uint32_t extra = (uint32_t)(v < 0 ? v - 1 : v) & ((1u << size) - 1);
                        bw.put(t.code[sym] << size | extra, t.size[sym] + size);
                    }
                }
                if (prev != s.last && ++eob == max_eob_run) run(eob), eob = 0;
            }
        }
        if (u.last_of_scan && eob) run(eob);
    }
    bw.finish(&u.rest, &u.rest_bits);
}

// The joined stream of a scan's shares, stuffed (a 0 after every 0xFF) and
// ended on a byte with one bits.
struct stuffer {
    bytes *out;
    uint64_t acc = 0;
    int n = 0; // bits in acc not yet written, below 8
    void byte(unsigned char b) {
        out->put(b);
        if (b == 0xFF) out->put(0);
    }
    void bits(unsigned value, int len) {
        acc = (acc << len) | (value & ((1u << len) - 1));
        n += len;
        while (n >= 8) {
            n -= 8;
            byte((unsigned char)(acc >> n));
        }
    }
    void append(const bytes &b) {
        if (!out->reserve(out->size + b.size + b.size / 64 + 16)) return;
        if (n == 0) {
            for (size_t i = 0; i < b.size; ++i) byte(b.data[i]);
            return;
        }
        for (size_t i = 0; i < b.size; ++i) {
            acc = (acc << 8) | b.data[i];
            byte((unsigned char)(acc >> n));
        }
    }
    void end() {
        if (n) bits(0x7F, 7);
        acc = 0, n = 0;
    }
};

void put_table(bytes *out, const huffman_table &t, int index) {
    out->put(0xFF), out->put(0xC4);
    out->put2((unsigned)(2 + 1 + 16 + t.num_values));
    out->put((unsigned char)index);
    out->append(t.bits + 1, 16);
    out->append(t.values, (size_t)t.num_values);
}

// SOI, the JFIF segment, the profile, the tables' steps and the frame, as
// libjpeg writes them.
void put_header(bytes *out, const progressive_picture &p) {
    static const unsigned char jfif[] = {0xFF, 0xD8, 0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F',
                                         0,    1,    1,    0,    0, 1,  0,   1,   0,   0};
    out->append(jfif, sizeof jfif);
    // The profile in segments of at most 65519 bytes, each numbered.
    constexpr size_t most = 65519;
    const size_t count = (p.icc_size + most - 1) / most;
    for (size_t i = 0, at = 0; i < count; ++i) {
        const size_t n = std::min(most, p.icc_size - at);
        out->put(0xFF), out->put(0xE2);
        out->put2((unsigned)(n + 16));
        out->append("ICC_PROFILE", 12);
        out->put((unsigned char)(i + 1)), out->put((unsigned char)count);
        out->append(p.icc + at, n);
        at += n;
    }
    for (int t = 0; t < (p.components == 1 ? 1 : 2); ++t) {
        out->put(0xFF), out->put(0xDB);
        out->put2(67);
        out->put((unsigned char)t);
        for (int k = 0; k < 64; ++k) out->put((unsigned char)p.tables[t][natural[k]]);
    }
    out->put(0xFF), out->put(0xC2);
    out->put2((unsigned)(8 + 3 * p.components));
    out->put(8);
    out->put2((unsigned)p.height), out->put2((unsigned)p.width);
    out->put((unsigned char)p.components);
    for (int c = 0; c < p.components; ++c) {
        const int f = c == 0 ? p.sub : 1;
        out->put((unsigned char)(c + 1)), out->put((unsigned char)(f << 4 | f)), out->put(c == 0 ? 0 : 1);
    }
}

void put_scan_header(bytes *out, const scan_def &s, const huffman_table tables[2]) {
    const bool dc = s.first == 0;
    bool sent[2] = {};
    for (int i = 0; i < s.ncomps; ++i) {
        const int t = s.comp[i] == 0 ? 0 : 1;
        if (sent[t]) continue;
        sent[t] = true;
        put_table(out, tables[dc ? t : 0], dc ? t : 0x10 | t);
    }
    out->put(0xFF), out->put(0xDA);
    out->put2((unsigned)(2 * s.ncomps + 6));
    out->put((unsigned char)s.ncomps);
    for (int i = 0; i < s.ncomps; ++i) {
        const int t = s.comp[i] == 0 ? 0 : 1;
        out->put((unsigned char)(s.comp[i] + 1)), out->put((unsigned char)(dc ? t << 4 : t));
    }
    out->put((unsigned char)s.first), out->put((unsigned char)s.last), out->put(0);
}

struct units_owner {
    unit *units = nullptr;
    int count = 0;
    ~units_owner() {
        for (int i = 0; i < count; ++i) free(units[i].out.data);
        free(units);
    }
};

} // namespace

int write_progressive(const progressive_picture &p, int threads, unsigned char **out, size_t *size) {
    *out = nullptr;
    *size = 0;
    writing w;
    w.p = &p;
    w.scans = p.components == 1 ? grey_scans : colour_scans;
    w.num_scans = p.components == 1 ? 3 : 5;
    // Shares of each scan's rows: a few a thread, so that a thread whose
    // rows are quick takes another.
    const int per_scan = threads > 1 ? 2 * threads : 1;
    int first_unit[6] = {};
    const bool counted = p.counted && p.counted_shares > 0;
    for (int s = 0; s < w.num_scans; ++s) {
        const scan_def &d = w.scans[s];
        const int rows = d.ncomps > 1 ? p.blocks_h[0] / p.sub : p.inside_h[d.comp[0]];
        first_unit[s + 1] = first_unit[s] + (counted && s > 0 ? p.counted_shares : std::min(per_scan, rows));
    }
    units_owner owner;
    const int count = first_unit[w.num_scans];
    owner.units = (unit *)calloc((size_t)count, sizeof(unit));
    if (!owner.units) return 0;
    owner.count = count;
    w.units = owner.units;
    for (int s = 0; s < w.num_scans; ++s) {
        const scan_def &d = w.scans[s];
        const int rows = d.ncomps > 1 ? p.blocks_h[0] / p.sub : p.inside_h[d.comp[0]];
        const int n = first_unit[s + 1] - first_unit[s];
        for (int k = 0; k < n; ++k) {
            unit &u = w.units[first_unit[s] + k];
            u.scan = s;
            u.first = (int)((int64_t)rows * k / n);
            u.end = (int)((int64_t)rows * (k + 1) / n);
            u.last_of_scan = k == n - 1;
            if (!counted || s == 0) continue;
            const counted_share &c = p.counted[(s - 1) * p.counted_shares + k];
            for (int z = 0; z < 256; ++z) u.counts[z] = (int64_t)c.counts[z];
            u.lead = c.lead, u.coded = c.coded, u.tail = c.tail;
        }
    }
    // The DC scan's units come first.
    run_parallel(counted ? first_unit[1] : count, threads, count_unit, &w);
    for (int s = 0; s < w.num_scans; ++s) {
        int64_t total[2][256] = {};
        unit *units = w.units + first_unit[s];
        const int n = first_unit[s + 1] - first_unit[s];
        if (w.scans[s].first == 0) {
            for (int k = 0; k < n; ++k)
                for (int t = 0; t < 2; ++t)
                    for (int z = 0; z < 16; ++z) total[t][z] += units[k].counts[16 * t + z];
        } else {
            join_runs(units, n, total[0]);
        }
        // An AC scan and a grey DC scan use one table.
        const int used = w.scans[s].first == 0 && p.components == 3 ? 2 : 1;
        for (int t = 0; t < used; ++t)
            if (!make_table(total[t], &w.tables[s][t])) return 0;
    }
    run_parallel(count, threads, code_unit, &w);
    size_t coded = 0;
    for (int i = 0; i < count; ++i) {
        if (w.units[i].out.failed) return 0;
        coded += w.units[i].out.size;
    }
    bytes file;
    file.reserve(coded + coded / 64 + p.icc_size + 4096);
    put_header(&file, p);
    for (int s = 0; s < w.num_scans; ++s) {
        put_scan_header(&file, w.scans[s], w.tables[s]);
        stuffer st{&file};
        for (int i = first_unit[s]; i < first_unit[s + 1]; ++i) {
            st.append(w.units[i].out);
            st.bits((unsigned)w.units[i].rest, w.units[i].rest_bits);
            free(w.units[i].out.data);
            w.units[i].out = bytes{};
        }
        st.end();
    }
    file.put(0xFF), file.put(0xD9);
    if (file.failed) {
        free(file.data);
        return 0;
    }
    *out = file.data;
    *size = file.size;
    return 1;
}
