// No output may carry stale memory of the host process. Each fixture below
// makes stb_image read memory that the file never wrote (a palette entry
// past the palette, a JPEG plane no scan coded); the test runs the same
// call twice with the stack and the heap pre-filled with different bytes
// and requires identical results, and checks what those pixels became.
#include <gtest/gtest.h>
#include <malloc.h>

#include "fixtures.h"
#include "isolate.h"
#include "tarvel_testing.h"
#include "tarvel.h"
#include "verify.h"

namespace {

struct run {
    int result;
    std::string text;
    std::vector<unsigned char> output;
};

run lossless_over(const std::string &in, const std::string &out, unsigned char fill) {
    remove(out.c_str());
    // Freshly allocated heap blocks read as ~fill (glibc; the sanitizer's
    // allocator ignores it), the stack below this frame as fill.
    mallopt(M_PERTURB, fill);
    tt::dirty_stack(fill);
    int r = tarvel_lossless(in.c_str(), out.c_str());
    mallopt(M_PERTURB, 0);
    return {r, tarvel_last_error(), testimg::read_file(out)};
}

// Both runs must agree; returns the first.
run same_over_any_memory(const std::string &in, const std::string &out) {
    run a = lossless_over(in, out, 0x11);
    run b = lossless_over(in, out, 0xEE);
    EXPECT_EQ(a.result, b.result);
    EXPECT_EQ(a.text, b.text);
    EXPECT_TRUE(a.output == b.output) << in << ": the output depends on stale memory";
    return a;
}

fx::bytes grey_palette(int entries) {
    fx::bytes p;
    // push_back, not insert of a list: GCC 12's -O3 sees a false overflow in the latter.
    for (int i = 0; i < entries; ++i)
        for (unsigned char v : {100 + i, 100 + i, 100 + i, 0}) p.push_back(v);
    return p;
}

// 8-bit rows of 4 pixels: indices a, b, a, b (4 bytes, no padding needed).
fx::bytes index_rows(int h, unsigned char a, unsigned char b) {
    fx::bytes rows;
    for (int y = 0; y < h; ++y)
        for (unsigned char v : {a, b, a, b}) rows.push_back(v);
    return rows;
}

TEST(StaleMemory, BmpIndexPastItsPaletteIsRefused) {
    testimg::temp_dir dir;
    std::string in = dir / "in.bmp", out = dir / "out.png";
    testimg::write_file(in, fx::bmp_indexed(4, 3, 8, grey_palette(2), index_rows(3, 1, 200)));
    run r = same_over_any_memory(in, out);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.text, "cannot decode " + in + " (BMP palette index out of range)");
    EXPECT_TRUE(r.output.empty());
}

TEST(StaleMemory, BmpPixelOffsetInsideTheHeaderIsRefused) {
    // The offset points before the end of the info header: to the decoder
    // that is a palette of negative size, of which it reads no entry.
    testimg::temp_dir dir;
    std::string in = dir / "in.bmp", out = dir / "out.png";
    fx::bytes bmp = fx::bmp_indexed(4, 3, 8, grey_palette(2), index_rows(3, 0, 1));
    bmp[10] = 20; // pixel offset 20
    bmp[11] = bmp[12] = bmp[13] = 0;
    testimg::write_file(in, bmp);
    run r = same_over_any_memory(in, out);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.text, "cannot decode " + in + " (BMP palette index out of range)");

    // A negative compression field: the decoder reads it as a signed int,
    // takes it for "uncompressed", and decodes the file all the same.
    bmp[30] = bmp[31] = bmp[32] = 0;
    bmp[33] = 0xC6;
    testimg::write_file(in, bmp);
    r = same_over_any_memory(in, out);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.text, "cannot decode " + in + " (BMP palette index out of range)");
}

TEST(StaleMemory, BmpShortPaletteWithinRangeStillDecodes) {
    // A palette shorter than 256 entries is common and fine while every
    // index stays inside it (4-bit and 1-bit files as well).
    testimg::temp_dir dir;
    std::string in = dir / "in.bmp", out = dir / "out.png";
    struct {
        int bpp;
        fx::bytes rows; // 4 pixels a row, each row padded to 4 bytes
    } cases[] = {{8, index_rows(3, 0, 1)},
                 {4, {0x01, 0x01, 0, 0, 0x10, 0x10, 0, 0, 0x11, 0x00, 0, 0}},
                 {1, {0x50, 0, 0, 0, 0xA0, 0, 0, 0, 0xF0, 0, 0, 0}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bpp);
        testimg::write_file(in, fx::bmp_indexed(4, 3, c.bpp, grey_palette(2), c.rows));
        run r = same_over_any_memory(in, out);
        ASSERT_EQ(r.result, 1) << r.text;
        verify::image img;
        std::string why;
        ASSERT_TRUE(verify::read_output(out, verify::kind::png, &img, &why)) << why;
        ASSERT_EQ(img.width, 4);
        for (size_t i = 0; i < img.rgba.size(); i += 4) {
            EXPECT_TRUE(img.rgba[i] == 100 || img.rgba[i] == 101) << "pixel " << i / 4 << " is " << (int)img.rgba[i];
            EXPECT_EQ(img.rgba[i + 3], 255);
        }
    }
}

TEST(StaleMemory, JpegPlanesThatNoScanCodedComeOutTheSameEveryTime) {
    // The frame has three components, but the file ends after the scan of
    // the first: the decoder's other two planes are never written. Baseline
    // and progressive layouts keep different buffers (samples, coefficients).
    testimg::temp_dir dir;
    std::string in = dir / "in.jpg", out = dir / "out.png";
    testimg::write_file(in, fx::jpeg_first_scan_only(24, 16));
    run r = same_over_any_memory(in, out);
    EXPECT_EQ(r.result, 1) << r.text;

    fx::bytes progressive = fx::jpeg(24, 16, 3, true);
    size_t first = fx::header_length(progressive);
    for (size_t i = first; i + 1 < progressive.size(); ++i)
        if (progressive[i] == 0xFF && progressive[i + 1] == 0xDA) { // keep only the first (DC) scan
            progressive.resize(i);
            break;
        }
    progressive.insert(progressive.end(), {0xFF, 0xD9});
    testimg::write_file(in, progressive);
    r = same_over_any_memory(in, out);
    EXPECT_EQ(r.result, 1) << r.text;
}

TEST(StaleMemory, PngIndexPastItsPaletteReadsAsOpaqueBlack) {
    // Two PLTE entries; the second row uses index 2 and 200. The decoder's
    // palette table lives on its stack and is filled only as far as PLTE
    // goes, so the library pads PLTE before decoding.
    testimg::temp_dir dir;
    std::string in = dir / "in.png", out = dir / "out.png";
    fx::bytes plte = {10, 20, 30, 40, 50, 60};
    fx::bytes rows = {0, 0, 1, 0, 1, /**/ 0, 2, 200, 1, 0};
    testimg::write_file(in, fx::png_indexed(4, 2, plte, rows));
    run r = same_over_any_memory(in, out);
    ASSERT_EQ(r.result, 1) << r.text;
    verify::image img;
    std::string why;
    ASSERT_TRUE(verify::read_output(out, verify::kind::png, &img, &why)) << why;
    const std::vector<unsigned char> want = {10, 20, 30, 255, 40, 50, 60, 255, 10, 20, 30, 255, 40, 50, 60, 255,
                                             0,  0,  0,  255, 0,  0,  0,  255, 40, 50, 60, 255, 10, 20, 30, 255};
    EXPECT_EQ(img.rgba, want);
}

} // namespace
