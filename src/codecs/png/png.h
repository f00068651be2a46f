// PNG: libspng reads, our encoder over libdeflate writes. Private to the
// PNG codec (and the white-box tests).
#ifndef TARVEL_CODEC_PNG_H
#define TARVEL_CODEC_PNG_H

#include <cstddef>
#include <cstdint>

#include "codecs/png/squeeze.h"
#include "core/types.h"

// A walk over the chunks of a PNG file held in memory, beside jpeg_walk.
struct png_chunk {
    const unsigned char *type; // the four type bytes
    const unsigned char *data; // the payload
    int64_t size;              // bytes of payload
    int64_t offset;            // where the chunk's length field stands
    // The CRC stored after the payload matches the type and payload.
    bool crc_ok() const;
    bool is(const char *name) const {
        return type[0] == name[0] && type[1] == name[1] && type[2] == name[2] && type[3] == name[3];
    }
};
enum {
    PNG_WALK_END,       // reached IEND, whole
    PNG_WALK_TRUNCATED, // the file ends inside a chunk or before IEND
    PNG_WALK_CORRUPT,   // no PNG signature
    PNG_WALK_STOPPED,   // fn returned false
};
// Calls fn(const png_chunk &) for every whole chunk in file order, IEND
// included; fn returning false stops the walk. *end, when given, receives
// the offset just past the last whole chunk.
template <class F> int png_walk(const unsigned char *data, int64_t size, F fn, int64_t *end = nullptr) {
    static const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (end) *end = size < 8 ? size : 8;
    if (size < 8) return PNG_WALK_CORRUPT;
    for (int i = 0; i < 8; ++i)
        if (data[i] != signature[i]) return PNG_WALK_CORRUPT;
    for (int64_t at = 8; at + 12 <= size;) {
        const int64_t len = (int64_t)data[at] << 24 | data[at + 1] << 16 | data[at + 2] << 8 | data[at + 3];
        if (len > size - at - 12) break;
        png_chunk c{data + at + 4, data + at + 8, len, at};
        if (end) *end = at + 12 + len;
        if (!fn(c)) return PNG_WALK_STOPPED;
        if (c.is("IEND")) return PNG_WALK_END;
        at += 12 + len;
    }
    return PNG_WALK_TRUNCATED;
}

int decode_png(const char *input_path, const unsigned char *data, int64_t size, rgba_image *image, bool keep16 = false);

// ---- png_write.cpp
// Encodes image as the smallest PNG the search finds. limit > 0: only an
// encoding smaller than limit bytes is wanted; when none is, returns 1 with
// out->data empty. release_pixels: the picture's pixels are freed (and
// nulled) as soon as the search no longer needs them, to make room for the
// final compression. meta's profile goes into an iCCP chunk when its colour
// space fits the file (an RGB profile keeps a grey picture in colour
// layouts; a grey profile keeps a grey picture out of the palette), and
// counts in the sizes compared. threads > 1: the work is shared by up to
// that many threads (the search's filtering and compression, and the final
// compression split into deflate segments). Returns 0 when it cannot (no
// text recorded).
// How hard the search tries. The default is the full search above; a
// picture of few colours (a palette reduction's output) compresses well at
// lighter settings, for a fraction of the time.
struct png_search {
    int fast_level = 5;              // the first round's compression level
    int final_level = 12;            // the second round's and the final pass's
    unsigned filters = 0xFF;         // filter settings tried (bit f: setting f, 0-4 fixed, 5-7 per row)
    int palette_orders = 3;          // palette orders tried, 1..3 (by alpha and count, by luminance, a chain)
    bool direct_with_palette = true; // false: when the palette holds the colours, the direct layout is not tried
    bool second_round = true;        // false: the first round's best is the winner
    size_t squeeze_bytes = squeeze_max_data; // data up to this size also goes through the thorough
                                             // compressor (squeeze.h; 0: never)
    size_t segment_bytes = 0;                // > 0: the final pass splits the data into segments of about this
                                             // many bytes (by size alone, so the file is the same whatever the
                                             // threads), which threads compress side by side; 0: deflate_mt's rule
    size_t small_whole = 0;                  // the direct layout's data up to this many bytes: it is tried beside
                                             // a palette and the second round is made, whatever the two above say
    bool estimate_limit = false;             // under a caller's limit: the winner at level 6 first, the final pass
                                             // only when that says it may get under the limit
};
int encode_png(rgba_image *image, size_t limit, byte_buffer *out, bool release_pixels = false,
               const image_meta *meta = nullptr, int threads = 1, const png_search *search = nullptr);
// The search a palette picture gets when speed is asked for.
png_search png_quick_search();
// The search of a truecolour picture in palette mode, which 256 colours
// could not hold: the quick search with the filters that pay on
// photographic rows.
png_search png_fallback_search();

#endif
