// PNG output: our own encoder over libdeflate, and the search for the
// smallest file it can make of a picture.
//
// The picture is first analysed once: opacity, greyness, the grey values
// used, the distinct colours (up to 256) and whether the transparency is a
// single colour key. From that come the candidate layouts, each of which
// holds the pixels exactly:
//   - palette (at most 256 RGBA colours), 1, 2, 4 or 8 bits by the count,
//     non-opaque entries first so that tRNS ends at the last of them, the
//     rest by falling frequency;
//   - the narrowest direct layout: grey at 1, 2, 4 or 8 bits when every
//     value allows it, grey + alpha, RGB or RGBA, with a tRNS colour key in
//     place of alpha when every pixel is opaque or fully transparent, all
//     transparent ones share one colour and no opaque one has it; 16 bits
//     per sample for a picture that carries 16-bit samples.
// Every candidate layout is tried with the five fixed filters and the
// adaptive per-row choice at a fast compression level; only sizes are kept.
// The smallest is then compressed once more at level 12 (kept only when it
// is not larger) straight into the file's block, and the file is written in
// one write.
//
// Memory: besides the picture, one filtered buffer for all trials (at most
// height x (row + 1) bytes of the widest layout), one output block whose
// room each trial is bounded by (the best size so far, or the caller's
// limit), the palette index plane of a palette candidate (one byte a
// pixel), and the compressors' own working memory (about 9 MB for level
// 12, made only once the search is over and, in lossless mode, the picture
// has been let go).

#include <libdeflate.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codecs/codec.h"
#include "codecs/png/png.h"
#include "core/errors.h"
#include "meta/meta.h"

namespace {

// Fast level of the search; level of the final compression.
constexpr int search_level = 5;
constexpr int final_level = 12;
// Filter settings: 0-4 the fixed PNG filters, 5 the per-row choice by the
// smallest sum of absolute values.
constexpr int filter_settings = 6;
constexpr int adaptive = 5;
// Largest IDAT chunk written.
constexpr size_t max_chunk = 0x7FFFFFFF;
// libdeflate fails a compression whose output would come within a few
// bytes of the end of its buffer: every call gets this much more room than
// the size it has to stay within, and the size is checked afterwards.
constexpr size_t deflate_slack = 32;

enum { CT_GREY = 0, CT_RGB = 2, CT_PALETTE = 3, CT_GREY_ALPHA = 4, CT_RGBA = 6 };

struct layout {
    int colour_type = CT_RGBA;
    int depth = 8; // bits per sample
    bool key = false;
    uint16_t key_value[3] = {0, 0, 0}; // tRNS colour key, in samples of `depth`
    int palette_size = 0;
    int trns_size = 0;          // palette alpha entries written
    uint32_t palette[256] = {}; // R | G << 8 | B << 16 | A << 24
};

int channels_of(int colour_type) {
    switch (colour_type) {
    case CT_GREY:
    case CT_PALETTE:
        return 1;
    case CT_GREY_ALPHA:
        return 2;
    case CT_RGB:
        return 3;
    default:
        return 4;
    }
}

size_t row_bytes(const layout &l, int width) { return ((size_t)width * channels_of(l.colour_type) * l.depth + 7) / 8; }

// Bytes between a filtered byte and the byte it is predicted from.
size_t filter_distance(const layout &l) {
    size_t bits = (size_t)channels_of(l.colour_type) * l.depth;
    return bits < 8 ? 1 : bits / 8;
}

// Bytes of every chunk but the IDATs: signature, IHDR, PLTE, tRNS, IEND and
// the 12 bytes of framing of one IDAT.
size_t fixed_bytes(const layout &l) {
    size_t n = 8 + 25 + 12 + 12;
    if (l.colour_type == CT_PALETTE) n += 12 + 3 * (size_t)l.palette_size;
    if (l.colour_type == CT_PALETTE && l.trns_size > 0) n += 12 + (size_t)l.trns_size;
    if (l.key) n += 12 + (l.colour_type == CT_GREY ? 2 : 6);
    return n;
}

// ---------------------------------------------------------------- analysis

// Colours seen, up to 256 of them, with their counts (open addressing).
struct colour_table {
    static constexpr int slots = 1024;
    uint32_t colour[slots];
    uint32_t count[slots];
    bool used[slots];
    int size = 0;
    bool overflow = false;

    colour_table() { memset(used, 0, sizeof used); }
    static unsigned hash(uint32_t c) { return (c * 2654435761u) >> 22; }
    // The slot of c, inserting it; -1 once more than 256 colours were seen.
    int find(uint32_t c) {
        unsigned i = hash(c);
        while (used[i]) {
            if (colour[i] == c) return (int)i;
            i = (i + 1) & (slots - 1);
        }
        if (size == 256) {
            overflow = true;
            return -1;
        }
        used[i] = true;
        colour[i] = c;
        count[i] = 0;
        ++size;
        return (int)i;
    }
};

uint32_t pack_rgba(const unsigned char *p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

struct analysis {
    bool alpha = false;       // some pixel not opaque
    bool binary_alpha = true; // every alpha is 0 or the maximum
    bool grey = true;         // R = G = B everywhere
    bool key_ok = true;       // transparent pixels share one colour
    bool have_key = false;
    uint16_t key[3] = {0, 0, 0}; // that colour (full samples)
    int grey_depth = 8;          // smallest grey depth holding every value
};

// Notes one pixel's alpha (samples of 8 or 16 bits, opaque the maximum):
// whether the picture has transparency, whether every alpha is 0 or the
// maximum, and whether the transparent pixels share one colour that a tRNS
// colour key could stand for.
template <typename T> static void note_alpha(analysis &a, const T *p, T opaque) {
    if (p[3] == opaque) return;
    a.alpha = true;
    if (p[3] != 0) {
        a.binary_alpha = false;
    } else if (!a.have_key) {
        a.have_key = true;
        a.key[0] = p[0], a.key[1] = p[1], a.key[2] = p[2];
    } else if (a.key[0] != p[0] || a.key[1] != p[1] || a.key[2] != p[2]) {
        a.key_ok = false;
    }
}

// The smallest of 1, 2, 4, 8 bits holding every grey value marked in seen.
int grey_depth_of(const bool seen[256]) {
    for (int d : {1, 2, 4}) {
        int step = 255 / ((1 << d) - 1);
        bool ok = true;
        for (int v = 0; v < 256 && ok; ++v)
            if (seen[v] && v % step != 0) ok = false;
        if (ok) return d;
    }
    return 8;
}

// Analyses 8-bit pixels; colours receives the palette candidates.
analysis analyse8(const rgba_image *image, colour_table *colours) {
    analysis a;
    const int64_t n = (int64_t)image->width * image->height;
    const unsigned char *p = image->pixels;
    bool seen[256] = {};
    uint32_t last = 0;
    int last_slot = -1;
    for (int64_t i = 0; i < n; ++i, p += 4) {
        if (p[0] != p[1] || p[1] != p[2]) a.grey = false;
        seen[p[0]] = true;
        note_alpha(a, p, (unsigned char)255);
        if (!colours->overflow) {
            uint32_t c = pack_rgba(p);
            if (last_slot < 0 || c != last) {
                last = c;
                last_slot = colours->find(c);
            }
            if (last_slot >= 0) ++colours->count[last_slot];
        }
    }
    if (a.alpha && a.binary_alpha && a.key_ok) {
        // The key must not be the colour of an opaque pixel.
        p = image->pixels;
        for (int64_t i = 0; i < n && a.key_ok; ++i, p += 4)
            if (p[3] == 255 && p[0] == a.key[0] && p[1] == a.key[1] && p[2] == a.key[2]) a.key_ok = false;
    }
    a.grey_depth = a.grey ? grey_depth_of(seen) : 8;
    return a;
}

analysis analyse16(const rgba_image *image) {
    analysis a;
    const int64_t n = (int64_t)image->width * image->height;
    const uint16_t *p = image->samples16();
    for (int64_t i = 0; i < n; ++i, p += 4) {
        if (p[0] != p[1] || p[1] != p[2]) a.grey = false;
        note_alpha(a, p, (uint16_t)65535);
    }
    if (a.alpha && a.binary_alpha && a.key_ok) {
        p = image->samples16();
        for (int64_t i = 0; i < n && a.key_ok; ++i, p += 4)
            if (p[3] == 65535 && p[0] == a.key[0] && p[1] == a.key[1] && p[2] == a.key[2]) a.key_ok = false;
    }
    a.grey_depth = 16;
    return a;
}

// The narrowest direct (non-palette) layout that holds the analysed pixels.
layout direct_layout(const analysis &a, bool wide) {
    layout l;
    const bool keyed = a.alpha && a.binary_alpha && a.key_ok;
    if (a.grey && (!a.alpha || keyed)) {
        l.colour_type = CT_GREY;
        l.depth = wide ? 16 : a.grey_depth;
    } else if (a.grey) {
        l.colour_type = CT_GREY_ALPHA;
        l.depth = wide ? 16 : 8;
    } else if (!a.alpha || keyed) {
        l.colour_type = CT_RGB;
        l.depth = wide ? 16 : 8;
    } else {
        l.colour_type = CT_RGBA;
        l.depth = wide ? 16 : 8;
    }
    if (keyed) {
        l.key = true;
        int shift = wide ? 0 : 8 - l.depth;
        for (int c = 0; c < 3; ++c) l.key_value[c] = (uint16_t)(a.key[c] >> shift);
    }
    return l;
}

// The palette layout of the colours seen: non-opaque entries first (so
// tRNS stops at the last of them), each group by falling count.
layout palette_layout(const colour_table &colours) {
    struct entry {
        uint32_t colour, count;
    } entries[256];
    int n = 0;
    for (int i = 0; i < colour_table::slots; ++i)
        if (colours.used[i]) entries[n++] = {colours.colour[i], colours.count[i]};
    std::sort(entries, entries + n, [](const entry &x, const entry &y) {
        bool xo = (x.colour >> 24) == 255, yo = (y.colour >> 24) == 255;
        if (xo != yo) return !xo;
        if (x.count != y.count) return x.count > y.count;
        return x.colour < y.colour;
    });
    layout l;
    l.colour_type = CT_PALETTE;
    l.palette_size = n;
    l.depth = n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8;
    for (int i = 0; i < n; ++i) {
        l.palette[i] = entries[i].colour;
        if ((entries[i].colour >> 24) != 255) l.trns_size = i + 1;
    }
    return l;
}

// One byte a pixel: each pixel's palette index. Null when it cannot be
// allocated.
unsigned char *make_index_plane(const rgba_image *image, const layout &l) {
    const int64_t n = (int64_t)image->width * image->height;
    auto *plane = (unsigned char *)malloc((size_t)n);
    if (!plane) return nullptr;
    // The table maps each colour to its entry.
    colour_table table;
    for (int i = 0; i < l.palette_size; ++i) table.count[table.find(l.palette[i])] = (uint32_t)i;
    const unsigned char *p = image->pixels;
    uint32_t last = 0;
    unsigned char last_index = 0;
    bool have_last = false;
    for (int64_t i = 0; i < n; ++i, p += 4) {
        uint32_t c = pack_rgba(p);
        if (!have_last || c != last) {
            last = c;
            last_index = (unsigned char)table.count[table.find(c)];
            have_last = true;
        }
        plane[i] = last_index;
    }
    return plane;
}

// ---------------------------------------------------------------- rows

void put16(unsigned char *q, unsigned v) {
    q[0] = (unsigned char)(v >> 8);
    q[1] = (unsigned char)v;
}

// Packs row y of the picture in layout l into out (row_bytes(l) bytes).
void pack_row(const rgba_image *image, const layout &l, const unsigned char *index_plane, int y, unsigned char *out) {
    const int w = image->width;
    const size_t first = (size_t)y * w;
    if (l.depth == 16) {
        const uint16_t *p = image->samples16() + first * 4;
        switch (l.colour_type) {
        case CT_GREY:
            for (int x = 0; x < w; ++x) put16(out + 2 * x, p[4 * x]);
            break;
        case CT_GREY_ALPHA:
            for (int x = 0; x < w; ++x) put16(out + 4 * x, p[4 * x]), put16(out + 4 * x + 2, p[4 * x + 3]);
            break;
        case CT_RGB:
            for (int x = 0; x < w; ++x)
                for (int c = 0; c < 3; ++c) put16(out + 6 * x + 2 * c, p[4 * x + c]);
            break;
        default:
            for (int x = 0; x < 4 * w; ++x) put16(out + 2 * x, p[x]);
            break;
        }
        return;
    }
    const unsigned char *p = image->pixels + first * 4;
    if (l.depth < 8) {
        // Grey or palette samples of 1, 2 or 4 bits, most significant first.
        const int d = l.depth, per_byte = 8 / d;
        const unsigned char *idx = l.colour_type == CT_PALETTE ? index_plane + first : nullptr;
        memset(out, 0, row_bytes(l, w));
        for (int x = 0; x < w; ++x) {
            unsigned s = idx ? idx[x] : (unsigned)(p[4 * x] >> (8 - d));
            out[x / per_byte] |= (unsigned char)(s << (8 - d - (x % per_byte) * d));
        }
        return;
    }
    switch (l.colour_type) {
    case CT_PALETTE:
        memcpy(out, index_plane + first, (size_t)w);
        break;
    case CT_GREY:
        for (int x = 0; x < w; ++x) out[x] = p[4 * x];
        break;
    case CT_GREY_ALPHA:
        for (int x = 0; x < w; ++x) out[2 * x] = p[4 * x], out[2 * x + 1] = p[4 * x + 3];
        break;
    case CT_RGB:
        for (int x = 0; x < w; ++x) out[3 * x] = p[4 * x], out[3 * x + 1] = p[4 * x + 1], out[3 * x + 2] = p[4 * x + 2];
        break;
    default:
        memcpy(out, p, (size_t)w * 4);
        break;
    }
}

unsigned paeth(unsigned a, unsigned b, unsigned c) {
    int p = (int)a + (int)b - (int)c;
    int pa = abs(p - (int)a), pb = abs(p - (int)b), pc = abs(p - (int)c);
    if (pa <= pb && pa <= pc) return a;
    return pb <= pc ? b : c;
}

// Filters one row of n bytes with type f into out (n bytes, no type byte).
// prev is the row above (zeros for the first row), bpp the filter distance.
void filter_row(int f, const unsigned char *cur, const unsigned char *prev, size_t n, size_t bpp, unsigned char *out) {
    switch (f) {
    case 0:
        memcpy(out, cur, n);
        break;
    case 1:
        for (size_t i = 0; i < n; ++i) out[i] = (unsigned char)(cur[i] - (i >= bpp ? cur[i - bpp] : 0));
        break;
    case 2:
        for (size_t i = 0; i < n; ++i) out[i] = (unsigned char)(cur[i] - prev[i]);
        break;
    case 3:
        for (size_t i = 0; i < n; ++i)
            out[i] = (unsigned char)(cur[i] - (((i >= bpp ? cur[i - bpp] : 0) + (unsigned)prev[i]) >> 1));
        break;
    default:
        for (size_t i = 0; i < n; ++i) {
            unsigned a = i >= bpp ? cur[i - bpp] : 0, c = i >= bpp ? prev[i - bpp] : 0;
            out[i] = (unsigned char)(cur[i] - paeth(a, prev[i], c));
        }
        break;
    }
}

uint64_t sum_abs(const unsigned char *row, size_t n) {
    uint64_t s = 0;
    for (size_t i = 0; i < n; ++i) s += (uint64_t)abs((int)(signed char)row[i]);
    return s;
}

// Row scratch of one filtering pass: the packed row above and the current
// one, and one filtered row per fixed filter for the adaptive choice.
struct row_scratch {
    byte_ptr block;
    size_t n = 0;
    unsigned char *prev() { return block.get(); }
    unsigned char *cur() { return block.get() + n; }
    unsigned char *trial(int f) { return block.get() + (2 + f) * n; }
    bool alloc(size_t row) {
        n = row;
        block.reset((unsigned char *)malloc((2 + 5) * row));
        return block != nullptr;
    }
};

// Fills filtered (height x (row + 1) bytes) with the picture in layout l
// under filter setting f.
void filter_image(const rgba_image *image, const layout &l, const unsigned char *index_plane, int f, row_scratch *rows,
                  unsigned char *filtered) {
    const size_t n = row_bytes(l, image->width), bpp = filter_distance(l);
    memset(rows->prev(), 0, n);
    unsigned char *q = filtered;
    for (int y = 0; y < image->height; ++y, q += n + 1) {
        pack_row(image, l, index_plane, y, rows->cur());
        if (f != adaptive) {
            q[0] = (unsigned char)f;
            filter_row(f, rows->cur(), rows->prev(), n, bpp, q + 1);
        } else {
            int best = 0;
            uint64_t best_sum = UINT64_MAX;
            for (int t = 0; t < 5; ++t) {
                filter_row(t, rows->cur(), rows->prev(), n, bpp, rows->trial(t));
                uint64_t s = sum_abs(rows->trial(t), n);
                if (s < best_sum) best_sum = s, best = t;
            }
            q[0] = (unsigned char)best;
            memcpy(q + 1, rows->trial(best), n);
        }
        memcpy(rows->prev(), rows->cur(), n);
    }
}

// ---------------------------------------------------------------- chunks

void put32(unsigned char *q, uint32_t v) {
    q[0] = (unsigned char)(v >> 24), q[1] = (unsigned char)(v >> 16), q[2] = (unsigned char)(v >> 8);
    q[3] = (unsigned char)v;
}

// Writes a chunk of type and len data bytes at q (the data may already be in
// place at q + 8 when data is null); returns the end.
unsigned char *put_chunk(unsigned char *q, const char *type, const unsigned char *data, size_t len) {
    put32(q, (uint32_t)len);
    memcpy(q + 4, type, 4);
    if (data && len) memcpy(q + 8, data, len);
    put32(q + 8 + len, libdeflate_crc32(0, q + 4, len + 4));
    return q + 12 + len;
}

// Writes signature, IHDR, the complete iCCP chunk (when profile is not
// null), PLTE and tRNS at q; returns the end.
unsigned char *put_header(unsigned char *q, const layout &l, int width, int height, const unsigned char *profile,
                          size_t profile_size) {
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    memcpy(q, signature, 8);
    q += 8;
    unsigned char ihdr[13];
    put32(ihdr, (uint32_t)width);
    put32(ihdr + 4, (uint32_t)height);
    ihdr[8] = (unsigned char)l.depth;
    ihdr[9] = (unsigned char)l.colour_type;
    ihdr[10] = ihdr[11] = ihdr[12] = 0;
    q = put_chunk(q, "IHDR", ihdr, 13);
    if (profile) {
        memcpy(q, profile, profile_size);
        q += profile_size;
    }
    if (l.colour_type == CT_PALETTE) {
        unsigned char plte[768], trns[256];
        for (int i = 0; i < l.palette_size; ++i) {
            plte[3 * i] = (unsigned char)l.palette[i];
            plte[3 * i + 1] = (unsigned char)(l.palette[i] >> 8);
            plte[3 * i + 2] = (unsigned char)(l.palette[i] >> 16);
            trns[i] = (unsigned char)(l.palette[i] >> 24);
        }
        q = put_chunk(q, "PLTE", plte, 3 * (size_t)l.palette_size);
        if (l.trns_size > 0) q = put_chunk(q, "tRNS", trns, (size_t)l.trns_size);
    }
    if (l.key) {
        unsigned char key[6];
        for (int c = 0; c < 3; ++c) put16(key + 2 * c, l.key_value[c]);
        q = put_chunk(q, "tRNS", key, l.colour_type == CT_GREY ? 2 : 6);
    }
    return q;
}

struct compressor_deleter {
    void operator()(libdeflate_compressor *c) const { libdeflate_free_compressor(c); }
};
using compressor_ptr = std::unique_ptr<libdeflate_compressor, compressor_deleter>;

// Upper bound of the header bytes of any layout (signature, IHDR, PLTE,
// tRNS), and of the IDAT framing for k chunks.
constexpr size_t max_header = 8 + 25 + (12 + 768) + (12 + 256);

} // namespace

int encode_png(rgba_image *image, size_t limit, byte_buffer *out, bool release_pixels, const image_meta *meta) {
    out->clear();
    const int w = image->width, h = image->height;
    if (w <= 0 || h <= 0 || !image->pixels) return 0;
    const bool wide = image->depth == 16;

    // Candidate layouts: the direct one, and the palette when it holds the
    // colours (never for 16-bit samples).
    layout candidates[2];
    int count = 0;
    // The profile goes with every candidate, so it is counted in the fixed
    // bytes of each: an RGB profile needs a colour type holding RGB (a
    // palette does), a grey one a grey type.
    byte_ptr profile;
    size_t profile_size = 0;
    {
        colour_table colours;
        analysis a = wide ? analyse16(image) : analyse8(image, &colours);
        const bool rgb_profile = icc_space_is(meta, "RGB ");
        const bool grey_profile = a.grey && icc_space_is(meta, "GRAY");
        if (rgb_profile) a.grey = false;
        if ((rgb_profile || grey_profile) && !png_iccp_chunk(meta->icc.get(), meta->icc_size, &profile, &profile_size))
            return 0;
        candidates[count++] = direct_layout(a, wide);
        if (!wide && !colours.overflow && !grey_profile) {
            // A palette no narrower than the grey layout only reorders its
            // values and adds a PLTE chunk: not tried.
            layout pal = palette_layout(colours);
            const layout &d = candidates[0];
            if (!(d.colour_type == CT_GREY && d.depth <= pal.depth)) candidates[count++] = pal;
        }
    }

    byte_ptr index_plane;
    for (int i = 0; i < count; ++i)
        if (candidates[i].colour_type == CT_PALETTE) {
            index_plane.reset(make_index_plane(image, candidates[i]));
            // Without its index plane the palette is not tried.
            if (!index_plane) count = i;
        }

    size_t widest = 0;
    for (int i = 0; i < count; ++i) widest = std::max(widest, row_bytes(candidates[i], w));
    const size_t filtered_size = (widest + 1) * (size_t)h;
    byte_ptr filtered((unsigned char *)malloc(filtered_size));
    row_scratch rows;
    compressor_ptr fast(libdeflate_alloc_compressor(search_level));
    if (!filtered || !rows.alloc(widest) || !fast) return 0;

    // The output block: headers, then the compressed data at `at`, then the
    // last IDAT's CRC and IEND. Each trial may fill at most `room` bytes.
    // Without a caller's limit the first block guesses half the bound and
    // grows once when a trial does not fit.
    const size_t bound = libdeflate_zlib_compress_bound(fast.get(), filtered_size);
    size_t room = bound;
    if (limit > 0)
        room = std::min(bound, limit + limit / 8);
    else if (bound > (1u << 20))
        room = bound / 2;
    const size_t chunks_max = bound / max_chunk + 1;
    const size_t at = max_header + profile_size + 8 + 12 * chunks_max;
    byte_ptr block((unsigned char *)malloc(at + room + deflate_slack + 16));
    auto compress = [&](libdeflate_compressor *c, size_t data_size, size_t avail) -> size_t {
        size_t n = libdeflate_zlib_compress(c, filtered.get(), data_size, block.get() + at, avail + deflate_slack);
        return n <= avail ? n : 0;
    };
    if (!block) return 0;

    // The search: sizes only.
    size_t best_total = SIZE_MAX;
    int best_layout = -1, best_filter = -1;
    int last_layout = -1, last_filter = -1;
    for (int li = 0; li < count; ++li) {
        const layout &l = candidates[li];
        const size_t data_size = (row_bytes(l, w) + 1) * (size_t)h;
        const size_t fixed = (fixed_bytes(l) + profile_size);
        for (int f = 0; f < filter_settings; ++f) {
            filter_image(image, l, index_plane.get(), f, &rows, filtered.get());
            last_layout = li, last_filter = f;
            size_t avail = room;
            if (best_total != SIZE_MAX) avail = best_total > fixed + 1 ? std::min(avail, best_total - fixed - 1) : 0;
            if (avail == 0) continue;
            size_t n = compress(fast.get(), data_size, avail);
            if (n == 0 && best_total == SIZE_MAX && limit == 0 && room < bound) {
                // The first guess of the block was too small.
                block.reset((unsigned char *)malloc(at + bound + deflate_slack + 16));
                if (!block) return 0;
                room = bound;
                n = compress(fast.get(), data_size, room);
            }
            if (n == 0) continue;
            if (n + fixed < best_total) best_total = n + fixed, best_layout = li, best_filter = f;
        }
    }
    if (best_layout < 0) {
        if (limit > 0) return 1;
        return 0;
    }

    // The winner, once more at the final level; the fast result when that
    // is not smaller.
    const layout &l = candidates[best_layout];
    const size_t data_size = (row_bytes(l, w) + 1) * (size_t)h;
    if (best_layout != last_layout || best_filter != last_filter)
        filter_image(image, l, index_plane.get(), best_filter, &rows, filtered.get());
    const size_t fast_n = best_total - (fixed_bytes(l) + profile_size);
    // From here on only the filtered rows are needed: the index plane, the
    // fast compressor and (when the caller allows) the picture go before the
    // level-12 compressor, whose working memory is large, is made.
    index_plane.reset();
    fast.reset();
    if (release_pixels) {
        free(image->pixels);
        image->pixels = nullptr;
    }
    size_t n = 0;
    {
        compressor_ptr strong(libdeflate_alloc_compressor(final_level));
        if (strong) n = compress(strong.get(), data_size, fast_n);
    }
    if (n == 0) {
        fast.reset(libdeflate_alloc_compressor(search_level));
        if (fast) n = compress(fast.get(), data_size, fast_n);
    }
    if (n == 0) return 0;
    filtered.reset();
    const size_t idat_chunks = (n + max_chunk - 1) / max_chunk;
    if (limit > 0 && n + (fixed_bytes(l) + profile_size) + 12 * (idat_chunks - 1) >= limit) return 1;

    // Lay the file out in the block: header, IDAT chunks (moved down into
    // place, first to last), IEND.
    unsigned char *base = block.get();
    unsigned char *q = put_header(base, l, w, h, profile.get(), profile_size);
    for (size_t done = 0; done < n;) {
        size_t len = std::min(max_chunk, n - done);
        memmove(q + 8, base + at + done, len);
        q = put_chunk(q, "IDAT", nullptr, len);
        done += len;
    }
    q = put_chunk(q, "IEND", nullptr, 0);
    out->size = (size_t)(q - base);
    out->data = std::move(block);
    return 1;
}

// ---------------------------------------------------------------- the row

namespace {

bool sniff(const unsigned char *b, int64_t size) {
    return size >= 8 && b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G';
}

int decode(const char *path, const unsigned char *data, int64_t size, const decode_options &o, rgba_image *image,
           image_meta *meta) {
    if (size >= 24 && memcmp(data + 12, "IHDR", 4) == 0) {
        const int64_t w = (int64_t)data[16] << 24 | data[17] << 16 | data[18] << 8 | data[19];
        const int64_t h = (int64_t)data[20] << 24 | data[21] << 16 | data[22] << 8 | data[23];
        if (!check_pixels(path, w, h, o.max_pixels)) return 0;
    }
    if (!png_read_meta(data, size, meta)) return fail_nomem(path);
    // The decoder is not to judge a profile, which is read (or dropped) on
    // its own.
    byte_buffer plain;
    if (!png_without_iccp(data, size, &plain)) return fail_nomem(path);
    if (plain.data) return decode_png(path, plain.data.get(), plain.size, image, o.keep16);
    return decode_png(path, data, size, image, o.keep16);
}

int encode(rgba_image *image, const encode_options &o, byte_buffer *out) {
    return encode_png(image, o.limit > 0 ? (size_t)o.limit : 0, out, o.release_pixels, o.meta);
}

// The input's own bytes as a lossless result: stripped of all metadata but
// the profile given.
int keep(const unsigned char *data, int64_t size, const image_meta *meta, byte_buffer *out) {
    return png_strip_meta(data, size, out) && png_add_meta(out, meta);
}

const char *const extensions[] = {"png", nullptr};

} // namespace

extern const codec png_codec = {
    TARVEL_FORMAT_PNG,
    "png",
    extensions,
    CAP_ALPHA | CAP_DEPTH16 | CAP_EXACT | CAP_PROFILE,
    QUALITY_SHRINK,
    true,
    sniff,
    decode,
    encode,
    nullptr,
    keep,
};
