// PNG output: our own encoder over libdeflate, and the search for the
// smallest file it can make of a picture.
//
// The picture is first analysed once: opacity, greyness, the grey values
// used, the distinct colours (up to 256) and whether the transparency is a
// single colour key. From that come the candidate layouts, each of which
// holds the pixels exactly:
//   - palette (at most 256 RGBA colours), 1, 2, 4 or 8 bits by the count,
//     in three orders: non-opaque entries first (so that tRNS ends at the
//     last of them) and the rest by falling frequency; by luminance; and a
//     chain through the colours that touch most often;
//   - the narrowest direct layout: grey at 1, 2, 4 or 8 bits when every
//     value allows it, grey + alpha, RGB or RGBA, with a tRNS colour key in
//     place of alpha when every pixel is opaque or fully transparent, all
//     transparent ones share one colour and no opaque one has it; 16 bits
//     per sample for a picture that carries 16-bit samples.
// The search has two rounds of sizes only. First every candidate layout
// under the five fixed filters and three per-row choices (by the sum of
// absolute values, by entropy, by trial deflate) at a fast level; data of
// more than 24 MB is sampled there (16 bands of rows). Then the best three
// (every trial, for small data) at level 12 over evenly spaced bands of
// rows (the whole data when small), since the fast level misjudges how much
// level 12 gains on each. The winner is compressed once at level 12 into the
// file's block, and the file is written in one write. With threads, the
// filtering runs in bands of rows, the compressions in segments
// (deflate_mt), the output stream one zlib stream of those segments.
//
// Small data (up to 256 KB) is compressed at the end by our own thorough
// compressor too (squeeze.h), kept when smaller. (It can judge the best few
// trials of tiny data; trying more than the best by level 12 paid little
// for its time.)
//
// Memory: besides the picture, one filtered buffer for all trials (at most
// height x (row + 1) bytes of the widest layout; large data only has the
// pages of its sampled bands written, in both rounds), the palette index
// plane of a palette candidate (one byte a pixel), the trials' row types
// (one byte a row each), and the compressors' own working memory with a
// block for each part they compress (at most 4 MB of data a part in the
// first round). Data of one deflate segment: the output block (about the
// winner's fast size) and the level-12 compressor of the final pass are made
// once the search is over and, in lossless mode, the picture has been let
// go. Data of several segments: the final pass filters each segment's rows
// from the picture into a buffer of their own and compresses them, as many
// at a time as 2.5 times the picture's pixel buffer has room for, into the
// output, giving back the picture's rows behind it.

#include <libdeflate.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <malloc.h>
#include <pthread.h>
#include <sys/mman.h>

#include "codecs/codec.h"
#include "codecs/png/deflate_mt.h"
#include "codecs/png/filters.h"
#include "codecs/png/palette_order.h"
#include "core/parallel.h"
#include "codecs/png/png.h"
#include "codecs/png/squeeze.h"
#include "core/errors.h"
#include "meta/meta.h"

namespace {

// Rounds of the thorough compressor's model on small data.
constexpr int squeeze_rounds = 4;
// Trials of tiny data the thorough compressor judges (the best by level 12).
constexpr int squeeze_finalists = 1;
// Trials of the second round, and the rows they compress: this many bands of
// together about sample_bytes.
constexpr int final_trials = 3;
constexpr size_t sample_bytes = (size_t)2 << 20;
constexpr int sample_bands = 8;
constexpr size_t small_data = 64 << 10;
// The level of the deflate row choice's trials on small data (level 1 on
// the rest). Over the PngSuite: levels 1, 6, 7 and 8 wrote 23857, 23772,
// 23748 and 23748 bytes, level 8 in a quarter more time than 7.
constexpr int small_trial_level = 7;
// The fast level of a search told to try every layout of small data
// (png_search::small_whole): level 2 ranked a palette's filters so far
// from level 11 that the best was not judged again (a 96 px icon of 96
// colours: 520 bytes, 422 so); level 6 costs little on such data.
constexpr int small_whole_level = 6;
// With threads, the fast trials of data of one part up to this size (a
// 512 px icon's RGBA, a 1280 x 800 screenshot's palette) run side by side,
// each filtering into a buffer of its own; from small_data up (below it a
// trial takes less than starting a thread). Their buffers together stay
// within side_by_side_memory (six of a 512 px icon's palette data, four of
// its RGBA); a search of more trials (the full one's up to 32) makes them
// one by one.
constexpr size_t side_by_side_max = (size_t)1280 << 10;
constexpr size_t side_by_side_memory = (size_t)6 << 20;
// Data above this size is sampled in the first round: this many bands of
// together about first_round_sample bytes.
constexpr size_t first_round_sample_from = (size_t)24 << 20;
constexpr size_t first_round_sample = (size_t)8 << 20;
constexpr int first_round_bands = 16;
// Filter settings: 0-4 the fixed PNG filters, then the per-row choices by
// the smallest sum of absolute values, by the row's entropy and by trial
// compression.
constexpr int by_sum = 5, by_entropy = 6, by_deflate = 7;
constexpr int filter_settings = 8;
// Largest IDAT chunk written.
constexpr size_t max_chunk = 0x7FFFFFFF;
// libdeflate fails a compression whose output would come within a few
// bytes of the end of its buffer: every call gets this much more room than
// the size it has to stay within, and the size is checked afterwards.
constexpr size_t deflate_slack = 32;
// The estimate under a caller's limit: its level, and the least share of
// its stream the final level is taken to make.
constexpr int estimate_level = 6;
constexpr double least_final_share = 0.65;

enum { CT_GREY = 0, CT_RGB = 2, CT_PALETTE = 3, CT_GREY_ALPHA = 4, CT_RGBA = 6 };

struct layout {
    int colour_type = CT_RGBA;
    int depth = 8; // bits per sample
    bool key = false;
    uint16_t key_value[3] = {0, 0, 0}; // tRNS colour key, in samples of `depth`
    int palette_size = 0;
    int trns_size = 0;          // palette alpha entries written
    uint32_t palette[256] = {}; // R | G << 8 | B << 16 | A << 24
    // The entry of each index of the index plane (which holds the first
    // palette candidate's order).
    unsigned char remap[256] = {};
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
layout palette_layout(const colour_table &colours, uint32_t *counts) {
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
        counts[i] = entries[i].count;
        l.remap[i] = (unsigned char)i;
        if ((entries[i].colour >> 24) != 255) l.trns_size = i + 1;
    }
    return l;
}

// The palette layout base with its entries in another order: order[k] is
// the entry of base that becomes entry k.
layout reordered(const layout &base, const int *order) {
    layout l = base;
    l.trns_size = 0;
    for (int k = 0; k < base.palette_size; ++k) {
        l.palette[k] = base.palette[order[k]];
        l.remap[order[k]] = (unsigned char)k;
        if ((l.palette[k] >> 24) != 255) l.trns_size = k + 1;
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
    // A palette layout reads the index plane alone: the picture may be gone.
    const unsigned char *p = image->pixels ? image->pixels + first * 4 : nullptr;
    if (l.depth < 8) {
        // Grey or palette samples of 1, 2 or 4 bits, most significant first.
        const int d = l.depth, per_byte = 8 / d;
        const unsigned char *idx = l.colour_type == CT_PALETTE ? index_plane + first : nullptr;
        memset(out, 0, row_bytes(l, w));
        for (int x = 0; x < w; ++x) {
            unsigned s = idx ? l.remap[idx[x]] : (unsigned)(p[4 * x] >> (8 - d));
            out[x / per_byte] |= (unsigned char)(s << (8 - d - (x % per_byte) * d));
        }
        return;
    }
    switch (l.colour_type) {
    case CT_PALETTE:
        for (int x = 0; x < w; ++x) out[x] = l.remap[index_plane[first + x]];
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

// Row scratch of one filtering pass: the packed row above and the current
// one, and the chooser of the per-row settings.
struct row_scratch {
    byte_ptr block;
    size_t n = 0;
    row_chooser chooser;
    row_choice kind = CHOOSE_SUM;
    size_t chooser_n = 0;
    bool have_chooser = false;
    int deflate_level = 1; // the level of the deflate choice's trials
    unsigned char *prev() { return block.get(); }
    unsigned char *cur() { return block.get() + n; }
    bool alloc(size_t row) {
        n = row;
        block.reset((unsigned char *)malloc(2 * row));
        return block != nullptr;
    }
    // The chooser for kind and rows of row_n bytes, made on first use;
    // false when memory runs out.
    bool choice(row_choice k, size_t row_n) {
        if (have_chooser && kind == k && chooser_n == row_n) return true;
        kind = k, chooser_n = row_n;
        have_chooser = chooser.init(k, row_n, deflate_level);
        return have_chooser;
    }
};

// The row choice of a per-row filter setting.
row_choice choice_of(int f) { return f == by_sum ? CHOOSE_SUM : f == by_entropy ? CHOOSE_ENTROPY : CHOOSE_DEFLATE; }

// The most threads (and bands of rows) one filtering pass uses.
constexpr int max_bands = 16;

// Bands of rows a filtering pass fills: the whole picture, or evenly
// spaced samples of it.
struct row_bands {
    int count = 0;
    int y0[max_bands], y1[max_bands];
};

// The whole picture in bands. Their number follows the picture's height
// alone, never the threads that fill them: a band starts its history
// afresh, so the file must not depend on how many threads made it.
row_bands whole_rows(int h) {
    // A band of fewer rows than this is not worth a thread.
    constexpr int min_band_rows = 256;
    row_bands b;
    b.count = std::max(1, std::min(max_bands, h / min_band_rows));
    for (int i = 0; i < b.count; ++i)
        b.y0[i] = (int)((int64_t)h * i / b.count), b.y1[i] = (int)((int64_t)h * (i + 1) / b.count);
    return b;
}

// count bands of rows of together about `bytes` bytes (rows of stride
// bytes), evenly spaced from the top to the bottom row.
row_bands sampled_rows(int h, size_t stride, size_t bytes, int count) {
    row_bands b;
    const int rows = std::max(1, (int)(bytes / (size_t)count / stride));
    if ((int64_t)rows * count * 2 > h) return whole_rows(h);
    b.count = count;
    for (int i = 0; i < count; ++i) {
        b.y0[i] = (int)((int64_t)(h - rows) * i / (count - 1));
        b.y1[i] = b.y0[i] + rows;
    }
    return b;
}

struct filter_pass {
    const rgba_image *image;
    const layout *l;
    const unsigned char *index_plane;
    int f;
    const unsigned char *types; // when not null: each row's filter type, chosen before
    const row_bands *bands;
    row_scratch *rows; // one for each band
    unsigned char *filtered;
    bool ok[max_bands];
    // When not null: band i is written into band_out[i] (its first row at
    // the start) rather than at its place in filtered.
    unsigned char *const *band_out = nullptr;
};

// Filters the rows of band i of a pass. A band starts its history afresh:
// a chooser that compresses rows after the ones before sees only its own.
void filter_band(void *context, int i) {
    auto *p = (filter_pass *)context;
    const rgba_image *image = p->image;
    const layout &l = *p->l;
    row_scratch *rows = &p->rows[i];
    const size_t n = row_bytes(l, image->width), bpp = filter_distance(l);
    const int y0 = p->bands->y0[i], y1 = p->bands->y1[i];
    p->ok[i] = false;
    if ((!rows->block || rows->n < n) && !rows->alloc(n)) return;
    if (p->f >= by_sum && !p->types && !rows->choice(choice_of(p->f), n)) return;
    if (y0 == 0)
        memset(rows->prev(), 0, n);
    else
        pack_row(image, l, p->index_plane, y0 - 1, rows->prev());
    unsigned char *start = p->band_out ? p->band_out[i] : p->filtered + (size_t)y0 * (n + 1), *q = start;
    for (int y = y0; y < y1; ++y, q += n + 1) {
        pack_row(image, l, p->index_plane, y, rows->cur());
        if (p->f < by_sum || p->types) {
            q[0] = p->types ? p->types[y] : (unsigned char)p->f;
            png_filter_row(q[0], rows->cur(), rows->prev(), n, bpp, q + 1);
        } else {
            rows->chooser.choose(rows->cur(), rows->prev(), bpp, start, (size_t)(q - start), q);
        }
        memcpy(rows->prev(), rows->cur(), n);
    }
    p->ok[i] = true;
}

// Fills the rows of `bands` in filtered (height x (row + 1) bytes) with
// the picture in layout l under filter setting f (or the filter types of
// each row, when types is not null), on up to `threads` threads (rows holds
// max_bands scratches, each made on first use); false when memory runs
// out.
bool filter_image(const rgba_image *image, const layout &l, const unsigned char *index_plane, int f,
                  const unsigned char *types, const row_bands &bands, row_scratch *rows, int threads,
                  unsigned char *filtered) {
    filter_pass p{image, &l, index_plane, f, types, &bands, rows, filtered, {}, nullptr};
    run_parallel(bands.count, threads, filter_band, &p);
    for (int i = 0; i < bands.count; ++i)
        if (!p.ok[i]) return false;
    return true;
}

// Gives the pages of [from, to) back to the system (their contents are
// not needed again); the block stays allocated.
void discard(unsigned char *from, unsigned char *to) {
    const uintptr_t page = 4096;
    const uintptr_t a = ((uintptr_t)from + page - 1) & ~(page - 1), b = (uintptr_t)to & ~(page - 1);
    if (b > a) madvise((void *)a, b - a, MADV_DONTNEED);
}

// About the working memory of one compressor at the final level.
constexpr size_t strong_compressor_bytes = (size_t)10 << 20;

// The final pass of data split into deflate segments, made from the picture
// segment by segment: each segment's rows are filtered into a buffer of
// their own and compressed, on up to `threads` threads, and the segments
// are joined in order into out (a zlib stream of at most avail bytes). The
// filter types of every row are given (types). With `release`, the rows of
// the picture no segment needs any more are given back as the pass goes.
// Makes the same stream as filtering the whole picture and compressing it
// with zlib_compress_segments, whatever the threads. Returns its size, 0
// when it does not fit or memory runs out.
//
// Memory: a segment starts only while what the pass holds stays within
// `budget` bytes, or when none is under way; segments start in order. What
// it holds: the picture's rows still kept, the output so far, the outputs
// of segments waiting to be joined, and for each thread the most one of its
// segments took (rows, compressor, expected output). A thread keeps that
// much even between segments: its compressor and room for rows are its own
// until the pass ends, once it has written into them, and the outputs it
// made go back to its own arena of the allocator.
struct final_pass {
    rgba_image *image;
    const layout *l;
    const unsigned char *index_plane;
    const unsigned char *types;
    int segments, level;
    bool release;
    size_t stride, n, row_pixels, budget, expect;
    row_scratch *rows; // one for each thread
    // Each thread's compressor and room for its segment's rows.
    libdeflate_compressor *strong[max_bands] = {};
    unsigned char *band[max_bands] = {};
    unsigned char *out;
    size_t avail;

    pthread_mutex_t lock;
    pthread_cond_t changed;
    bool ok = true;
    int next_start = 0, next_join = 0, running = 0;
    // The most a segment took, for each thread of the pass.
    size_t footprint[max_bands] = {};
    size_t at = 2;         // bytes of out written
    size_t held = 0;       // the outputs of finished segments waiting to be joined
    int kept_from = 0;     // picture rows above this one are given back
    int next_filtered = 0; // segments before this one are all filtered
    uint32_t adler = 1;
    struct one {
        bool filtered = false, done = false, in_place = false;
        size_t cost = 0; // its output, while counted in held
        unsigned char *z = nullptr;
        size_t z_size = 0;
        uint32_t adler = 1;
        size_t len = 0;
    } seg[max_segments];
};

// Picture bytes the pass still holds.
size_t picture_held(const final_pass &p) {
    if (!p.image->pixels) return 0;
    return (size_t)(p.image->height - (p.release ? p.kept_from : 0)) * p.row_pixels;
}

// The adler32 of a followed by b (len_b bytes), from the two.
uint32_t adler32_joined(uint32_t a, uint32_t b, size_t len_b) {
    constexpr uint32_t base = 65521;
    const uint32_t rem = (uint32_t)(len_b % base);
    uint32_t s1 = a & 0xFFFF, s2 = (uint32_t)(((uint64_t)rem * s1) % base);
    s1 += (b & 0xFFFF) + base - 1;
    s2 += (a >> 16) + (b >> 16) + base - rem;
    if (s1 >= base) s1 -= base;
    if (s1 >= base) s1 -= base;
    if (s2 >= 2 * base) s2 -= 2 * base;
    if (s2 >= base) s2 -= base;
    return s1 | s2 << 16;
}

// Joins the finished segments that are next in order (the lock held).
void join_ready(final_pass *p) {
    while (p->next_join < p->segments && p->seg[p->next_join].done) {
        final_pass::one &s = p->seg[p->next_join];
        if (p->ok && s.z_size > 0 && p->at + s.z_size + 4 <= p->avail) {
            if (!s.in_place) memcpy(p->out + p->at, s.z, s.z_size);
            p->at += s.z_size;
            p->adler = p->next_join == 0 ? s.adler : adler32_joined(p->adler, s.adler, s.len);
        } else {
            p->ok = false;
        }
        free(s.z);
        s.z = nullptr;
        p->held -= s.cost;
        ++p->next_join;
    }
}

// Where segment i's data lies, the picture rows it filters, and what it
// takes while under way.
struct segment_span {
    size_t from, to;
    int ya, yb;
    size_t rows_bytes, cost;
};
segment_span span_of(const final_pass &p, int i) {
    segment_span r;
    deflate_segment_range(p.n, p.segments, i, &r.from, &r.to);
    r.ya = (int)(r.from / p.stride), r.yb = (int)((r.to + p.stride - 1) / p.stride);
    r.rows_bytes = (size_t)(r.yb - r.ya) * p.stride + 1;
    const size_t len = r.to - r.from;
    const size_t z_expect = std::min(len + 1024, (size_t)((double)len * (double)p.expect / (double)p.n) + 65536);
    r.cost = r.rows_bytes + strong_compressor_bytes + z_expect;
    return r;
}

// Filters and compresses segment i, begun by thread `slot` (the lock not
// held); into: where to compress it in place, or null.
void run_segment(final_pass *p, int i, int slot, unsigned char *into, size_t into_room) {
    final_pass::one &s = p->seg[i];
    const segment_span r = span_of(*p, i);
    const size_t from = r.from, len = r.to - r.from;
    const int ya = r.ya, yb = r.yb;
    unsigned char *const band = p->band[slot];
    bool filtered = false;
    {
        row_bands b;
        b.count = 1, b.y0[0] = ya, b.y1[0] = yb;
        unsigned char *const outs[1] = {band};
        filter_pass f{p->image, p->l, p->index_plane, 0, p->types, &b, &p->rows[slot], nullptr, {}, outs};
        filter_band(&f, 0);
        filtered = f.ok[0];
    }
    // The rows above the one before the first unfiltered segment's first
    // are done with.
    pthread_mutex_lock(&p->lock);
    s.filtered = true;
    while (p->next_filtered < p->segments && p->seg[p->next_filtered].filtered) ++p->next_filtered;
    if (p->release && p->image->pixels && filtered) {
        int keep = p->image->height;
        if (p->next_filtered < p->segments) {
            size_t f0 = 0, t0 = 0;
            deflate_segment_range(p->n, p->segments, p->next_filtered, &f0, &t0);
            keep = std::max(0, (int)(f0 / p->stride) - 1);
        }
        if (keep > p->kept_from) {
            discard(p->image->pixels + (size_t)p->kept_from * p->row_pixels,
                    p->image->pixels + (size_t)keep * p->row_pixels);
            p->kept_from = keep;
        }
    }
    pthread_cond_broadcast(&p->changed);
    pthread_mutex_unlock(&p->lock);

    unsigned char *z = nullptr;
    size_t z_size = 0;
    uint32_t adler = 1;
    if (filtered) {
        z_size = deflate_compress_segment(band + (from - (size_t)ya * p->stride), len, p->level, i == p->segments - 1,
                                          &z, into, into_room, p->strong[slot]);
        adler = libdeflate_adler32(1, band + (from - (size_t)ya * p->stride), len);
    }

    pthread_mutex_lock(&p->lock);
    if (!z_size) p->ok = false;
    s.z = z, s.z_size = z_size, s.adler = adler, s.done = true;
    // Until joined, its output is held beside what its thread takes next.
    s.cost = s.in_place ? 0 : z_size;
    p->held += s.cost;
    --p->running;
    join_ready(p);
    pthread_cond_broadcast(&p->changed);
    pthread_mutex_unlock(&p->lock);
}

// One thread of the pass: it takes the next segment whenever what the pass
// holds leaves room for it (slot: the thread's own index).
void final_worker(void *context, int slot) {
    auto *p = (final_pass *)context;
    pthread_mutex_lock(&p->lock);
    for (;;) {
        // The next segment when what the pass would hold with it fits; with
        // none under way, whatever it costs, by a thread that has taken one
        // before (or the first), so that the pass goes on without a thread
        // more keeping memory.
        auto may_take = [&] {
            const size_t mine = p->footprint[slot];
            size_t total = picture_held(*p) + p->at + p->held + std::max(mine, span_of(*p, p->next_start).cost);
            size_t others = 0;
            for (int k = 0; k < max_bands; ++k)
                if (k != slot) others += p->footprint[k];
            if (total + others <= p->budget) return true;
            return p->running == 0 && (mine > 0 || others == 0);
        };
        while (p->ok && p->next_start < p->segments && !may_take()) pthread_cond_wait(&p->changed, &p->lock);
        if (!p->ok || p->next_start == p->segments) break;
        const int i = p->next_start++;
        final_pass::one &s = p->seg[i];
        const segment_span r = span_of(*p, i);
        p->footprint[slot] = std::max(p->footprint[slot], r.cost);
        ++p->running;
        s.len = r.to - r.from;
        s.in_place = p->next_join == i;
        unsigned char *into = s.in_place ? p->out + p->at : nullptr;
        const size_t into_room = s.in_place && p->at + 16 <= p->avail ? p->avail - p->at - 4 : 0;
        pthread_mutex_unlock(&p->lock);
        run_segment(p, i, slot, into, into_room);
        pthread_mutex_lock(&p->lock);
    }
    pthread_cond_broadcast(&p->changed);
    pthread_mutex_unlock(&p->lock);
}

size_t stream_final_pass(rgba_image *image, const layout &l, const unsigned char *index_plane,
                         const unsigned char *types, int segments, int level, int threads, bool release, size_t budget,
                         size_t expect, row_scratch *rows, unsigned char *out, size_t avail) {
    if (avail < 6 || segments > max_segments) return 0;
    std::unique_ptr<final_pass> p(new (std::nothrow) final_pass);
    if (!p) return 0;
    p->image = image, p->l = &l, p->index_plane = index_plane, p->types = types;
    p->segments = segments, p->level = level, p->release = release;
    p->stride = row_bytes(l, image->width) + 1, p->n = p->stride * (size_t)image->height;
    p->row_pixels = (size_t)image->width * image->pixel_bytes();
    p->expect = std::max<size_t>(1, expect), p->rows = rows;
    p->out = out, p->avail = avail;
    // Two segments at once always fit, beside the whole picture and its
    // output: the budget of a picture small beside what the process holds
    // besides it is next to nothing (none below about 13 MB of pixels), and
    // it would run its segments one at a time where a second thread halves
    // the pass (a 1920 x 1200 wallpaper's two segments: 3.2 s to 1.6 s).
    const size_t two_at_once = (size_t)image->height * p->row_pixels + p->expect + 2 * span_of(*p, 0).cost;
    p->budget = std::max(budget, two_at_once);
    if (pthread_mutex_init(&p->lock, nullptr) != 0) return 0;
    if (pthread_cond_init(&p->changed, nullptr) != 0) {
        pthread_mutex_destroy(&p->lock);
        return 0;
    }
    out[0] = 0x78, out[1] = 0xDA;
#ifdef __GLIBC__
    // What the search freed goes back to the system first.
    malloc_trim(0);
#endif
    // Each thread's compressor and rows are made here, on the calling
    // thread: what a thread allocates goes back to its own arena of the
    // allocator when freed, where it stays resident for the rest of the
    // process. With too little memory for all of them, fewer threads.
    size_t most_rows = 0;
    for (int i = 0; i < segments; ++i) most_rows = std::max(most_rows, span_of(*p, i).rows_bytes);
    compressor_ptr strong[max_bands];
    byte_ptr bands[max_bands];
    int workers = 0;
    for (const int most = std::max(1, std::min({threads, max_bands, segments})); workers < most; ++workers) {
        strong[workers].reset(libdeflate_alloc_compressor(level));
        bands[workers].reset((unsigned char *)malloc(most_rows));
        if (!strong[workers] || !bands[workers]) break;
        p->strong[workers] = strong[workers].get(), p->band[workers] = bands[workers].get();
    }
    if (workers > 0) run_parallel(workers, workers, final_worker, p.get());
    pthread_cond_destroy(&p->changed);
    pthread_mutex_destroy(&p->lock);
    for (final_pass::one &s : p->seg) free(s.z);
    if (workers == 0 || !p->ok || p->next_join != segments) return 0;
    const size_t at = p->at;
    const uint32_t adler = p->adler;
    out[at] = (unsigned char)(adler >> 24), out[at + 1] = (unsigned char)(adler >> 16);
    out[at + 2] = (unsigned char)(adler >> 8), out[at + 3] = (unsigned char)adler;
    return at + 4;
}

// The filter type of every row under per-row setting f, as filtering the
// whole picture in whole_rows bands chooses it, into types (h bytes), on up
// to `threads` threads. A band's filtered rows are kept only as far back as
// the choice reads them (row_chooser_history bytes), in a window that
// slides down the band. False when memory runs out.
struct choose_pass {
    const rgba_image *image;
    const layout *l;
    const unsigned char *index_plane;
    int f;
    const row_bands *bands;
    row_scratch *rows;
    unsigned char *types;
    bool ok[max_bands];
};

void choose_band(void *context, int i) {
    auto *p = (choose_pass *)context;
    const rgba_image *image = p->image;
    const layout &l = *p->l;
    row_scratch *rows = &p->rows[i];
    const size_t n = row_bytes(l, image->width), bpp = filter_distance(l), stride = n + 1;
    const int y0 = p->bands->y0[i], y1 = p->bands->y1[i];
    p->ok[i] = false;
    if (p->f < by_sum) {
        memset(p->types + y0, p->f, (size_t)(y1 - y0));
        p->ok[i] = true;
        return;
    }
    if ((!rows->block || rows->n < n) && !rows->alloc(n)) return;
    if (!rows->choice(choice_of(p->f), n)) return;
    const size_t room = 2 * (row_chooser_history + stride);
    byte_ptr window((unsigned char *)malloc(room));
    if (!window) return;
    if (y0 == 0)
        memset(rows->prev(), 0, n);
    else
        pack_row(image, l, p->index_plane, y0 - 1, rows->prev());
    unsigned char *w = window.get();
    size_t at = 0;
    for (int y = y0; y < y1; ++y) {
        if (at + stride > room) {
            const size_t keep = std::min(at, row_chooser_history);
            memmove(w, w + at - keep, keep);
            at = keep;
        }
        pack_row(image, l, p->index_plane, y, rows->cur());
        rows->chooser.choose(rows->cur(), rows->prev(), bpp, w, at, w + at);
        p->types[y] = w[at];
        at += stride;
        memcpy(rows->prev(), rows->cur(), n);
    }
    p->ok[i] = true;
}

bool choose_types(const rgba_image *image, const layout &l, const unsigned char *index_plane, int f, int threads,
                  row_scratch *rows, unsigned char *types) {
    const row_bands all = whole_rows(image->height);
    choose_pass p{image, &l, index_plane, f, &all, rows, types, {}};
    run_parallel(all.count, threads, choose_band, &p);
    for (int i = 0; i < all.count; ++i)
        if (!p.ok[i]) return false;
    return true;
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

// Lays the file out in block, whose compressed image data (n bytes) sits at
// offset at: the header, the IDAT chunks (the data moved down into place,
// first to last), IEND; the block becomes out's. A file that would not be
// smaller than limit (> 0) is not written: out stays empty.
void lay_out_file(byte_ptr block, size_t at, size_t n, const layout &l, int width, int height,
                  const unsigned char *profile, size_t profile_size, size_t limit, byte_buffer *out) {
    const size_t idat_chunks = (n + max_chunk - 1) / max_chunk;
    if (limit > 0 && n + (fixed_bytes(l) + profile_size) + 12 * (idat_chunks - 1) >= limit) return;
    unsigned char *base = block.get();
    unsigned char *q = put_header(base, l, width, height, profile, profile_size);
    for (size_t done = 0; done < n;) {
        size_t len = std::min(max_chunk, n - done);
        memmove(q + 8, base + at + done, len);
        q = put_chunk(q, "IDAT", nullptr, len);
        done += len;
    }
    q = put_chunk(q, "IEND", nullptr, 0);
    out->size = (size_t)(q - base);
    out->data = std::move(block);
}

// One trial's whole filtered data compressed at the final level into a
// stream of its own (laid out at `at` of the block, as the final block),
// for the second round's trials judged side by side.
struct whole_judge {
    const unsigned char *data = nullptr; // the trial's filtered data, size bytes
    byte_ptr copy;                       // data, when it is a copy of its own
    byte_ptr stream;                     // at + room bytes
    size_t size = 0, at = 0, room = 0, n = 0;
    int level = 0;
};

void judge_whole(void *context, int i) {
    whole_judge &j = ((whole_judge *)context)[i];
    compressor_ptr c(libdeflate_alloc_compressor(j.level));
    if (!c) return;
    j.n = libdeflate_zlib_compress(c.get(), j.data, j.size, j.stream.get() + j.at, j.room);
    // Only the stream is wanted from here on.
    j.copy.reset();
    j.data = nullptr;
}

// Upper bound of the header bytes of any layout (signature, IHDR, PLTE,
// tRNS), and of the IDAT framing for k chunks.
constexpr size_t max_header = 8 + 25 + (12 + 768) + (12 + 256);

constexpr int max_side_trials = 4 * filter_settings;

// Fast trials run side by side: trial i filters the picture in layout
// layouts[i] under filter setting filters[i] into out[i] (rows[i] its
// scratches) and compresses it at `level` as one part; size[i] is 0 when
// memory ran out. Each band of each trial is an item of its own (a per-row
// choice by trial compression takes several times a fixed filter's time),
// and the thread that ends a trial's last band compresses it.
struct side_trials {
    const rgba_image *image;
    const layout *layouts[max_side_trials];
    int filters[max_side_trials];
    const unsigned char *index_plane;
    row_bands bands;
    int level;
    int h;
    unsigned char *out[max_side_trials];
    row_scratch *rows[max_side_trials];
    filter_pass pass[max_side_trials];
    std::atomic<int> bands_left[max_side_trials];
    size_t size[max_side_trials];
};

void side_item(void *context, int item) {
    auto *p = (side_trials *)context;
    const int i = item / p->bands.count;
    filter_band(&p->pass[i], item % p->bands.count);
    if (p->bands_left[i].fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    for (int b = 0; b < p->bands.count; ++b)
        if (!p->pass[i].ok[b]) return;
    const size_t data_size = (row_bytes(*p->layouts[i], p->image->width) + 1) * (size_t)p->h;
    p->size[i] = zlib_compress_segments(p->out[i], data_size, p->level, 1, 1, nullptr, SIZE_MAX / 2, 0);
}

// Runs the n trials of p on up to `threads` threads.
void run_side_trials(side_trials *p, int n, int threads) {
    for (int i = 0; i < n; ++i) {
        p->pass[i] = filter_pass{p->image, p->layouts[i], p->index_plane, p->filters[i],
                                 nullptr,  &p->bands,     p->rows[i],     p->out[i],
                                 {},       nullptr};
        p->bands_left[i].store(p->bands.count, std::memory_order_relaxed);
        p->size[i] = 0;
    }
    run_parallel(n * p->bands.count, threads, side_item, p);
}

} // namespace

png_search png_quick_search() {
    // Measured over reduced icons, screenshots, illustrations and
    // wallpapers against the full search: the second round, the direct
    // layout, the chain order and five of the eight filter settings
    // together bought under 1 % for three quarters of the time. The final
    // pass is then most of what is left: level 11 writes about 1 % more
    // than 12 in two thirds of its time (level 9 wrote 12 % more).
    // Segments of 512 KiB cost 0.5 % and let threads share the final pass
    // of a large picture.
    png_search s;
    s.fast_level = 2;
    s.final_level = 11;
    s.filters = 1u << 0 | 1u << by_sum | 1u << by_entropy;
    s.palette_orders = 2;
    s.direct_with_palette = false;
    s.second_round = false;
    s.segment_bytes = (size_t)512 << 10;
    // The thorough compressor on the data of a 512 px icon (256 KiB) was
    // two thirds of palette mode's time on icons at quality 75 for 1.1 %
    // of their bytes; up to 64 KiB it costs little.
    s.squeeze_bytes = (size_t)64 << 10;
    // A small icon of black at many alphas (a symbolic icon) is smaller as
    // grey + alpha than as a palette of those alphas, whose PLTE and tRNS
    // take four bytes a colour: at 96 px the direct layout and the second
    // round made the 17 such icons of bench/palette.py 13 % smaller over
    // qualities 75 to 100, in the same time.
    s.small_whole = small_data;
    return s;
}

png_search png_fallback_search() {
    // Measured on the icons and wallpapers that stay truecolour in palette
    // mode against the full search: a third to a seventh of the time for
    // 0-0.6 % more bytes (4.7 % on a soft shadow, which the full search's
    // second round finds in four times the time). The per-row choice by
    // trial compression is what the quick search lacks there (10 % more
    // bytes without it), and the final level 12 is worth its time on such
    // data.
    png_search s = png_quick_search();
    s.filters = 1u << 0 | 1u << by_sum | 1u << by_entropy | 1u << by_deflate;
    s.final_level = 12;
    // A 512 x 512 icon with alpha in one segment (two cost it 0.5-2.6 %);
    // a wallpaper still in enough for the threads.
    s.segment_bytes = (size_t)1280 << 10;
    return s;
}

int encode_png(rgba_image *image, size_t limit, byte_buffer *out, bool release_pixels, const image_meta *meta,
               int threads, const png_search *search) {
    out->clear();
    const png_search full;
    const png_search &how = search ? *search : full;
    const int final_level = how.final_level;
    const int w = image->width, h = image->height;
    if (w <= 0 || h <= 0 || !image->pixels) return 0;
    const bool wide = image->depth == 16;

    // Candidate layouts: the direct one, and the palette when it holds the
    // colours (never for 16-bit samples).
    // Palette candidates: the order by alpha and count, by luminance, and a
    // chain through the colours that touch most often.
    constexpr int max_candidates = 4;
    layout candidates[max_candidates];
    uint32_t palette_counts[256] = {};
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
            layout pal = palette_layout(colours, palette_counts);
            const layout &d = candidates[0];
            if (!(d.colour_type == CT_GREY && d.depth <= pal.depth)) candidates[count++] = pal;
        }
    }

    byte_ptr index_plane;
    if (count == 2) {
        index_plane.reset(make_index_plane(image, candidates[1]));
        // Without its index plane the palette is not tried.
        if (!index_plane) count = 1;
    }
    if (count == 2 && candidates[1].palette_size > 2) {
        const layout base = candidates[1];
        const int n = base.palette_size;
        // The adjacency counts, then room for the chain order's neighbour lists.
        std::unique_ptr<uint32_t, free_deleter> adjacency((uint32_t *)malloc((sizeof(uint32_t) + 1) * (size_t)n * n));
        if (adjacency) {
            palette_adjacency(index_plane.get(), w, h, n, adjacency.get());
            int order[256];
            for (palette_order_kind kind : {ORDER_LUMA, ORDER_CHAIN}) {
                if (count >= 1 + how.palette_orders) break;
                palette_order(kind, base.palette, palette_counts, n, adjacency.get(), order,
                              (unsigned char *)(adjacency.get() + (size_t)n * n));
                candidates[count++] = reordered(base, order);
            }
        }
    }

    // The direct layout is left out when asked and a palette holds the
    // colours, unless its data is small enough to try (small_whole).
    const bool small_whole = count > 1 && (row_bytes(candidates[0], w) + 1) * (size_t)h <= how.small_whole;
    const int first_candidate = count > 1 && !how.direct_with_palette && !small_whole ? 1 : 0;
    const int search_level = small_whole ? std::max(how.fast_level, small_whole_level) : how.fast_level;
    // The thorough compressor, whose time grows faster than its data, then
    // takes no more data than the palette layout's.
    const size_t squeeze_limit =
        small_whole ? std::min(how.squeeze_bytes, (row_bytes(candidates[1], w) + 1) * (size_t)h) : how.squeeze_bytes;
    size_t widest = 0;
    for (int i = first_candidate; i < count; ++i) widest = std::max(widest, row_bytes(candidates[i], w));
    const size_t filtered_size = (widest + 1) * (size_t)h;
    byte_ptr filtered((unsigned char *)malloc(filtered_size));
    std::unique_ptr<row_scratch[]> rows(new (std::nothrow) row_scratch[max_bands]);
    compressor_ptr fast(libdeflate_alloc_compressor(search_level));
    if (!filtered || !rows || !fast) return 0;
    // The deflate choice of small data tries each row at a middle level,
    // which judges the filters of a few rows far better than the fastest.
    if (filtered_size <= small_data)
        for (int i = 0; i < max_bands; ++i) rows[i].deflate_level = small_trial_level;

    // The bound of any compression of the data, for the final block.
    const size_t bound = libdeflate_zlib_compress_bound(fast.get(), filtered_size);
    // Where the compressed data of the final block starts: after the room
    // for every chunk before it.
    const size_t at = max_header + profile_size + 8 + 12 * (bound / max_chunk + 1);
    // The deflate segments the final pass splits data_size bytes into.
    auto segments_of = [&](size_t data_size) {
        return how.segment_bytes > 0
                   ? (int)std::min<size_t>(max_segments, (data_size + how.segment_bytes - 1) / how.segment_bytes)
                   : deflate_segments(data_size, threads);
    };

    // The search, in two rounds of sizes only. First every layout under
    // every filter setting at the fast level; then the few best of those at
    // the final level, over the whole data when it is small and over evenly
    // spaced bands of rows otherwise, since the fast level misjudges how
    // much the final one gains on each.
    struct trial {
        int layout, filter;
        size_t size;    // with the fixed bytes
        uint32_t types; // checksum of the rows' filter types
    };
    trial trials[max_candidates * filter_settings];
    int tried = 0;
    int last_layout = -1, last_filter = -1;
    // The filter types of each trial's rows (h bytes a trial), so that the
    // second round and the final pass filter a per-row setting again
    // without choosing again.
    byte_ptr type_rows((unsigned char *)malloc((size_t)h * max_candidates * filter_settings));
    if (!type_rows) return 0;
    // Large data: the first round filters and compresses evenly spaced
    // bands of rows only; the rounds after it filter the whole picture.
    const bool sampled = (widest + 1) * (size_t)h > first_round_sample_from;
    // Rows a filtering pass fills: the first round's sample, the whole
    // picture, or the second round's sample.
    enum { FIRST_SAMPLE, WHOLE, SECOND_SAMPLE };
    int last_mode = -1;
    auto refilter = [&](int li, int f, const unsigned char *types, int mode) {
        if (li == last_layout && f == last_filter && mode == last_mode) return true;
        // The second round's bands are all it reads of the buffer: the
        // pages the passes before it wrote go back to the system.
        if (mode == SECOND_SAMPLE && last_mode != SECOND_SAMPLE) {
            discard(filtered.get(), filtered.get() + filtered_size);
            last_mode = -1;
        }
        const size_t stride = row_bytes(candidates[li], w) + 1;
        const row_bands bands = mode == WHOLE          ? whole_rows(h)
                                : mode == FIRST_SAMPLE ? sampled_rows(h, stride, first_round_sample, first_round_bands)
                                                       : sampled_rows(h, stride, sample_bytes, sample_bands);
        if (!filter_image(image, candidates[li], index_plane.get(), f, types, bands, rows.get(), threads,
                          filtered.get()))
            return false;
        last_layout = li, last_filter = f, last_mode = mode;
        return true;
    };
    auto types_of = [&](int i) { return type_rows.get() + (size_t)h * i; };
    // A fast trial's size: in parts of at most deflate_min_segment bytes
    // (as many as the final pass splits into, when threads are given), each
    // compressed into a block of its own size, so that no trial needs a
    // block for the whole data.
    auto fast_size = [&](size_t data_size) -> size_t {
        const int parts = std::max(deflate_segments(data_size, threads),
                                   (int)((data_size + deflate_min_segment - 1) / deflate_min_segment));
        return zlib_compress_segments(filtered.get(), data_size, search_level, parts, threads, nullptr, SIZE_MAX / 2,
                                      0);
    };
    // With threads, the trials of data of one part run side by side first,
    // each in a buffer of its own; the loop below then takes their sizes in
    // its order, as if it had made them, so the search is the same.
    static_assert(max_candidates * filter_settings <= max_side_trials);
    side_trials quick_side;
    int side_n = 0;
    byte_ptr side_out[max_side_trials];
    std::unique_ptr<row_scratch[]> side_rows[max_side_trials];
    int settings = 0;
    for (int f = 0; f < filter_settings; ++f) settings += how.filters >> f & 1;
    if (threads > 1 && !sampled && filtered_size > small_data && filtered_size <= side_by_side_max &&
        (size_t)(count - first_candidate) * (size_t)settings * filtered_size <= side_by_side_memory &&
        deflate_segments(filtered_size, threads) == 1) {
        quick_side.image = image, quick_side.index_plane = index_plane.get(), quick_side.bands = whole_rows(h);
        quick_side.level = search_level, quick_side.h = h;
        for (int li = first_candidate; li < count; ++li)
            for (int f = 0; f < filter_settings; ++f) {
                if (!(how.filters >> f & 1)) continue;
                side_out[side_n].reset((unsigned char *)malloc(filtered_size));
                side_rows[side_n].reset(new (std::nothrow) row_scratch[max_bands]);
                quick_side.layouts[side_n] = &candidates[li], quick_side.filters[side_n] = f;
                quick_side.out[side_n] = side_out[side_n].get(), quick_side.rows[side_n] = side_rows[side_n].get();
                if (!side_out[side_n++] || !quick_side.rows[side_n - 1]) side_n = -1, li = count, f = filter_settings;
            }
        // Short of memory for them, the trials are made one by one.
        if (side_n > 0) run_side_trials(&quick_side, side_n, threads);
        if (side_n < 0) {
            for (int i = 0; i < max_side_trials; ++i) side_out[i].reset(), side_rows[i].reset();
            side_n = 0;
        }
    }
    int side_i = 0;
    for (int li = first_candidate; li < count; ++li) {
        const layout &l = candidates[li];
        const size_t stride = row_bytes(l, w) + 1, data_size = stride * (size_t)h;
        const size_t fixed = (fixed_bytes(l) + profile_size);
        for (int f = 0; f < filter_settings; ++f) {
            if (!(how.filters >> f & 1)) continue;
            const int made = side_n > 0 ? side_i++ : -1;
            if (made >= 0) {
                if (quick_side.size[made] == 0) continue;
                // The buffer holds this trial's rows now, as refilter would
                // have left it.
                std::swap(filtered, side_out[made]);
                last_layout = li, last_filter = f, last_mode = WHOLE;
            } else if (!refilter(li, f, nullptr, sampled ? FIRST_SAMPLE : WHOLE)) {
                continue;
            }
            // A per-row setting that chose what another setting did makes
            // the same data: not compressed again.
            unsigned char *t = types_of(tried);
            for (int y = 0; y < h; ++y) t[y] = filtered.get()[(size_t)y * stride];
            const uint32_t types = libdeflate_crc32(0, t, (size_t)h);
            bool seen = false;
            for (int i = 0; i < tried; ++i) seen = seen || (trials[i].layout == li && trials[i].types == types);
            if (seen) continue;
            size_t n = 0;
            if (sampled) {
                const row_bands b = sampled_rows(h, stride, first_round_sample, first_round_bands);
                size_t offsets[max_bands], lengths[max_bands];
                for (int i = 0; i < b.count; ++i)
                    offsets[i] = (size_t)b.y0[i] * stride, lengths[i] = (size_t)(b.y1[i] - b.y0[i]) * stride;
                n = zlib_size_of_parts(filtered.get(), offsets, lengths, b.count, search_level, threads);
                if (n) n = n * (size_t)h / (size_t)(b.y1[0] - b.y0[0]) / (size_t)b.count;
            } else {
                n = made >= 0 ? quick_side.size[made] : fast_size(data_size);
            }
            // Under a caller's limit, a trial far above it is not followed:
            // the final level is seldom half the fast one.
            if (n == 0 || (limit > 0 && n > 2 * limit + 1024)) continue;
            trials[tried++] = {li, f, n + fixed, types};
        }
    }
    for (int i = 0; i < side_n; ++i) side_out[i].reset(), side_rows[i].reset();
    if (tried == 0) {
        if (limit > 0) return 1;
        return 0;
    }
    // Whether a trial's row types cover every row (not so after a sampled
    // first round).
    bool replayable[max_candidates * filter_settings];
    for (int i = 0; i < tried; ++i) replayable[i] = !sampled;
    // The trials by size; each keeps its row types (moved with it).
    int by_size[max_candidates * filter_settings];
    for (int i = 0; i < tried; ++i) by_size[i] = i;
    std::stable_sort(by_size, by_size + tried, [&](int a, int b) { return trials[a].size < trials[b].size; });
    int best = by_size[0];
    // Small data: every trial goes to the second round.
    const size_t data_widest = (widest + 1) * (size_t)h;
    const int finalists = !how.second_round && !small_whole ? 1
                          : data_widest <= small_data       ? tried
                                                            : std::min(tried, final_trials);
    size_t best_estimate = SIZE_MAX;
    // Each worker of the estimates holds a strong compressor, whose working
    // memory is large: no more of them at once than half the picture's
    // filtered bytes pays for, so that threads do not lift the peak; but two
    // when the estimates sample bands of rows (on a wallpaper of two
    // megapixels they take about a third of the time, and its final pass of
    // two segments holds two such compressors too).
    const int estimate_threads = std::max(
        1, std::min<int>(threads, std::max<int>(data_widest > 2 * sample_bytes ? 2 : 1,
                                                (int)std::min<size_t>(64, data_widest / 2 / strong_compressor_bytes))));
    // The level-12 stream of the best trial judged on the whole data, when
    // that data is one segment (kept_n bytes at `at` of kept_stream).
    compressor_ptr judge;
    byte_ptr kept_stream, this_stream;
    size_t kept_n = 0;
    int kept_trial = -1;
    struct judged_trial {
        int trial;
        size_t estimate;
    } judged[max_candidates * filter_settings];
    int judged_n = 0;
    // sample_bands bands of rows, evenly spaced, for trial i's second round;
    // the whole data (one band) when that is not much more.
    auto second_bands = [&](int i, int *band_rows) {
        const size_t stride = row_bytes(candidates[trials[i].layout], w) + 1, data_size = stride * (size_t)h;
        *band_rows = h;
        if (data_size <= 2 * sample_bytes) return 1;
        *band_rows = std::max(1, (int)(sample_bytes / sample_bands / stride));
        if ((int64_t)*band_rows * sample_bands * 2 > h) return *band_rows = h, 1;
        return sample_bands;
    };
    // Of small data, a trial a fifth above the best at the fast level has
    // not come near it at the final level: not judged again.
    int judged_trials = finalists > 1 ? finalists : 0;
    for (int k = 0; k < judged_trials; ++k)
        if (data_widest <= small_data &&
            trials[by_size[k]].size > trials[by_size[0]].size + trials[by_size[0]].size / 5)
            judged_trials = k;
    // Filters the rows trial i's second round compresses (the whole data
    // with one band), keeping the row types of a whole filtering.
    auto filter_for_second = [&](int i, int bands) {
        const size_t stride = row_bytes(candidates[trials[i].layout], w) + 1;
        if (!refilter(trials[i].layout, trials[i].filter, replayable[i] ? types_of(i) : nullptr,
                      bands > 1 ? SECOND_SAMPLE : WHOLE))
            return false;
        if (!replayable[i] && bands == 1) {
            unsigned char *t = types_of(i);
            for (int y = 0; y < h; ++y) t[y] = filtered.get()[(size_t)y * stride];
            replayable[i] = true;
        }
        return true;
    };
    // With threads, the first two trials judged on their whole data in one
    // segment (8 MB at most) are compressed side by side, each into a
    // stream of its own, the first from a copy of its filtered data; the
    // rest, and all of them on one thread, one after another below in one
    // stream buffer. On a 1440 x 900 wallpaper its three take 3.9 s of its
    // 4.4 s one after another; the second compressor and the copy hold
    // about 13 MB more, as a sampled second round's two threads do.
    whole_judge side[max_candidates * filter_settings];
    int side_of[max_candidates * filter_settings];
    int sides = 0;
    const int side_threads = std::min(threads, 2);
    for (int k = 0; k < judged_trials; ++k) side_of[k] = -1;
    auto judged_whole = [&](int i) {
        int band_rows = h;
        const size_t data_size = (row_bytes(candidates[trials[i].layout], w) + 1) * (size_t)h;
        return second_bands(i, &band_rows) == 1 && segments_of(data_size) == 1;
    };
    int wholes = 0;
    for (int k = 0; k < judged_trials; ++k) wholes += judged_whole(by_size[k]) ? 1 : 0;
    if (side_threads > 1 && wholes > 1 && data_widest > small_data) {
        for (int k = 0; k < judged_trials && sides < side_threads; ++k) {
            const int i = by_size[k];
            if (!judged_whole(i)) continue;
            const size_t data_size = (row_bytes(candidates[trials[i].layout], w) + 1) * (size_t)h;
            whole_judge &j = side[sides];
            j.size = data_size, j.at = at, j.level = final_level;
            j.room = libdeflate_zlib_compress_bound(fast.get(), data_size);
            // The last one compresses the search's buffer as it is.
            const bool last = sides + 1 == side_threads;
            if (!last) j.copy.reset((unsigned char *)malloc(data_size));
            j.stream.reset((unsigned char *)malloc(at + j.room + deflate_slack + 16));
            if ((!last && !j.copy) || !j.stream || !filter_for_second(i, 1)) {
                j = whole_judge{};
                continue;
            }
            if (!last) memcpy(j.copy.get(), filtered.get(), data_size);
            j.data = last ? filtered.get() : j.copy.get();
            side_of[k] = sides++;
        }
        if (sides > 1)
            run_parallel(sides, side_threads, judge_whole, side);
        else if (sides == 1)
            judge_whole(side, 0);
    }
    for (int k = 0; k < judged_trials; ++k) {
        const int i = by_size[k];
        const layout &l = candidates[trials[i].layout];
        const size_t stride = row_bytes(l, w) + 1, data_size = stride * (size_t)h;
        // Only the rows compressed are filtered.
        int band_rows = h;
        const int bands = second_bands(i, &band_rows);
        if (side_of[k] < 0 && !filter_for_second(i, bands)) continue;
        size_t offsets[sample_bands], lengths[sample_bands];
        for (int b = 0; b < bands; ++b) {
            const int y0 = bands == 1 ? 0 : (int)((int64_t)(h - band_rows) * b / (bands - 1));
            offsets[b] = (size_t)y0 * stride, lengths[b] = (size_t)band_rows * stride;
        }
        size_t estimate = 0;
        if (side_of[k] >= 0) {
            // Compressed beside the others above; kept as below.
            whole_judge &j = side[side_of[k]];
            estimate = j.n;
            if (estimate > 0 && estimate + fixed_bytes(l) + profile_size < best_estimate) {
                kept_stream = std::move(j.stream);
                kept_n = estimate, kept_trial = i;
            }
            j.stream.reset();
            j.copy.reset();
        } else if (bands == 1 && segments_of(data_size) == 1) {
            // The whole data in one segment: this compression is the one
            // the final pass would make, so the best one's stream is kept,
            // laid out as the final block.
            if (!judge) judge.reset(libdeflate_alloc_compressor(final_level));
            if (!this_stream) this_stream.reset((unsigned char *)malloc(at + bound + deflate_slack + 16));
            if (!judge || !this_stream) continue;
            const size_t room = libdeflate_zlib_compress_bound(judge.get(), data_size);
            estimate = libdeflate_zlib_compress(judge.get(), filtered.get(), data_size, this_stream.get() + at, room);
            if (estimate > 0 && estimate + fixed_bytes(l) + profile_size < best_estimate) {
                std::swap(kept_stream, this_stream);
                kept_n = estimate, kept_trial = i;
            }
        } else {
            estimate = zlib_size_of_parts(filtered.get(), offsets, lengths, bands, final_level, estimate_threads);
        }
        if (estimate == 0) continue;
        // Fixed bytes weigh as much as they would in the whole file.
        estimate += (fixed_bytes(l) + profile_size) * (size_t)bands * band_rows / (size_t)h;
        if (bands == 1) judged[judged_n++] = {i, estimate};
        if (estimate < best_estimate) best_estimate = estimate, best = i;
    }
    judge.reset();
    this_stream.reset();
    // Tiny data: the best few at the final level judged again by the
    // thorough compressor, which the final pass uses on it too.
    byte_ptr squeezed; // the winner's stream, when the thorough compressor made it
    size_t squeezed_n = 0;
    if (data_widest <= small_data && data_widest <= squeeze_limit && judged_n > 1) {
        std::stable_sort(judged, judged + judged_n,
                         [](const judged_trial &a, const judged_trial &b) { return a.estimate < b.estimate; });
        best_estimate = SIZE_MAX;
        for (int k = 0; k < std::min(judged_n, squeeze_finalists); ++k) {
            const int i = judged[k].trial;
            const layout &l = candidates[trials[i].layout];
            const size_t data_size = (row_bytes(l, w) + 1) * (size_t)h;
            if (!refilter(trials[i].layout, trials[i].filter, types_of(i), WHOLE)) continue;
            size_t estimate = judged[k].estimate;
            byte_ptr tight((unsigned char *)malloc(estimate));
            size_t n = 0;
            if (tight) n = squeeze_zlib(filtered.get(), data_size, squeeze_rounds, tight.get(), estimate);
            if (n) estimate = n + fixed_bytes(l) + profile_size;
            if (estimate < best_estimate) {
                best_estimate = estimate, best = i;
                squeezed = std::move(tight);
                squeezed_n = n;
            }
        }
    }
    const int best_layout = trials[best].layout, best_filter = trials[best].filter;
    const size_t best_total = trials[best].size;

    // The winner, once more at the final level; the fast result when that
    // is not smaller.
    const layout &l = candidates[best_layout];
    const size_t data_size = (row_bytes(l, w) + 1) * (size_t)h;
    // Under a caller's limit, the winner at level 6 first: a twentieth to a
    // tenth of the final level's time, and the final level has made no less
    // than 0.71 of its stream (0.71-0.73 on the gradients of wallpapers,
    // 0.83-0.96 on icons, the thorough compressor included). A level-6
    // stream over the room the limit leaves, over 0.65, is not followed.
    size_t estimate_room = 0;
    if (limit > 0 && how.estimate_limit) {
        const size_t fixed = fixed_bytes(l) + profile_size;
        if (fixed >= limit) return 1;
        estimate_room = std::min(bound, (size_t)((double)(limit - fixed) / least_final_share));
    }
    // Data of several deflate segments: the final pass is made from the
    // picture segment by segment (stream_final_pass),
    // and no filtered copy of the whole picture is ever held. The output
    // block has room for the bound, of which only the pages written are
    // used. Memory: the picture (given back as the pass goes, in lossless
    // mode), and for each thread one segment's rows and compressor.
    const int segments = segments_of(data_size);
    if (segments > 1) {
        unsigned char *types = types_of(best);
        filtered.reset();
        fast.reset();
        if (!replayable[best] && !choose_types(image, l, index_plane.get(), best_filter, threads, rows.get(), types))
            return 0;
        if (l.colour_type != CT_PALETTE) index_plane.reset();
        // The row types are all chosen: the choosers' compressors go too.
        for (int i = 0; i < max_bands; ++i) rows[i].chooser.release(), rows[i].have_chooser = false;
        if (release_pixels && l.colour_type == CT_PALETTE) {
            free(image->pixels);
            image->pixels = nullptr;
        }
        byte_ptr block((unsigned char *)malloc(at + bound + 16));
        if (!block) return 0;
        // Of its room only the pages written are wanted; the allocator may
        // have given it pages the search's buffers left resident.
        discard(block.get(), block.get() + at + bound + 16);
        // The pass holds what it may of 2.5 times the picture's pixel
        // buffer, less what the process has besides: the index plane, and
        // about 32 MB (the libraries, the input's bytes a lossless run
        // keeps for its fallback, the heap's own).
        const size_t pixel_buffer = (size_t)w * (size_t)h * image->pixel_bytes();
        const size_t besides = ((size_t)32 << 20) + (index_plane ? (size_t)w * (size_t)h : 0);
        const size_t budget = pixel_buffer * 5 / 2 > besides ? pixel_buffer * 5 / 2 - besides : 0;
        if (estimate_room > 0 &&
            stream_final_pass(image, l, index_plane.get(), types, segments, estimate_level, threads, false, budget,
                              trials[best].size, rows.get(), block.get() + at, estimate_room) == 0)
            return 1;
        const size_t n = stream_final_pass(image, l, index_plane.get(), types, segments, final_level, threads,
                                           release_pixels, budget, trials[best].size, rows.get(), block.get() + at,
                                           limit > 0 ? std::min(bound, limit) : bound);
        if (release_pixels) {
            free(image->pixels);
            image->pixels = nullptr;
        }
        if (n == 0) return limit > 0 ? 1 : 0;
        lay_out_file(std::move(block), at, n, l, w, h, profile.get(), profile_size, limit, out);
        return 1;
    }
    if (!refilter(best_layout, best_filter, replayable[best] ? types_of(best) : nullptr, WHOLE)) return 0;
    const size_t fast_n = best_total - (fixed_bytes(l) + profile_size);
    // From here on only the filtered rows are needed: the index plane, the
    // fast compressor and (when the caller allows) the picture go before the
    // output block and the level-12 compressor, whose working memory is
    // large, are made.
    index_plane.reset();
    fast.reset();
    if (release_pixels) {
        free(image->pixels);
        image->pixels = nullptr;
    }
    rows.reset();
    type_rows.reset();

    // The output block: headers, then the compressed data at `at`, then the
    // last IDAT's CRC and IEND. Its first room is the fast trial's size and
    // an eighth more (the caller's limit, when given); it grows to the
    // bound once when the final compression does not fit.
    // The second round's stream of the winner, when it made one, is that
    // block already.
    size_t room = limit > 0 ? std::min(bound, limit) : std::min(bound, fast_n + fast_n / 8 + 65536);
    const bool kept = kept_trial == best && kept_stream;
    if (kept && limit > 0 && kept_n > room) return 1;
    byte_ptr block(kept ? kept_stream.release() : (unsigned char *)malloc(at + room + deflate_slack + 16));
    if (!block) return 0;
    auto final_pass = [&]() -> size_t {
        compressor_ptr strong(libdeflate_alloc_compressor(final_level));
        if (!strong) return 0;
        size_t k =
            libdeflate_zlib_compress(strong.get(), filtered.get(), data_size, block.get() + at, room + deflate_slack);
        return k <= room ? k : 0;
    };
    kept_stream.reset();
    if (estimate_room > 0 && !kept) {
        compressor_ptr quick(libdeflate_alloc_compressor(estimate_level));
        byte_ptr estimate((unsigned char *)malloc(estimate_room + deflate_slack));
        if (!quick || !estimate) return 0;
        const size_t k = libdeflate_zlib_compress(quick.get(), filtered.get(), data_size, estimate.get(),
                                                  estimate_room + deflate_slack);
        if (k == 0 || k > estimate_room) return 1;
    }
    size_t n = kept ? kept_n : final_pass();
    if (n == 0 && limit > 0) return 1;
    if (n == 0 && room < bound) {
        room = bound;
        block.reset((unsigned char *)malloc(at + room + deflate_slack + 16));
        if (!block) return 0;
        n = final_pass();
    }
    if (n == 0) return 0;
    // Small data: the thorough compressor too, kept when smaller.
    if (squeezed_n > 0) {
        if (squeezed_n < n) memcpy(block.get() + at, squeezed.get(), squeezed_n), n = squeezed_n;
    } else if (data_size <= squeeze_limit) {
        byte_ptr tight((unsigned char *)malloc(n));
        if (tight) {
            if (const size_t k = squeeze_zlib(filtered.get(), data_size, squeeze_rounds, tight.get(), n - 1); k > 0) {
                memcpy(block.get() + at, tight.get(), k);
                n = k;
            }
        }
    }
    squeezed.reset();
    filtered.reset();
    lay_out_file(std::move(block), at, n, l, w, h, profile.get(), profile_size, limit, out);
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
    png_search lighter = o.quick_search ? png_quick_search() : png_fallback_search();
    lighter.estimate_limit = o.estimate_limit;
    return encode_png(image, o.limit > 0 ? (size_t)o.limit : 0, out, o.release_pixels, o.meta, o.threads,
                      o.quick_search || o.fallback_search ? &lighter : nullptr);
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
    nullptr,
    nullptr,
    nullptr,
};
