// PNG through tarvel_lossless: every layout the writer can choose holds the
// input's pixels exactly (16-bit samples included), the palette and low-bit
// layouts are chosen exactly when they hold the pixels, damaged and cut
// files are refused, an output is never larger than its PNG input, and the
// PngSuite images decode and round-trip. Files are checked with libpng.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fixtures.h"
#include "record.h"
#include "tarvel_testing.h"

using testimg::bytes;
using testimg::png_layout;
using testimg::px;
using testimg::rgba;
using testimg::temp_dir;
using tt::last_error;

namespace {

// ---------------------------------------------------------------- helpers

// The samples of an 8-bit RGBA fixture, as read_png_rgba gives them.
std::vector<uint16_t> samples_of(const rgba &img) {
    // Each byte is widened, not scaled: 200 stays 200, never 200 * 257. Comparing the result with
    // decoded samples therefore holds only for outputs of at most 8 bits.
    return std::vector<uint16_t>(img.pixels.begin(), img.pixels.end());
}

// A PNG fixture of 16-bit RGBA samples (written as colour type 6, stored).
png_layout rgba16(int w, int h, const std::vector<uint16_t> &s) {
    // s must hold w * h * 4 samples in R, G, B, A order; the count is not checked here.
    png_layout l;
    l.width = w, l.height = h, l.bit_depth = 16, l.colour_type = 6, l.zlib_level = 0;
    // PNG stores 16-bit samples high byte first, so 0x1234 goes in as 0x12, 0x34.
    for (uint16_t v : s) l.rows.push_back((unsigned char)(v >> 8)), l.rows.push_back((unsigned char)v);
    return l;
}

// Chunk at offset `at` of a PNG file: its length and type.
uint32_t be32(const bytes &b, size_t at) {
    // The casts come before the shifts because a byte of 0x80 or more shifted left by 24 as a
    // plain int would not fit. The caller must make sure that four bytes are there from `at`.
    return (uint32_t)b[at] << 24 | (uint32_t)b[at + 1] << 16 | (uint32_t)b[at + 2] << 8 | b[at + 3];
}
// Gives the offset of the chunk's length field, not of its data: the type is at +4, the data at +8
// and the CRC right after the data. The tests that damage files build their offsets on this. The
// first chunk of the type wins, and npos means there is none.
size_t find_chunk(const bytes &b, const char *type) {
    // The walk starts after the 8-byte signature and steps over length, type and CRC (12 bytes)
    // plus the data: IHDR at 8 with 13 data bytes leads to 8 + 25 = 33. The bound keeps the length
    // and type reads inside the buffer and still admits an empty IEND in the last 12 bytes.
    for (size_t at = 8; at + 12 <= b.size(); at += 12 + be32(b, at))
        if (memcmp(&b[at + 4], type, 4) == 0) return at;
    return std::string::npos;
}
bool has_chunk(const std::string &path, const char *type) {
    return find_chunk(testimg::read_file(path), type) != std::string::npos;
}
// Runs lossless in -> out and checks that out holds in's samples exactly.
void expect_round_trip(const std::string &in, const std::string &out) {
    // A failed ASSERT returns from this helper alone, so the calling test goes on with its own
    // checks. The helper has to return void for ASSERT to compile.
    ASSERT_EQ(tarvel_lossless(in.c_str(), out.c_str()), 1) << last_error();
    testimg::decoded_rgba a = testimg::read_png_rgba(in), b = testimg::read_png_rgba(out);
    ASSERT_TRUE(a.ok && b.ok) << a.error << b.error;
    ASSERT_EQ(b.width, a.width);
    ASSERT_EQ(b.height, a.height);
    // The input may be interlaced, the output must not be.
    EXPECT_FALSE(b.interlaced);
    // A copy, because the expected values are narrowed below when the output has fewer bits than
    // the input.
    std::vector<uint16_t> want = a.samples;
    // A 16-bit input may come out at 8 bits only when every sample reduces.
    if (a.bit_depth == 16 && b.bit_depth != 16)
        for (uint16_t &v : want) {
            // A 16-bit sample reduces when its two bytes are equal: 0xABAB is 0xAB * 257 and
            // becomes 0xAB, while 0x1234 would lose its low byte and fails here.
            ASSERT_EQ(v >> 8, v & 0xFF) << "16-bit samples that do not reduce were written at 8 bits";
            v >>= 8;
        }
    // Reporting stops after five wrong samples, so a wholly wrong picture does not flood the log.
    // Equal widths and heights were asserted above, so one index serves both sample lists.
    size_t bad = 0;
    for (size_t i = 0; i < want.size() && bad < 5; ++i)
        if (want[i] != b.samples[i]) {
            ADD_FAILURE() << "sample " << i << ": " << want[i] << " became " << b.samples[i];
            ++bad;
        }
}

// ---------------------------------------------------------------- layouts

struct layout_case {
    const char *name;
    png_layout input; // written stored, so that every real encoding is smaller
    // The layout the output must have, in PNG's numbering: 0 grey, 2 RGB, 3 palette, 4 grey +
    // alpha, 6 RGBA.
    int colour_type, bit_depth;
    // Whether the output must hold a tRNS chunk. It is compared both ways, so an unneeded tRNS
    // fails as well.
    bool trns;
};

// Even an opaque grey picture goes in as four 8-bit channels, so a narrower output layout has to
// be found from the pixels and cannot be taken over from the input's header.
png_layout from_rgba(const rgba &img) {
    png_layout l;
    l.width = img.width, l.height = img.height, l.bit_depth = 8, l.colour_type = 6, l.zlib_level = 0;
    l.rows = img.pixels;
    return l;
}

std::vector<layout_case> layout_cases() {
    // Three equal channels and full alpha; `value` may return an int, which is cut to a byte.
    auto grey_of = [](int w, int h, auto value) {
        return testimg::make(w, h, [=](int x, int y) {
            auto v = (unsigned char)value(x, y);
            return px{v, v, v, 255};
        });
    };
    // n colours scattered at random over 40 x 30 pixels (alpha from `alpha`
    // by colour): a palette is far smaller than any direct layout.
    auto scattered = [](int n, auto alpha) {
        return testimg::make(40, 30, [=](int x, int y) {
            // A fixed hash of the position instead of a random generator: the picture is the same
            // on each run, and neighbouring pixels get unrelated colours.
            uint32_t hsh = (uint32_t)(x * 73856093u) ^ (uint32_t)(y * 19349663u);
            // The shift leaves 16 bits, so the int is never negative and i lies in 0 to n - 1.
            int i = (int)((hsh * 2654435761u) >> 16) % n;
            // The multiplier is odd, so different i give different low 24 bits, and those are the
            // three colour bytes. That is what makes n a true upper bound on the colours with no
            // two of them merging. Colour 0 is 12345 = 0x3039, that is R 57, G 48, B 0.
            uint32_t c = (uint32_t)i * 2246822519u + 12345u;
            return px{(unsigned char)c, (unsigned char)(c >> 8), (unsigned char)(c >> 16), (unsigned char)alpha(i)};
        });
    };
    auto opaque = [](int) { return 255; };
    auto of_colours = [&](int n) { return scattered(n, opaque); };
    // Kept as a picture of its own because a table row below tiles it over 64 x 64 pixels. There a
    // palette of up to 768 bytes is shared by 4096 pixels instead of 1200.
    const rgba many = scattered(256, opaque);
    rgba noise = testimg::noise(40, 30, 11);
    rgba keyed = noise; // binary alpha, one transparent colour used nowhere opaque
    // One clear pixel per column on the diagonal, 40 in all; columns 30 to 39 wrap round to rows 0
    // to 9. The key colour is (1, 2, 3).
    for (int x = 0; x < 40; ++x) {
        unsigned char *p = keyed.at(x, x % 30);
        p[0] = 1, p[1] = 2, p[2] = 3, p[3] = 0;
    }
    rgba two_keys = keyed; // transparent pixels of two colours: no key
    // (1, 1) lies on the diagonal and is already clear, so changing its red makes a second clear
    // colour, (7, 2, 3). A tRNS key for RGB names just one colour, so alpha has to stay.
    two_keys.at(1, 1)[0] = 7, two_keys.at(1, 1)[3] = 0;
    rgba key_used = keyed; // the transparent colour is also opaque somewhere
    // (7, 20) is off the diagonal. With (1, 2, 3) as the key this opaque pixel would turn
    // transparent, so the key is ruled out.
    key_used.at(7, 20)[0] = 1, key_used.at(7, 20)[1] = 2, key_used.at(7, 20)[2] = 3, key_used.at(7, 20)[3] = 255;
    // Five colours need a 4-bit palette. Entry 2 is clear and entry 4 half transparent, which a
    // palette can hold through tRNS where a single key could not.
    rgba translucent = scattered(5, [](int i) { return i == 2 ? 0 : i == 4 ? 128 : 255; });
    // Neither product wraps (at most 234 and 232), so the 1200 pixels are 1200 different pairs of
    // grey and alpha, far too many for a palette.
    rgba grey_alpha = testimg::make(40, 30, [](int x, int y) {
        auto v = (unsigned char)(x * 6);
        return px{v, v, v, (unsigned char)(y * 8)};
    });

    std::vector<uint16_t> g16, c16, a16, ga16, k16, rep16;
    // 200 pixels, the 20 x 10 of the 16-bit cases below.
    for (int i = 0; i < 20 * 10; ++i) {
        // None of the three wraps: v ends at 63886, w at 20303 and z at 62948. The first v is 7 =
        // 0x0007, whose bytes differ, so these pictures cannot drop to 8 bits.
        uint16_t v = (uint16_t)(i * 321 + 7), w = (uint16_t)(i * 97 + 1000), z = (uint16_t)(65535 - i * 13);
        for (uint16_t s : {v, v, v, (uint16_t)65535}) g16.push_back(s);
        for (uint16_t s : {v, w, z, (uint16_t)65535}) c16.push_back(s);
        for (uint16_t s : {v, w, z, (uint16_t)(i * 300)}) a16.push_back(s);
        for (uint16_t s : {v, v, v, (uint16_t)(i * 300)}) ga16.push_back(s);
        // Every seventh pixel is clear with the colour (5, 6, 7). An opaque pixel cannot share it,
        // since w is at least 1000 and so never 6; the colour can serve as the key.
        bool hole = i % 7 == 0;
        for (uint16_t s : {hole ? (uint16_t)5 : v, hole ? (uint16_t)6 : w, hole ? (uint16_t)7 : z,
                           hole ? (uint16_t)0 : (uint16_t)65535})
            k16.push_back(s);
        // A multiple of 257 has two equal bytes: i = 7 gives 259 % 256 = 3 and r = 771 = 0x0303,
        // which reduces to 3.
        uint16_t r = (uint16_t)((i * 37 % 256) * 257);
        // The XOR flips the lowest bit of both bytes, so green still reduces but differs from red
        // and the picture is not grey. The 200 pixels have 200 different colours: as RGB they take
        // 600 bytes, while a palette would need 600 for its entries and 200 more for the indexes.
        for (uint16_t s : {r, (uint16_t)(r ^ 0x0101), r, (uint16_t)65535}) rep16.push_back(s);
    }

    // Low-bit grey can show only evenly spaced tones: 0 and 255 at 1 bit, multiples of 85 at 2
    // bits, multiples of 17 at 4 bits. The single tone 1 in the fifth row breaks that and is also
    // a 17th tone, one too many for a 4-bit palette. A width of 33 leaves the last byte of each
    // packed row partly filled.
    return {
        {"grey 0/255 -> 1 bit", from_rgba(grey_of(33, 9, [](int x, int y) { return (x ^ y) & 1 ? 255 : 0; })), 0, 1,
         false},
        {"grey multiples of 85 -> 2 bits", from_rgba(grey_of(33, 9, [](int x, int y) { return (x + y) % 4 * 85; })), 0,
         2, false},
        {"grey multiples of 17 -> 4 bits", from_rgba(grey_of(33, 9, [](int x, int y) { return (x + y) % 16 * 17; })), 0,
         4, false},
        {"grey of every value -> 8 bits", from_rgba(grey_of(64, 8, [](int x, int y) { return x * 4 + y % 4; })), 0, 8,
         false},
        {"grey, 16 multiples of 17 and 1 -> 8 bits",
         from_rgba(grey_of(34, 9, [](int x, int) { return x == 33 ? 1 : x % 16 * 17; })), 0, 8, false},
        {"two colours -> palette of 1 bit", from_rgba(of_colours(2)), 3, 1, false},
        {"four colours -> palette of 2 bits", from_rgba(of_colours(4)), 3, 2, false},
        {"five colours -> palette of 4 bits", from_rgba(of_colours(5)), 3, 4, false},
        {"16 colours -> palette of 4 bits", from_rgba(of_colours(16)), 3, 4, false},
        {"17 colours -> palette of 8 bits", from_rgba(of_colours(17)), 3, 8, false},
        {"up to 256 colours -> palette of 8 bits",
         from_rgba(testimg::make(64, 64, [&](int x, int y) { return *(const px *)many.at(x % 40, y % 30); })), 3, 8,
         false},
        {"palette with translucent entries", from_rgba(translucent), 3, 4, true},
        {"more than 256 colours -> RGB", from_rgba(noise), 2, 8, false},
        {"grey + alpha", from_rgba(grey_alpha), 4, 8, false},
        {"binary alpha of one colour -> RGB + key", from_rgba(keyed), 2, 8, true},
        {"transparent pixels of two colours -> RGBA", from_rgba(two_keys), 6, 8, false},
        {"key colour also opaque -> RGBA", from_rgba(key_used), 6, 8, false},
        {"varied alpha -> RGBA",
         from_rgba(testimg::make(40, 30,
                                 [](int x, int y) {
                                     // x * y reaches 39 * 29 = 1131 and wraps in the cast, which
                                     // spreads alpha over many values.
                                     return px{(unsigned char)(x * 6), (unsigned char)(y * 8), (unsigned char)(x ^ y),
                                               (unsigned char)(x * y)};
                                 })),
         6, 8, false},
        {"16-bit grey", rgba16(20, 10, g16), 0, 16, false},
        {"16-bit RGB", rgba16(20, 10, c16), 2, 16, false},
        {"16-bit RGBA", rgba16(20, 10, a16), 6, 16, false},
        {"16-bit grey + alpha", rgba16(20, 10, ga16), 4, 16, false},
        {"16-bit RGB + key", rgba16(20, 10, k16), 2, 16, true},
        {"16-bit samples that reduce -> 8 bits", rgba16(20, 10, rep16), 2, 8, false},
    };
}

TEST(PngLayout, EachLayoutHoldsThePixelsAndIsChosenWhenItFits) {
    temp_dir dir;
    int i = 0;
    for (const layout_case &c : layout_cases()) {
        SCOPED_TRACE(c.name);
        std::string in = dir / ("in" + std::to_string(i) + ".png"), out = dir / ("out" + std::to_string(i) + ".png");
        ++i;
        testimg::write_png_layout(in, c.input);
        // Pixels are checked before the layout, but a failure inside does not end the case: the
        // header checks below still run and show which layout was chosen.
        expect_round_trip(in, out);
        testimg::png_header h = testimg::read_png_header(out);
        EXPECT_EQ(h.colour_type, c.colour_type);
        EXPECT_EQ(h.bit_depth, c.bit_depth);
        EXPECT_EQ(has_chunk(out, "tRNS"), c.trns);
        EXPECT_EQ(has_chunk(out, "PLTE"), c.colour_type == 3);
        // Strictly smaller, which the stored input makes a fair demand; an output that merely
        // copied the input would fail here.
        EXPECT_LT(testimg::size_of(out), testimg::size_of(in));
        // The reported record must agree with the sizes of the two files on disk.
        EXPECT_EQ(tt::stats(), record::of(testimg::size_of(in), testimg::size_of(out)));
    }
}

// Non-opaque palette entries come first: tRNS stops at the last of them.
TEST(PngLayout, PaletteTransparencyIsCutAfterTheLastTranslucentEntry) {
    temp_dir dir;
    // 30 opaque colours at random, one transparent and one translucent.
    rgba img = testimg::make(40, 30, [](int x, int y) {
        uint32_t hsh = ((uint32_t)(x * 73856093u) ^ (uint32_t)(y * 19349663u)) * 2654435761u;
        // i runs from 0 to 31: two values for the non-opaque colours and 30 for the opaque ones.
        // Red is i * 8, from 16 to 248, so the opaque colours differ from each other and from the
        // two special ones.
        int i = (int)(hsh >> 16) % 32;
        if (i == 0) return px{1, 1, 1, 0};
        if (i == 1) return px{2, 2, 2, 100};
        return px{(unsigned char)(i * 8), (unsigned char)(i * 97), (unsigned char)(i * 31), 255};
    });
    std::string in = dir / "in.png", out = dir / "out.png";
    testimg::write_png(in, img, 4, 8, 0);
    expect_round_trip(in, out);
    bytes b = testimg::read_file(out);
    size_t t = find_chunk(b, "tRNS");
    ASSERT_NE(t, std::string::npos);
    // tRNS holds one alpha byte per palette entry from entry 0 on, and entries past its end count
    // as opaque. Length 2 thus proves that both non-opaque colours were moved to the front and no
    // 255 was written.
    EXPECT_EQ(be32(b, t), 2u);
    // The data starts 8 bytes into the chunk; the clear entry is expected before the translucent
    // one.
    EXPECT_EQ(b[t + 8], 0);
    EXPECT_EQ(b[t + 9], 100);
}

// A BMP input (no alpha) gets the layouts as well.
TEST(PngLayout, BmpInputTakesTheNarrowestLayout) {
    temp_dir dir;
    // The noise row has 17 * 5 = 85 pixels. Its colours would fit a palette, but if they all
    // differ that costs 255 bytes of entries plus 85 indexes against 255 bytes of RGB, so RGB is
    // expected.
    struct row {
        rgba img;
        int colour_type, bit_depth;
    } rows[] = {
        {testimg::make(17, 5,
                       [](int x, int) {
                           return x % 2 ? px{255, 255, 255, 255} : px{0, 0, 0, 255};
                       }),
         0, 1},
        {testimg::make(40, 30,
                       [](int x, int y) {
                           // Two colours that are not grey, so 1 bit per pixel is reached through
                           // a palette and not through grey.
                           return (x * 7 + y * 3) % 5 < 2 ? px{255, 0, 0, 255} : px{0, 0, 200, 255};
                       }),
         3, 1},
        {testimg::noise(17, 5, 3), 2, 8},
    };
    for (auto &r : rows) {
        std::string in = dir / "in.bmp", out = dir / "out.png";
        testimg::write_bmp(in, r.img);
        ASSERT_EQ(tarvel_lossless(in.c_str(), out.c_str()), 1) << last_error();
        testimg::png_header h = testimg::read_png_header(out);
        EXPECT_EQ(h.colour_type, r.colour_type);
        EXPECT_EQ(h.bit_depth, r.bit_depth);
        testimg::decoded_rgba d = testimg::read_png_rgba(out);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.samples, samples_of(r.img));
    }
}

// Quality mode writes 8-bit samples, as every output but lossless PNG.
TEST(PngLayout, QualityModeWritesEightBits) {
    temp_dir dir;
    std::vector<uint16_t> s;
    // Red climbs to 255 * 251 = 64005 and green to 3315 without wrapping, and most samples do not
    // reduce exactly, so the way they are cut to 8 bits shows.
    for (int i = 0; i < 16 * 16; ++i)
        for (uint16_t v : {(uint16_t)(i * 251), (uint16_t)(i * 13), (uint16_t)1, (uint16_t)65535}) s.push_back(v);
    std::string in = dir / "in.png", out = dir / "out.png";
    testimg::write_png_layout(in, rgba16(16, 16, s));
    ASSERT_EQ(tarvel_quality(in.c_str(), out.c_str(), 100), 1) << last_error();
    testimg::decoded_rgba d = testimg::read_png_rgba(out);
    ASSERT_TRUE(d.ok);
    // At most 8, not exactly 8, because a narrower palette or grey layout would be just as valid.
    EXPECT_EQ(d.bit_depth <= 8, true);
    // The high byte is kept without rounding: 251 must become 0, although 251 / 257 is nearly 1.
    for (size_t i = 0; i < s.size(); ++i) ASSERT_EQ(d.samples[i], s[i] >> 8) << i;
}

// ---------------------------------------------------------------- reading

TEST(PngRead, InterlacedInputs) {
    temp_dir dir;
    // 37 and 23 are not multiples of 8, so the Adam7 passes end in incomplete blocks.
    rgba img = testimg::noise(37, 23, 21, true);
    png_layout l = from_rgba(img);
    l.interlaced = true;
    std::string in = dir / "in.png", out = dir / "out.png";
    testimg::write_png_layout(in, l);
    expect_round_trip(in, out);
    // 16-bit, interlaced, with a few pixels: every pass is short or empty.
    std::vector<uint16_t> s;
    for (int i = 0; i < 3 * 2; ++i)
        for (uint16_t v : {(uint16_t)(i * 9001), (uint16_t)7, (uint16_t)(60000 - i), (uint16_t)65535}) s.push_back(v);
    // At 3 x 2, Adam7 passes 2, 3 and 5 have no pixels; passes 1, 4 and 6 have one each and pass 7
    // has the three of the second row.
    png_layout l16 = rgba16(3, 2, s);
    l16.interlaced = true;
    testimg::write_png_layout(in, l16);
    expect_round_trip(in, out);
    // Green is 7 = 0x0007 in each pixel and does not reduce, so the depth has to stay at 16.
    EXPECT_EQ(testimg::read_png_header(out).bit_depth, 16);
}

TEST(PngRead, DamagedAndCutFilesAreRefused) {
    temp_dir dir;
    std::string good = dir / "good.png";
    testimg::write_png(good, testimg::noise(30, 20, 5), 3);
    const bytes file = testimg::read_file(good);
    const size_t idat = find_chunk(file, "IDAT"), iend = find_chunk(file, "IEND");
    ASSERT_NE(idat, std::string::npos);
    struct row {
        const char *name;
        bytes content;
        const char *reason;
    };
    std::vector<row> rows;
    bytes b = file;
    // Offset 16 is 8 of signature, 4 of length and 4 of type: the top byte of the width, which
    // turns 30 into 16777246. The expected reason is the checksum, so the CRC has to be judged
    // before the size is acted on.
    b[16] ^= 1; // IHDR width: its CRC no longer matches
    rows.push_back({"ihdr-crc", b, "invalid chunk checksum"});
    b = file;
    // Ten bytes into the data lies beyond the two-byte zlib header.
    b[idat + 8 + 10] ^= 0x40; // a byte of the compressed data
    rows.push_back({"idat-crc", b, "invalid chunk checksum"});
    b = file;
    // The pixel data is intact here and just the stored CRC is wrong; the file must be refused all
    // the same.
    b[idat + 8 + be32(file, idat)] ^= 1; // IDAT's CRC itself
    rows.push_back({"idat-crc-byte", b, "invalid chunk checksum"});
    // The cuts fall inside IHDR's data, between IDAT's length and its type, halfway through IDAT's
    // data, and right before IEND. The last one keeps all the pixel data, yet a missing IEND still
    // counts as truncated.
    for (size_t cut : {(size_t)20, idat + 4, idat + 8 + be32(file, idat) / 2, iend}) {
        b.assign(file.begin(), file.begin() + (long)cut);
        rows.push_back({"cut", b, "truncated"});
    }
    for (auto &r : rows) {
        // The size is part of the trace because the four cut rows share one name.
        SCOPED_TRACE(std::string(r.name) + " " + std::to_string(r.content.size()));
        std::string in = dir / "bad.png", out = dir / "out.png";
        testimg::write_file(in, r.content);
        EXPECT_EQ(tarvel_lossless(in.c_str(), out.c_str()), 0);
        EXPECT_EQ(last_error(), "cannot decode " + in + " (" + r.reason + ")");
        // No row may leave an output behind. The directory is shared by the rows, so a file
        // written for one of them would also fail the rows after it.
        EXPECT_FALSE(testimg::exists(out));
        EXPECT_EQ(tarvel_quality(in.c_str(), out.c_str(), 50), 0);
        EXPECT_EQ(last_error(), "cannot decode " + in + " (" + r.reason + ")");
    }
}

// Ancillary chunks with a bad CRC are dropped, not failures; a wrong zlib
// Adler-32 under correct chunk CRCs is not checked.
TEST(PngRead, BadAncillaryCrcAndAdlerAreAccepted) {
    temp_dir dir;
    rgba img = testimg::gradient(30, 20);
    std::string good = dir / "good.png";
    testimg::write_png(good, img, 3, 8, 0);
    const bytes file = testimg::read_file(good);
    const size_t idat = find_chunk(file, "IDAT");

    // A tEXt chunk is a keyword, a zero byte and the text: here "k" and "value". Its last byte
    // belongs to the CRC, so flipping it leaves the content whole.
    bytes text = fx::png_chunk("tEXt", {'k', 0, 'v', 'a', 'l', 'u', 'e'});
    text[text.size() - 1] ^= 0xFF;
    // The chunk is put between the header chunks and IDAT, so the decoder meets it before any
    // pixel data.
    bytes with_text(file.begin(), file.begin() + (long)idat);
    with_text.insert(with_text.end(), text.begin(), text.end());
    with_text.insert(with_text.end(), file.begin() + (long)idat, file.end());

    bytes adler = file; // last 4 data bytes of the only IDAT, then its CRC redone
    const uint32_t len = be32(file, idat);
    // A zlib stream ends with its Adler-32, so this changes the checksum's lowest byte and none of
    // the compressed pixels.
    adler[idat + 8 + len - 1] ^= 0x55;
    bytes data(adler.begin() + (long)idat + 8, adler.begin() + (long)(idat + 8 + len));
    bytes fixed = fx::png_chunk("IDAT", data);
    // The rebuilt chunk has as many data bytes as the old one, so it can be copied over it without
    // moving what follows.
    std::copy(fixed.begin(), fixed.end(), adler.begin() + (long)idat);

    for (const bytes *b : {&with_text, &adler}) {
        std::string in = dir / "in.png", out = dir / "out.png";
        testimg::write_file(in, *b);
        ASSERT_EQ(tarvel_lossless(in.c_str(), out.c_str()), 1) << last_error();
        testimg::decoded_rgba d = testimg::read_png_rgba(out);
        ASSERT_TRUE(d.ok);
        EXPECT_EQ(d.samples, samples_of(img));
    }
}

// ---------------------------------------------------------------- never larger

TEST(PngLossless, NeverWritesALargerFile) {
    temp_dir dir;
    // A tiny file zlib packs well and this encoder's output does not beat,
    // and a file this encoder wrote itself: the input's bytes come back.
    rgba grey = testimg::make(9, 7, [](int x, int y) {
        auto v = (unsigned char)(x * 25 + y * 3);
        return px{v, v, v, 255};
    });
    std::string tiny = dir / "tiny.png", first = dir / "first.png", again = dir / "again.png";
    testimg::write_png(tiny, grey, 1, 8, 9);
    testimg::write_png(first + ".src.png", testimg::noise(64, 48, 8, true), 4, 8, 0);
    // The second input is made by the encoder itself, to see that packing its own output again
    // does not make it grow.
    ASSERT_EQ(tarvel_lossless((first + ".src.png").c_str(), first.c_str()), 1);
    for (const std::string &in : {tiny, first}) {
        SCOPED_TRACE(in);
        const bytes before = testimg::read_file(in);
        ASSERT_EQ(tarvel_lossless(in.c_str(), again.c_str()), 1) << last_error();
        EXPECT_LE(testimg::size_of(again), (int64_t)before.size());
        // An output of equal size must be the input itself, not another encoding that happens to
        // be as long, and the record must show no saving.
        if (testimg::size_of(again) == (int64_t)before.size()) {
            EXPECT_EQ(testimg::read_file(again), before);
            EXPECT_EQ(tt::stats(), record::of((int64_t)before.size(), (int64_t)before.size()));
        }
        // In place, too.
        std::string copy = dir / "copy.png";
        testimg::write_file(copy, before);
        // Input and output are one path, so the input's bytes have to be read before the output
        // replaces them. The pixels are compared with the untouched original.
        ASSERT_EQ(tarvel_lossless(copy.c_str(), copy.c_str()), 1) << last_error();
        EXPECT_LE(testimg::size_of(copy), (int64_t)before.size());
        testimg::decoded_rgba a = testimg::read_png_rgba(in), b = testimg::read_png_rgba(copy);
        ASSERT_TRUE(a.ok && b.ok);
        EXPECT_EQ(a.samples, b.samples);
    }
    // The tiny file is the case where the input is kept byte for byte.
    ASSERT_EQ(tarvel_lossless(tiny.c_str(), again.c_str()), 1);
    EXPECT_EQ(testimg::read_file(again), testimg::read_file(tiny));
    EXPECT_EQ(tt::stats(), record::of(testimg::size_of(tiny), testimg::size_of(tiny)));
}

// ---------------------------------------------------------------- search

// The picture written by libpng with one filter type on every row, zlib at
// its strongest.
void write_png_filtered(const std::string &path, const rgba &img, int filter) {
    // Indexed by PNG's filter numbers 0 to 4; libpng wants a bit mask instead, and a mask of one
    // bit leaves it no choice between filters.
    static const int flags[5] = {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG, PNG_FILTER_PAETH};
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng reports errors by jumping back here, so the jump point has to be set before the first
    // call that can fail. The error path frees the structs and closes the file before FAIL
    // returns.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(f);
        FAIL() << "libpng failed writing " << path;
    }
    png_init_io(png, f);
    png_set_compression_level(png, 9);
    png_set_filter(png, 0, flags[filter]);
    // Written as 8-bit RGBA whatever the pixels are, so the sizes compared below include an alpha
    // channel even for opaque pictures.
    png_set_IHDR(png, info, (png_uint_32)img.width, (png_uint_32)img.height, 8, PNG_COLOR_TYPE_RGB_ALPHA,
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    for (int y = 0; y < img.height; ++y) png_write_row(png, img.pixels.data() + (size_t)y * img.width * 4);
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    fclose(f);
}

// Whatever the picture, the search's file is no larger than the best that
// one filter on every row gives at zlib's strongest level, and holds the
// same pixels: small pictures of smooth gradients, of edges and flat areas
// (where the rows want different filters) and of noise.
TEST(PngSearch, NoLargerThanTheBestFixedFilter) {
    temp_dir dir;
    uint32_t s = 5;
    // Returns the top 8 bits of a generator started from a fixed seed, so the noise does not
    // change from run to run.
    auto next = [&]() { return (s = s * 1664525u + 1013904223u) >> 24; };
    const rgba pictures[] = {
        testimg::make(40, 30,
                      [](int x, int y) {
                          return px{(unsigned char)(x * 6), (unsigned char)(y * 8), 90, 255};
                      }),
        testimg::make(
            48, 40,
            [](int x, int y) {
                const bool box = x > 12 && x < 30 && y > 8;
                return box ? px{200, 40, (unsigned char)(x * 5), 255} : px{10, 10, (unsigned char)(y * 6), 255};
            }),
        testimg::make(36, 36,
                      [&](int x, int y) {
                          // One n of 0 to 15 is shared by the colour channels of a pixel, so their
                          // noise is correlated; alpha stays between 248 and 255 and has to be
                          // kept.
                          const unsigned n = next() & 15;
                          return px{(unsigned char)(x * 7 + n), (unsigned char)(y * 7 + n), (unsigned char)(n * 9),
                                    (unsigned char)(255 - (y & 7))};
                      }),
    };
    for (const rgba &img : pictures) {
        SCOPED_TRACE(std::to_string(img.width) + "x" + std::to_string(img.height));
        int64_t best = INT64_MAX;
        for (const char *name : {"f0.png", "f1.png", "f2.png", "f3.png", "f4.png"}) {
            // The digit in the name is the filter number, so "f3.png" is written with filter 3.
            const int f = name[1] - '0';
            const std::string path = dir / name;
            write_png_filtered(path, img, f);
            best = std::min(best, testimg::size_of(path));
        }
        const std::string out = dir / "out.png";
        // The five files hold the same pixels, so any of them could be the input. The limit is the
        // smallest of the five, so handing back f0.png passes only if no other filter beats it.
        ASSERT_EQ(tarvel_lossless((dir / "f0.png").c_str(), out.c_str()), 1) << last_error();
        EXPECT_LE(testimg::size_of(out), best);
        testimg::decoded_rgba back = testimg::read_png_rgba(out);
        ASSERT_TRUE(back.ok) << back.error;
        EXPECT_EQ(back.samples, samples_of(img));
    }
}

// ---------------------------------------------------------------- PngSuite

const char *const pngsuite_dirs[] = {"/usr/share/go-1.19/src/image/png/testdata/pngsuite",
                                     "/usr/share/go-1.21/src/image/png/testdata/pngsuite",
                                     "/usr/share/go/src/image/png/testdata/pngsuite"};

TEST(PngSuite, EveryImageDecodesAndRoundTrips) {
    std::string suite;
    // The first directory that exists is used; the others are not looked at.
    for (const char *d : pngsuite_dirs)
        if (std::filesystem::is_directory(d)) {
            suite = d;
            break;
        }
    if (suite.empty()) GTEST_SKIP() << "PngSuite not installed (Debian package golang-1.19-src)";
    temp_dir dir;
    int seen = 0;
    for (auto &e : std::filesystem::directory_iterator(suite)) {
        if (e.path().extension() != ".png") continue;
        SCOPED_TRACE(e.path().filename().string());
        std::string out = dir / "out.png";
        // The inputs come in many layouts and depths, and the comparison covers each of them
        // because both files are read back through the same libpng reader.
        expect_round_trip(e.path().string(), out);
        EXPECT_LE(testimg::size_of(out), testimg::size_of(e.path().string()));
        ++seen;
    }
    // Without this a directory holding no PNG files would pass with nothing tested.
    EXPECT_GT(seen, 20);
}

} // namespace
