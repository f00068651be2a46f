// White-box units of the metadata readers and writers: the TIFF reader on
// malformed blocks, the eight orientation transforms, the reassembly of a
// profile split across JPEG segments, and the PNG chunk round trips.
#include "internal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "failalloc.h"
#include "fixtures.h"

namespace {

using bytes = std::vector<unsigned char>;

// ------------------------------------------------------------------ TIFF

void put16(bytes &b, size_t at, unsigned v, bool le) {
    // The low byte comes first in little-endian and second in big-endian: 0x0112 becomes 12 01 or
    // 01 12. Bits above the low 16 are dropped by the casts.
    b[at + (le ? 0 : 1)] = (unsigned char)v;
    b[at + (le ? 1 : 0)] = (unsigned char)(v >> 8);
}
// Writes two 16-bit halves, the low half first in little-endian and last in big-endian: 8 in
// big-endian becomes 00 00 00 08.
void put32(bytes &b, size_t at, uint32_t v, bool le) {
    put16(b, at + (le ? 0 : 2), v & 0xFFFF, le);
    put16(b, at + (le ? 2 : 0), v >> 16, le);
}

// A TIFF block with IFD0 at offset 8 holding the given entries
// (tag, type, count, value in the first two bytes of the value field).
struct entry {
    unsigned tag, type;
    uint32_t count;
    unsigned value;
};
// The block is 8 header bytes, a 2-byte entry count, 12 bytes per entry and a 4-byte next-IFD
// offset left at zero. With one entry that is 26 bytes, with the tag at 10, the type at 12, the
// count at 14 and the value at 18. The malformed rows below patch these offsets directly, so a
// change of layout here must be carried over to them.
bytes tiff(bool le, const std::vector<entry> &entries) {
    bytes b(8 + 2 + 12 * entries.size() + 4, 0);
    b[0] = b[1] = le ? 'I' : 'M';
    put16(b, 2, 42, le);
    put32(b, 4, 8, le);
    put16(b, 8, (unsigned)entries.size(), le);
    size_t at = 10;
    for (const entry &e : entries) {
        put16(b, at, e.tag, le);
        put16(b, at + 2, e.type, le);
        put32(b, at + 4, e.count, le);
        // A 16-bit value sits at the front of the 4-byte value field in both byte orders; the two
        // bytes after it stay zero.
        put16(b, at + 8, e.value, le);
        at += 12;
    }
    return b;
}

TEST(ExifOrientation, EveryValueInBothByteOrders) {
    for (bool le : {true, false})
        for (unsigned v = 1; v <= 8; ++v) {
            // Another tag first, as cameras write them (Make, ASCII).
            bytes b = tiff(le, {{0x010F, 2, 4, 0}, {0x0112, 3, 1, v}});
            EXPECT_EQ(exif_orientation(b.data(), b.size()), (int)v) << (le ? "II " : "MM ") << v;
        }
}

// A block that can't be trusted reads as orientation 1, the same answer as a block with no
// orientation tag, so the caller has no separate error to handle.
TEST(ExifOrientation, MalformedBlocksMeanOne) {
    struct row {
        const char *what;
        bytes block;
    };
    bytes good = tiff(true, {{0x0112, 3, 1, 6}});
    // The unmodified block must read as 6. Without this check, a reader that answered 1 to
    // everything would pass the whole table.
    ASSERT_EQ(exif_orientation(good.data(), good.size()), 6);
    // Applies one change to a fresh copy of the good block, so that rows don't affect one another.
    auto with = [&](auto change) {
        bytes b = good;
        change(b);
        return b;
    };
    // The block is 26 bytes and its only entry fills bytes 10 to 21, so the row cut to 21 bytes
    // loses just the entry's last byte. The offset near 4 GiB would wrap to 0 if 16 were added to
    // it in 32-bit arithmetic.
    std::vector<row> rows = {
        {"empty", {}},
        {"shorter than the header", bytes(good.begin(), good.begin() + 7)},
        {"unknown byte order", with([](bytes &b) { b[0] = b[1] = 'X'; })},
        {"mixed byte order marks", with([](bytes &b) { b[1] = 'M'; })},
        {"magic not 42", with([](bytes &b) { b[2] = 43; })},
        {"IFD offset past the end", with([](bytes &b) { put32(b, 4, (uint32_t)b.size(), true); })},
        {"IFD offset at the last byte", with([](bytes &b) { put32(b, 4, (uint32_t)b.size() - 1, true); })},
        {"IFD offset into the header", with([](bytes &b) { put32(b, 4, 2, true); })},
        {"IFD offset near 4 GiB", with([](bytes &b) { put32(b, 4, 0xFFFFFFF0u, true); })},
        {"entry cut short", bytes(good.begin(), good.begin() + 21)},
        {"entry count past the end, tag absent", with([](bytes &b) {
             // The count now claims 65535 entries, or 786420 bytes, in a 26-byte block. The tag is
             // changed as well, because the good entry would otherwise still be there to find
             // before the walk runs out of data.
             put16(b, 8, 0xFFFF, true);
             put16(b, 10, 0x0110, true);
         })},
        {"type LONG", with([](bytes &b) { put16(b, 12, 4, true); })},
        {"two values", with([](bytes &b) { put32(b, 14, 2, true); })},
        {"value 0", with([](bytes &b) { put16(b, 18, 0, true); })},
        {"value 9", with([](bytes &b) { put16(b, 18, 9, true); })},
        {"value 0x0600 (byte order mixed up)", with([](bytes &b) { put16(b, 18, 0x0600, true); })},
        {"no entries", tiff(true, {})},
        {"tag absent", tiff(false, {{0x0110, 2, 4, 0}, {0x0131, 2, 4, 0}})},
    };
    for (const row &r : rows) EXPECT_EQ(exif_orientation(r.block.data(), r.block.size()), 1) << r.what;
    // The size is nonzero on purpose: a null pointer must give 1 even when the length claims there
    // is data.
    EXPECT_EQ(exif_orientation(nullptr, 100), 1);
}

TEST(ExifOrientation, EntryEndingExactlyAtTheBlockEndIsRead) {
    // With the last 4 bytes cut, the block is 22 bytes and the entry ends on its final byte. This
    // is the accepting side of the limit whose refusing side is the 21-byte row above.
    bytes b = tiff(true, {{0x0112, 3, 1, 8}});
    b.resize(b.size() - 4); // no next-IFD offset
    EXPECT_EQ(exif_orientation(b.data(), b.size()), 8);
}

// ------------------------------------------------------------ orientation

// The picture   a b c   with every pixel a distinct value.
//               d e f
std::vector<uint32_t> oriented(int orientation, int *w, int *h) {
    const uint32_t src[6] = {'a', 'b', 'c', 'd', 'e', 'f'};
    // The pixels come from malloc because the buffer left in the image after the call is released
    // with free, whether or not the turn replaced it.
    auto *pixels = (unsigned char *)malloc(sizeof src);
    memcpy(pixels, src, sizeof src);
    rgba_image image{3, 2, pixels};
    EXPECT_EQ(apply_orientation(&image, orientation), 1);
    *w = image.width, *h = image.height;
    // The sides are read after the call, since orientations 5 to 8 swap them.
    std::vector<uint32_t> out((size_t)image.width * image.height);
    memcpy(out.data(), image.pixels, out.size() * 4);
    free(image.pixels);
    return out;
}

// Puts a slash before each row but the first, so the pixels d a e b f c at width 2 become
// "da/eb/fc". The width must not be zero when there are pixels.
std::string as_text(const std::vector<uint32_t> &px, int w) {
    std::string s;
    for (size_t i = 0; i < px.size(); ++i) {
        if (i && i % w == 0) s += '/';
        s += (char)px[i];
    }
    return s;
}

// Orientation 6 shows the convention: the picture turns clockwise, so d, at the bottom left, ends
// up at the top left. The last two rows, 0 and 9, are outside the valid range; they still succeed
// and leave the picture as it was.
TEST(ApplyOrientation, AllEightValues) {
    struct row {
        int orientation, w, h;
        const char *rows; // the upright picture, rows separated by '/'
    } rows[] = {
        {1, 3, 2, "abc/def"},  {2, 3, 2, "cba/fed"},  {3, 3, 2, "fed/cba"},  {4, 3, 2, "def/abc"},
        {5, 2, 3, "ad/be/cf"}, {6, 2, 3, "da/eb/fc"}, {7, 2, 3, "fc/eb/da"}, {8, 2, 3, "cf/be/ad"},
        {0, 3, 2, "abc/def"},  {9, 3, 2, "abc/def"},
    };
    for (const row &r : rows) {
        int w = 0, h = 0;
        std::vector<uint32_t> px = oriented(r.orientation, &w, &h);
        EXPECT_EQ(w, r.w) << r.orientation;
        EXPECT_EQ(h, r.h) << r.orientation;
        EXPECT_EQ(as_text(px, w), r.rows) << r.orientation;
    }
}

// Sides past one tile and not a multiple of it: the tiled copy must reach
// every pixel once.
TEST(ApplyOrientation, LargerThanATile) {
    const int w = 70, h = 37;
    for (int o : {5, 6, 7, 8}) {
        auto *pixels = (uint32_t *)malloc((size_t)w * h * 4);
        // Each pixel holds its own index, y * 70 + x, so a value in the output tells exactly which
        // input pixel it came from.
        for (int i = 0; i < w * h; ++i) pixels[i] = (uint32_t)i;
        rgba_image image{w, h, (unsigned char *)pixels};
        ASSERT_EQ(apply_orientation(&image, o), 1);
        ASSERT_EQ(image.width, h);
        ASSERT_EQ(image.height, w);
        const auto *out = (const uint32_t *)(const void *)image.pixels;
        for (int y = 0; y < w; ++y)
            for (int x = 0; x < h; ++x) {
                // Where the output pixel came from, from the four rotations.
                int sx = (o == 5 || o == 6) ? y : w - 1 - y;
                // For orientation 6, output (0, 0) takes sx = 0 and sy = 36, the bottom left
                // pixel, whose value is 36 * 70 = 2520.
                int sy = (o == 5 || o == 8) ? x : h - 1 - x;
                // The output row stride is h, because the sides were swapped.
                ASSERT_EQ(out[y * h + x], (uint32_t)(sy * w + sx)) << o << " at " << x << "," << y;
            }
        free(image.pixels);
    }
}

// 16-bit pictures (kept for lossless PNG) turn the same way, a whole
// 8-byte pixel at a time: each pixel's four samples stay together.
TEST(ApplyOrientation, SixteenBitPixelsMoveWhole) {
    const int w = 3, h = 2;
    for (int o = 1; o <= 8; ++o) {
        // Four 16-bit samples make 8 bytes a pixel, 48 bytes for the picture.
        auto *s = (uint16_t *)malloc((size_t)w * h * 8);
        for (int i = 0; i < w * h; ++i)
            for (int c = 0; c < 4; ++c) s[4 * i + c] = (uint16_t)(1000 * i + c);
        // The fourth member gives the bits per sample. The pointer is still a byte pointer, so the
        // 16 is what tells apply_orientation to move 8 bytes per pixel.
        rgba_image image{w, h, (unsigned char *)(void *)s, 16};
        ASSERT_EQ(apply_orientation(&image, o), 1);
        const bool swap = o >= 5;
        ASSERT_EQ(image.width, swap ? h : w);
        // The first output pixel shows the input pixel each orientation
        // puts at the top left.
        const int top_left[9] = {0, 0, 2, 5, 3, 0, 3, 5, 2};
        // Samples are 1000 * pixel + channel, so the thousands name the pixel and the units the
        // channel. For orientation 6 the top left is input pixel 3, and its samples must read
        // 3000, 3001, 3002, 3003. Entry 0 of the table is only padding.
        for (int c = 0; c < 4; ++c) EXPECT_EQ(image.samples16()[c], 1000 * top_left[o] + c) << o;
        free(image.pixels);
    }
}

// Covers the four orientations that swap the sides. On failure the call returns 0 and the image
// keeps its sides, its buffer and its contents, so the caller still owns the same pointer and
// frees it once.
TEST(ApplyOrientation, FailedAllocationLeavesTheImage) {
    const uint32_t src[6] = {1, 2, 3, 4, 5, 6};
    for (int o : {5, 6, 7, 8}) {
        auto *pixels = (unsigned char *)malloc(sizeof src);
        memcpy(pixels, src, sizeof src);
        rgba_image image{3, 2, pixels};
        int r;
        {
            // The inner block limits the forced failure to the one call under test; the malloc
            // above and the checks below run outside it.
            failalloc::guard g;
            failalloc::reset();
            failalloc::fail_from_nth(1);
            r = apply_orientation(&image, o);
        }
        EXPECT_EQ(r, 0);
        EXPECT_EQ(image.width, 3);
        EXPECT_EQ(image.height, 2);
        EXPECT_EQ(image.pixels, pixels);
        EXPECT_EQ(memcmp(image.pixels, src, sizeof src), 0);
        free(image.pixels);
    }
}

// ------------------------------------------------------------------ ICC

// A profile of n bytes with a plausible header and a recognisable body.
bytes profile(size_t n) {
    // Needs n of at least 40, since the signature is written at bytes 36 to 39. The pattern goes
    // in first and the header fields over it. The size is big-endian: 1000 is stored as 00 00 03
    // E8.
    bytes p(n);
    for (size_t i = 0; i < n; ++i) p[i] = (unsigned char)(i * 7 + 3);
    p[0] = (unsigned char)(n >> 24), p[1] = (unsigned char)(n >> 16), p[2] = (unsigned char)(n >> 8);
    p[3] = (unsigned char)n;
    memcpy(p.data() + 36, "acsp", 4);
    return p;
}

// Copies the profile out for comparison; an image without one gives an empty vector.
bytes meta_icc(const image_meta &m) { return m.icc ? bytes(m.icc.get(), m.icc.get() + m.icc_size) : bytes{}; }

// Splits a profile into pieces of at most `piece` bytes, numbered 1..n.
std::vector<icc_piece> split(const bytes &p, size_t piece) {
    std::vector<icc_piece> out;
    // Rounds up, so 1000 bytes in pieces of 300 make (1000 + 299) / 300 = 4, the last holding 100.
    int n = (int)((p.size() + piece - 1) / piece);
    for (int i = 0; i < n; ++i) {
        size_t at = (size_t)i * piece;
        // A piece points into the profile and copies nothing, so the vector passed in must outlive
        // the pieces.
        out.push_back({p.data() + at, std::min(piece, p.size() - at), i + 1, n});
    }
    return out;
}

TEST(IccReassemble, JoinsPiecesInSequenceOrder) {
    bytes p = profile(1000);
    std::vector<icc_piece> pieces = split(p, 300); // 300 300 300 100
    // The two swaps leave the pieces in the order 4, 3, 2, 1, so joining them as they arrive would
    // fail.
    std::swap(pieces[0], pieces[3]);
    std::swap(pieces[1], pieces[2]);
    image_meta m;
    ASSERT_EQ(icc_reassemble(pieces.data(), (int)pieces.size(), &m), 1);
    EXPECT_EQ(meta_icc(m), p);
}

// A bad set is dropped, not reported as a failure: the call returns 1 and leaves no profile. In
// the "twice" row there are still four pieces, so counting them isn't enough; number 2 is missing.
// In the last row the pieces add up to 999 bytes while the header says 1000.
TEST(IccReassemble, IncompleteOrInconsistentSetsAreDropped) {
    bytes p = profile(1000);
    struct row {
        const char *what;
        std::function<void(std::vector<icc_piece> &)> change;
    } rows[] = {
        {"a piece missing", [](auto &v) { v.erase(v.begin() + 1); }},
        {"a piece twice", [](auto &v) { v[1] = v[2]; }},
        {"a piece numbered 0", [](auto &v) { v[0].seq = 0; }},
        {"a piece numbered past the count", [](auto &v) { v[3].seq = 5; }},
        {"counts disagree", [](auto &v) { v[2].count = 5; }},
        {"one piece more than counted", [](auto &v) { v.push_back(v[0]), v.back().seq = 5; }},
        {"declared size not the length", [](auto &v) { v[3].size = 99; }},
    };
    for (const row &r : rows) {
        std::vector<icc_piece> pieces = split(p, 300);
        r.change(pieces);
        image_meta m;
        EXPECT_EQ(icc_reassemble(pieces.data(), (int)pieces.size(), &m), 1) << r.what;
        EXPECT_FALSE(m.icc) << r.what;
    }
}

TEST(IccHeader, Checks) {
    bytes p = profile(200);
    EXPECT_TRUE(icc_header_ok(p.data(), p.size()));
    EXPECT_FALSE(icc_header_ok(p.data(), p.size() - 1)) << "declared size differs";
    bytes q = p;
    q[38] = 'x';
    EXPECT_FALSE(icc_header_ok(q.data(), q.size())) << "no acsp";
    // One byte short of the 128-byte ICC header. The declared size and the signature are both
    // right, so only the length check can refuse it.
    bytes small = profile(127);
    EXPECT_FALSE(icc_header_ok(small.data(), small.size())) << "shorter than a header";
    // The limit itself is allowed; one byte more is not.
    bytes big = profile(icc_max_size);
    EXPECT_TRUE(icc_header_ok(big.data(), big.size()));
    bytes over = profile(icc_max_size + 1);
    EXPECT_FALSE(icc_header_ok(over.data(), over.size())) << "over 4 MB";
}

TEST(IccReassemble, OverFourMegabytesIsDropped) {
    bytes p = profile(icc_max_size + 1);
    std::vector<icc_piece> pieces = split(p, 65519);
    // A JPEG segment stores its sequence number in one byte. Staying within 255 pieces shows that
    // the profile is dropped for its size and not for its piece count.
    ASSERT_LE(pieces.size(), 255u);
    image_meta m;
    EXPECT_EQ(icc_reassemble(pieces.data(), (int)pieces.size(), &m), 1);
    EXPECT_FALSE(m.icc);
    bytes fits = profile(icc_max_size);
    pieces = split(fits, 65519);
    EXPECT_EQ(icc_reassemble(pieces.data(), (int)pieces.size(), &m), 1);
    EXPECT_EQ(meta_icc(m), fits);
}

TEST(IccReassemble, FailedAllocationIsAFailure) {
    bytes p = profile(1000);
    // The pieces are built before the failure is armed, so the first allocation counted is one
    // made by icc_reassemble. Its 0 sets running out of memory apart from a bad set, which returns
    // 1.
    std::vector<icc_piece> pieces = split(p, 300);
    image_meta m;
    failalloc::guard g;
    failalloc::reset();
    failalloc::fail_nth(1);
    EXPECT_EQ(icc_reassemble(pieces.data(), (int)pieces.size(), &m), 0);
    EXPECT_FALSE(m.icc);
}

// ----------------------------------------------------------- JPEG segments

// SOI, the given segments, then a start of scan and bytes that must not be
// read as segments.
bytes jpeg_with(const std::vector<bytes> &segments) {
    bytes b = {0xFF, 0xD8};
    for (const bytes &s : segments) b.insert(b.end(), s.begin(), s.end());
    // The scan header has length 2, so no body. The FF E2 00 10 after it looks like the start of
    // an APP2 segment, which a reader that runs on into scan data would pick up.
    const unsigned char sos[] = {0xFF, 0xDA, 0x00, 0x02, 0xFF, 0xE2, 0x00, 0x10};
    b.insert(b.end(), sos, sos + sizeof sos);
    return b;
}
// The length field counts its own two bytes but not the marker, so a 14-byte body is stored as 00
// 10. The body can be at most 65533 bytes before the field overflows.
bytes segment(unsigned char marker, const bytes &body) {
    bytes s(4 + body.size(), 0); // sized first, as in exif_body
    s[0] = 0xFF, s[1] = marker, s[2] = (unsigned char)((body.size() + 2) >> 8), s[3] = (unsigned char)(body.size() + 2);
    std::copy(body.begin(), body.end(), s.begin() + 4);
    return s;
}
bytes exif_body(const bytes &tiff_block) {
    // Sized first and filled in place: GCC 12 at -O3 reports a false
    // -Warray-bounds for an insert after a short initialiser list.
    bytes b(6 + tiff_block.size(), 0);
    // Only the four letters are copied; the two NULs that complete the identifier are the zeros
    // the vector was sized with.
    memcpy(b.data(), "Exif", 4);
    std::copy(tiff_block.begin(), tiff_block.end(), b.begin() + 6);
    return b;
}
bytes icc_segments(const bytes &p) {
    // The first call, with no buffer, only returns the size needed; the second writes the segments
    // and must report the same number.
    int64_t n = jpeg_icc_segments(p.data(), p.size(), nullptr);
    bytes out((size_t)n);
    EXPECT_EQ(jpeg_icc_segments(p.data(), p.size(), out.data()), n);
    return out;
}

TEST(JpegReadMeta, OrientationAndProfileFromTheSegments) {
    bytes p = profile(150000); // three segments
    bytes segs = icc_segments(p);
    // Each segment adds 18 bytes: 2 for the marker, 2 for the length, 12 for the identifier and 2
    // for the numbering. A segment holds up to 65519 profile bytes, so 150000 splits into 65519,
    // 65519 and 18962.
    ASSERT_EQ(segs.size(), p.size() + 3 * 18);
    bytes app0 = segment(0xE0, {'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0});
    bytes file = jpeg_with({app0, segment(0xE1, exif_body(tiff(false, {{0x0112, 3, 1, 6}}))), segs});
    image_meta m;
    ASSERT_EQ(jpeg_read_meta(file.data(), (int64_t)file.size(), &m), 1);
    EXPECT_EQ(m.orientation, 6);
    EXPECT_EQ(meta_icc(m), p);
}

TEST(JpegReadMeta, MinimalExifSegmentRoundTrips) {
    for (int o = 1; o <= 8; ++o) {
        unsigned char seg[exif_segment_size];
        // Writes a whole segment, marker and length included, so it goes into the file without
        // passing through segment().
        exif_orientation_segment(o, seg);
        bytes file = jpeg_with({bytes(seg, seg + sizeof seg)});
        image_meta m;
        ASSERT_EQ(jpeg_read_meta(file.data(), (int64_t)file.size(), &m), 1);
        EXPECT_EQ(m.orientation, o);
    }
}

TEST(JpegReadMeta, BrokenSegmentsAreIgnored) {
    bytes p = profile(1000);
    bytes segs = icc_segments(p);
    bytes exif6 = segment(0xE1, exif_body(tiff(true, {{0x0112, 3, 1, 6}})));
    // Two kinds of rule are checked. A length below 2 or garbage in place of a marker ends the
    // reading, so the good EXIF after it is not found; extra FF bytes before a marker are skipped.
    // The first EXIF block settles the orientation even when it holds none.
    struct row {
        const char *what;
        bytes file;
        int orientation;
        bool icc;
    } rows[] = {
        {"length past the end",
         [&] {
             bytes f = jpeg_with({exif6, segs});
             // Keeps the start marker, the whole EXIF segment and the first 8 bytes of the ICC
             // segment. What came before the damage still counts, hence orientation 6 without a
             // profile.
             f.resize(exif6.size() + 10);
             return f;
         }(),
         6, false},
        {"segment length below 2", jpeg_with({{0xFF, 0xE1, 0x00, 0x01}, exif6}), 1, false},
        {"garbage where a marker should be", jpeg_with({{0x12, 0x34}, exif6, segs}), 1, false},
        {"a second EXIF block is not read", jpeg_with({segment(0xE1, exif_body(tiff(true, {}))), exif6}), 1, false},
        {"EXIF identifier without its NULs", jpeg_with({segment(0xE1, {'E', 'x', 'i', 'f', 'M', 'M'})}), 1, false},
        {"fill bytes before a marker", jpeg_with({{0xFF, 0xFF, 0xFF}, exif6}), 6, false},
        {"metadata after the scan is not read",
         [&] {
             bytes f = jpeg_with({});
             f.insert(f.end(), exif6.begin(), exif6.end());
             return f;
         }(),
         1, false},
        {"ICC header without sequence bytes",
         jpeg_with({segment(0xE2, {'I', 'C', 'C', '_', 'P', 'R', 'O', 'F', 'I', 'L', 'E', 0})}), 1, false},
        {"profile intact", jpeg_with({segs}), 1, true},
    };
    for (const row &r : rows) {
        image_meta m;
        // Broken metadata is not a failure: the call returns 1 and only the damaged part is
        // missing from the result.
        ASSERT_EQ(jpeg_read_meta(r.file.data(), (int64_t)r.file.size(), &m), 1) << r.what;
        EXPECT_EQ(m.orientation, r.orientation) << r.what;
        EXPECT_EQ((bool)m.icc, r.icc) << r.what;
    }
}

// ------------------------------------------------------------- PNG chunks

bytes chunk(const char *type, const bytes &body) { return fx::png_chunk(type, body); }
// Adds the signature and IEND but no IHDR. The tests below mostly leave IHDR out, so they rely on
// the reader not asking for one.
bytes png_with(const std::vector<bytes> &chunks) {
    bytes b = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    for (const bytes &c : chunks) b.insert(b.end(), c.begin(), c.end());
    bytes end = chunk("IEND", {});
    b.insert(b.end(), end.begin(), end.end());
    return b;
}
bytes iccp_of(const bytes &p) {
    byte_ptr c;
    size_t n = 0;
    EXPECT_EQ(png_iccp_chunk(p.data(), p.size(), &c, &n), 1);
    return c ? bytes(c.get(), c.get() + n) : bytes{};
}

TEST(PngReadMeta, IccpChunkRoundTrips) {
    for (size_t n : {(size_t)128, (size_t)3000, (size_t)300000}) {
        bytes p = profile(n);
        bytes iccp = iccp_of(p);
        // A chunk independent code accepts: its CRC and the zlib method byte.
        ASSERT_GT(iccp.size(), 12u);
        // The big-endian length covers the body only; the 12 other bytes are the length itself,
        // the type and the CRC.
        uint32_t len = (uint32_t)iccp[0] << 24 | iccp[1] << 16 | iccp[2] << 8 | iccp[3];
        ASSERT_EQ(len + 12, iccp.size());
        // Strips the 8 leading bytes and the CRC, then has the fixture build the chunk again.
        // Equality proves the type and CRC that the library wrote.
        EXPECT_EQ(iccp, fx::png_chunk("iCCP", bytes(iccp.begin() + 8, iccp.end() - 4)));
        bytes file = png_with({chunk("IHDR", bytes(13, 1)), iccp});
        image_meta m;
        ASSERT_EQ(png_read_meta(file.data(), (int64_t)file.size(), &m), 1);
        EXPECT_EQ(meta_icc(m), p) << n;
    }
}

TEST(PngReadMeta, BrokenChunksAreIgnored) {
    bytes p = profile(500);
    bytes iccp = iccp_of(p);
    bytes body(iccp.begin() + 8, iccp.end() - 4);
    bytes exif = chunk("eXIf", tiff(false, {{0x0112, 3, 1, 3}}));
    bytes bad_crc = exif;
    bad_crc.back() ^= 1;
    // Changes the chunk body and wraps it again with a correct CRC, so the row is refused for its
    // contents and not for the chunk checksum.
    auto iccp_body = [&](auto change) {
        bytes b = body;
        change(b);
        return png_with({chunk("iCCP", b)});
    };
    bytes big = profile(icc_max_size + 1);
    bytes misdeclared = profile(500);
    // The size 500 is stored as 00 00 01 F4, and the flipped bit makes it declare 501. The writer
    // is expected to accept this profile and the oversized one, leaving the refusal to the reader.
    misdeclared[3] ^= 1;
    // An iCCP body is a name, a zero byte, a method byte and zlib data. The rows depend on the
    // writer using an 11-byte name: erasing 11 bytes leaves an empty name, and byte 12 is the
    // method. The last bytes are the zlib checksum, so flipping a bit there spoils only that.
    struct row {
        const char *what;
        bytes file;
        int orientation;
        bool icc;
    } rows[] = {
        {"both intact", png_with({exif, iccp}), 3, true},
        {"eXIf with a JPEG identifier", png_with({chunk("eXIf", exif_body(tiff(true, {{0x0112, 3, 1, 7}})))}), 7,
         false},
        {"CRC wrong", png_with({bad_crc}), 1, false},
        {"iCCP with no name", iccp_body([](bytes &b) { b.erase(b.begin(), b.begin() + 11); }), 1, false},
        {"iCCP name without its end", png_with({chunk("iCCP", bytes(90, 'a'))}), 1, false},
        {"iCCP method 1", iccp_body([](bytes &b) { b[12] = 1; }), 1, false},
        {"iCCP data cut short", iccp_body([](bytes &b) { b.resize(b.size() - 5); }), 1, false},
        {"iCCP checksum wrong", iccp_body([](bytes &b) { b.back() ^= 1; }), 1, false},
        {"profile with a wrong declared size", png_with({iccp_of(misdeclared)}), 1, false},
        {"profile over 4 MB", png_with({iccp_of(big)}), 1, false},
        {"chunk length past the end",
         [&] {
             bytes f = png_with({exif});
             // The chunk length is at bytes 8 to 11, after the signature. Setting the low byte to
             // 0x7F claims 127 bytes in a file of 58.
             f[11] = 0x7F;
             return f;
         }(),
         1, false},
        {"chunks after IEND are not read",
         [&] {
             bytes f = png_with({});
             f.insert(f.end(), exif.begin(), exif.end());
             return f;
         }(),
         1, false},
    };
    for (const row &r : rows) {
        image_meta m;
        ASSERT_EQ(png_read_meta(r.file.data(), (int64_t)r.file.size(), &m), 1) << r.what;
        EXPECT_EQ(m.orientation, r.orientation) << r.what;
        EXPECT_EQ((bool)m.icc, r.icc) << r.what;
    }
}

TEST(PngReadMeta, FailedAllocationIsAFailure) {
    bytes file = png_with({iccp_of(profile(3000))});
    image_meta m;
    // Confirms first that the file yields a profile when memory holds out, and so that the loop
    // below exercises the whole profile path.
    ASSERT_EQ(png_read_meta(file.data(), (int64_t)file.size(), &m), 1);
    ASSERT_TRUE(m.icc);
    failalloc::guard g;
    // Fails the first allocation, then the second, and so on, with a fresh result each time. The
    // loop has no fixed end: it stops once n exceeds the number of allocations made, when nothing
    // was refused and the call must succeed.
    for (long n = 1;; ++n) {
        image_meta f;
        failalloc::reset();
        failalloc::fail_nth(n);
        int r = png_read_meta(file.data(), (int64_t)file.size(), &f);
        // The count is taken before the reset, while it still belongs to this call. The reset then
        // comes before the checks, so that they can allocate freely.
        long calls = failalloc::calls();
        failalloc::reset();
        if (n > calls) {
            EXPECT_EQ(r, 1);
            break;
        }
        EXPECT_EQ(r, 0) << "allocation " << n;
        EXPECT_FALSE(f.icc);
    }
}

} // namespace
