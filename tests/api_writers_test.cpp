// What the writers put on disk, seen through tarvel_lossless: the PNG
// layout and exact pixels, compositing on white for BMP and JPEG, and
// write failures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "tarvel_testing.h"

using testimg::px;
using testimg::rgba;
using testimg::temp_dir;
using tt::last_error;

namespace {

// The written PNG holds exactly the source's pixels in the channels its
// colour type stores (grey is R; grey+alpha is R, A).
void expect_png_holds(const std::string &path, const rgba &src) {
    testimg::decoded d = testimg::read_png(path);
    ASSERT_TRUE(d.ok) << d.error;
    ASSERT_EQ(d.width, src.width);
    ASSERT_EQ(d.height, src.height);
    static const int pick[5][4] = {{0}, {0}, {0, 3}, {0, 1, 2}, {0, 1, 2, 3}};
    int bad = 0;
    for (int i = 0; i < src.width * src.height && bad < 5; ++i)
        for (int c = 0; c < d.channels; ++c)
            if (d.pixels[(size_t)i * d.channels + c] != src.pixels[(size_t)i * 4 + pick[d.channels][c]]) {
                ADD_FAILURE() << "pixel " << i << " channel " << c;
                ++bad;
            }
}

// A grey image whose samples use the whole range still round-trips exactly
// through a BMP input (a decode path without any loss).
TEST(PngWriter, BmpInputRoundTripsExactly) {
    temp_dir dir;
    rgba img = testimg::noise(64, 33, 8);
    std::string in = dir / "in.bmp", out = dir / "out.png";
    testimg::write_bmp(in, img);
    ASSERT_EQ(tarvel_lossless(in.c_str(), out.c_str()), 1) << last_error();
    EXPECT_EQ(testimg::read_png_header(out).colour_type, 2);
    expect_png_holds(out, img);
}

struct composite_case {
    px in;
    unsigned char r, g, b;
};
const composite_case composites[] = {
    {{0, 0, 0, 128}, 127, 127, 127},   {{0, 0, 0, 254}, 1, 1, 1},       {{255, 255, 255, 128}, 255, 255, 255},
    {{37, 99, 200, 0}, 255, 255, 255}, {{0, 0, 0, 0}, 255, 255, 255},   {{200, 10, 0, 255}, 200, 10, 0},
    {{100, 50, 25, 1}, 254, 254, 254}, {{10, 20, 30, 200}, 62, 70, 78}, {{255, 0, 128, 127}, 255, 128, 191},
};

TEST(BmpWriter, CompositesOnWhiteAndDropsAlpha) {
    const int n = sizeof composites / sizeof composites[0];
    rgba img = testimg::make(n, 1, [](int x, int) { return composites[x].in; });
    temp_dir dir;
    std::string in = dir / "in.png", out = dir / "out.bmp";
    testimg::write_png(in, img, 4);
    ASSERT_EQ(tarvel_lossless(in.c_str(), out.c_str()), 1) << last_error();
    testimg::decoded d = testimg::read_bmp(out); // refuses anything but 24 bits
    ASSERT_TRUE(d.ok) << d.error;
    ASSERT_EQ(d.width, n);
    ASSERT_EQ(d.height, 1);
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(d.pixels[i * 3 + 0], composites[i].r);
        EXPECT_EQ(d.pixels[i * 3 + 1], composites[i].g);
        EXPECT_EQ(d.pixels[i * 3 + 2], composites[i].b);
    }
}

TEST(BmpWriter, OpaqueImageKeepsExactColours) {
    rgba img = testimg::noise(13, 9, 10); // 13 * 3 = 39: rows need padding
    temp_dir dir;
    std::string in = dir / "in.png", out = dir / "out.bmp";
    testimg::write_png(in, img, 3);
    ASSERT_EQ(tarvel_lossless(in.c_str(), out.c_str()), 1) << last_error();
    testimg::decoded d = testimg::read_bmp(out);
    ASSERT_TRUE(d.ok) << d.error;
    ASSERT_EQ(d.width, 13);
    ASSERT_EQ(d.height, 9);
    for (int i = 0; i < 13 * 9; ++i)
        for (int c = 0; c < 3; ++c) ASSERT_EQ(d.pixels[i * 3 + c], img.pixels[i * 4 + c]) << i;
    EXPECT_EQ(tt::stats(), record::of(testimg::size_of(in), testimg::size_of(out)));
}

// JPEG gets the same composited colours. Flat 16 x 16 blocks keep the
// encoder's loss at quality 100 small enough to tell the values apart.
TEST(JpegWriter, CompositesOnWhiteAndHasThreeComponents) {
    const int n = sizeof composites / sizeof composites[0];
    rgba img = testimg::make(16 * n, 16, [](int x, int) { return composites[x / 16].in; });
    temp_dir dir;
    std::string in = dir / "in.png", out = dir / "out.jpg";
    testimg::write_png(in, img, 4);
    ASSERT_EQ(tarvel_lossless(in.c_str(), out.c_str()), 1) << last_error();
    testimg::decoded d = testimg::read_jpeg(out);
    ASSERT_TRUE(d.ok) << d.error;
    ASSERT_EQ(d.channels, 3);
    ASSERT_EQ(d.width, 16 * n);
    ASSERT_EQ(d.height, 16);
    for (int i = 0; i < n; ++i) {
        SCOPED_TRACE(i);
        const unsigned char *p = &d.pixels[((size_t)8 * d.width + i * 16 + 8) * 3]; // block centre
        EXPECT_NEAR(p[0], composites[i].r, 4);
        EXPECT_NEAR(p[1], composites[i].g, 4);
        EXPECT_NEAR(p[2], composites[i].b, 4);
    }
}

// Only the last pixel is not opaque: the opaque ones keep their colours and
// the transparent one turns white.
TEST(JpegWriter, LateTransparentPixelStillComposites) {
    rgba img = testimg::make(32, 16, [](int x, int) { return x < 16 ? px{200, 30, 40, 255} : px{20, 180, 60, 255}; });
    for (int y = 8; y < 16; ++y)
        for (int x = 24; x < 32; ++x) img.at(x, y)[3] = 0; // the last 8 x 8 block ends the pixel order
    temp_dir dir;
    std::string in = dir / "in.png", out = dir / "out.jpg";
    testimg::write_png(in, img, 4);
    ASSERT_EQ(tarvel_lossless(in.c_str(), out.c_str()), 1) << last_error();
    testimg::decoded d = testimg::read_jpeg(out);
    ASSERT_TRUE(d.ok) << d.error;
    auto at = [&](int x, int y) { return &d.pixels[((size_t)y * d.width + x) * 3]; };
    EXPECT_NEAR(at(4, 4)[0], 200, 6);
    EXPECT_NEAR(at(4, 4)[1], 30, 6);
    EXPECT_NEAR(at(20, 2)[1], 180, 6);
    EXPECT_NEAR(at(28, 12)[0], 255, 6);
    EXPECT_NEAR(at(28, 12)[1], 255, 6);
    EXPECT_NEAR(at(28, 12)[2], 255, 6);
}

// A size target's probes read the picture composited on white once, in
// place: the file it writes is the one a quality encoding at the quality it
// found writes, composited for itself, for a picture of every kind of alpha.
TEST(JpegWriter, TargetSizeCompositesAsQualityDoes) {
    rgba img = testimg::noise(96, 64, 7, true);
    for (int x = 0; x < 96; ++x) img.at(x, 0)[3] = 255, img.at(x, 1)[3] = 0; // opaque and transparent rows too
    temp_dir dir;
    const std::string in = dir / "in.png", by_size = dir / "size.jpg", by_quality = dir / "quality.jpg";
    testimg::write_png(in, img, 4);
    tarvel_options o;
    tarvel_options_init(&o);
    o.operation = TARVEL_OP_TARGET_SIZE;
    o.target_bytes = 6000;
    tarvel_result r;
    r.size = sizeof r;
    ASSERT_EQ(tarvel_compress(in.c_str(), by_size.c_str(), &o, &r), 1) << last_error();
    ASSERT_GT(r.quality, 1);
    ASSERT_LT(r.quality, 100);
    EXPECT_LE(testimg::size_of(by_size), 6000);
    tarvel_options_init(&o);
    o.quality = r.quality;
    ASSERT_EQ(tarvel_compress(in.c_str(), by_quality.c_str(), &o, nullptr), 1) << last_error();
    EXPECT_TRUE(testimg::read_file(by_size) == testimg::read_file(by_quality));
    testimg::decoded d = testimg::read_jpeg(by_size);
    ASSERT_TRUE(d.ok) << d.error;
    EXPECT_NEAR(d.pixels[((size_t)1 * d.width + 40) * 3], 255, 8) << "a transparent pixel is white";
}

// A device is not a file to replace: every format refuses it before
// anything is opened, for a small image and a large one.
TEST(Writers, DeviceOutputIsRefused) {
    temp_dir dir;
    rgba small = testimg::solid(1, 1, {1, 2, 3, 255});
    rgba large = testimg::noise(400, 300, 11);
    for (const rgba *img : {&small, &large}) {
        std::string in_png = dir / "in.png", in_jpg = dir / "in.jpg", in_bmp = dir / "in.bmp";
        testimg::write_png(in_png, *img, 3);
        testimg::write_jpeg(in_jpg, *img, 90);
        testimg::write_bmp(in_bmp, *img);
        for (const std::string &in : {in_png, in_jpg, in_bmp}) {
            SCOPED_TRACE(in + " " + std::to_string(img->width));
            std::string before = tt::seed_stats(dir);
            EXPECT_EQ(tarvel_lossless(in.c_str(), "/dev/full"), 0); // no extension: the input's format
            EXPECT_EQ(last_error(), "cannot write /dev/full (not a regular file)");
            EXPECT_EQ(tt::stats(), before);
        }
    }
}

TEST(Writers, MissingOutputDirectory) {
    temp_dir dir;
    std::string in = dir / "in.png";
    testimg::write_png(in, testimg::noise(8, 8, 12));
    for (const char *name : {"out.png", "out.jpg", "out.bmp"}) {
        SCOPED_TRACE(name);
        std::string out = dir / (std::string("missing/") + name);
        EXPECT_EQ(tarvel_lossless(in.c_str(), out.c_str()), 0);
        EXPECT_EQ(last_error(), "cannot write " + out + " (No such file or directory)");
        EXPECT_FALSE(testimg::exists(out));
    }
}

} // namespace
