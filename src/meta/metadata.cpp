// The two pieces of metadata a compressed picture keeps: the EXIF
// orientation (applied to the pixels after decoding) and the ICC colour
// profile (carried from the input to JPEG and PNG outputs). Everything else
// an input holds is left behind.
//
// Readers: a bounded TIFF reader for the orientation tag, the walks over a
// JPEG's segments before its first scan and over a PNG's chunks, the
// reassembly of a profile split across JPEG APP2 segments, the inflation of
// a PNG iCCP chunk. A malformed, truncated or oversized block is ignored:
// the picture then has orientation 1, or no profile. Only a failed
// allocation makes reading fail.
//
// Writers: the APP2 segments and the iCCP chunk holding a profile, and the
// minimal EXIF block holding an orientation alone.

#include <libdeflate.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codecs/jpeg/jpeg.h"
#include "codecs/png/png.h"
#include "core/errors.h"
#include "meta/icc_srgb.h"
#include "meta/meta.h"
#include "tarvel.h"

namespace {

uint32_t be16(const unsigned char *p) { return (uint32_t)p[0] << 8 | p[1]; }
uint32_t be32(const unsigned char *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
void put_be16(unsigned char *p, uint32_t v) { p[0] = (unsigned char)(v >> 8), p[1] = (unsigned char)v; }
void put_be32(unsigned char *p, uint32_t v) {
    p[0] = (unsigned char)(v >> 24), p[1] = (unsigned char)(v >> 16), p[2] = (unsigned char)(v >> 8);
    p[3] = (unsigned char)v;
}

const unsigned char exif_id[6] = {'E', 'x', 'i', 'f', 0, 0};
const unsigned char icc_id[12] = {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0};

// The payload bytes a JPEG APP2 segment can hold after its 14-byte header
// (identifier, sequence number, count): a segment is at most 65535 bytes
// with its 2-byte length.
constexpr size_t icc_chunk_max = 65535 - 2 - 14;

struct libdeflate_decompressor_deleter {
    void operator()(libdeflate_decompressor *d) const { libdeflate_free_decompressor(d); }
};
struct libdeflate_compressor_deleter {
    void operator()(libdeflate_compressor *c) const { libdeflate_free_compressor(c); }
};

} // namespace

// ---- orientation

int exif_orientation(const unsigned char *tiff, size_t size) {
    if (!tiff || size < 8) return 1;
    bool little;
    if (tiff[0] == 'I' && tiff[1] == 'I')
        little = true;
    else if (tiff[0] == 'M' && tiff[1] == 'M')
        little = false;
    else
        return 1;
    auto u16 = [&](size_t at) -> uint32_t { return little ? tiff[at] | (uint32_t)tiff[at + 1] << 8 : be16(tiff + at); };
    auto u32 = [&](size_t at) -> uint32_t { return little ? u16(at) | u16(at + 2) << 16 : be32(tiff + at); };
    if (u16(2) != 42) return 1;
    uint32_t ifd = u32(4);
    if (ifd < 8 || ifd > size - 2) return 1;
    uint32_t count = u16(ifd);
    size_t at = (size_t)ifd + 2;
    for (uint32_t i = 0; i < count && at + 12 <= size; ++i, at += 12) {
        if (u16(at) != 0x0112) continue;
        // SHORT (3), one value, held in the first two bytes of the value field.
        if (u16(at + 2) != 3 || u32(at + 4) != 1) return 1;
        uint32_t v = u16(at + 8);
        return v >= 1 && v <= 8 ? (int)v : 1;
    }
    return 1;
}

bool orientation_swaps_sides(int orientation) { return orientation >= 5 && orientation <= 8; }

namespace {

// The eight orientations over pixels of one word each (RGBA at 8 or 16
// bits a sample). *pixels is replaced by a new block when the sides swap.
template <class px> int orient_pixels(px **pixels, int *width, int *height, int orientation) {
    const int64_t w = *width, h = *height;
    px *p = *pixels;
    auto swap_px = [](px *a, px *b) {
        px t = *a;
        *a = *b, *b = t;
    };
    if (orientation == 2 || orientation == 3) { // mirror every row (3: and the row order)
        for (int64_t y = 0; y < h; ++y)
            for (int64_t x = 0, r = w - 1; x < r; ++x, --r) swap_px(p + y * w + x, p + y * w + r);
    }
    if (orientation == 3 || orientation == 4) { // reverse the row order
        for (int64_t y = 0, b = h - 1; y < b; ++y, --b)
            for (int64_t x = 0; x < w; ++x) swap_px(p + y * w + x, p + b * w + x);
    }
    if (orientation <= 4) return 1;

    // 5 to 8 swap the sides: a new block, filled a tile at a time so that
    // both the reads and the writes stay within a few cache lines.
    auto *out = (px *)malloc((size_t)(w * h) * sizeof(px));
    if (!out) return 0;
    const int64_t ow = h, oh = w; // output sides
    const int64_t tile = 32;
    for (int64_t ty = 0; ty < oh; ty += tile) {
        const int64_t ey = ty + tile < oh ? ty + tile : oh;
        for (int64_t tx = 0; tx < ow; tx += tile) {
            const int64_t ex = tx + tile < ow ? tx + tile : ow;
            for (int64_t y = ty; y < ey; ++y) {
                // Output (x, y) comes from input (sx, sy): sx follows y, sy follows x.
                const int64_t sx = orientation == 5 || orientation == 6 ? y : w - 1 - y;
                for (int64_t x = tx; x < ex; ++x) {
                    const int64_t sy = orientation == 5 || orientation == 8 ? x : h - 1 - x;
                    out[y * ow + x] = p[sy * w + sx];
                }
            }
        }
    }
    free(p);
    *pixels = out;
    *width = (int)ow;
    *height = (int)oh;
    return 1;
}

} // namespace

int apply_orientation(rgba_image *image, int orientation) {
    if (orientation < 2 || orientation > 8 || image->width <= 0 || image->height <= 0) return 1;
    if (!image->pixels) return 1;
    if (image->depth == 16) {
        auto *p = (uint64_t *)(void *)image->pixels;
        if (!orient_pixels(&p, &image->width, &image->height, orientation)) return 0;
        image->pixels = (unsigned char *)(void *)p;
        return 1;
    }
    auto *p = (uint32_t *)(void *)image->pixels;
    if (!orient_pixels(&p, &image->width, &image->height, orientation)) return 0;
    image->pixels = (unsigned char *)(void *)p;
    return 1;
}

// ---- ICC profiles

bool icc_header_ok(const unsigned char *icc, size_t size) {
    return icc && size >= 128 && size <= icc_max_size && be32(icc) == size && memcmp(icc + 36, "acsp", 4) == 0;
}

int icc_reassemble(const icc_piece *pieces, int count, image_meta *meta) {
    if (count <= 0 || count > 255) return 1;
    const int total = pieces[0].count;
    if (total != count) return 1;
    const icc_piece *ordered[255] = {};
    size_t size = 0;
    for (int i = 0; i < count; ++i) {
        const icc_piece &s = pieces[i];
        if (s.count != total || s.seq < 1 || s.seq > total || ordered[s.seq - 1]) return 1;
        ordered[s.seq - 1] = &s;
        size += s.size;
        if (size > icc_max_size) return 1;
    }
    if (size < 128) return 1;
    byte_ptr icc((unsigned char *)malloc(size));
    if (!icc) return 0;
    size_t at = 0;
    for (int i = 0; i < total; ++i) {
        if (ordered[i]->size) memcpy(icc.get() + at, ordered[i]->data, ordered[i]->size);
        at += ordered[i]->size;
    }
    if (!icc_header_ok(icc.get(), size)) return 1;
    meta->icc = std::move(icc);
    meta->icc_size = size;
    return 1;
}

int inflate_iccp(const unsigned char *body, size_t size, image_meta *meta) {
    // Profile name (1 to 79 bytes), a NUL, compression method 0, zlib data.
    size_t name = 0;
    while (name < size && name < 80 && body[name] != 0) ++name;
    if (name == 0 || name >= 80 || name + 2 > size || body[name + 1] != 0) return 1;
    const unsigned char *z = body + name + 2;
    const size_t zsize = size - name - 2;

    std::unique_ptr<libdeflate_decompressor, libdeflate_decompressor_deleter> d(libdeflate_alloc_decompressor());
    if (!d) return 0;
    // The inflated size is not stored: start from a guess and double it up
    // to the largest profile kept.
    size_t capacity = zsize < icc_max_size / 8 ? zsize * 8 : icc_max_size;
    if (capacity < 4096) capacity = 4096;
    while (true) {
        byte_ptr icc((unsigned char *)malloc(capacity));
        if (!icc) return 0;
        size_t got = 0;
        libdeflate_result r = libdeflate_zlib_decompress(d.get(), z, zsize, icc.get(), capacity, &got);
        if (r == LIBDEFLATE_SUCCESS) {
            if (!icc_header_ok(icc.get(), got)) return 1;
            meta->icc = std::move(icc);
            meta->icc_size = got;
            return 1;
        }
        if (r != LIBDEFLATE_INSUFFICIENT_SPACE || capacity >= icc_max_size) return 1;
        capacity = capacity * 2 < icc_max_size ? capacity * 2 : icc_max_size;
    }
}

// ---- reading a file's metadata

namespace {

// Calls f(marker, body, body_size) for each segment before the first scan,
// stopping at the first byte that is not where a segment should be (fill
// bytes 0xFF excepted): past such a byte no segment is to be trusted. The
// segments come from jpeg_walk.
template <class F> void walk_jpeg(const unsigned char *data, int64_t size, F f) {
    struct walk {
        const unsigned char *data;
        F *f;
        int64_t next = 2; // where the next segment should start
    } w{data, &f};
    jpeg_walk(
        data, size,
        [](void *ctx, const jpeg_segment *seg) -> int {
            auto *w = (walk *)ctx;
            if (seg->marker == 0xD8) return 1;
            for (int64_t at = w->next; at < seg->offset; ++at)
                if (w->data[at] != 0xFF) return 0;
            if (seg->marker == 0xDA || seg->marker == 0xD9) return 0; // the scan: no metadata past it
            if (seg->data) (*w->f)((unsigned char)seg->marker, seg->data, (size_t)seg->size);
            w->next = seg->offset + (seg->data ? 4 + seg->size : 2);
            return 1;
        },
        &w);
}

} // namespace

bool icc_space_is(const image_meta *meta, const char *space) {
    return meta && meta->icc && meta->icc_size >= 20 && memcmp(meta->icc.get() + 16, space, 4) == 0;
}

bool profile_wants_colour(const image_meta *meta) { return icc_space_is(meta, "RGB "); }

int jpeg_read_meta(const unsigned char *data, int64_t size, image_meta *meta) {
    icc_piece pieces[255];
    int count = 0;
    bool icc_broken = false, have_exif = false;
    walk_jpeg(data, size, [&](unsigned char marker, const unsigned char *body, size_t body_size) {
        if (marker == 0xE1 && !have_exif && body_size >= 6 && memcmp(body, exif_id, 6) == 0) {
            have_exif = true;
            meta->orientation = exif_orientation(body + 6, body_size - 6);
        } else if (marker == 0xE2 && body_size >= 14 && memcmp(body, icc_id, 12) == 0) {
            if (count == 255)
                icc_broken = true;
            else
                pieces[count++] = icc_piece{body + 14, body_size - 14, body[12], body[13]};
        }
    });
    if (count == 0 || icc_broken) return 1;
    return icc_reassemble(pieces, count, meta);
}

int png_read_meta(const unsigned char *data, int64_t size, image_meta *meta) {
    bool have_exif = false, have_icc = false, ok = true;
    png_walk(data, size, [&](const png_chunk &c) {
        const bool exif = !have_exif && c.is("eXIf");
        const bool icc = !have_icc && c.is("iCCP");
        // Only a chunk whose CRC holds is read.
        if (!(exif || icc) || !c.crc_ok()) return true;
        if (exif) {
            have_exif = true;
            // Some writers keep the JPEG identifier in front of the TIFF data.
            size_t skip = c.size >= 6 && memcmp(c.data, exif_id, 6) == 0 ? 6 : 0;
            meta->orientation = exif_orientation(c.data + skip, (size_t)c.size - skip);
        } else {
            have_icc = true;
            ok = inflate_iccp(c.data, (size_t)c.size, meta);
        }
        return ok;
    });
    return ok ? 1 : 0;
}

// ---- writing

int64_t jpeg_icc_segments(const unsigned char *icc, size_t size, unsigned char *out) {
    if (!icc || size == 0 || size > icc_max_size) return 0;
    const size_t pieces = (size + icc_chunk_max - 1) / icc_chunk_max;
    const int64_t total = (int64_t)(size + pieces * 18);
    if (!out) return total;
    size_t at = 0;
    for (size_t i = 0; i < pieces; ++i) {
        const size_t n = size - i * icc_chunk_max < icc_chunk_max ? size - i * icc_chunk_max : icc_chunk_max;
        out[at] = 0xFF, out[at + 1] = 0xE2;
        put_be16(out + at + 2, (uint32_t)(n + 16));
        memcpy(out + at + 4, icc_id, 12);
        out[at + 16] = (unsigned char)(i + 1);
        out[at + 17] = (unsigned char)pieces;
        memcpy(out + at + 18, icc + i * icc_chunk_max, n);
        at += 18 + n;
    }
    return total;
}

void exif_orientation_segment(int orientation, unsigned char out[exif_segment_size]) {
    static const unsigned char head[] = {
        0xFF, 0xE1, 0x00, exif_segment_size - 2,
        'E',  'x',  'i',  'f',
        0,    0, // APP1, "Exif"
        'M',  'M',  0x00, 42,
        0x00, 0x00, 0x00, 0x08, // big-endian TIFF, IFD at 8
        0x00, 0x01,             // one entry:
        0x01, 0x12, 0x00, 0x03,
        0x00, 0x00, 0x00, 0x01, // Orientation, SHORT, 1 value
    };
    static_assert(sizeof head + 8 == exif_segment_size);
    memcpy(out, head, sizeof head);
    unsigned char *v = out + sizeof head;
    put_be16(v, orientation >= 1 && orientation <= 8 ? (uint32_t)orientation : 1);
    v[2] = v[3] = 0;               // rest of the value field
    v[4] = v[5] = v[6] = v[7] = 0; // no next IFD
}

int png_iccp_chunk(const unsigned char *icc, size_t size, byte_ptr *chunk, size_t *chunk_size) {
    static const char name[] = "ICC profile";
    std::unique_ptr<libdeflate_compressor, libdeflate_compressor_deleter> c(libdeflate_alloc_compressor(9));
    if (!c) return 0;
    const size_t bound = libdeflate_zlib_compress_bound(c.get(), size);
    const size_t head = 8 + sizeof name + 1; // length, type, name, NUL, method
    byte_ptr out((unsigned char *)malloc(head + bound + 4));
    if (!out) return 0;
    unsigned char *p = out.get();
    memcpy(p + 4, "iCCP", 4);
    memcpy(p + 8, name, sizeof name); // with its NUL
    p[8 + sizeof name] = 0;           // compression method: zlib
    const size_t z = libdeflate_zlib_compress(c.get(), icc, size, p + head, bound);
    if (z == 0) return 0;
    const size_t len = head - 8 + z;
    put_be32(p, (uint32_t)len);
    put_be32(p + 8 + len, libdeflate_crc32(0, p + 4, len + 4));
    *chunk = std::move(out);
    *chunk_size = 12 + len;
    return 1;
}

// ---- putting metadata into an encoded file

namespace {

// The components of a JPEG's first frame header, 0 when none is found.
int jpeg_components(const unsigned char *data, int64_t size) {
    int components = 0;
    walk_jpeg(data, size, [&](unsigned char marker, const unsigned char *body, size_t body_size) {
        const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (sof && body_size >= 6 && !components) components = body[5];
    });
    return components;
}

// Replaces file with its bytes with extra put in at byte `at`.
int insert_into(byte_buffer *file, size_t at, const unsigned char *extra, size_t extra_size) {
    const size_t size = (size_t)file->size;
    byte_ptr joined((unsigned char *)malloc(size + extra_size));
    if (!joined) return 0;
    memcpy(joined.get(), file->data.get(), at);
    memcpy(joined.get() + at, extra, extra_size);
    memcpy(joined.get() + at + extra_size, file->data.get() + at, size - at);
    file->data = std::move(joined);
    file->size = (int64_t)(size + extra_size);
    return 1;
}

} // namespace

bool icc_fits_components(const image_meta *meta, int components) {
    return components == 3   ? icc_space_is(meta, "RGB ")
           : components == 1 ? icc_space_is(meta, "GRAY")
                             : components == 4 && icc_space_is(meta, "CMYK");
}

int64_t jpeg_meta_size(const image_meta *meta, int components, bool orientation_block) {
    int64_t n = icc_fits_components(meta, components) ? jpeg_icc_segments(meta->icc.get(), meta->icc_size, nullptr) : 0;
    if (meta && orientation_block && meta->orientation != 1) n += (int64_t)exif_segment_size;
    return n;
}

int jpeg_add_meta(byte_buffer *file, const image_meta *meta, bool orientation_block) {
    const unsigned char *data = file->data.get();
    const int64_t size = file->size;
    if (!meta || !data || size < 4 || data[0] != 0xFF || data[1] != 0xD8) return 1;
    const bool icc = icc_fits_components(meta, jpeg_components(data, size));
    const bool exif = orientation_block && meta->orientation != 1;
    if (!icc && !exif) return 1;
    // After the start of image and, when there is one, the JFIF segment,
    // which must come first.
    size_t at = 2;
    if (data[2] == 0xFF && data[3] == 0xE0 && size >= 6) {
        const size_t len = be16(data + 4);
        if (len >= 2 && len <= (size_t)size - 4) at += 2 + len;
    }
    const int64_t icc_bytes = icc ? jpeg_icc_segments(meta->icc.get(), meta->icc_size, nullptr) : 0;
    const size_t extra_size = (exif ? exif_segment_size : 0) + (size_t)icc_bytes;
    byte_ptr extra((unsigned char *)malloc(extra_size));
    if (!extra) return 0;
    if (exif) exif_orientation_segment(meta->orientation, extra.get());
    if (icc) jpeg_icc_segments(meta->icc.get(), meta->icc_size, extra.get() + (exif ? exif_segment_size : 0));
    return insert_into(file, at, extra.get(), extra_size);
}

int png_add_meta(byte_buffer *file, const image_meta *meta) {
    // After the signature and IHDR: iCCP must come before PLTE and IDAT.
    const size_t at = 8 + 12 + 13;
    const unsigned char *data = file->data.get();
    if (!meta || !meta->icc || !data || (size_t)file->size < at || memcmp(data + 12, "IHDR", 4) != 0) return 1;
    // A grey file (colour types 0 and 4) takes a grey profile, the others an
    // RGB one; decoders refuse any other pairing.
    const bool grey = data[25] == 0 || data[25] == 4;
    if (!icc_space_is(meta, grey ? "GRAY" : "RGB ")) return 1;
    byte_ptr chunk;
    size_t chunk_size = 0;
    if (!png_iccp_chunk(meta->icc.get(), meta->icc_size, &chunk, &chunk_size)) return 0;
    return insert_into(file, at, chunk.get(), chunk_size);
}

// ---- stripping a file of its metadata

namespace {

// The byte ranges of a JPEG to leave out, gathered by jpeg_walk.
struct jpeg_cuts {
    int64_t start[64];
    int64_t end[64];
    int count = 0;
    bool too_many = false;
    int64_t eoi_end = -1;  // just past the EOI marker
    int64_t prev_end = -1; // just past the previous segment (and its scan)
};

bool add_cut(jpeg_cuts *c, int64_t start, int64_t end) {
    if (c->count == 64) return c->too_many = true, false;
    c->start[c->count] = start;
    c->end[c->count] = end;
    ++c->count;
    return true;
}

int cut_metadata(void *ctx, const jpeg_segment *seg) {
    auto *c = (jpeg_cuts *)ctx;
    const int m = seg->marker;
    if (m == 0xD9) c->eoi_end = seg->offset + 2;
    // Bytes between two segments are not part of the image (decoders skip
    // them with a warning about extraneous data): they go too.
    if (c->prev_end >= 0 && seg->offset > c->prev_end && !add_cut(c, c->prev_end, seg->offset)) return 0;
    const int64_t end = seg->data ? seg->offset + 4 + seg->size + (m == 0xDA ? seg->entropy_size : 0) : seg->offset + 2;
    c->prev_end = end;
    const bool drop = (m >= 0xE1 && m <= 0xED) || m == 0xEF || m == 0xFE;
    if (drop && !add_cut(c, seg->offset, seg->offset + 4 + seg->size)) return 0;
    return 1;
}

} // namespace

int jpeg_strip_meta(const unsigned char *data, int64_t size, byte_buffer *out) {
    // Cuts are found in rounds of at most 64, each round on the previous
    // round's result, until a round finds none.
    byte_ptr owned;
    const unsigned char *cur = data;
    int64_t cur_size = size;
    while (true) {
        jpeg_cuts c;
        const int end = jpeg_walk(cur, cur_size, cut_metadata, &c);
        if (end != JPEG_WALK_EOI && !(end == JPEG_WALK_STOPPED && c.too_many))
            return set_err("cannot read the segments of a JPEG"), 0;
        const int64_t keep_end = c.too_many || c.eoi_end < 0 ? cur_size : c.eoi_end;
        int64_t kept = keep_end;
        for (int i = 0; i < c.count; ++i) kept -= c.end[i] - c.start[i];
        byte_ptr next((unsigned char *)malloc((size_t)kept));
        if (!next) return 0;
        int64_t from = 0, at = 0;
        for (int i = 0; i < c.count; ++i) {
            memcpy(next.get() + at, cur + from, (size_t)(c.start[i] - from));
            at += c.start[i] - from;
            from = c.end[i];
        }
        memcpy(next.get() + at, cur + from, (size_t)(keep_end - from));
        owned = std::move(next);
        cur = owned.get();
        cur_size = kept;
        if (!c.too_many) break;
    }
    out->data = std::move(owned);
    out->size = cur_size;
    return 1;
}

int png_strip_meta(const unsigned char *data, int64_t size, byte_buffer *out) {
    static const char *const kept_types[] = {"IHDR", "PLTE", "tRNS", "IDAT", "IEND"};
    if (size < 8) return set_err("cannot read the chunks of a PNG"), 0;
    byte_ptr copy((unsigned char *)malloc((size_t)size));
    if (!copy) return 0;
    memcpy(copy.get(), data, 8);
    int64_t n = 8;
    const int end = png_walk(data, size, [&](const png_chunk &c) {
        bool keep = false;
        for (const char *t : kept_types) keep = keep || c.is(t);
        if (keep) {
            memcpy(copy.get() + n, data + c.offset, (size_t)(12 + c.size));
            n += 12 + c.size;
        }
        return true;
    });
    if (end != PNG_WALK_END) return set_err("cannot read the chunks of a PNG"), 0;
    out->data = std::move(copy);
    out->size = n;
    return 1;
}

int png_without_iccp(const unsigned char *data, int64_t size, byte_buffer *out) {
    out->clear();
    int64_t found = 0;
    png_walk(data, size, [&](const png_chunk &c) {
        if (c.is("iCCP")) found += 12 + c.size;
        return true;
    });
    if (found == 0) return 1;
    byte_ptr copy((unsigned char *)malloc((size_t)(size - found)));
    if (!copy) return 0;
    int64_t n = 8, end = 8;
    memcpy(copy.get(), data, 8);
    png_walk(
        data, size,
        [&](const png_chunk &c) {
            if (!c.is("iCCP")) {
                memcpy(copy.get() + n, data + c.offset, (size_t)(12 + c.size));
                n += 12 + c.size;
            }
            return true;
        },
        &end);
    // Whatever follows the last whole chunk (a cut one, or bytes after
    // IEND) stays, for the decoder to judge.
    memcpy(copy.get() + n, data + end, (size_t)(size - end));
    out->data = std::move(copy);
    out->size = n + (size - end);
    return 1;
}

void apply_profile_policy(image_meta *meta, int policy) {
    if (!meta->icc) return;
    if (policy == TARVEL_META_STRIP ||
        (policy == TARVEL_META_DEFAULT && icc_describes_srgb(meta->icc.get(), meta->icc_size))) {
        meta->icc.reset();
        meta->icc_size = 0;
    }
}
