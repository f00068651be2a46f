// JPEG encoding and resizing through the options API with threads: the
// encoder's bands and the resize's rows shared among threads give the same
// file byte for byte as one thread, in every layout the encoder writes
// (grey, 4:2:0, 4:4:4, baseline and progressive), from pixels and from a
// JPEG's own coefficients, at sizes that leave fewer rows than threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "failalloc.h"
#include "tarvel_testing.h"

using testimg::temp_dir;

namespace {

// Grey with grain: a one-component file.
testimg::rgba grey_photo(int w, int h) {
    testimg::rgba grain = testimg::noise(w, h, 5);
    return testimg::make(w, h, [&](int x, int y) {
        unsigned char v = (unsigned char)((x + y) * 200 / (w + h) + grain.at(x, y)[0] / 8);
        return testimg::px{v, v, v, 255};
    });
}

struct jpeg_case {
    const char *name;
    testimg::rgba picture;
    bool jpeg_input; // stored as a JPEG (4:2:0, libjpeg) rather than a PNG
    int max_width;   // > 0: fitted to this width
    int components;  // of the file written
    int luma_factor; // the luma's sampling factor: 2 for 4:2:0, 1 for 4:4:4 and grey
    int progressive; // -1: either coding; else the coding the file must have
};

// The same file at every thread count, with the layout the case says, and
// the picture's size (decoded by libjpeg).
TEST(JpegThreads, FileIsTheSameAtEveryThreadCount) {
    temp_dir dir;
    const jpeg_case cases[] = {
        {"grey, progressive", grey_photo(517, 389), false, 0, 1, 1, 1},
        {"4:2:0 photo", testimg::smooth_chroma_photo(640, 472, 11), false, 0, 3, 2, -1},
        {"4:4:4 edges", testimg::coloured_edges(301, 603), false, 0, 3, 1, -1},
        {"baseline, small", testimg::smooth_chroma_photo(96, 64, 3), false, 0, 3, 2, 0},
        {"progressive, large", testimg::smooth_chroma_photo(1280, 960, 7), false, 0, 3, 2, 1},
        // Coefficients of more than 4 MiB, whose pages the threads give
        // back before the release.
        {"4:2:0, 1600 x 1200", testimg::smooth_chroma_photo(1600, 1200, 23), false, 0, 3, 2, -1},
        // Fewer rows of blocks than threads.
        {"tiny", testimg::smooth_chroma_photo(9, 7, 13), false, 0, 3, -1, -1},
        // A JPEG at its own size: its coefficients requantized.
        {"coefficients", testimg::smooth_chroma_photo(703, 517, 17), true, 0, 3, 2, -1},
        // Fitted: decoded at a DCT scale, resized, encoded.
        {"fitted JPEG", testimg::smooth_chroma_photo(1201, 901, 19), true, 333, 3, 2, -1},
        {"fitted PNG", testimg::coloured_edges(977, 613), false, 250, 3, 1, -1},
    };
    for (const jpeg_case &c : cases) {
        const std::string in = dir / (c.jpeg_input ? "in.jpg" : "in.png");
        if (c.jpeg_input)
            testimg::write_jpeg(in, c.picture, 92);
        else
            testimg::write_png(in, c.picture);
        const int width = c.max_width > 0 ? c.max_width : c.picture.width;
        const int height = c.max_width > 0
                               ? (c.picture.height * c.max_width * 2 + c.picture.width) / (2 * c.picture.width)
                               : c.picture.height;
        testimg::bytes one_thread;
        for (int threads : {1, 2, 3, 8, 16}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
            tarvel_options o;
            ASSERT_EQ(tarvel_options_init(&o), 1);
            o.operation = TARVEL_OP_QUALITY;
            o.quality = 75;
            o.max_width = c.max_width;
            o.threads = threads;
            const std::string out = dir / "out.jpg";
            tarvel_result r;
            ASSERT_EQ(tarvel_compress(in.c_str(), out.c_str(), &o, &r), 1) << tarvel_last_error();
            EXPECT_EQ(r.output_width, width);
            EXPECT_EQ(r.output_height, height);
            if (threads == 1) {
                one_thread = testimg::read_file(out);
                testimg::jpeg_header h = testimg::read_jpeg_header(out);
                ASSERT_TRUE(h.ok) << h.error;
                EXPECT_EQ(h.components, c.components);
                if (c.luma_factor > 0) {
                    EXPECT_EQ(h.sampling[0], std::make_pair(c.luma_factor, c.luma_factor));
                }
                if (c.progressive >= 0) {
                    EXPECT_EQ(h.progressive, c.progressive == 1);
                }
                testimg::decoded d = testimg::read_jpeg(out);
                ASSERT_TRUE(d.ok) << d.error;
                EXPECT_EQ(d.width, width);
                EXPECT_EQ(d.height, height);
            } else {
                EXPECT_EQ(testimg::read_file(out), one_thread) << "the bytes depend on the threads";
            }
        }
    }
}

// The resize of a picture with alpha (weighed by its alpha, clamped to
// each footprint) gives the same pixels on any number of threads, shrinking
// and enlarging; a lossless PNG shows every one of them. A picture opaque
// but for its last pixel is filtered with its alpha however its pixels
// were shared out: the corner comes out partly clear.
TEST(JpegThreads, ResizeIsTheSameAtEveryThreadCount) {
    temp_dir dir;
    const testimg::rgba noisy = testimg::noise(421, 317, 23, true);
    const testimg::rgba corner = testimg::make(1024, 768, [](int x, int y) {
        return testimg::px{(unsigned char)x, (unsigned char)y, 90, (unsigned char)(x == 1023 && y == 767 ? 0 : 255)};
    });
    struct resize_case {
        const testimg::rgba *src;
        int max_width;
    } cases[] = {{&noisy, 97}, {&noisy, 1}, {&noisy, 900}, {&corner, 512}};
    for (const resize_case &c : cases) {
        const testimg::rgba &src = *c.src;
        const int max_width = c.max_width;
        const std::string in = dir / "in.png";
        testimg::write_png(in, src);
        std::vector<uint16_t> one_thread;
        for (int threads : {1, 2, 5, 16}) {
            SCOPED_TRACE(std::to_string(max_width) + " wide, " + std::to_string(threads) + " threads");
            tarvel_options o;
            ASSERT_EQ(tarvel_options_init(&o), 1);
            o.operation = TARVEL_OP_LOSSLESS;
            o.max_width = max_width;
            o.upscale = max_width > src.width;
            o.threads = threads;
            const std::string out = dir / "out.png";
            ASSERT_EQ(tarvel_compress(in.c_str(), out.c_str(), &o, nullptr), 1) << tarvel_last_error();
            testimg::decoded_rgba back = testimg::read_png_rgba(out);
            ASSERT_TRUE(back.ok) << back.error;
            ASSERT_EQ(back.width, max_width);
            if (threads == 1)
                one_thread = back.samples;
            else
                EXPECT_EQ(back.samples, one_thread) << "the pixels depend on the threads";
            if (&src == &corner) {
                ASSERT_EQ(back.samples.size(), (size_t)512 * 384 * 4);
                EXPECT_LT(back.samples.back(), 255) << "the clear corner was not seen";
            }
        }
    }
}

} // namespace

// A JPEG that is not requantized (its chroma not sampled 4:2:0) is encoded
// while it is decoded, its rows transformed on the threads as they come:
// the file is the one its decoded pixels make from a PNG, byte for byte,
// at any thread count. So are the pictures handed back to the whole-picture
// path: one whose pixels are all grey (a one-component file) and one
// whose sharp coloured edges keep the chroma whole. Damaged data is
// refused in the decoder's words.
TEST(JpegThreads, DecodedWhileEncodedAsFromItsPixels) {
    temp_dir dir;
    const testimg::rgba grey = grey_photo(203, 97);
    const struct {
        const char *name;
        testimg::rgba picture;
        int luma_h, luma_v;
        bool progressive;
        int components, luma_factor; // of the file written
    } cases[] = {
        {"4:2:2 baseline, partial MCUs", testimg::smooth_chroma_photo(333, 211, 3), 2, 1, false, 3, 2},
        {"4:4:0 progressive", testimg::smooth_chroma_photo(517, 389, 5), 1, 2, true, 3, 2},
        {"4:4:4, taller than wide", testimg::smooth_chroma_photo(97, 613, 7), 1, 1, false, 3, 2},
        {"4:2:2, one row of MCUs", testimg::smooth_chroma_photo(45, 9, 9), 2, 1, true, 3, 2},
        {"4:2:2 of grey pixels", grey, 2, 1, false, 1, 1},
        {"4:4:4 coloured edges", testimg::coloured_edges(301, 203), 1, 1, true, 3, 1},
        {"4:2:2 progressive, 1600 x 1200", testimg::smooth_chroma_photo(1600, 1200, 29), 2, 1, true, 3, 2},
    };
    for (const auto &c : cases) {
        testimg::jpeg_options jo;
        jo.quality = 95;
        jo.progressive = c.progressive;
        jo.luma_h = c.luma_h, jo.luma_v = c.luma_v;
        const std::string jpg = dir / "in.jpg", png = dir / "in.png";
        testimg::write_file(jpg, testimg::encode_jpeg(c.picture, jo));
        // The pixels libjpeg decodes, as a PNG.
        testimg::decoded d = testimg::read_jpeg(jpg);
        ASSERT_TRUE(d.ok) << d.error;
        ASSERT_EQ(d.channels, 3);
        testimg::rgba pixels = testimg::make(d.width, d.height, [&](int x, int y) {
            const unsigned char *p = &d.pixels[((size_t)y * d.width + x) * 3];
            return testimg::px{p[0], p[1], p[2], 255};
        });
        testimg::write_png(png, pixels, 3);
        for (int threads : {1, 3, 8}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
            tarvel_options o;
            ASSERT_EQ(tarvel_options_init(&o), 1);
            o.operation = TARVEL_OP_QUALITY;
            o.quality = 75;
            o.threads = threads;
            const std::string from_jpg = dir / "a.jpg", from_png = dir / "b.jpg";
            tarvel_result r;
            ASSERT_EQ(tarvel_compress(jpg.c_str(), from_jpg.c_str(), &o, &r), 1) << tarvel_last_error();
            EXPECT_EQ(r.output_width, c.picture.width);
            EXPECT_EQ(r.output_height, c.picture.height);
            ASSERT_EQ(tarvel_compress(png.c_str(), from_png.c_str(), &o, &r), 1) << tarvel_last_error();
            EXPECT_EQ(testimg::read_file(from_jpg), testimg::read_file(from_png));
            testimg::jpeg_header h = testimg::read_jpeg_header(from_jpg);
            ASSERT_TRUE(h.ok) << h.error;
            EXPECT_EQ(h.components, c.components);
            EXPECT_EQ(h.sampling[0], std::make_pair(c.luma_factor, c.luma_factor));
        }
    }
    // Cut short: the sequential file's rows end inside the encoding, the
    // progressive file's scans before it.
    for (bool progressive : {false, true}) {
        SCOPED_TRACE(progressive ? "progressive" : "baseline");
        testimg::jpeg_options jo;
        jo.progressive = progressive;
        jo.luma_h = 2, jo.luma_v = 1;
        testimg::bytes b = testimg::encode_jpeg(testimg::smooth_chroma_photo(640, 480, 11), jo);
        b.resize(b.size() * 2 / 3);
        const std::string in = dir / "cut.jpg", out = dir / "cut-out.jpg";
        testimg::write_file(in, b);
        for (int threads : {1, 8}) {
            tarvel_options o;
            ASSERT_EQ(tarvel_options_init(&o), 1);
            o.operation = TARVEL_OP_QUALITY;
            o.threads = threads;
            tarvel_result r;
            EXPECT_EQ(tarvel_compress(in.c_str(), out.c_str(), &o, &r), 0);
            EXPECT_EQ(std::string(tarvel_last_error()), "cannot decode " + in + " (truncated)");
            EXPECT_FALSE(testimg::exists(out));
        }
    }
}

// A colour JPEG shrunk to fit on threads is decoded, resized and encoded at
// once, band by band: the file is the one a single thread makes from the
// whole resized picture, byte for byte, at sizes whose rows fall on the
// bands' edges and off them, down to one row, bound by either side, and
// for the pictures handed back to the whole-picture path (grey pixels; sharp
// coloured edges that keep the chroma whole; one decoded at its new size).
// The larger pictures are decoded into a ring of rows shorter than the
// picture, which the grey and the coloured one leave half read.
// The record gives the stored size and the new one, fitted from the size
// decoded at a DCT scale (600 x 905 decodes at 300 x 453, fitted to 199
// wide where the stored size would give 200).
TEST(JpegThreads, ShrunkWhileDecodedAsOnOneThread) {
    temp_dir dir;
    const struct {
        const char *name;
        testimg::rgba picture;
        int luma_h, luma_v;
        bool progressive;
        int max_width, max_height, width, height; // the box, and the size fitted into it
    } cases[] = {
        {"4:2:0, a third the size", testimg::smooth_chroma_photo(1201, 901, 19), 2, 2, false, 400, 0, 400, 300},
        {"decoded at half, already the size", testimg::smooth_chroma_photo(1024, 1024, 3), 2, 2, false, 512, 0, 512,
         512},
        {"rows on the bands' edges", testimg::smooth_chroma_photo(1000, 1024, 5), 2, 2, false, 0, 512, 500, 512},
        {"one row of blocks", testimg::smooth_chroma_photo(640, 64, 7), 2, 2, false, 100, 0, 100, 10},
        {"one row", testimg::smooth_chroma_photo(800, 3, 9), 2, 2, false, 200, 0, 200, 1},
        {"4:2:2 progressive, bound by its height", testimg::smooth_chroma_photo(600, 905, 11), 2, 1, true, 0, 301, 199,
         301},
        {"grey pixels", grey_photo(1280, 960), 2, 2, false, 400, 0, 400, 300},
        {"coloured edges", testimg::coloured_edges(1800, 1200), 1, 1, false, 450, 0, 450, 300},
        {"decoded at its new size", testimg::smooth_chroma_photo(640, 480, 13), 2, 2, false, 320, 0, 320, 240},
    };
    for (const auto &c : cases) {
        testimg::jpeg_options jo;
        jo.quality = 92;
        jo.progressive = c.progressive;
        jo.luma_h = c.luma_h, jo.luma_v = c.luma_v;
        const std::string in = dir / "in.jpg", out = dir / "out.jpg";
        testimg::write_file(in, testimg::encode_jpeg(c.picture, jo));
        testimg::bytes one_thread;
        for (int threads : {1, 2, 3, 16}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
            tarvel_options o;
            ASSERT_EQ(tarvel_options_init(&o), 1);
            o.operation = TARVEL_OP_QUALITY;
            o.quality = 80;
            o.max_width = c.max_width, o.max_height = c.max_height;
            o.threads = threads;
            tarvel_result r;
            ASSERT_EQ(tarvel_compress(in.c_str(), out.c_str(), &o, &r), 1) << tarvel_last_error();
            EXPECT_EQ(r.input_width, c.picture.width);
            EXPECT_EQ(r.input_height, c.picture.height);
            EXPECT_EQ(r.output_width, c.width);
            EXPECT_EQ(r.output_height, c.height);
            EXPECT_EQ(r.quality, 80);
            if (threads == 1) {
                one_thread = testimg::read_file(out);
                testimg::decoded d = testimg::read_jpeg(out);
                ASSERT_TRUE(d.ok) << d.error;
                EXPECT_EQ(d.width, c.width);
                EXPECT_EQ(d.height, c.height);
            } else {
                EXPECT_EQ(testimg::read_file(out), one_thread) << "the file depends on the threads";
            }
        }
    }
}

// Damaged data met while the rows are resized and encoded fails the call in
// the decoder's words, as on one thread, and writes nothing; an allocation
// failing anywhere, on any thread, fails the call cleanly and leaves the
// old output, or the file written is the one one thread writes.
TEST(JpegThreads, ShrunkWhileDecodedFailsCleanly) {
    temp_dir dir;
    testimg::jpeg_options jo;
    testimg::bytes b = testimg::encode_jpeg(testimg::smooth_chroma_photo(640, 480, 11), jo);
    const std::string whole = dir / "whole.jpg", cut = dir / "cut.jpg", out = dir / "out.jpg";
    testimg::write_file(whole, b);
    b.resize(b.size() * 2 / 3);
    testimg::write_file(cut, b);
    tarvel_options o;
    ASSERT_EQ(tarvel_options_init(&o), 1);
    o.operation = TARVEL_OP_QUALITY;
    o.max_width = 300;
    for (int threads : {1, 8}) {
        SCOPED_TRACE(std::to_string(threads) + " threads");
        o.threads = threads;
        EXPECT_EQ(tarvel_compress(cut.c_str(), out.c_str(), &o, nullptr), 0);
        EXPECT_EQ(std::string(tarvel_last_error()), "cannot decode " + cut + " (truncated)");
        EXPECT_FALSE(testimg::exists(out));
    }
    o.threads = 1;
    ASSERT_EQ(tarvel_compress(whole.c_str(), out.c_str(), &o, nullptr), 1) << tarvel_last_error();
    const testimg::bytes expected = testimg::read_file(out);
    o.threads = 4;
    failalloc::guard g;
    failalloc::reset();
    ASSERT_EQ(tarvel_compress(whole.c_str(), out.c_str(), &o, nullptr), 1) << tarvel_last_error();
    const long total = failalloc::calls();
    const testimg::bytes old_output = {'o', 'l', 'd'};
    for (long n = 1; n <= total; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total));
        testimg::write_file(out, old_output);
        failalloc::reset();
        failalloc::fail_nth(n);
        const int done = tarvel_compress(whole.c_str(), out.c_str(), &o, nullptr);
        failalloc::reset();
        if (done != 1) {
            EXPECT_STRNE(tarvel_last_error(), "");
            EXPECT_EQ(testimg::read_file(out), old_output);
        } else {
            EXPECT_EQ(testimg::read_file(out), expected);
        }
    }
}
