// White-box units of resizing to fit: the fitted dimensions, the filtered
// resize checked in linear light, and the JPEG decoder's DCT scale.
#include "pixels/resize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <vector>

#include "failalloc.h"
#include "testimg.h"

namespace {

double to_linear(double v) {
    v /= 255.0;
    return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

TEST(FitDimensions, KeepsAspectWithinTheBoxAndNeverGrowsUnasked) {
    struct row {
        int w, h, max_w, max_h;
        bool upscale;
    } rows[] = {
        {5120, 2880, 1920, 0, false},
        {5120, 2880, 1920, 1080, false},
        {2880, 5120, 1920, 1080, false},
        {3700, 2400, 1000, 1000, false},
        {1000, 10, 7, 0, false},
        {10, 1000, 0, 3, false},
        {640, 480, 1920, 1080, false},
        {640, 480, 1920, 1080, true},
        {640, 480, 0, 0, true},
        {333, 777, 100, 100, false},
        {1, 1, 5, 9, true},
        {1920, 1080, 1920, 1080, false},
        {4000, 3000, 4001, 2000, false},
        {7, 5, 3, 1000, true},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " in " << c.max_w << "x" << c.max_h
                                        << (c.upscale ? " up" : ""));
        fit_box box;
        box.max_width = c.max_w, box.max_height = c.max_h, box.upscale = c.upscale;
        int w = -1, h = -1;
        bool changed = fit_dimensions(c.w, c.h, box, &w, &h);
        EXPECT_EQ(changed, w != c.w || h != c.h);
        EXPECT_GE(w, 1);
        EXPECT_GE(h, 1);
        bool fits = (!c.max_w || c.w <= c.max_w) && (!c.max_h || c.h <= c.max_h);
        if (!c.max_w && !c.max_h) {
            EXPECT_FALSE(changed);
            continue;
        }
        if (fits && !c.upscale) {
            EXPECT_FALSE(changed) << "grew unasked";
            continue;
        }
        if (c.max_w) {
            EXPECT_LE(w, c.max_w);
        }
        if (c.max_h) {
            EXPECT_LE(h, c.max_h);
        }
        // One side meets its bound; the other keeps the aspect to within
        // the rounding of one pixel.
        EXPECT_TRUE((c.max_w && w == c.max_w) || (c.max_h && h == c.max_h));
        double aspect = (double)c.w / c.h;
        EXPECT_LE(std::fabs(w - h * aspect), std::max(1.0, aspect)) << w << "x" << h;
        if (!c.upscale) {
            EXPECT_TRUE(w <= c.w && h <= c.h);
        }
    }
    fit_box box;
    box.max_width = 1920;
    int w, h;
    ASSERT_TRUE(fit_dimensions(5120, 2880, box, &w, &h));
    EXPECT_EQ(w, 1920);
    EXPECT_EQ(h, 1080);
}

// A test chart: a strip of one-pixel black and white columns, a hard edge
// between two greys, pure red against pure green, and on a second band a
// red square on clear pixels whose colour is green.
testimg::rgba chart() {
    return testimg::make(240, 240, [](int x, int y) {
        if (y < 120) {
            if (x < 80) return (x & 1) ? testimg::px{255, 255, 255, 255} : testimg::px{0, 0, 0, 255};
            if (x < 160) return x < 120 ? testimg::px{64, 64, 64, 255} : testimg::px{192, 192, 192, 255};
            return x < 200 ? testimg::px{255, 0, 0, 255} : testimg::px{0, 255, 0, 255};
        }
        bool in = x >= 60 && x < 180 && y >= 150 && y < 210;
        return in ? testimg::px{255, 0, 0, 255} : testimg::px{0, 255, 0, 0};
    });
}

TEST(ResizeRgba, ChartShowsNoHaloNorColourShiftInLinearLight) {
    for (int side : {80, 77, 48}) { // 3x, a fraction, 5x
        SCOPED_TRACE(side);
        testimg::rgba src = chart();
        rgba_image in{src.width, src.height, src.pixels.data()};
        rgba_image out{0, 0, nullptr};
        ASSERT_EQ(resize_rgba(in, side, side, &out), 1);
        ASSERT_EQ(out.width, side);
        ASSERT_EQ(out.height, side);
        auto at = [&](int x, int y) { return out.pixels + ((size_t)y * side + x) * 4; };
        double f = side / 240.0;
        auto col = [&](double sx) { return (int)std::lround(sx * f); };
        int y0 = col(20), y1 = col(100);
        for (int y = y0; y < y1; ++y) {
            // The stripes average to half the light: about 188 in sRGB (a
            // filter in sRGB values would give a darker 128).
            for (int x = col(10); x < col(70); ++x)
                for (int c = 0; c < 3; ++c) EXPECT_NEAR(to_linear(at(x, y)[c]), 0.5, 0.03) << x << "," << y;
            // Across the grey edge nothing leaves the range of its sides by
            // more than 2% of the step.
            double lo = to_linear(64), hi = to_linear(192), step = hi - lo;
            for (int x = col(92); x < col(148); ++x) {
                double v = to_linear(at(x, y)[1]);
                EXPECT_GE(v, lo - 0.02 * step) << x << "," << y;
                EXPECT_LE(v, hi + 0.02 * step) << x << "," << y;
            }
            // Red next to green blends without losing light, and without
            // a trace of blue.
            for (int x = col(176); x < col(236); ++x) {
                const unsigned char *p = at(x, y);
                EXPECT_NEAR(to_linear(p[0]) + to_linear(p[1]), 1.0, 0.06) << x << "," << y;
                EXPECT_LE(p[2], 2);
            }
        }
        // The clear pixels' green never bleeds into the red square's rim.
        int seen_rim = 0;
        for (int y = col(132); y < side; ++y)
            for (int x = 0; x < side; ++x) {
                const unsigned char *p = at(x, y);
                if (p[3] == 0) continue;
                EXPECT_LE(p[1], 3) << "green halo at " << x << "," << y;
                if (p[3] < 250) ++seen_rim;
            }
        if (side == 77) { // a fractional scale softens the rim
            EXPECT_GT(seen_rim, 0);
        }
        free(out.pixels);
    }
}

TEST(ResizeRgba, RefusesWhatItCannotDo) {
    testimg::rgba src = testimg::gradient(16, 16);
    rgba_image in{src.width, src.height, src.pixels.data()};
    rgba_image out{0, 0, nullptr};
    EXPECT_EQ(resize_rgba(in, 0, 5, &out), 0);
    EXPECT_EQ(resize_rgba(in, 5, -1, &out), 0);
    in.depth = 16;
    EXPECT_EQ(resize_rgba(in, 8, 8, &out), 0);
    EXPECT_EQ(out.pixels, nullptr);
    // Every allocation of the calling thread failing in turn: 0, nothing
    // left behind; on one thread and on threads that share the rows, where
    // a thread that cannot be started leaves its rows to the others (the
    // same pixels).
    in.depth = 8;
    failalloc::guard g;
    for (int threads : {1, 4}) {
        SCOPED_TRACE(threads);
        const int side = threads == 1 ? 7 : 13;
        failalloc::reset();
        failalloc::this_thread_only();
        ASSERT_EQ(resize_rgba(in, side, side, &out, threads), 1);
        long calls = failalloc::calls();
        const std::vector<unsigned char> want(out.pixels, out.pixels + (size_t)side * side * 4);
        free(out.pixels);
        long refused = 0;
        for (long i = 1; i <= calls; ++i) {
            rgba_image o{0, 0, nullptr};
            failalloc::reset();
            failalloc::this_thread_only();
            failalloc::fail_nth(i);
            int r = resize_rgba(in, side, side, &o, threads);
            failalloc::reset();
            if (r == 0) {
                ++refused;
                EXPECT_EQ(o.pixels, nullptr) << i;
            } else {
                EXPECT_EQ(threads, 4) << i; // one thread has no allocation to spare
                ASSERT_NE(o.pixels, nullptr);
                EXPECT_EQ(std::vector<unsigned char>(o.pixels, o.pixels + want.size()), want) << i;
            }
            free(o.pixels);
        }
        EXPECT_GT(refused, 0);
    }
}

TEST(JpegDctScale, ShrinksOnDecodeOnlyAsFarAsTheOutputAllows) {
    struct row {
        int w, h, ow, oh;
    } rows[] = {
        {5120, 2880, 1920, 1080}, {5120, 2880, 640, 360},   {5120, 2880, 3000, 1688},
        {4000, 3000, 2000, 1500}, {4001, 3001, 2000, 1500}, {1000, 1000, 125, 125},
        {1000, 1000, 100, 100},   {1000, 1000, 501, 501},   {9, 9, 1, 1},
        {3000, 2000, 1499, 999},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " to " << c.ow << "x" << c.oh);
        dct_scale s = jpeg_dct_scale(c.w, c.h, c.ow, c.oh);
        EXPECT_EQ(s.denom, 8);
        auto decoded = [&](int num, int side) { return (side * num + 7) / 8; };
        bool halves = 2 * c.ow <= c.w && 2 * c.oh <= c.h;
        if (!halves) {
            EXPECT_EQ(s.num, 8);
            continue;
        }
        ASSERT_TRUE(s.num == 1 || s.num == 2 || s.num == 4) << s.num;
        EXPECT_GE(decoded(s.num, c.w), c.ow);
        EXPECT_GE(decoded(s.num, c.h), c.oh);
        if (s.num > 1) { // the next smaller scale would not cover the output
            EXPECT_TRUE(decoded(s.num / 2, c.w) < c.ow || decoded(s.num / 2, c.h) < c.oh);
        }
    }
}

} // namespace
