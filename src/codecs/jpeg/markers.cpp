// JPEG markers: the walk over a file's segments, and the structural checks
// made before any decoder sees the file.

#include <climits>
#include <cstdint>
#include <cstring>

#include "codecs/jpeg/jpeg.h"
#include "core/errors.h"

// ---- JPEG markers

static int64_t be16(const unsigned char *p) { return (int64_t)p[0] << 8 | p[1]; }

int jpeg_walk(const unsigned char *data, int64_t size, jpeg_segment_fn *fn, void *ctx) {
    if (size < 2 || data[0] != 0xFF || data[1] != 0xD8) return JPEG_WALK_CORRUPT;
    jpeg_segment seg{0xD8, nullptr, 0, 0, 0};
    if (!fn(ctx, &seg)) return JPEG_WALK_STOPPED;
    int64_t at = 2;
    while (true) {
        // Bytes between segments that are not a marker are skipped, as
        // decoders skip them; any number of 0xFF fill bytes may come first.
        while (at < size && data[at] != 0xFF) ++at;
        while (at < size && data[at] == 0xFF) ++at;
        if (at >= size) return JPEG_WALK_TRUNCATED;
        seg = jpeg_segment{data[at], nullptr, 0, at - 1, 0};
        ++at;
        const int m = seg.marker;
        if (m == 0x00) continue; // a stuffed zero outside a scan: stray data
        if (m == 0xD8) return JPEG_WALK_CORRUPT;
        if (m == 0xD9 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
            if (!fn(ctx, &seg)) return JPEG_WALK_STOPPED;
            if (m == 0xD9) return JPEG_WALK_EOI;
            continue;
        }
        if (size - at < 2) return JPEG_WALK_TRUNCATED;
        const int64_t length = be16(data + at);
        if (length < 2) return JPEG_WALK_CORRUPT;
        if (size - at < length) return JPEG_WALK_TRUNCATED;
        seg.data = data + at + 2;
        seg.size = length - 2;
        at += length;
        if (m == 0xDA) {
            // The entropy-coded data runs to the next marker other than a
            // restart; 0xFF 0x00 is a stuffed data byte.
            const int64_t start = at;
            while (true) {
                auto *ff = (const unsigned char *)memchr(data + at, 0xFF, (size_t)(size - at));
                if (!ff) return JPEG_WALK_TRUNCATED;
                at = ff - data;
                if (size - at < 2) return JPEG_WALK_TRUNCATED;
                const unsigned char next = data[at + 1];
                if (next == 0xFF) {
                    at += 1;
                } else if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
                    at += 2;
                } else {
                    break;
                }
            }
            seg.entropy_size = at - start;
        }
        if (!fn(ctx, &seg)) return JPEG_WALK_STOPPED;
    }
}

namespace {

// What the structural checks need from a JPEG's markers.
struct jpeg_census {
    bool frame = false;   // a frame header was seen
    bool huffman = false; // the first frame's scans are Huffman-coded
    int64_t width = 0, height = 0;
    int scans = 0;
    int64_t entropy = 0; // bytes of entropy-coded data in all scans
};

// Encoders write about ten scans; a file with more is refused (as
// libjpeg-turbo's own fuzzers refuse them) before a decoder walks every
// block once per scan.
const int max_jpeg_scans = 500;

int count_segment(void *ctx, const jpeg_segment *seg) {
    auto *c = (jpeg_census *)ctx;
    const int m = seg->marker;
    // Frame headers are C0 to CF but for C4 (DHT), C8 (reserved) and CC (DAC).
    if (m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC && !c->frame && seg->size >= 5) {
        c->frame = true;
        c->huffman = m <= 0xC7;
        c->height = be16(seg->data + 1);
        c->width = be16(seg->data + 3);
    } else if (m == 0xDA) {
        c->entropy += seg->entropy_size;
        if (++c->scans > max_jpeg_scans) return 0;
    }
    return 1;
}

} // namespace

bool jpeg_frame_size(const unsigned char *data, int64_t size, int64_t *width, int64_t *height) {
    jpeg_census c;
    jpeg_walk(data, size, count_segment, &c);
    *width = c.width;
    *height = c.height;
    return c.frame;
}
