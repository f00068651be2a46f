// The PNG structural check: chunks first, then the deflate stream of the
// image data walked symbol by symbol. Nothing here allocates: the walk keeps
// only its bit buffer and two code tables on the stack, so a file that
// claims gigabytes costs what its bytes cost.

#include "codecs/png/check.h"
#include "codecs/png/deflate_tables.h"

#include <libdeflate.h>

#include <cstring>

namespace {

using deflate_tables::dist_base;
using deflate_tables::dist_extra;
using deflate_tables::length_base;
using deflate_tables::length_extra;

uint32_t be32(const unsigned char *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | p[2] << 8 | p[3]; }

// ---- reading the compressed bytes, least significant bit first

// The compressed data: one buffer, or the payloads of a run of IDAT chunks
// in a PNG file (already checked for lengths and order).
struct byte_source {
    const unsigned char *file; // the PNG file, or null for a single buffer
    int64_t file_size;
    const unsigned char *at, *end; // the part of the current chunk not yet read

    // Moves to the next IDAT payload when the current one is used up;
    // false when there is no more data.
    bool more() {
        while (at == end) {
            if (!file) return false;
            int64_t next = end - file + 4; // past the CRC
            if (next + 8 > file_size || memcmp(file + next + 4, "IDAT", 4) != 0) return false;
            at = file + next + 8;
            end = at + be32(file + next);
        }
        return true;
    }
};

struct bit_reader {
    byte_source src;
    uint64_t bits = 0; // the next bits of the stream, lowest first
    int count = 0;     // how many of them are held
    int padding = 0;   // zero bytes put in after the data ended

    // At least n (<= 56) bits in the buffer; zero bytes stand in for data
    // past the end, which overrun() then reports.
    void need(int n) {
        while (count < n) {
            uint64_t byte = 0;
            if (src.more()) {
                byte = *src.at++;
            } else {
                ++padding;
            }
            bits |= byte << count;
            count += 8;
        }
    }
    // True when more bits were used than the data holds.
    bool overrun() const { return padding * 8 > count; }
    unsigned peek(int n) {
        need(n);
        return (unsigned)(bits & ((1u << n) - 1));
    }
    void drop(int n) {
        bits >>= n;
        count -= n;
    }
    unsigned take(int n) {
        if (n == 0) return 0;
        unsigned v = peek(n);
        drop(n);
        return v;
    }
    void align() { drop(count % 8); }
    // Skips n whole bytes (the reader stands on a byte boundary); false when
    // the data ends first.
    bool skip(uint64_t n) {
        while (n > 0 && count >= 8) {
            drop(8);
            --n;
        }
        if (overrun()) return false;
        while (n > 0) {
            if (!src.more()) return false;
            uint64_t left = (uint64_t)(src.end - src.at);
            uint64_t step = left < n ? left : n;
            src.at += step;
            n -= step;
        }
        return true;
    }
};

// ---- canonical Huffman codes

constexpr int max_bits = 15;
constexpr int fast_bits = 9;

struct huffman {
    uint16_t count[max_bits + 1];  // codes of each length
    uint16_t symbol[288];          // symbols ordered by code
    uint16_t fast[1 << fast_bits]; // by the next fast_bits bits: symbol << 4 | length, 0 for a longer code
    bool empty;                    // no codes at all
};

// Builds the code of the given lengths. False for an over-subscribed set,
// or an incomplete one unless `lax` (a distance or literal code may then
// have a single code of length 1, as zlib allows, or none).
bool build(huffman *h, const uint8_t *lengths, int n, bool lax) {
    memset(h->count, 0, sizeof h->count);
    for (int i = 0; i < n; ++i) h->count[lengths[i]]++;
    h->count[0] = 0;
    int left = 1, max = 0;
    for (int len = 1; len <= max_bits; ++len) {
        left = left * 2 - h->count[len];
        if (left < 0) return false;
        if (h->count[len]) max = len;
    }
    h->empty = max == 0;
    if (left > 0 && !(lax && max <= 1)) return false;
    uint16_t offset[max_bits + 2];
    offset[1] = 0;
    for (int len = 1; len <= max_bits; ++len) offset[len + 1] = (uint16_t)(offset[len] + h->count[len]);
    for (int i = 0; i < n; ++i)
        if (lengths[i]) h->symbol[offset[lengths[i]]++] = (uint16_t)i;
    // The fast table: each code of up to fast_bits bits, bit-reversed (the
    // stream holds codes most significant bit first), in every slot whose
    // low bits it matches.
    memset(h->fast, 0, sizeof h->fast);
    unsigned code = 0;
    int index = 0;
    for (int len = 1; len <= fast_bits; ++len) {
        for (int k = 0; k < h->count[len]; ++k, ++code, ++index) {
            unsigned rev = 0;
            for (int b = 0; b < len; ++b) rev |= ((code >> b) & 1u) << (len - 1 - b);
            for (unsigned slot = rev; slot < (1u << fast_bits); slot += 1u << len)
                h->fast[slot] = (uint16_t)(h->symbol[index] << 4 | len);
        }
        code <<= 1;
    }
    return true;
}

// The next symbol, or -1 for bits that are no code.
int decode(bit_reader *r, const huffman *h) {
    r->need(max_bits);
    unsigned entry = h->fast[r->bits & ((1u << fast_bits) - 1)];
    if (entry) {
        r->drop((int)(entry & 15));
        return (int)(entry >> 4);
    }
    // A longer code, read bit by bit against the canonical ranges.
    int code = 0, first = 0, index = 0;
    for (int len = 1; len <= max_bits; ++len) {
        code |= (int)((r->bits >> (len - 1)) & 1);
        int count = h->count[len];
        if (code - first < count) {
            r->drop(len);
            return h->symbol[index + code - first];
        }
        index += count;
        first = (first + count) << 1;
        code <<= 1;
    }
    return -1;
}

constexpr const char *corrupt = "corrupt image data";
constexpr const char *truncated = "truncated";
constexpr const char *too_long = "image data too long";

struct walk_state {
    bit_reader r;
    uint64_t produced = 0;
    uint64_t limit;
};

// The symbols of one compressed block, counted.
const char *walk_codes(walk_state *w, const huffman *lit, const huffman *dist) {
    bit_reader *r = &w->r;
    while (true) {
        int sym = decode(r, lit);
        if (r->overrun()) return truncated;
        if (sym < 0) return corrupt;
        if (sym < 256) {
            w->produced += 1;
        } else if (sym == 256) {
            return nullptr;
        } else {
            sym -= 257;
            if (sym >= 29) return corrupt;
            uint64_t length = length_base[sym] + r->take(length_extra[sym]);
            int d = dist->empty ? -1 : decode(r, dist);
            if (r->overrun()) return truncated;
            if (d < 0 || d >= 30) return corrupt;
            uint64_t distance = dist_base[d] + r->take(dist_extra[d]);
            if (r->overrun()) return truncated;
            if (distance > w->produced) return corrupt;
            w->produced += length;
        }
        if (w->produced > w->limit) return too_long;
    }
}

const char *walk_stored(walk_state *w) {
    bit_reader *r = &w->r;
    r->align();
    unsigned len = r->take(16), nlen = r->take(16);
    if (r->overrun()) return truncated;
    if ((len ^ 0xFFFFu) != nlen) return corrupt;
    if (!r->skip(len)) return truncated;
    w->produced += len;
    return w->produced > w->limit ? too_long : nullptr;
}

const char *walk_fixed(walk_state *w) {
    uint8_t lengths[288 + 32];
    for (int i = 0; i < 144; ++i) lengths[i] = 8;
    for (int i = 144; i < 256; ++i) lengths[i] = 9;
    for (int i = 256; i < 280; ++i) lengths[i] = 7;
    for (int i = 280; i < 288; ++i) lengths[i] = 8;
    for (int i = 0; i < 32; ++i) lengths[288 + i] = 5; // 30 and 31 are refused when read
    huffman lit, dist;
    build(&lit, lengths, 288, false);
    build(&dist, lengths + 288, 32, false);
    return walk_codes(w, &lit, &dist);
}

const char *walk_dynamic(walk_state *w) {
    bit_reader *r = &w->r;
    const int nlen = (int)r->take(5) + 257, ndist = (int)r->take(5) + 1, ncode = (int)r->take(4) + 4;
    if (r->overrun()) return truncated;
    if (nlen > 286 || ndist > 30) return corrupt;
    static const uint8_t order[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
    uint8_t lengths[286 + 30] = {};
    for (int i = 0; i < ncode; ++i) lengths[order[i]] = (uint8_t)r->take(3);
    if (r->overrun()) return truncated;
    huffman lencode;
    if (!build(&lencode, lengths, 19, false)) return corrupt;
    memset(lengths, 0, 19);
    for (int i = 0; i < nlen + ndist;) {
        int sym = decode(r, &lencode);
        if (r->overrun()) return truncated;
        if (sym < 0) return corrupt;
        if (sym < 16) {
            lengths[i++] = (uint8_t)sym;
            continue;
        }
        uint8_t value = 0;
        int repeat;
        if (sym == 16) {
            if (i == 0) return corrupt;
            value = lengths[i - 1];
            repeat = 3 + (int)r->take(2);
        } else if (sym == 17) {
            repeat = 3 + (int)r->take(3);
        } else {
            repeat = 11 + (int)r->take(7);
        }
        if (r->overrun()) return truncated;
        if (i + repeat > nlen + ndist) return corrupt;
        while (repeat--) lengths[i++] = value;
    }
    if (lengths[256] == 0) return corrupt; // no end-of-block code
    huffman lit, dist;
    if (!build(&lit, lengths, nlen, true) || !build(&dist, lengths + nlen, ndist, true)) return corrupt;
    return walk_codes(w, &lit, &dist);
}

const char *walk_stream(bit_reader reader, uint64_t limit, uint64_t *produced) {
    walk_state w{reader, 0, limit};
    bit_reader *r = &w.r;
    const unsigned cmf = r->take(8), flg = r->take(8);
    if (r->overrun()) return truncated;
    // Deflate, a window of at most 32 KiB, a valid check, no preset dictionary.
    if ((cmf & 15) != 8 || (cmf >> 4) > 7 || (cmf << 8 | flg) % 31 != 0 || (flg & 0x20)) return corrupt;
    bool last = false;
    while (!last) {
        last = r->take(1) != 0;
        const unsigned type = r->take(2);
        if (r->overrun()) return truncated;
        const char *problem = type == 0   ? walk_stored(&w)
                              : type == 1 ? walk_fixed(&w)
                              : type == 2 ? walk_dynamic(&w)
                                          : corrupt;
        if (problem) return problem;
    }
    r->align();
    r->take(16);
    r->take(16); // the Adler-32: present (its value needs the output itself)
    if (r->overrun()) return truncated;
    *produced = w.produced;
    return nullptr;
}

uint64_t mul_sat(uint64_t a, uint64_t b) {
    uint64_t p;
    return __builtin_mul_overflow(a, b, &p) ? UINT64_MAX : p;
}

uint64_t add_sat(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

int channels_of(int colour_type) {
    switch (colour_type) {
    case 0:
        return 1;
    case 2:
        return 3;
    case 3:
        return 1;
    case 4:
        return 2;
    case 6:
        return 4;
    default:
        return 0;
    }
}

bool depth_allowed(int depth, int colour_type) {
    switch (colour_type) {
    case 0:
        return depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16;
    case 3:
        return depth == 1 || depth == 2 || depth == 4 || depth == 8;
    case 2:
    case 4:
    case 6:
        return depth == 8 || depth == 16;
    default:
        return false;
    }
}

bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

} // namespace

const char *zlib_walk(const unsigned char *data, size_t size, uint64_t limit, uint64_t *produced) {
    bit_reader r;
    r.src = byte_source{nullptr, 0, data, data + size};
    return walk_stream(r, limit, produced);
}

uint64_t png_image_data_size(uint32_t width, uint32_t height, int depth, int colour_type, int interlace) {
    if (!depth_allowed(depth, colour_type) || width == 0 || height == 0) return 0;
    const uint64_t pixel_bits = (uint64_t)channels_of(colour_type) * (uint64_t)depth;
    auto pass = [&](uint64_t w, uint64_t h) {
        if (w == 0 || h == 0) return (uint64_t)0;
        return mul_sat(h, add_sat(1, (mul_sat(w, pixel_bits) + 7) / 8));
    };
    if (!interlace) return pass(width, height);
    // The seven passes: first column and row, and their steps.
    static const int x0[7] = {0, 4, 0, 2, 0, 1, 0}, y0[7] = {0, 0, 4, 0, 2, 0, 1};
    static const int dx[7] = {8, 8, 4, 4, 2, 2, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
    uint64_t total = 0;
    for (int p = 0; p < 7; ++p) {
        uint64_t w = width > (uint32_t)x0[p] ? (width - x0[p] + dx[p] - 1) / dx[p] : 0;
        uint64_t h = height > (uint32_t)y0[p] ? (height - y0[p] + dy[p] - 1) / dy[p] : 0;
        total = add_sat(total, pass(w, h));
    }
    return total;
}

// The chunks, in file order: IHDR first and valid; every chunk whole and of
// letters; the CRC of every critical chunk right (an ancillary chunk with a
// wrong one is dropped by the decoder, so it is passed over here); at most
// one PLTE, before the image data, where the colour type allows one and
// present where it needs one; the IDATs one unbroken run; IEND empty and
// the end (bytes after it are ignored, as readers ignore them); no critical
// chunk but those four. Then the image data inflates to exactly what IHDR
// implies.
const char *png_structure_problem(const unsigned char *b, int64_t size) {
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (size < 8) return truncated;
    // Not a PNG past its first bytes: the decoder gives its own reason.
    if (memcmp(b, signature, 8) != 0) return nullptr;
    uint32_t width = 0, height = 0;
    int depth = 0, colour_type = 0, interlace = 0;
    bool ihdr = false, plte = false;
    int idat_run = 0; // 0 before the image data, 1 inside it, 2 after it
    int64_t first_idat = -1;
    for (int64_t at = 8;;) {
        if (size - at < 12) return truncated;
        const uint32_t length = be32(b + at);
        const unsigned char *type = b + at + 4;
        if (length > 0x7FFFFFFFu) return "invalid chunk length";
        if (!is_letter(type[0]) || !is_letter(type[1]) || !is_letter(type[2]) || !is_letter(type[3]))
            return "invalid chunk type";
        if (size - at - 12 < (int64_t)length) return truncated;
        const unsigned char *body = b + at + 8;
        const bool critical = type[0] >= 'A' && type[0] <= 'Z';
        const uint32_t crc = (uint32_t)libdeflate_crc32(0, type, 4 + (size_t)length);
        at += 12 + (int64_t)length;
        if (crc != be32(body + length)) {
            if (critical) return "invalid chunk checksum";
            continue;
        }
        if (!ihdr && memcmp(type, "IHDR", 4) != 0) return "chunks out of order";
        if (memcmp(type, "IDAT", 4) == 0) {
            if (idat_run == 2) return "chunks out of order";
            if (colour_type == 3 && !plte) return "missing palette";
            if (idat_run == 0) first_idat = body - 8 - b;
            idat_run = 1;
            continue;
        }
        if (idat_run == 1) idat_run = 2;
        if (!critical) continue;
        if (memcmp(type, "IHDR", 4) == 0) {
            if (ihdr) return "chunks out of order";
            if (length != 13) return "invalid IHDR";
            width = be32(body);
            height = be32(body + 4);
            depth = body[8];
            colour_type = body[9];
            interlace = body[12];
            if (width == 0 || height == 0 || width > 0x7FFFFFFFu || height > 0x7FFFFFFFu ||
                !depth_allowed(depth, colour_type) || body[10] != 0 || body[11] != 0 || interlace > 1)
                return "invalid IHDR";
            ihdr = true;
        } else if (memcmp(type, "PLTE", 4) == 0) {
            if (plte || idat_run != 0 || colour_type == 0 || colour_type == 4) return "chunks out of order";
            if (length == 0 || length % 3 != 0 || length > 256 * 3) return "invalid palette";
            plte = true;
        } else if (memcmp(type, "IEND", 4) == 0) {
            if (idat_run == 0) return "no image data";
            if (length != 0) return "invalid IEND";
            break;
        } else {
            return "unknown critical chunk";
        }
    }
    const uint64_t expected = png_image_data_size(width, height, depth, colour_type, interlace);
    bit_reader r;
    r.src = byte_source{b, size, b + first_idat + 8, b + first_idat + 8 + be32(b + first_idat)};
    uint64_t produced = 0;
    if (const char *problem = walk_stream(r, expected, &produced)) return problem;
    return produced == expected ? nullptr : "image data too short";
}
