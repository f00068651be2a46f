// The split compression: segments compressed side by side, each made to
// end on a byte boundary without closing the stream, joined into one zlib
// stream. To reopen a segment's last block, the segment's blocks are walked
// (a decoder's walk that produces no output) to find where that block
// starts and where it ends.

#include "codecs/png/deflate_mt.h"
#include "codecs/png/deflate_tables.h"
#include "core/parallel.h"

#include <libdeflate.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

namespace {

using deflate_tables::dist_extra;
using deflate_tables::length_extra;

struct free_block {
    void operator()(void *p) const { free(p); }
};
// Frees the memory but runs no destructors, so an array of objects that own something must have
// its elements destroyed by hand first, as zlib_compress_segments does with its segments.
template <typename T> using block_ptr = std::unique_ptr<T, free_block>;

// ---------------------------------------------------------------- the walk

// Bits least significant first; reading past the end yields zeros and is
// noted, so a damaged stream is refused once its walk is over.
struct bit_reader {
    const unsigned char *data;
    size_t size;
    size_t pos = 0; // in bits

    // At least 57 upcoming bits, the next one lowest.
    uint64_t peek() const {
        // Eight bytes are loaded from the byte holding pos, and the shift drops up to 7 bits
        // already consumed, which leaves at least 57. Near the end the bytes are gathered one by
        // one so that the load stays inside data.
        const size_t b = pos >> 3;
        uint64_t v = 0;
        if (b + 8 <= size) {
            memcpy(&v, data + b, 8);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
            v = __builtin_bswap64(v);
#endif
        } else {
            for (size_t i = 0; i < 8 && b + i < size; ++i) v |= (uint64_t)data[b + i] << (8 * i);
        }
        return v >> (pos & 7);
    }
    unsigned take(int k) {
        unsigned v = (unsigned)(peek() & ((1ull << k) - 1));
        pos += (size_t)k;
        return v;
    }
    // A position exactly at the end is still valid: a stream may use its very last bit.
    bool over() const { return pos > size * 8; }
};

// A canonical Huffman code as a lookup table indexed by the next `bits`
// stream bits: symbol | length << 16, 0 for a bit pattern no code starts.
struct huffman {
    // Not owned. The caller provides room for 1 << table_bits entries, the same table_bits it
    // passes to build.
    uint32_t *table;
    int bits = 0;

    // False for lengths that oversubscribe the code space.
    bool build(const unsigned char *lengths, int count, int table_bits) {
        int per_length[16] = {};
        for (int i = 0; i < count; ++i) ++per_length[lengths[i]];
        // Length 0 marks an unused symbol; counted, it would shift the first code of length 1
        // below.
        per_length[0] = 0;
        int left = 1;
        bits = 0;
        for (int l = 1; l <= 15; ++l) {
            // left is the number of codes of length l still free. Three symbols of length 1 give 2
            // - 3 = -1 and are refused; a code that leaves some free is accepted, and its unused
            // patterns stay 0 in the table.
            left = 2 * left - per_length[l];
            if (left < 0) return false;
            if (per_length[l]) bits = l;
        }
        if (bits > table_bits) return false;
        // With no symbol in use the table is two zero entries: the build succeeds and a decode
        // returns -1. A block without matches can have such a distance code.
        if (bits == 0) bits = 1;
        memset(table, 0, sizeof(uint32_t) << bits);
        unsigned next[16];
        unsigned code = 0;
        for (int l = 1; l <= 15; ++l) {
            // First code of each length, in canonical order. With one symbol of length 1 and two
            // of length 2, next[1] is 0 and next[2] is (0 + 1) << 1 = 2, so the codes are 0, 10
            // and 11.
            code = (code + (unsigned)per_length[l - 1]) << 1;
            next[l] = code;
        }
        for (int s = 0; s < count; ++s) {
            const int l = lengths[s];
            if (!l) continue;
            // Deflate stores a Huffman code from its top bit, while the reader has the next bit
            // lowest, so the code is reversed to serve as an index: 10 becomes 01.
            unsigned c = next[l]++, r = 0;
            for (int i = 0; i < l; ++i) r |= ((c >> i) & 1u) << (l - 1 - i);
            // Fills every index whose low l bits are the code, whatever follows it. With bits 3, l
            // 2 and r 1, these are entries 1 and 5.
            for (unsigned i = r; i < (1u << bits); i += 1u << l) table[i] = (uint32_t)s | (uint32_t)l << 16;
        }
        return true;
    }
    // The next symbol, or -1 for a pattern no code starts.
    int decode(bit_reader &in) const {
        // The entry may rest on the zeros supplied past the end, so callers have to check over()
        // as well. A successful decode advances by at least one bit.
        uint32_t e = table[in.peek() & ((1u << bits) - 1)];
        if (!(e >> 16)) return -1;
        in.pos += e >> 16;
        return (int)(e & 0xFFFF);
    }
};

// Skips the symbols of one Huffman block up to and including its end code.
bool skip_symbols(bit_reader &in, const huffman &lit, const huffman &dist) {
    for (;;) {
        if (in.over()) return false;
        int s = lit.decode(in);
        if (s < 0 || s > 285) return false;
        if (s < 256) continue;
        if (s == 256) return true;
        in.pos += length_extra[s - 257];
        int d = dist.decode(in);
        if (d < 0 || d > 29) return false;
        in.pos += dist_extra[d];
    }
}

bool read_dynamic_code(bit_reader &in, huffman &lit, huffman &dist, huffman &lengths_code) {
    // The three counts are read in stream order, each stored less its minimum.
    const int nlit = (int)in.take(5) + 257, ndist = (int)in.take(5) + 1, nlen = (int)in.take(4) + 4;
    static constexpr unsigned char order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    unsigned char len_lengths[19] = {};
    // Code lengths arrive in the fixed order above; those past nlen are not sent and stay 0.
    for (int i = 0; i < nlen; ++i) len_lengths[order[i]] = (unsigned char)in.take(3);
    if (!lengths_code.build(len_lengths, 19, 7)) return false;
    unsigned char lengths[286 + 30];
    int i = 0;
    while (i < nlit + ndist) {
        if (in.over()) return false;
        int s = lengths_code.decode(in);
        if (s < 0) return false;
        if (s < 16) {
            lengths[i++] = (unsigned char)s;
            continue;
        }
        int repeat;
        unsigned char value = 0;
        if (s == 16) {
            // Symbol 16 repeats the previous length, so it cannot come first.
            if (i == 0) return false;
            value = lengths[i - 1];
            repeat = 3 + (int)in.take(2);
        } else if (s == 17) {
            repeat = 3 + (int)in.take(3);
        } else {
            repeat = 11 + (int)in.take(7);
        }
        // A repeat may cross from the literal lengths into the distance lengths, because both form
        // one run, but it may not pass the end of that run.
        if (i + repeat > nlit + ndist) return false;
        while (repeat--) lengths[i++] = value;
    }
    return lit.build(lengths, nlit, 15) && dist.build(lengths + nlit, ndist, 15);
}

// ---------------------------------------------------------------- segments

struct segment {
    const unsigned char *in = nullptr;
    size_t len = 0;
    int level = 0;
    bool last = false;
    bool size_only = false; // only the size is wanted: the segment is not reopened
    block_ptr<unsigned char> out;
    unsigned char *into = nullptr; // when not null: compressed here (into_room bytes) rather than into out
    size_t into_room = 0;
    size_t size = 0;                    // 0: failed
    libdeflate_compressor *c = nullptr; // when not null: the compressor to use
};

// Compresses one segment into its own block. A segment that is not the last
// gets its final block reopened and an empty stored block after it.
void compress_segment(segment *s) {
    compressor_ptr own(s->c ? nullptr : libdeflate_alloc_compressor(s->level));
    libdeflate_compressor *const c = s->c ? s->c : own.get();
    if (!c) return;
    size_t room = s->into_room;
    unsigned char *o = s->into;
    if (!o) {
        room = libdeflate_deflate_compress_bound(c, s->len) + 8;
        s->out.reset((unsigned char *)malloc(room));
        if (!s->out) return;
        o = s->out.get();
    }
    if (room < 8) return;
    size_t n = libdeflate_deflate_compress(c, s->in, s->len, o, room - 8);
    if (n == 0) return;
    if (!s->last && s->size_only) {
        n += 5; // at most what the empty stored block adds
    } else if (!s->last) {
        size_t start = 0, end = 0;
        if (!deflate_last_block(o, n, &start, &end)) return;
        o[start >> 3] &= (unsigned char)~(1u << (start & 7));
        // Three zero bits (an ordinary stored block), zeros to the byte
        // boundary, then LEN 0 and its complement.
        size_t b = end >> 3;
        const unsigned bit = (unsigned)(end & 7);
        o[b] &= (unsigned char)((1u << bit) - 1);
        if (bit + 3 > 8) o[++b] = 0;
        ++b;
        o[b] = 0, o[b + 1] = 0, o[b + 2] = 0xFF, o[b + 3] = 0xFF;
        n = b + 4;
    }
    s->size = n;
}

void compress_one(void *context, int i) { compress_segment((segment *)context + i); }

} // namespace

size_t deflate_compress_segment(const unsigned char *in, size_t len, int level, bool last, unsigned char **out,
                                unsigned char *into, size_t into_room, libdeflate_compressor *c) {
    segment s;
    s.in = in, s.len = len, s.level = level, s.last = last, s.into = into, s.into_room = into_room, s.c = c;
    compress_segment(&s);
    *out = s.size ? s.out.release() : nullptr;
    return s.size;
}

void deflate_segment_range(size_t n, int segments, int i, size_t *from, size_t *to) {
    const size_t k = (size_t)std::max(1, segments);
    *from = n / k * (size_t)i;
    *to = (size_t)i + 1 == k ? n : n / k * (size_t)(i + 1);
}

bool deflate_last_block(const unsigned char *data, size_t size, size_t *last_start, size_t *end_bit) {
    // Two tables of 32768 entries for 15-bit codes, then one of 128 for the 7-bit code of the code
    // lengths. They are rebuilt for each block that needs them.
    block_ptr<uint32_t> tables((uint32_t *)malloc(sizeof(uint32_t) * ((1u << 15) * 2 + (1u << 7))));
    if (!tables) return false;
    huffman lit{tables.get()}, dist{tables.get() + (1u << 15)}, lengths_code{tables.get() + (2u << 15)};
    bit_reader in{data, size};
    for (;;) {
        // Taken before the header is read, so it points at the final flag itself.
        const size_t start = in.pos;
        const unsigned final = in.take(1), type = in.take(2);
        if (type == 0) {
            in.pos = (in.pos + 7) & ~(size_t)7;
            const size_t b = in.pos >> 3;
            // Guards the four length bytes read directly from data. A stored length that runs past
            // the end is caught by the over() check after the block.
            if (b + 4 > size) return false;
            const unsigned len = data[b] | (unsigned)data[b + 1] << 8, nlen = data[b + 2] | (unsigned)data[b + 3] << 8;
            if ((len ^ 0xFFFF) != nlen) return false;
            in.pos += 32 + 8 * (size_t)len;
        } else if (type == 1) {
            // The fixed code of deflate. Symbols 286 and 287 and distances 30 and 31 take part in
            // building it, but skip_symbols refuses them.
            unsigned char lengths[288 + 32];
            memset(lengths, 8, 144);
            memset(lengths + 144, 9, 112);
            memset(lengths + 256, 7, 24);
            memset(lengths + 280, 8, 8);
            memset(lengths + 288, 5, 32);
            if (!lit.build(lengths, 288, 15) || !dist.build(lengths + 288, 32, 15)) return false;
            if (!skip_symbols(in, lit, dist)) return false;
        } else if (type == 2) {
            if (!read_dynamic_code(in, lit, dist, lengths_code) || !skip_symbols(in, lit, dist)) return false;
        } else {
            return false;
        }
        if (in.over()) return false;
        // The walk ends at the first final block; bytes after it are not looked at. The outputs
        // are set only here, on success.
        if (final) {
            *last_start = start;
            *end_bit = in.pos;
            return true;
        }
    }
}

int deflate_segments(size_t n, int) {
    const size_t unit = n >= deflate_fine_from ? deflate_fine_segment : deflate_min_segment;
    const size_t most = std::max<size_t>(1, (n + unit / 2) / unit);
    return (int)std::min<size_t>((size_t)max_segments, most);
}

size_t zlib_compress_segments(const unsigned char *in, size_t n, int level, int segments, int threads,
                              unsigned char *out, size_t avail, size_t slack) {
    const int k = std::max(1, segments);
    if (k == 1 && out) {
        compressor_ptr c(libdeflate_alloc_compressor(level));
        if (!c) return 0;
        size_t r = libdeflate_zlib_compress(c.get(), in, n, out, avail + slack);
        return r <= avail ? r : 0;
    }
    block_ptr<segment> segs((segment *)calloc((size_t)k, sizeof(segment)));
    if (!segs) return 0;
    segment *s = segs.get();
    for (int i = 0; i < k; ++i) {
        new (&s[i]) segment;
        size_t from = 0, to = 0;
        deflate_segment_range(n, k, i, &from, &to);
        s[i].in = in + from, s[i].len = to - from, s[i].level = level, s[i].last = i == k - 1;
        s[i].size_only = out == nullptr;
    }
    run_parallel(k, threads, compress_one, s);
    size_t total = 2 + 4;
    bool ok = true;
    for (int i = 0; i < k; ++i) {
        if (!s[i].size) ok = false;
        total += s[i].size;
    }
    size_t result = 0;
    if (ok && total <= avail && !out) {
        result = total;
    } else if (ok && total <= avail) {
        out[0] = 0x78;
        out[1] = level < 2 ? 0x01 : level < 6 ? 0x5E : level == 6 ? 0x9C : 0xDA;
        size_t at = 2;
        for (int i = 0; i < k; ++i) {
            memcpy(out + at, s[i].out.get(), s[i].size);
            at += s[i].size;
        }
        const uint32_t a = libdeflate_adler32(1, in, n);
        out[at] = (unsigned char)(a >> 24), out[at + 1] = (unsigned char)(a >> 16);
        out[at + 2] = (unsigned char)(a >> 8), out[at + 3] = (unsigned char)a;
        result = at + 4;
    }
    for (int i = 0; i < k; ++i) s[i].~segment();
    return result;
}

namespace {

// Each worker has a compressor and an output block made by the calling
// thread: what a thread allocates stays in its own arena of the allocator
// when freed, out of reach of the calling thread's malloc_trim, so the
// compressors of a pass on threads (about 10 MB each at the strongest
// level) would stay resident for the rest of the process.
struct parts_work {
    const unsigned char *in;
    const size_t *offsets, *lengths;
    int count;
    size_t *sizes;
    compressor_ptr c[64];
    block_ptr<unsigned char> out[64];
    size_t room = 0;
    std::atomic<int> next{0};
};

void size_some(void *context, int worker) {
    auto *w = (parts_work *)context;
    for (int i; (i = w->next.fetch_add(1)) < w->count;)
        w->sizes[i] = libdeflate_zlib_compress(w->c[worker].get(), w->in + w->offsets[i], w->lengths[i],
                                               w->out[worker].get(), w->room);
}

} // namespace

size_t zlib_size_of_parts(const unsigned char *in, const size_t *offsets, const size_t *lengths, int count, int level,
                          int threads) {
    size_t sizes[64];
    if (count <= 0 || count > 64) return 0;
    std::unique_ptr<parts_work> w(new (std::nothrow) parts_work);
    if (!w) return 0;
    w->in = in, w->offsets = offsets, w->lengths = lengths, w->count = count, w->sizes = sizes;
    const int workers = std::max(1, std::min(threads, count));
    for (int k = 0; k < workers; ++k) {
        w->c[k].reset(libdeflate_alloc_compressor(level));
        if (!w->c[k]) return 0;
    }
    size_t longest = 0;
    for (int i = 0; i < count; ++i) longest = std::max(longest, lengths[i]);
    w->room = libdeflate_zlib_compress_bound(w->c[0].get(), longest);
    for (int k = 0; k < workers; ++k) {
        w->out[k].reset((unsigned char *)malloc(w->room));
        if (!w->out[k]) return 0;
    }
    run_parallel(workers, workers, size_some, w.get());
    size_t total = 0;
    for (int i = 0; i < count; ++i) {
        if (!sizes[i]) return 0;
        total += sizes[i];
    }
    return total;
}
