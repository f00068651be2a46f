// Lossless PNG through the options API with threads: the file the split
// final compression makes decodes, with libpng, to every pixel of the input,
// whether or not the picture is large enough to be split, and is the same
// file whatever the number of threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "failalloc.h"
#include "tarvel_testing.h"

using testimg::temp_dir;

namespace {

// Smooth colour with a little noise and varying alpha, so the writer keeps
// four channels and the data is large enough for several segments.
testimg::rgba textured(int w, int h) {
    uint32_t s = 7;
    return testimg::make(w, h, [&](int x, int y) {
        s = s * 1664525u + 1013904223u;
        const unsigned n = (s >> 24) & 7;
        return testimg::px{(unsigned char)(x + n), (unsigned char)(y * 3 + n), (unsigned char)(x ^ y),
                           (unsigned char)(200 + ((x + y) & 31))};
    });
}

// The same, opaque: the writer drops alpha, and data of a few hundred kB
// is judged whole by its finalists, side by side when threads are given.
testimg::rgba opaque(int w, int h) {
    testimg::rgba p = textured(w, h);
    for (size_t i = 3; i < p.pixels.size(); i += 4) p.pixels[i] = 255;
    return p;
}

TEST(PngThreads, LosslessOutputDecodesToTheInputAtEveryThreadCount) {
    temp_dir dir;
    // Noise of more than deflate_fine_from bytes of rows (quick to compress
    // at the final level): the pass's finer split.
    const testimg::rgba pictures[] = {textured(2048, 1200), textured(1, 1),
                                      textured(5, 3),       testimg::noise(40, 9, 3, true),
                                      opaque(400, 300),     testimg::noise(2900, 2900, 5, true)};
    for (const testimg::rgba &src : pictures) {
        const std::string in = dir / "in.png";
        testimg::write_png(in, src);
        testimg::bytes one_thread;
        for (int threads : {1, 2, 8}) {
            SCOPED_TRACE(std::to_string(src.width) + "x" + std::to_string(src.height) + ", " + std::to_string(threads) +
                         " threads");
            tarvel_options o;
            ASSERT_EQ(tarvel_options_init(&o), 1);
            o.operation = TARVEL_OP_LOSSLESS;
            o.threads = threads;
            const std::string out = dir / "out.png";
            ASSERT_EQ(tarvel_compress(in.c_str(), out.c_str(), &o, nullptr), 1) << tarvel_last_error();
            // The file is the same however many threads made it.
            if (threads == 1) {
                one_thread = testimg::read_file(out);
            } else {
                EXPECT_EQ(testimg::read_file(out), one_thread) << "the bytes depend on the threads";
            }
            testimg::decoded_rgba back = testimg::read_png_rgba(out);
            ASSERT_TRUE(back.ok) << back.error;
            ASSERT_EQ(back.width, src.width);
            ASSERT_EQ(back.height, src.height);
            ASSERT_EQ(back.samples.size(), src.pixels.size());
            size_t wrong = 0;
            for (size_t i = 0; i < src.pixels.size(); ++i) wrong += back.samples[i] != src.pixels[i];
            EXPECT_EQ(wrong, 0u);
        }
    }
}

// The call with allocation n failing (on the calling thread alone when
// this_thread_only) fails with a message and leaves the old output, or the
// file it writes holds every pixel of src (or, when also is given, the
// pixels of *also). *written, when given, counts the files written.
void expect_clean_failure_or_exact(const std::string &in, const std::string &out, const tarvel_options &o,
                                   const testimg::rgba &src, long n, bool this_thread_only,
                                   const testimg::decoded_rgba *also = nullptr, int *written = nullptr) {
    const testimg::bytes old_output = {'o', 'l', 'd'};
    testimg::write_file(out, old_output);
    failalloc::reset();
    if (this_thread_only) failalloc::this_thread_only();
    failalloc::fail_nth(n);
    const int r = tarvel_compress(in.c_str(), out.c_str(), &o, nullptr);
    failalloc::reset();
    if (r != 1) {
        EXPECT_STRNE(tarvel_last_error(), "");
        EXPECT_EQ(testimg::read_file(out), old_output);
        return;
    }
    if (written) ++*written;
    testimg::decoded_rgba back = testimg::read_png_rgba(out);
    ASSERT_TRUE(back.ok) << back.error;
    ASSERT_EQ(back.samples.size(), src.pixels.size());
    EXPECT_TRUE((also && back.samples == also->samples) ||
                std::equal(src.pixels.begin(), src.pixels.end(), back.samples.begin()));
}

// The final pass of a picture large enough for two deflate segments is made
// from the picture band by band; an allocation failing there or in the
// level-12 estimates of the sampled second round before it (among the last
// two dozen of the run: the workers' compressors and blocks, made by the
// calling thread) fails the call cleanly and leaves the old output, or the
// file written still holds every pixel.
TEST(PngThreads, AllocationFailureInTheSplitFinalPassFailsCleanly) {
    temp_dir dir;
    // Smooth and quick to compress; four channels, 8.5 MB of rows.
    const testimg::rgba src = testimg::make(1456, 1456, [](int x, int y) {
        return testimg::px{(unsigned char)x, (unsigned char)(y / 3), (unsigned char)((x + y) / 8),
                           (unsigned char)(250 - (y & 1))};
    });
    const std::string in = dir / "in.png", out = dir / "out.png";
    testimg::write_png(in, src);
    tarvel_options o;
    ASSERT_EQ(tarvel_options_init(&o), 1);
    o.operation = TARVEL_OP_LOSSLESS;
    o.threads = 2;
    failalloc::guard g;
    failalloc::reset();
    ASSERT_EQ(tarvel_compress(in.c_str(), out.c_str(), &o, nullptr), 1) << tarvel_last_error();
    const long total = failalloc::calls();
    for (long n = std::max(1L, total - 24); n <= total; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total));
        expect_clean_failure_or_exact(in, out, o, src, n, false);
    }
}

// The finalists of an opaque picture judged side by side on two threads:
// an allocation failing anywhere on the calling thread fails the call
// cleanly and leaves the old output, or the file written still holds every
// pixel.
TEST(PngThreads, AllocationFailureWhileFinalistsAreJudgedSideBySideFailsCleanly) {
    temp_dir dir;
    const testimg::rgba src = opaque(300, 200);
    const std::string in = dir / "in.png", out = dir / "out.png";
    testimg::write_png(in, src);
    tarvel_options o;
    ASSERT_EQ(tarvel_options_init(&o), 1);
    o.operation = TARVEL_OP_LOSSLESS;
    o.threads = 2;
    failalloc::guard g;
    failalloc::reset();
    failalloc::this_thread_only();
    ASSERT_EQ(tarvel_compress(in.c_str(), out.c_str(), &o, nullptr), 1) << tarvel_last_error();
    const long total = failalloc::calls();
    for (long n = 1; n <= total; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total));
        expect_clean_failure_or_exact(in, out, o, src, n, true);
    }
}

// An icon: a grainy disc shaded from orange to yellow with an anti-aliased
// rim on a clear ground; 320 px, so that its palette data (100 kB) and its
// RGBA (400 kB) are above the small data the writer judges apart.
testimg::rgba disc_icon() {
    uint32_t s = 3;
    return testimg::make(320, 320, [&](int x, int y) {
        s = s * 1664525u + 1013904223u;
        const int grain = (int)(s >> 28) - 8;
        const double d = std::hypot(x + 0.5 - 160, y + 0.5 - 160);
        const double a = std::min(std::max(120.5 - d, 0.0), 1.0);
        if (a == 0) return testimg::px{0, 0, 0, 0};
        return testimg::px{(unsigned char)(230 + grain), (unsigned char)(90 + x * 150 / 320 + grain),
                           (unsigned char)(40 + y / 8 + grain), (unsigned char)std::lround(a * 255)};
    });
}

// Palette mode with threads: the fast trials of data of a few hundred kB
// run side by side, and the file must still be the one-thread file, for a
// palette file, a picture that stays truecolour (its search judges rows by
// trial compression; below quality 100 its colours are moved onto a grid
// first) and a picture whose own encoding beats its palette file (from
// BMP, so that it is always tried).
TEST(PngThreads, PaletteModeWritesTheSameFileAtEveryThreadCount) {
    temp_dir dir;
    struct row {
        const char *name, *file;
        testimg::rgba picture;
        int quality;
        bool palette;
        bool exact; // every pixel kept (a clear one's colour aside)
    } rows[] = {
        {"icon", "in.png", disc_icon(), 75, true, false},
        {"noise", "in.png", testimg::noise(200, 200, 4, true), 100, false, true},
        {"noise on a grid", "in.png", testimg::noise(200, 200, 4, true), 90, false, false},
        // Over 1.25 MiB of pixels: with threads the grid picture and the
        // picture as it is are made side by side.
        {"large noise on a grid", "in.png", testimg::noise(660, 512, 4, true), 90, false, false},
        {"ramp", "in.bmp",
         testimg::make(512, 192,
                       [](int x, int y) {
                           return testimg::px{(unsigned char)(x / 2), (unsigned char)(100 + y / 48), 90, 255};
                       }),
         65, false, true},
        // Over 1.25 MiB of pixels in at most 256 colours: with threads the
        // palette file and the picture as it is are made side by side, and
        // the one kept is the one a single thread keeps. A ramp of 200
        // tones, which wins as it is, and 240 colours scattered in blocks,
        // whose palette of fewer colours wins.
        {"large ramp", "in.bmp",
         testimg::make(800, 450,
                       [](int x, int) {
                           return testimg::px{(unsigned char)(x / 4), (unsigned char)(60 + x / 8), 90, 255};
                       }),
         65, true, true},
        {"large blocks", "in.bmp",
         testimg::make(
             800, 450,
             [](int x, int y) {
                 const unsigned k = ((unsigned)(x / 4) * 2654435761u ^ (unsigned)(y / 4) * 40503u) % 240;
                 return testimg::px{(unsigned char)(k * 37), (unsigned char)(k * 11 + 3), (unsigned char)k, 255};
             }),
         50, true, false},
    };
    for (const row &c : rows) {
        const std::string in = dir / c.file, out = dir / "out.png";
        if (std::string(c.file).ends_with(".bmp"))
            testimg::write_bmp(in, c.picture);
        else
            testimg::write_png(in, c.picture);
        testimg::bytes one_thread;
        for (int threads : {1, 2, 8}) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(threads) + " threads");
            tarvel_options o;
            ASSERT_EQ(tarvel_options_init(&o), 1);
            o.quality = c.quality;
            o.palette = 1;
            o.threads = threads;
            ASSERT_EQ(tarvel_compress(in.c_str(), out.c_str(), &o, nullptr), 1) << tarvel_last_error();
            ASSERT_EQ(testimg::read_png_header(out).colour_type == 3, c.palette);
            if (threads == 1) {
                one_thread = testimg::read_file(out);
                ASSERT_FALSE(one_thread.empty());
            } else {
                EXPECT_EQ(testimg::read_file(out), one_thread) << "the bytes depend on the threads";
            }
        }
        if (!c.exact) continue;
        testimg::decoded_rgba back = testimg::read_png_rgba(out);
        ASSERT_TRUE(back.ok) << back.error;
        ASSERT_EQ(back.samples.size(), c.picture.pixels.size());
        size_t wrong = 0;
        for (size_t i = 0; i < c.picture.pixels.size(); ++i)
            wrong += c.picture.pixels[i | 3] != 0 && back.samples[i] != c.picture.pixels[i];
        EXPECT_EQ(wrong, 0u);
    }
}

// The trials side by side on four threads: an allocation failing anywhere
// on the calling thread (their buffers and scratches, its share of them)
// fails the call cleanly and leaves the old output, or the file written
// holds the pixels of the palette file made without failures (in
// whichever layout the writer could still make) or the icon's own.
TEST(PngThreads, AllocationFailureWhileTrialsRunSideBySideFailsCleanly) {
    temp_dir dir;
    const testimg::rgba src = disc_icon();
    const std::string in = dir / "in.png", out = dir / "out.png";
    testimg::write_png(in, src);
    tarvel_options o;
    ASSERT_EQ(tarvel_options_init(&o), 1);
    o.quality = 75;
    o.palette = 1;
    o.threads = 4;
    failalloc::guard g;
    failalloc::reset();
    failalloc::this_thread_only();
    ASSERT_EQ(tarvel_compress(in.c_str(), out.c_str(), &o, nullptr), 1) << tarvel_last_error();
    const long total = failalloc::calls();
    ASSERT_EQ(testimg::read_png_header(out).colour_type, 3);
    const testimg::decoded_rgba palette_file = testimg::read_png_rgba(out);
    ASSERT_TRUE(palette_file.ok) << palette_file.error;
    int written = 0;
    for (long n = 1; n <= total; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total));
        expect_clean_failure_or_exact(in, out, o, src, n, true, &palette_file, &written);
    }
    EXPECT_GT(written, 0) << "every failure failed the call: the trials were not reached";
}

} // namespace
