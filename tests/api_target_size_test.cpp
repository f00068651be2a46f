// tarvel_target_size through the public API: argument checks, the scale
// ladder (seen through BMP sizes, which depend on the dimensions alone),
// and the JPEG search's endings.
#include <gtest/gtest.h>

#include <string>

#include "tarvel_testing.h"

using testimg::rgba;
using testimg::temp_dir;
using tt::last_error;
using tt::stats;

namespace {

int64_t bmp_size(int w, int h) { return 54 + (((int64_t)w * 3 + 3) & ~int64_t(3)) * h; }

std::string missed(int budget, int64_t best) {
    return "target_size: could not get output <= " + std::to_string(budget) + " bytes (best: " + std::to_string(best) +
           ")";
}

TEST(TargetSize, ArgumentChecksComeFirstAndInOrder) {
    temp_dir dir;
    std::string in = dir / "in.png", out = dir / "out.png", missing = dir / "missing.png";
    testimg::write_png(in, testimg::noise(8, 8, 1));
    testimg::write_file(out, {'k', 'e', 'e', 'p'});
    struct args {
        const char *in;
        const char *out;
        int budget;
        const char *text;
    } cases[] = {
        {nullptr, out.c_str(), 100, "target_size: NULL input/output"},
        {in.c_str(), nullptr, 0, "target_size: NULL input/output"},
        {nullptr, nullptr, -1, "target_size: NULL input/output"},
        {in.c_str(), out.c_str(), 0, "target_size: target_bytes must be > 0"},
        {in.c_str(), out.c_str(), -5, "target_size: target_bytes must be > 0"},
        {in.c_str(), out.c_str(), -2147483647 - 1, "target_size: target_bytes must be > 0"},
        {missing.c_str(), out.c_str(), 0, "target_size: target_bytes must be > 0"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string before = tt::seed_stats(dir);
        EXPECT_EQ(tarvel_target_size(c.in, c.out, c.budget), 0);
        EXPECT_EQ(last_error(), c.text);
        EXPECT_EQ(stats(), before);
        EXPECT_EQ(testimg::read_file(out), (testimg::bytes{'k', 'e', 'e', 'p'}));
    }
    EXPECT_EQ(tarvel_target_size(missing.c_str(), out.c_str(), 100), 0);
    EXPECT_EQ(last_error(), "cannot read " + missing + " (No such file or directory)");
}

// The ladder's dimensions at 100, 80, 60, 40 and 20 per cent; a budget of
// exactly one step's BMP size is met at the first step whose file is that
// small (widths 3 and 4 pad to the same row length).
TEST(TargetSize, BmpLadderStopsAtTheFirstScaleThatFits) {
    struct ladder {
        int w, h;
        int steps[5][2];
    } cases[] = {
        {1000, 500, {{1000, 500}, {800, 400}, {600, 300}, {400, 200}, {200, 100}}},
        {3, 3, {{3, 3}, {2, 2}, {2, 2}, {1, 1}, {1, 1}}},
        {2, 2, {{2, 2}, {2, 2}, {1, 1}, {1, 1}, {1, 1}}},
        {1, 1, {{1, 1}, {1, 1}, {1, 1}, {1, 1}, {1, 1}}},
        {7, 2, {{7, 2}, {6, 2}, {4, 1}, {3, 1}, {1, 1}}},
    };
    temp_dir dir;
    for (auto &c : cases) {
        std::string in = dir / "in.bmp", out = dir / "out.bmp";
        testimg::write_bmp(in, testimg::noise(c.w, c.h, 2));
        for (auto &step : c.steps) {
            SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " budget for " + std::to_string(step[0]) +
                         "x" + std::to_string(step[1]));
            int budget = (int)bmp_size(step[0], step[1]);
            const int *first = step;
            for (auto &s : c.steps)
                if (bmp_size(s[0], s[1]) <= budget) {
                    first = s;
                    break;
                }
            ASSERT_EQ(tarvel_target_size(in.c_str(), out.c_str(), budget), 1) << last_error();
            testimg::decoded d = testimg::read_bmp(out);
            ASSERT_TRUE(d.ok) << d.error;
            EXPECT_EQ(d.width, first[0]);
            EXPECT_EQ(d.height, first[1]);
            EXPECT_EQ(stats(), record::of(testimg::size_of(in), testimg::size_of(out)));
            EXPECT_EQ(last_error(), "");
            // One byte less is not met by this step.
            int r = tarvel_target_size(in.c_str(), out.c_str(), budget - 1);
            d = testimg::read_bmp(out);
            ASSERT_TRUE(d.ok);
            EXPECT_TRUE(r == 0 || d.width * d.height < step[0] * step[1]);
        }
    }
}

TEST(TargetSize, FailedLadderReportsTheLastWrite) {
    temp_dir dir;
    for (const char *ext : {".bmp", ".png"}) {
        SCOPED_TRACE(ext);
        std::string in = dir / "in.png", out = dir / (std::string("out") + ext);
        testimg::write_png(in, testimg::noise(50, 30, 3), 3);
        ASSERT_EQ(tarvel_target_size(in.c_str(), out.c_str(), 10), 0);
        int64_t best = testimg::size_of(out);
        EXPECT_EQ(last_error(), missed(10, best));
        EXPECT_EQ(stats(), record::of(testimg::size_of(in), best));
        // The file left behind is the 20 % step.
        testimg::decoded d = std::string(ext) == ".bmp" ? testimg::read_bmp(out) : testimg::read_png(out);
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.width, 10);
        EXPECT_EQ(d.height, 6);
    }
}

TEST(TargetSize, PngThatFitsIsTheLosslessFile) {
    temp_dir dir;
    std::string in = dir / "in.png", out = dir / "out.png", ref = dir / "ref.png";
    // Compressible and stored, so that lossless re-encodes it.
    testimg::write_png(in,
                       testimg::make(40, 25,
                                     [](int x, int y) {
                                         return testimg::px{(unsigned char)(x * 6), (unsigned char)(y * 10),
                                                            (unsigned char)(x ^ y), (unsigned char)(x * y)};
                                     }),
                       4, 8, 0);
    ASSERT_EQ(tarvel_lossless(in.c_str(), ref.c_str()), 1);
    int64_t full = testimg::size_of(ref);
    ASSERT_EQ(tarvel_target_size(in.c_str(), out.c_str(), (int)full), 1) << last_error();
    EXPECT_EQ(testimg::read_file(out), testimg::read_file(ref));
    // One byte less: a scaled-down step of the ladder fits.
    ASSERT_EQ(tarvel_target_size(in.c_str(), out.c_str(), (int)full - 1), 1) << last_error();
    testimg::png_header h = testimg::read_png_header(out);
    EXPECT_LT(h.width, 40);
    EXPECT_EQ(h.height, (h.width * 25 + 20) / 40);
    EXPECT_LE(testimg::size_of(out), full - 1);
}

TEST(TargetSize, MissingOutputDirectory) {
    temp_dir dir;
    std::string in = dir / "in.png";
    testimg::write_png(in, testimg::noise(20, 20, 5), 3);
    std::string before = tt::seed_stats(dir);
    // The budget is met in memory; the write's failure is what is reported,
    // in every format, and the same when the budget is missed.
    for (const char *name : {"nope/out.jpg", "nope/out.png", "nope/out.bmp"})
        for (int budget : {100000, 10}) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(budget));
            std::string out = dir / name;
            EXPECT_EQ(tarvel_target_size(in.c_str(), out.c_str(), budget), 0);
            EXPECT_EQ(last_error(), "cannot write " + out + " (No such file or directory)");
            EXPECT_EQ(stats(), before);
        }
}

// A device at the output path is refused, met budget or not.
TEST(TargetSize, DeviceOutputIsRefused) {
    temp_dir dir;
    std::string png = dir / "in.png", bmp = dir / "in.bmp";
    testimg::write_png(png, testimg::noise(12, 8, 9), 3);
    testimg::write_bmp(bmp, testimg::noise(12, 8, 9));
    for (const std::string &in : {png, bmp}) {
        SCOPED_TRACE(in);
        std::string before = tt::seed_stats(dir);
        for (int budget : {100000, 10}) {
            EXPECT_EQ(tarvel_target_size(in.c_str(), "/dev/full", budget), 0);
            EXPECT_EQ(last_error(), "cannot write /dev/full (not a regular file)");
            EXPECT_EQ(stats(), before);
        }
    }
}

// A budget below every JPEG the encoder can make: the quality-1 file stays.
TEST(TargetSize, JpegNothingFits) {
    temp_dir dir;
    std::string in = dir / "in.png", out = dir / "out.jpg", ref = dir / "q1.jpg";
    testimg::write_png(in, testimg::noise(32, 32, 6), 3);
    ASSERT_EQ(tarvel_quality(in.c_str(), ref.c_str(), 1), 1);
    int64_t q1 = testimg::size_of(ref);
    ASSERT_EQ(tarvel_target_size(in.c_str(), out.c_str(), 50), 0);
    EXPECT_EQ(last_error(), missed(50, q1));
    EXPECT_EQ(testimg::read_file(out), testimg::read_file(ref));
    EXPECT_EQ(stats(), record::of(testimg::size_of(in), q1));
}

// The search ends at the highest quality that fits: a budget of exactly the
// quality-100 file, or any larger one, gives that file; one byte less gives
// a smaller file that fits.
TEST(TargetSize, JpegEndings) {
    temp_dir dir;
    std::string in = dir / "in.png", out = dir / "out.jpg", q100 = dir / "q100.jpg";
    testimg::write_png(in, testimg::gradient(64, 64), 3);
    ASSERT_EQ(tarvel_quality(in.c_str(), q100.c_str(), 100), 1);
    int64_t top = testimg::size_of(q100);
    for (int64_t budget : {top, 4 * top, (int64_t)2000000000}) {
        SCOPED_TRACE(budget);
        ASSERT_EQ(tarvel_target_size(in.c_str(), out.c_str(), (int)budget), 1) << last_error();
        EXPECT_EQ(testimg::read_file(out), testimg::read_file(q100));
        EXPECT_EQ(stats(), record::of(testimg::size_of(in), top));
    }
    ASSERT_EQ(tarvel_target_size(in.c_str(), out.c_str(), (int)top - 1), 1) << last_error();
    EXPECT_LE(testimg::size_of(out), top - 1);
    EXPECT_GT(testimg::size_of(out), top / 2);
}

// Without a known extension a JPEG input is searched by quality, a PNG or
// BMP input by scale.
TEST(TargetSize, NameWithoutExtensionFollowsTheInput) {
    temp_dir dir;
    rgba img = testimg::noise(30, 20, 7);
    std::string jpg = dir / "in.jpg", bmp = dir / "in.bmp", out1 = dir / "out1", out2 = dir / "out2";
    testimg::write_jpeg(jpg, img);
    testimg::write_bmp(bmp, img);
    ASSERT_EQ(tarvel_target_size(jpg.c_str(), out1.c_str(), 1000000), 1) << last_error();
    EXPECT_EQ(tt::magic(out1), "jpeg");
    ASSERT_EQ(tarvel_target_size(bmp.c_str(), out2.c_str(), (int)bmp_size(24, 16)), 1) << last_error();
    testimg::decoded d = testimg::read_bmp(out2);
    ASSERT_TRUE(d.ok);
    EXPECT_EQ(d.width, 24);
    EXPECT_EQ(d.height, 16);
}

TEST(TargetSize, OutputOverInput) {
    temp_dir dir;
    std::string in = dir / "same.bmp";
    testimg::write_bmp(in, testimg::noise(10, 10, 8));
    int64_t before = testimg::size_of(in);
    ASSERT_EQ(tarvel_target_size(in.c_str(), in.c_str(), (int)bmp_size(8, 8)), 1) << last_error();
    EXPECT_EQ(testimg::size_of(in), bmp_size(8, 8));
    EXPECT_EQ(stats(), record::of(before, bmp_size(8, 8)));
}

} // namespace
