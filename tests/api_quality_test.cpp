// tarvel_quality: the PNG shrink, clamping, the per-format effect of the
// quality, failures and their texts.
#include <gtest/gtest.h>

#include <string>

#include "tarvel_testing.h"

using testimg::px;
using testimg::rgba;
using testimg::temp_dir;
using tt::last_error;
using tt::stats;

namespace {

// Every pixel tells where it came from, so a sampled copy can be checked.
rgba coordinates(int w, int h) {
    return testimg::make(w, h, [](int x, int y) {
        // Red and green hold the low eight bits of x and y, and blue packs the next bits of both,
        // so a position is unique while x and y stay below 4096. For example, (999, 499) becomes
        // red 231, green 243, blue (3 << 4) | 1 = 49.
        return px{(unsigned char)(x & 255), (unsigned char)(y & 255), (unsigned char)(((x >> 8) << 4) | (y >> 8)), 255};
    });
}

TEST(Quality, PngShrinksToAboutQualityPerCentOfThePixels) {
    // Each side is expected to scale by the square root of q/100, rounded to nearest and never
    // below 1. 1000x500 at 50 gives 707.1 and 353.6, so 707x354. 2x2 at 56 gives 1.497 and drops
    // to 1, while 57 gives 1.510 and stays at 2. 3x1 at 1 would round to 0 and is held at 1x1.
    struct dims {
        int w, h, q, want_w, want_h;
    } cases[] = {
        {1000, 500, 25, 500, 250}, {1000, 500, 50, 707, 354}, {1000, 500, 99, 995, 497}, {1000, 500, 1, 100, 50},
        {10, 10, 99, 10, 10},      {2, 2, 56, 1, 1},          {2, 2, 57, 2, 2},          {100, 1, 50, 71, 1},
        {1, 1, 1, 1, 1},           {3, 1, 1, 1, 1},
    };
    temp_dir dir;
    for (auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " q" + std::to_string(c.q));
        rgba src = coordinates(c.w, c.h);
        std::string in = dir / "in.png", out = dir / "out.png";
        testimg::write_png(in, src, 3);
        ASSERT_EQ(tarvel_quality(in.c_str(), out.c_str(), c.q), 1) << last_error();
        testimg::decoded d = testimg::read_png(out);
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.width, c.want_w);
        EXPECT_EQ(d.height, c.want_h);
        EXPECT_EQ(last_error(), "");
        EXPECT_EQ(stats(), record::of(testimg::size_of(in), testimg::size_of(out)));
        // With the wrong size the sampling positions below would not match the picture, so the
        // failure already recorded stands alone and the next case runs.
        if (d.width != c.want_w || d.height != c.want_h) continue;
        // Nearest neighbour from each cell's top-left corner.
        int bad = 0;
        // Both loops stop after three bad pixels, so one systematic sampling error does not flood
        // the log.
        for (int y = 0; y < d.height && bad < 3; ++y)
            for (int x = 0; x < d.width && bad < 3; ++x) {
                // The product is divided last and truncated, which keeps the index below the
                // source side: from 1000 to 707 columns, x = 1 reads column 1 and x = 706 reads
                // column 998.
                const unsigned char *s = src.at((int)((int64_t)x * c.w / d.width), (int)((int64_t)y * c.h / d.height));
                const unsigned char *o = &d.pixels[((size_t)y * d.width + x) * d.channels];
                // A file with fewer than three channels passes only where the source pixel is
                // itself grey, as the black pixel at (0, 0) is, which is all that a 1x1 result
                // holds.
                bool same = d.channels >= 3 ? o[0] == s[0] && o[1] == s[1] && o[2] == s[2]
                                            : o[0] == s[0] && s[0] == s[1] && s[1] == s[2];
                if (!same) {
                    ADD_FAILURE() << "pixel " << x << "," << y;
                    ++bad;
                }
            }
    }
}

TEST(Quality, OutOfRangeQualitiesAreClamped) {
    temp_dir dir;
    std::string in = dir / "in.png";
    testimg::write_png(in, testimg::noise(40, 30, 3), 3);
    // The quality acts differently on the two formats, on the picture's size for PNG and on the
    // coding for JPEG, so clamping is checked on both.
    for (const char *ext : {".png", ".jpg"}) {
        SCOPED_TRACE(ext);
        auto run = [&](int q) {
            std::string out = dir / testimg::numbered("q", q, ext);
            // A fatal ASSERT returns void and would not compile in a lambda that returns bytes,
            // hence EXPECT here and the check for empty data below.
            EXPECT_EQ(tarvel_quality(in.c_str(), out.c_str(), q), 1) << last_error();
            return testimg::read_file(out);
        };
        testimg::bytes q1 = run(1), q100 = run(100);
        ASSERT_FALSE(q1.empty());
        // If both ends gave the same file, the comparisons below could not tell which end a value
        // was clamped to.
        ASSERT_NE(q1, q100);
        EXPECT_EQ(run(0), q1);
        EXPECT_EQ(run(-7), q1);
        // Written as a subtraction because 2147483648 does not fit an int, so negating it would
        // not be an int expression.
        EXPECT_EQ(run(-2147483647 - 1), q1);
        EXPECT_EQ(run(101), q100);
        EXPECT_EQ(run(2147483647), q100);
    }
}

// Except JPEG to JPEG, where lossless mode keeps the input's coefficients.
TEST(Quality, HundredWritesWhatLosslessWrites) {
    temp_dir dir;
    // Compressible and stored, so that lossless re-encodes the PNG input
    // rather than keeping its bytes.
    rgba img = testimg::make(33, 17, [](int x, int y) {
        // The alpha product wraps at 256: row 0 and column 0 are fully transparent, and (32, 16)
        // gives 512, which is 0 again.
        return px{(unsigned char)(x * 7), (unsigned char)(y * 15), (unsigned char)(x ^ y), (unsigned char)(x * y)};
    });
    std::string png_in = dir / "in.png", jpg_in = dir / "in.jpg", bmp_in = dir / "in.bmp";
    testimg::write_png(png_in, img, 4, 8, 0);
    testimg::write_jpeg(jpg_in, img);
    testimg::write_bmp(bmp_in, img);
    for (const std::string &in : {png_in, jpg_in, bmp_in})
        for (const char *ext : {".png", ".jpg", ".bmp", ""}) {
            // An empty extension follows the input's format, so for the JPEG input it is JPEG to
            // JPEG too. The std::string makes this compare text, not pointers.
            if (in == jpg_in && (ext == std::string(".jpg") || ext == std::string(""))) continue;
            SCOPED_TRACE(in + " -> " + ext);
            std::string a = dir / (std::string("quality") + ext), b = dir / (std::string("lossless") + ext);
            ASSERT_EQ(tarvel_quality(in.c_str(), a.c_str(), 100), 1) << last_error();
            ASSERT_EQ(tarvel_lossless(in.c_str(), b.c_str()), 1) << last_error();
            EXPECT_EQ(testimg::read_file(a), testimg::read_file(b));
        }
}

TEST(Quality, JpegTakesTheQualityAndKeepsTheSize) {
    temp_dir dir;
    std::string in = dir / "in.png";
    testimg::write_png(in, testimg::gradient(64, 48), 3);
    // Negative means there is no earlier file to compare with. The qualities below must stay in
    // descending order, since each file has to be strictly smaller than the one before.
    int64_t last = -1;
    for (int q : {90, 50, 10}) {
        std::string out = dir / testimg::numbered("q", q, ".jpg");
        ASSERT_EQ(tarvel_quality(in.c_str(), out.c_str(), q), 1) << last_error();
        testimg::decoded d = testimg::read_jpeg(out);
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.width, 64);
        EXPECT_EQ(d.height, 48);
        int64_t size = testimg::size_of(out);
        if (last >= 0) {
            EXPECT_LT(size, last) << "lower quality, smaller file";
        }
        last = size;
    }
}

TEST(Quality, BmpIsTheSameAtEveryQuality) {
    temp_dir dir;
    std::string in = dir / "in.png";
    testimg::write_png(in, testimg::noise(21, 14, 5), 3);
    std::string ref = dir / "ref.bmp";
    // The lossless BMP is the reference, so a quality that altered even one byte would show.
    ASSERT_EQ(tarvel_lossless(in.c_str(), ref.c_str()), 1);
    for (int q : {1, 37, 99, 100}) {
        std::string out = dir / "out.bmp";
        ASSERT_EQ(tarvel_quality(in.c_str(), out.c_str(), q), 1) << last_error();
        EXPECT_EQ(testimg::read_file(out), testimg::read_file(ref)) << q;
    }
}

// Without a known extension the input's format is written, and only a PNG
// input is shrunk.
TEST(Quality, NameWithoutExtensionFollowsTheInput) {
    temp_dir dir;
    rgba img = testimg::gradient(40, 20);
    std::string png_in = dir / "in.png", jpg_in = dir / "in.jpg";
    testimg::write_png(png_in, img, 3);
    testimg::write_jpeg(jpg_in, img);
    std::string out1 = dir / "out1", out2 = dir / "out2.data";
    // Quality 25 halves each side, 40x20 to 20x10, and reading the result as PNG shows which
    // format was chosen.
    ASSERT_EQ(tarvel_quality(png_in.c_str(), out1.c_str(), 25), 1) << last_error();
    testimg::png_header h = testimg::read_png_header(out1);
    ASSERT_TRUE(h.ok);
    EXPECT_EQ(h.width, 20);
    EXPECT_EQ(h.height, 10);
    // The same quality leaves a JPEG at 40x20, and the unknown extension .data counts as none.
    ASSERT_EQ(tarvel_quality(jpg_in.c_str(), out2.c_str(), 25), 1) << last_error();
    testimg::decoded d = testimg::read_jpeg(out2);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_EQ(d.width, 40);
    EXPECT_EQ(d.height, 20);
}

TEST(Quality, OutputOverInput) {
    temp_dir dir;
    std::string in = dir / "same.png";
    testimg::write_png(in, testimg::noise(50, 40, 6), 3);
    // Taken before the call, because the output replaces the input and its old size could not be
    // read afterwards.
    int64_t before = testimg::size_of(in);
    ASSERT_EQ(tarvel_quality(in.c_str(), in.c_str(), 25), 1) << last_error();
    EXPECT_EQ(testimg::read_png_header(in).width, 25);
    EXPECT_EQ(stats(), record::of(before, testimg::size_of(in)));
}

TEST(Quality, LargerOutputIsStillASuccess) {
    temp_dir dir;
    std::string in = dir / "flat.png", out = dir / "flat.jpg";
    testimg::write_png(in, testimg::solid(64, 64, {1, 2, 3, 255}), 3);
    ASSERT_EQ(tarvel_quality(in.c_str(), out.c_str(), 95), 1);
    int64_t is = testimg::size_of(in), os = testimg::size_of(out);
    // A precondition of the test: one flat colour packs tightly as PNG, while a JPEG carries its
    // tables whatever the picture. Without a larger output the record check would prove nothing
    // new.
    ASSERT_GT(os, is);
    EXPECT_EQ(stats(), record::of(is, os));
}

TEST(Quality, Failures) {
    temp_dir dir;
    std::string good = dir / "good.png", missing = dir / "missing.jpg", gif = dir / "anim.png";
    testimg::write_png(good, testimg::noise(12, 12, 7));
    // The name says PNG but the content starts with a GIF signature, so the expected refusal
    // depends on the bytes and not on the extension.
    testimg::write_file(gif, {'G', 'I', 'F', '8', '9', 'a', 0, 0});
    std::string o = dir / "o.png";
    std::string bad_outs[] = {dir / "nope/out.png", dir / "nope/out.jpg", dir / "nope/out.bmp", "/dev/full"};
    struct failure {
        // These pointers are borrowed from the strings above, which must outlive the case list; a
        // null pointer is itself one of the inputs tested.
        const char *in;
        const char *out;
        std::string text;
    };
    std::vector<failure> cases = {
        {nullptr, o.c_str(), "quality: NULL input/output"},
        {good.c_str(), nullptr, "quality: NULL input/output"},
        {missing.c_str(), o.c_str(), "cannot read " + missing + " (No such file or directory)"},
        {gif.c_str(), o.c_str(), "unsupported image format: " + gif},
    };
    // The reference matters: a copy of each string would die at the end of its round and leave the
    // stored c_str() dangling.
    for (const std::string &b : bad_outs)
        cases.push_back(
            {good.c_str(), b.c_str(),
             "cannot write " + b + (b == "/dev/full" ? " (not a regular file)" : " (No such file or directory)")});
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        // Seeding anew in each round puts a successful record in place, so the last check can show
        // that the failure left it untouched.
        std::string before = tt::seed_stats(dir);
        EXPECT_EQ(tarvel_quality(c.in, c.out, 40), 0);
        EXPECT_EQ(last_error(), c.text);
        EXPECT_EQ(stats(), before);
    }
    // The null input, the missing file and the GIF all named this output, and none of them may
    // have created it.
    EXPECT_FALSE(testimg::exists(o));
}

} // namespace
