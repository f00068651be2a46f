// tarvel_lossless end to end: every conversion between the three formats,
// its failure texts, and the statistics it leaves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "tarvel_testing.h"

using testimg::px;
using testimg::rgba;
using testimg::temp_dir;
using tt::last_error;
using tt::stats;

namespace {

void write_as(const std::string &fmt, const std::string &path, const rgba &img) {
    if (fmt == "png") testimg::write_png(path, img, 3);
    if (fmt == "jpeg") testimg::write_jpeg(path, img, 95);
    if (fmt == "bmp") testimg::write_bmp(path, img);
}

TEST(Lossless, ConvertsBetweenAllFormats) {
    // Smooth content: JPEG's loss stays small and comparable.
    rgba img = testimg::make(48, 32, [](int x, int y) {
        return px{(unsigned char)(x * 5), (unsigned char)(y * 7), (unsigned char)(128 + (x - y)), 255};
    });
    temp_dir dir;
    const std::string formats[] = {"png", "jpeg", "bmp"};
    const char *ext[] = {".png", ".jpg", ".bmp"};
    for (int i = 0; i < 3; ++i) {
        std::string in = dir / ("in" + std::string(ext[i]));
        write_as(formats[i], in, img);
        testimg::decoded src = testimg::read_image(in); // what the input holds
        ASSERT_TRUE(src.ok) << src.error;
        for (int o = 0; o < 3; ++o) {
            SCOPED_TRACE(formats[i] + " -> " + formats[o]);
            std::string out = dir / ("from-" + formats[i] + ext[o]);
            ASSERT_EQ(tarvel_lossless(in.c_str(), out.c_str()), 1) << last_error();
            EXPECT_EQ(last_error(), "");
            EXPECT_EQ(tt::magic(out), formats[o]);
            EXPECT_EQ(stats(), record::of(testimg::size_of(in), testimg::size_of(out)));
            testimg::decoded d = testimg::read_image(out);
            ASSERT_TRUE(d.ok) << d.error;
            ASSERT_EQ(d.width, 48);
            ASSERT_EQ(d.height, 32);
            ASSERT_EQ(d.channels, 3);
            // Exact unless JPEG is on either side (the two JPEG decoders may
            // differ by a little too).
            int tolerance = (formats[i] == "jpeg" || formats[o] == "jpeg") ? 6 : 0;
            int worst = 0;
            for (size_t k = 0; k < d.pixels.size(); ++k) worst = std::max(worst, std::abs(d.pixels[k] - src.pixels[k]));
            EXPECT_LE(worst, tolerance);
        }
    }
}

TEST(Lossless, Failures) {
    temp_dir dir;
    std::string good = dir / "good.png", missing = dir / "missing.png", junk = dir / "junk.png";
    std::string bad_out = dir / "nope/out.png", o = dir / "out.png";
    testimg::write_png(good, testimg::noise(6, 6, 1));
    testimg::write_file(junk, {'j', 'u', 'n', 'k'});
    struct failure {
        const char *in;
        const char *out;
        std::string text;
    } cases[] = {
        {nullptr, o.c_str(), "lossless: NULL input/output"},
        {good.c_str(), nullptr, "lossless: NULL input/output"},
        {nullptr, nullptr, "lossless: NULL input/output"},
        {missing.c_str(), o.c_str(), "cannot read " + missing + " (No such file or directory)"},
        {junk.c_str(), o.c_str(), "unsupported image format: " + junk},
        {good.c_str(), bad_out.c_str(), "cannot write " + bad_out + " (No such file or directory)"},
        {good.c_str(), "/dev/full", "cannot write /dev/full (not a regular file)"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string before = tt::seed_stats(dir);
        EXPECT_EQ(tarvel_lossless(c.in, c.out), 0);
        EXPECT_EQ(last_error(), c.text);
        EXPECT_EQ(stats(), before);
    }
    EXPECT_FALSE(testimg::exists(o));
}

// A flat PNG is tiny; the same picture as a quality-100 JPEG is not. That
// is still a success, with a negative saving.
TEST(Lossless, LargerOutputGivesNegativeSaving) {
    temp_dir dir;
    std::string in = dir / "flat.png", out = dir / "flat.jpg";
    testimg::write_png(in, testimg::solid(64, 64, {10, 200, 30, 255}), 3);
    ASSERT_EQ(tarvel_lossless(in.c_str(), out.c_str()), 1) << last_error();
    int64_t is = testimg::size_of(in), os = testimg::size_of(out);
    ASSERT_GT(os, is);
    EXPECT_EQ(stats(), record::of(is, os));
    EXPECT_NE(stats().find("\"ratio\":-"), std::string::npos);
    EXPECT_NE(stats().find("\"saved_bytes\":-"), std::string::npos);
}

// Writing over the input: the record compares the size before the call
// with the size after it, and the file is now the library's encoding.
TEST(Lossless, OutputOverInput) {
    temp_dir dir;
    rgba img = testimg::noise(30, 20, 2);
    std::string in = dir / "same.png", ref = dir / "ref.png";
    testimg::write_png(in, img, 4); // stored as RGBA: the library narrows it to RGB
    int64_t before = testimg::size_of(in);
    ASSERT_EQ(tarvel_lossless(in.c_str(), ref.c_str()), 1);
    ASSERT_EQ(tarvel_lossless(in.c_str(), in.c_str()), 1) << last_error();
    EXPECT_EQ(testimg::read_file(in), testimg::read_file(ref));
    EXPECT_EQ(stats(), record::of(before, testimg::size_of(in)));
    EXPECT_NE(before, testimg::size_of(in));
}

} // namespace
