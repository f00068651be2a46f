// Every allocation of an operation made to fail in turn, through the
// interposer: each failure must come back as a failure with a text, must
// leave the statistics and the file at the output path alone (target-size
// mode records its best size and writes its last trial when it misses), and
// a call that still succeeds must leave no text and have written the same
// picture (or, on the scale ladder, a later, smaller step). Run under the sanitizers this also finds leaks and bad
// accesses on every failure path.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "failalloc.h"
#include "fixtures.h"
#include "tarvel.h"
#include "tarvel_testing.h"
#include "testimg.h"

using testimg::temp_dir;
using tt::last_error;
using tt::stats;

namespace {

struct operation {
    const char *name;
    const char *out_name;
    std::function<int(const char *in, const char *out)> call;
    bool target_mode;        // records stats on a miss
    bool ladder = false;     // a success may come from a smaller step
    bool jpeg_input = false; // the input is a JPEG (else a PNG)
    bool with_meta = false;  // the input has EXIF orientation 6 and an sRGB profile
    bool chroma_422 = false; // the JPEG input's chroma is halved across only
};

// ---- inputs with an orientation and a profile, put in by hand

void put_be(testimg::bytes &b, uint32_t v, int n) {
    for (int k = n - 1; k >= 0; --k) b.push_back((unsigned char)(v >> (8 * k)));
}

// The TIFF block of an EXIF segment or eXIf chunk: big-endian, IFD0 with
// the Orientation tag alone.
testimg::bytes tiff_orientation(int o) {
    testimg::bytes t = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1};
    put_be(t, (uint32_t)o << 16, 4);
    put_be(t, 0, 4);
    return t;
}

// After SOI: APP1 "Exif" and one APP2 "ICC_PROFILE" segment.
testimg::bytes jpeg_with_meta(const testimg::bytes &jpeg, const testimg::bytes &icc) {
    testimg::bytes out(jpeg.begin(), jpeg.begin() + 2), exif = {'E', 'x', 'i', 'f', 0, 0};
    testimg::bytes t = tiff_orientation(6);
    exif.insert(exif.end(), t.begin(), t.end());
    out.insert(out.end(), {0xFF, 0xE1});
    put_be(out, (uint32_t)exif.size() + 2, 2);
    out.insert(out.end(), exif.begin(), exif.end());
    const char id[] = "ICC_PROFILE";
    out.insert(out.end(), {0xFF, 0xE2});
    put_be(out, (uint32_t)(icc.size() + 16), 2);
    out.insert(out.end(), id, id + sizeof id);
    out.insert(out.end(), {1, 1});
    out.insert(out.end(), icc.begin(), icc.end());
    out.insert(out.end(), jpeg.begin() + 2, jpeg.end());
    return out;
}

// After IHDR: eXIf and an iCCP chunk whose zlib data is one stored block.
testimg::bytes png_with_meta(const testimg::bytes &png, const testimg::bytes &icc) {
    testimg::bytes out(png.begin(), png.begin() + 33);
    const testimg::bytes exif = fx::png_chunk("eXIf", tiff_orientation(6));
    out.insert(out.end(), exif.begin(), exif.end());
    testimg::bytes body = {'s', 'R', 'G', 'B', 0, 0, 0x78, 0x01, 0x01};
    put_be(body, (uint32_t)icc.size() << 16 | (uint16_t)~icc.size(), 4);
    std::swap(body[9], body[10]), std::swap(body[11], body[12]); // LEN and NLEN are little-endian
    body.insert(body.end(), icc.begin(), icc.end());
    uint32_t a = 1, b = 0;
    for (unsigned char c : icc) a = (a + c) % 65521, b = (b + a) % 65521;
    put_be(body, b << 16 | a, 4);
    const testimg::bytes iccp = fx::png_chunk("iCCP", body);
    out.insert(out.end(), iccp.begin(), iccp.end());
    out.insert(out.end(), png.begin() + 33, png.end());
    return out;
}

void PrintTo(const operation &op, std::ostream *os) { *os << op.name; }

class EveryAllocationFails : public ::testing::TestWithParam<operation> {};

TEST_P(EveryAllocationFails, IsHandled) {
    const operation &op = GetParam();
    temp_dir dir;
    std::string in = dir / (op.jpeg_input ? "in.jpg" : "in.png"), out = dir / op.out_name,
                ref = dir / (std::string("ref-") + op.out_name);
    if (op.jpeg_input && op.chroma_422) {
        testimg::jpeg_options jo;
        jo.luma_h = 2, jo.luma_v = 1;
        testimg::write_file(in, testimg::encode_jpeg(testimg::noise(16, 12, 8), jo));
    } else if (op.jpeg_input) {
        testimg::write_jpeg(in, testimg::noise(16, 12, 8), 90);
    } else {
        testimg::write_png(in, testimg::noise(16, 12, 8), 3);
    }
    if (op.with_meta) {
        const testimg::bytes icc = testimg::read_file("/usr/share/color/icc/sRGB.icc");
        ASSERT_FALSE(icc.empty());
        const testimg::bytes plain = testimg::read_file(in);
        testimg::write_file(in, op.jpeg_input ? jpeg_with_meta(plain, icc) : png_with_meta(plain, icc));
    }
    const testimg::bytes old_output = {'o', 'l', 'd'};

    failalloc::guard g;
    failalloc::reset();
    ASSERT_EQ(op.call(in.c_str(), ref.c_str()), 1) << last_error();
    long total = failalloc::calls();
    ASSERT_GT(total, 0);
    testimg::decoded want = testimg::read_image(ref);
    ASSERT_TRUE(want.ok);
    // The fixture's orientation is read: the picture is turned, but for
    // the rewrite, which keeps the stored pixels.
    if (op.with_meta) {
        const bool rewrite = std::string(op.name).find("rewrite") != std::string::npos;
        ASSERT_EQ(want.width, rewrite ? 16 : 12);
    }

    for (long n = 1; n <= total; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total));
        testimg::write_file(out, old_output);
        std::string before = tt::seed_stats(dir);
        failalloc::reset();
        failalloc::fail_nth(n);
        int r = op.call(in.c_str(), out.c_str());
        failalloc::reset();
        std::string text = last_error();
        if (r == 1) {
            EXPECT_EQ(text, "");
            testimg::decoded got = testimg::read_image(out);
            ASSERT_TRUE(got.ok) << "a success left no readable image";
            if (op.ladder && got.width < want.width) {
                EXPECT_LT(got.height, want.height);
                continue;
            }
            EXPECT_EQ(got.width, want.width);
            EXPECT_EQ(got.height, want.height);
            EXPECT_EQ(got.pixels, want.pixels);
            continue;
        }
        EXPECT_EQ(r, 0);
        EXPECT_NE(text, "") << "failure without a text";
        if (op.target_mode && text.rfind("target_size: could not get", 0) == 0) continue;
        EXPECT_EQ(stats(), before);
        EXPECT_EQ(testimg::read_file(out), old_output);
    }
}

const operation operations[] = {
    {"quality_png", "out.png", [](const char *i, const char *o) { return tarvel_quality(i, o, 50); }, false},
    {"quality_jpeg", "out.jpg", [](const char *i, const char *o) { return tarvel_quality(i, o, 50); }, false},
    {"lossless_png", "out.png", [](const char *i, const char *o) { return tarvel_lossless(i, o); }, false},
    {"lossless_bmp", "out.bmp", [](const char *i, const char *o) { return tarvel_lossless(i, o); }, false},
    {"target_jpeg", "out.jpg", [](const char *i, const char *o) { return tarvel_target_size(i, o, 100000); }, true},
    // 16 x 12 is 630 bytes as a BMP; 500 is met by the 80 % step.
    {"target_bmp", "out.bmp", [](const char *i, const char *o) { return tarvel_target_size(i, o, 500); }, true, true},
    // JPEG input: libjpeg's own allocations, decoding, the coefficients
    // requantized (quality into JPEG) and rewritten (lossless).
    {"quality_from_jpeg", "out.jpg", [](const char *i, const char *o) { return tarvel_quality(i, o, 50); }, false,
     false, true},
    // A 4:2:2 input, encoded while it is decoded.
    {"quality_from_jpeg_422", "out.jpg", [](const char *i, const char *o) { return tarvel_quality(i, o, 50); }, false,
     false, true, false, true},
    {"lossless_jpeg_rewrite", "out.jpg", [](const char *i, const char *o) { return tarvel_lossless(i, o); }, false,
     false, true},
    {"target_from_jpeg", "out.jpg", [](const char *i, const char *o) { return tarvel_target_size(i, o, 100000); }, true,
     false, true},
    // Inputs with an orientation and a profile: reading both, turning the
    // picture, putting the profile (and for the rewrite the orientation)
    // into the output, stripping the lossless fallbacks.
    {"meta_quality_jpeg_to_png", "out.png", [](const char *i, const char *o) { return tarvel_quality(i, o, 100); },
     false, false, true, true},
    {"meta_quality_jpeg_to_jpeg", "out.jpg", [](const char *i, const char *o) { return tarvel_quality(i, o, 50); },
     false, false, true, true},
    {"meta_lossless_jpeg_rewrite", "out.jpg", [](const char *i, const char *o) { return tarvel_lossless(i, o); }, false,
     false, true, true},
    {"meta_target_from_jpeg", "out.jpg", [](const char *i, const char *o) { return tarvel_target_size(i, o, 100000); },
     true, false, true, true},
    {"meta_lossless_png", "out.png", [](const char *i, const char *o) { return tarvel_lossless(i, o); }, false, false,
     false, true},
    {"meta_quality_png_to_jpeg", "out.jpg", [](const char *i, const char *o) { return tarvel_quality(i, o, 50); },
     false, false, false, true},
};

INSTANTIATE_TEST_SUITE_P(Operations, EveryAllocationFails, ::testing::ValuesIn(operations),
                         [](const ::testing::TestParamInfo<operation> &p) { return std::string(p.param.name); });

// Palette mode with allocation n of the call failing, for n from 1 to
// total: a call that fails must say why and leave the old output; check
// judges each file a call writes. Returns how many calls failed.
template <typename Check>
int fail_each_allocation(const std::string &in, const std::string &out, const tarvel_options &o, long total,
                         Check check) {
    const testimg::bytes old_output = {'o', 'l', 'd'};
    int failures = 0;
    for (long n = 1; n <= total; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total));
        testimg::write_file(out, old_output);
        failalloc::reset();
        failalloc::fail_nth(n);
        const int r = tarvel_compress(in.c_str(), out.c_str(), &o, nullptr);
        failalloc::reset();
        const std::string text = last_error();
        if (r != 1) {
            EXPECT_EQ(r, 0);
            EXPECT_NE(text, "");
            EXPECT_EQ(testimg::read_file(out), old_output);
            ++failures;
            continue;
        }
        EXPECT_EQ(text, "");
        check();
    }
    return failures;
}

// Palette mode of a picture whose own encoding beats its palette file: a
// failure while encoding the picture as it is leaves the palette file,
// which stands on its own; any other failure is a failure.
TEST(EveryAllocationFailsInPaletteMode, LeavesOneOfTheTwoFilesOrAFailure) {
    temp_dir dir;
    const std::string in = dir / "in.bmp", out = dir / "out.png";
    const testimg::rgba ramp = testimg::make(256, 96, [](int x, int y) {
        return testimg::px{(unsigned char)x, (unsigned char)(100 + y / 24), 90, 255};
    });
    testimg::write_bmp(in, ramp);
    tarvel_options o;
    tarvel_options_init(&o);
    o.quality = 65;
    o.palette = 1;
    failalloc::guard g;
    failalloc::reset();
    ASSERT_EQ(tarvel_compress(in.c_str(), out.c_str(), &o, nullptr), 1) << last_error();
    const long total = failalloc::calls();
    ASSERT_NE(testimg::read_png_header(out).colour_type, 3) << "the fixture's own encoding is to win";
    int palette_files = 0;
    fail_each_allocation(in, out, o, total, [&] {
        testimg::decoded_rgba d = testimg::read_png_rgba(out);
        ASSERT_TRUE(d.ok) << d.error;
        ASSERT_EQ(d.width, 256);
        ASSERT_EQ(d.height, 96);
        if (testimg::read_png_header(out).colour_type == 3) {
            ++palette_files;
            return;
        }
        for (size_t i = 0; i < ramp.pixels.size(); ++i) ASSERT_EQ(d.samples[i], ramp.pixels[i]) << "sample " << i;
    });
    EXPECT_GT(palette_files, 0) << "no failure reached the encoding of the picture as it is";
}

// Palette mode of a picture no palette serves, whose colours on the
// quality's grid beat the picture as it is: a failure while encoding the
// picture as it is leaves the smaller file, so every call that succeeds
// writes the same pixels (the encoder may give up an optional pass, so not
// always the same bytes); any other failure is a failure.
TEST(EveryAllocationFailsInPaletteMode, TruecolourFallbackIsTheSameFileOrAFailure) {
    temp_dir dir;
    const std::string in = dir / "in.bmp", out = dir / "out.png";
    testimg::write_bmp(in, testimg::noise(64, 48, 11));
    tarvel_options o;
    tarvel_options_init(&o);
    o.quality = 86;
    o.palette = 1;
    failalloc::guard g;
    failalloc::reset();
    ASSERT_EQ(tarvel_compress(in.c_str(), out.c_str(), &o, nullptr), 1) << last_error();
    const long total = failalloc::calls();
    const testimg::bytes reference = testimg::read_file(out);
    const testimg::decoded_rgba reference_pixels = testimg::read_png_rgba(out);
    ASSERT_TRUE(reference_pixels.ok) << reference_pixels.error;
    ASSERT_NE(testimg::read_png_header(out).colour_type, 3) << "the fixture is to miss every palette";
    o.quality = 100;
    ASSERT_EQ(tarvel_compress(in.c_str(), (dir / "exact.png").c_str(), &o, nullptr), 1) << last_error();
    ASSERT_LT(reference.size(), testimg::read_file(dir / "exact.png").size()) << "the grid is to win";
    o.quality = 86;
    const int failures = fail_each_allocation(in, out, o, total, [&] {
        testimg::decoded_rgba d = testimg::read_png_rgba(out);
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_NE(testimg::read_png_header(out).colour_type, 3);
        ASSERT_EQ(d.samples, reference_pixels.samples);
    });
    EXPECT_GT(failures, 0);
}

} // namespace
