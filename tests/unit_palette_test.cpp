// White-box units of the colour reduction: the quantizer is driven on
// pictures made here, and its output pixels are checked directly.
#include "pixels/palette.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <cstdlib>
#include <set>
#include <vector>

#include "failalloc.h"
#include "testimg.h"

namespace {

// The picture's pixels handed to the quantizer, and what it gives back.
struct run {
    palette_status status = PALETTE_FAILED;
    palette_report report;
    rgba_image out{0, 0, nullptr};
    ~run() { free(out.pixels); }
};

rgba_image view(testimg::rgba &img) {
    rgba_image v{img.width, img.height, img.pixels.data()};
    return v;
}

void quantize(testimg::rgba &img, const palette_options &o, run *r) {
    r->status = quantize_palette(view(img), o, &r->out, &r->report);
}

size_t distinct(const unsigned char *px, size_t n) {
    std::set<uint32_t> s;
    for (size_t i = 0; i < n; ++i)
        s.insert((uint32_t)px[4 * i] | px[4 * i + 1] << 8 | px[4 * i + 2] << 16 | (uint32_t)px[4 * i + 3] << 24);
    return s.size();
}

unsigned char clamp255(double v) { return (unsigned char)std::lround(std::fmin(std::fmax(v, 0.0), 255.0)); }

// An app icon: a round badge with a radial colour gradient and an
// anti-aliased rim, over a soft drop shadow that fades into a transparent
// background, composited "over" in straight alpha.
testimg::rgba shadowed_icon(int size) {
    double c = size / 2.0, r = size * 0.34;
    return testimg::make(size, size, [&](int x, int y) {
        double px = x + 0.5, py = y + 0.5;
        // Shadow: a blurred disc below and right of the badge.
        double ds = std::hypot(px - c - size * 0.04, py - c - size * 0.07) - r;
        double sa = 0.45 * 0.5 * std::erfc(ds / (size * 0.06));
        // Badge: coverage of the disc edge over one pixel.
        double db = std::hypot(px - c, py - c) - r;
        double ba = std::fmin(std::fmax(0.5 - db, 0.0), 1.0);
        double t = std::fmin(std::hypot(px - c * 0.8, py - c * 0.8) / r, 1.0);
        double br = 230 + 20 * t, bg = 90 + 110 * t, bb = 40 + 30 * t;
        double a = ba + sa * (1 - ba);
        if (a < 0.5 / 255) return testimg::px{0, 0, 0, 0};
        // The shadow is black: the badge's colour over it only darkens by
        // the share the shadow keeps.
        double k = ba / a;
        return testimg::px{clamp255(br * k), clamp255(bg * k), clamp255(bb * k), clamp255(a * 255)};
    });
}

TEST(Palette, IconWithSoftShadowKeepsItsAlphaEdges) {
    for (int quality : {40, 75, 90}) {
        SCOPED_TRACE(quality);
        testimg::rgba icon = shadowed_icon(128);
        palette_options o;
        o.quality = quality;
        run r;
        quantize(icon, o, &r);
        ASSERT_EQ(r.status, PALETTE_DONE);
        ASSERT_FALSE(r.report.exact);
        size_t n = (size_t)icon.width * icon.height;
        EXPECT_LE(distinct(r.out.pixels, n), 256u);
        EXPECT_LE(r.report.error, r.report.bound);
        double alpha_diff = 0, colour_diff = 0;
        int translucent = 0, opaque = 0, worst_alpha = 0;
        for (size_t i = 0; i < n; ++i) {
            const unsigned char *a = &icon.pixels[4 * i], *b = r.out.pixels + 4 * i;
            if (a[3] == 0) {
                ASSERT_EQ(b[3], 0) << "a clear pixel gained alpha at " << i;
            } else if (a[3] == 255) {
                ASSERT_EQ(b[3], 255) << "an opaque pixel lost alpha at " << i;
                for (int c = 0; c < 3; ++c) colour_diff += std::abs(a[c] - b[c]);
                ++opaque;
            } else {
                ASSERT_GT(b[3], 0) << "a translucent pixel became clear at " << i;
                ASSERT_LT(b[3], 255) << "a translucent pixel became opaque at " << i;
                int d = std::abs(a[3] - b[3]);
                worst_alpha = std::max(worst_alpha, d);
                alpha_diff += d;
                ++translucent;
            }
        }
        ASSERT_GT(translucent, 1000); // the fixture has a wide soft shadow
        ASSERT_GT(opaque, 1000);
        // On average alpha and colour stay within what the quality allows
        // (the bound is in units of 0..1); no pixel's alpha strays far.
        double allowed = 255 * r.report.bound;
        EXPECT_LT(alpha_diff / translucent, allowed);
        EXPECT_LT(colour_diff / (3.0 * opaque), allowed);
        EXPECT_LE(worst_alpha, 48);
    }
}

TEST(Palette, PictureBeyondTheTargetStaysTruecolour) {
    // Every pixel a random colour: no 256 colours come near.
    struct row {
        int quality;
        bool with_alpha;
    } rows[] = {{95, false}, {75, false}, {75, true}};
    for (const row &c : rows) {
        SCOPED_TRACE(c.quality);
        testimg::rgba img = testimg::noise(96, 96, 7, c.with_alpha);
        palette_options o;
        o.quality = c.quality;
        run r;
        unsigned char sentinel = 0;
        r.out.pixels = &sentinel;
        quantize(img, o, &r);
        EXPECT_EQ(r.status, PALETTE_MISSED);
        EXPECT_EQ(r.out.pixels, &sentinel); // untouched
        EXPECT_EQ(r.report.colours, 256);
        EXPECT_GT(r.report.error, r.report.bound);
        r.out.pixels = nullptr;
    }
    // A 16-bit picture is never redrawn.
    testimg::rgba img = testimg::gradient(8, 8);
    rgba_image deep = view(img);
    deep.depth = 16;
    rgba_image out{0, 0, nullptr};
    EXPECT_EQ(quantize_palette(deep, palette_options(), &out, nullptr), PALETTE_MISSED);
    EXPECT_EQ(out.pixels, nullptr);
}

TEST(Palette, FewColoursAreKeptExactly) {
    // Five colours and clear pixels of assorted colours: the clear ones
    // become one entry, the rest stay as they are.
    testimg::rgba img = testimg::make(40, 30, [](int x, int y) {
        if ((x + y) % 7 == 0) return testimg::px{(unsigned char)x, (unsigned char)y, 9, 0};
        static const testimg::px five[] = {
            {255, 0, 0, 255}, {0, 0, 255, 255}, {9, 9, 9, 128}, {250, 250, 0, 255}, {0, 200, 100, 30}};
        return five[(x / 8) % 5];
    });
    run r;
    quantize(img, palette_options(), &r);
    ASSERT_EQ(r.status, PALETTE_DONE);
    EXPECT_TRUE(r.report.exact);
    EXPECT_EQ(r.report.colours, 6);
    for (size_t i = 0; i < img.pixels.size(); i += 4) {
        if (img.pixels[i + 3] == 0) {
            for (int c = 0; c < 4; ++c) ASSERT_EQ(r.out.pixels[i + c], 0);
        } else {
            for (int c = 0; c < 4; ++c) ASSERT_EQ(r.out.pixels[i + c], img.pixels[i + c]);
        }
    }
}

// Four flat regions, each with noise of one level: the eye sees four
// colours, and that is about what the quantizer should settle for.
TEST(Palette, TakesTheFewestColoursThatMeetTheTarget) {
    uint32_t s = 12345;
    auto jitter = [&] {
        s ^= s << 13, s ^= s >> 17, s ^= s << 5;
        return (int)(s % 3) - 1;
    };
    static const int base[4][3] = {{200, 40, 40}, {40, 160, 60}, {30, 60, 200}, {230, 230, 210}};
    testimg::rgba img = testimg::make(64, 64, [&](int x, int y) {
        const int *b = base[(x / 32) + 2 * (y / 32)];
        return testimg::px{(unsigned char)(b[0] + jitter()), (unsigned char)(b[1] + jitter()),
                           (unsigned char)(b[2] + jitter()), 255};
    });
    run r;
    palette_options o;
    o.quality = 80;
    quantize(img, o, &r);
    ASSERT_EQ(r.status, PALETTE_DONE);
    EXPECT_FALSE(r.report.exact);
    EXPECT_LE(r.report.colours, 8);
    EXPECT_GE(r.report.colours, 4);
    EXPECT_LE(distinct(r.out.pixels, 64 * 64), (size_t)r.report.colours);
    // Quality 100 asks for no loss the palette can avoid: these hundred or
    // so colours are kept as they are.
    run exact;
    o.quality = 100;
    quantize(img, o, &exact);
    ASSERT_EQ(exact.status, PALETTE_DONE);
    EXPECT_TRUE(exact.report.exact);
    EXPECT_EQ(memcmp(exact.out.pixels, img.pixels.data(), img.pixels.size()), 0);

    // A lower quality never asks for more colours; the target is met at
    // every quality the picture can meet.
    testimg::rgba grad = testimg::gradient(128, 96);
    int previous = 1000;
    bool some_below = false;
    for (int q = 100; q >= 10; q -= 15) {
        SCOPED_TRACE(q);
        palette_options oq;
        oq.quality = q;
        run rq;
        quantize(grad, oq, &rq);
        if (rq.status == PALETTE_MISSED) {
            EXPECT_EQ(previous, 1000) << "missed after a higher quality was met";
            continue;
        }
        ASSERT_EQ(rq.status, PALETTE_DONE);
        EXPECT_LE(rq.report.error, rq.report.bound);
        EXPECT_LE(rq.report.colours, previous);
        previous = rq.report.colours;
        if (rq.report.colours < 128) some_below = true;
    }
    EXPECT_TRUE(some_below);
}

TEST(Palette, TopQualitiesClimbTowardsEveryColour) {
    // Flat discs with anti-aliased rims (about 150 colours, most of them on
    // a few rim pixels each): at 95 the bound is met with fewer colours than
    // the picture has, which quality 100 keeps. Each quality between takes
    // no fewer, the last before 100 most of the way there, and looks no
    // worse.
    testimg::rgba discs = testimg::make(128, 128, [](int x, int y) {
        double r = 240, g = 240, b = 236;
        for (int i = 0; i < 16; ++i) {
            const double cx = 16 + 32 * (i % 4), cy = 16 + 32 * (i / 4);
            const double cover = std::fmin(std::fmax(13.5 - std::hypot(x + 0.5 - cx, y + 0.5 - cy), 0.0), 1.0);
            const double cr = 40 + 13 * i, cg = 200 - 11 * i, cb = 90 + (i * 37) % 150;
            r += (cr - r) * cover, g += (cg - g) * cover, b += (cb - b) * cover;
        }
        return testimg::px{(unsigned char)std::lround(r), (unsigned char)std::lround(g), (unsigned char)std::lround(b),
                           255};
    });
    int colours[101] = {};
    double error[101] = {};
    for (int q = 95; q <= 100; ++q) {
        SCOPED_TRACE(q);
        palette_options o;
        o.quality = q;
        run r;
        quantize(discs, o, &r);
        ASSERT_EQ(r.status, PALETTE_DONE);
        EXPECT_LE(r.report.error, r.report.bound);
        EXPECT_LE(distinct(r.out.pixels, (size_t)discs.width * discs.height), (size_t)r.report.colours);
        colours[q] = r.report.colours, error[q] = r.report.error;
        if (q > 95) {
            EXPECT_GE(colours[q], colours[q - 1]);
            EXPECT_LE(error[q], error[q - 1] * 1.02);
        }
    }
    ASSERT_LT(colours[95], colours[100] * 4 / 5);
    EXPECT_GT(colours[99], colours[95] + (colours[100] - colours[95]) / 2);
    EXPECT_GT(colours[98], colours[95]);
}

// Mean of each 8x8 block's absolute difference of block averages: how far
// the picture's local colour drifts, which dithering is there to keep small.
// The margin is left out: a palette's colours lie inside the picture's
// range, so near its extremes no mix of them reaches the original.
double block_drift(const testimg::rgba &a, const unsigned char *b) {
    double total = 0;
    int blocks = 0;
    const int margin = 24;
    for (int by = margin; by + 8 <= a.height - margin; by += 8)
        for (int bx = margin; bx + 8 <= a.width - margin; bx += 8, ++blocks)
            for (int c = 0; c < 3; ++c) {
                double sa = 0, sb = 0;
                for (int y = by; y < by + 8; ++y)
                    for (int x = bx; x < bx + 8; ++x) {
                        sa += a.at(x, y)[c];
                        sb += b[((size_t)y * a.width + x) * 4 + c];
                    }
                total += std::fabs(sa - sb) / 64;
            }
    return total / (3.0 * blocks);
}

TEST(Palette, DithersGradientsAndLeavesFlatAreasAlone) {
    // A smooth two-way gradient with a flat patch inside.
    testimg::rgba img = testimg::make(160, 120, [](int x, int y) {
        if (x >= 60 && x < 100 && y >= 40 && y < 80) return testimg::px{120, 60, 200, 255};
        return testimg::px{(unsigned char)(40 + x), (unsigned char)(60 + y), (unsigned char)(200 - x / 2), 255};
    });
    palette_options o;
    o.quality = 1;
    o.max_colours = 16;
    run dithered, plain;
    quantize(img, o, &dithered);
    o.dither = false;
    quantize(img, o, &plain);
    ASSERT_EQ(dithered.status, PALETTE_DONE);
    ASSERT_EQ(plain.status, PALETTE_DONE);
    EXPECT_LT(block_drift(img, dithered.out.pixels), 0.6 * block_drift(img, plain.out.pixels));
    // The patch's inside is one colour, as it was (its rim touches the
    // gradient, an edge).
    std::set<uint32_t> patch;
    for (int y = 42; y < 78; ++y)
        for (int x = 62; x < 98; ++x) {
            const unsigned char *p = dithered.out.pixels + ((size_t)y * img.width + x) * 4;
            patch.insert(p[0] | p[1] << 8 | p[2] << 16);
        }
    EXPECT_EQ(patch.size(), 1u);
}

TEST(Palette, FinePalettesDrawEachPixelInItsNearestColour) {
    // A gentle two-way ramp in steps of eight pixels (300 colours): a
    // fine palette's steps hardly show, and noise there costs bytes, so
    // from quality 91 up every pixel takes its nearest entry, as with
    // dithering off; a coarser one (quality 80) still dithers the same
    // ramp at its steps.
    testimg::rgba img = testimg::make(160, 120, [](int x, int y) {
        return testimg::px{(unsigned char)(100 + x / 8), (unsigned char)(80 + y / 8), (unsigned char)(150 - x / 16),
                           255};
    });
    const size_t bytes = (size_t)img.width * img.height * 4;
    for (int quality : {91, 95, 99, 80}) {
        SCOPED_TRACE(quality);
        palette_options o;
        o.quality = quality;
        run dithered, plain;
        quantize(img, o, &dithered);
        o.dither = false;
        quantize(img, o, &plain);
        ASSERT_EQ(dithered.status, PALETTE_DONE);
        ASSERT_EQ(plain.status, PALETTE_DONE);
        ASSERT_FALSE(dithered.report.exact);
        ASSERT_EQ(dithered.report.colours, plain.report.colours);
        const bool same = memcmp(dithered.out.pixels, plain.out.pixels, bytes) == 0;
        EXPECT_EQ(same, quality > 90);
    }
}

// Premultiplied colour and alpha, 0..255 each: how far apart two pixels
// look over any background.
int seen_apart(const unsigned char *a, const unsigned char *b) {
    int d = std::abs(a[3] - b[3]);
    for (int c = 0; c < 3; ++c) d = std::max(d, std::abs(a[c] * a[3] - b[c] * b[3]) / 255);
    return d;
}

TEST(Palette, EveryPixelTakesAboutTheNearestColourOfThePalette) {
    // A black shadow and a dark grey one over every alpha level (more
    // colours than a palette holds), with grey patches inside whose left
    // neighbour is a shadow pixel of the same alpha: the search for a
    // patch's first pixel starts from a far entry, among many that tie in
    // lightness.
    testimg::rgba img = testimg::make(96, 96, [](int x, int y) {
        const unsigned char a = (unsigned char)(1 + (x / 4 + 24 * (y / 8)) % 254);
        if (x % 24 >= 12 && x % 24 < 16 && y % 8 < 4) return testimg::px{128, 128, 128, a};
        const unsigned char v = (y / 4) % 2 ? 10 : 0;
        return testimg::px{v, v, v, a};
    });
    for (int quality : {80, 50}) {
        SCOPED_TRACE(quality);
        palette_options o;
        o.quality = quality;
        o.dither = false;
        run r;
        quantize(img, o, &r);
        ASSERT_EQ(r.status, PALETTE_DONE);
        ASSERT_FALSE(r.report.exact);
        const size_t n = (size_t)img.width * img.height;
        std::set<uint32_t> seen;
        for (size_t i = 0; i < n; ++i) {
            const unsigned char *p = r.out.pixels + 4 * i;
            seen.insert(p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24);
        }
        int worst = 0;
        for (size_t i = 0; i < n; ++i) {
            const unsigned char *a = &img.pixels[4 * i];
            int nearest = 1 << 30;
            for (uint32_t c : seen) {
                const unsigned char e[4] = {(unsigned char)c, (unsigned char)(c >> 8), (unsigned char)(c >> 16),
                                            (unsigned char)(c >> 24)};
                nearest = std::min(nearest, seen_apart(a, e));
            }
            worst = std::max(worst, seen_apart(a, r.out.pixels + 4 * i) - nearest);
        }
        // The palette's own metric is not this one: a few levels apart.
        EXPECT_LE(worst, 4);
    }
}

// Mean absolute channel error over the columns [x0, x1).
double mean_error(const testimg::rgba &a, const unsigned char *b, int x0, int x1) {
    double total = 0;
    for (int y = 0; y < a.height; ++y)
        for (int x = x0; x < x1; ++x)
            for (int c = 0; c < 3; ++c) total += std::abs(a.at(x, y)[c] - b[((size_t)y * a.width + x) * 4 + c]);
    return total / (3.0 * a.height * (x1 - x0));
}

TEST(Palette, SmoothAreasGetTheColoursAheadOfTexture) {
    // A smooth gradient beside a texture of three times its pixels: steps
    // show on the gradient, so the palette spends itself there rather than
    // on colours the texture hides.
    uint32_t s = 777;
    testimg::rgba img = testimg::make(128, 96, [&](int x, int y) {
        if (x < 32) return testimg::px{(unsigned char)(60 + x * 4), (unsigned char)(80 + y), 120, 255};
        s ^= s << 13, s ^= s >> 17, s ^= s << 5;
        return testimg::px{(unsigned char)(100 + (s & 63)), (unsigned char)(100 + ((s >> 8) & 63)),
                           (unsigned char)(100 + ((s >> 16) & 63)), 255};
    });
    palette_options o;
    o.quality = 40;
    o.max_colours = 32;
    o.dither = false;
    run r;
    quantize(img, o, &r);
    ASSERT_EQ(r.status, PALETTE_DONE);
    ASSERT_GE(r.report.colours, 16);
    // Weighed by pixels alone the two come out alike (0.98 of the texture's
    // error); the gradient's steps are to be the finer.
    EXPECT_LT(mean_error(img, r.out.pixels, 0, 32), 0.9 * mean_error(img, r.out.pixels, 32, 128));
}

TEST(Palette, AllocationFailuresLeaveNothingBehind) {
    testimg::rgba icon = shadowed_icon(48);
    palette_options o;
    failalloc::guard g;
    failalloc::reset();
    run full;
    quantize(icon, o, &full);
    long calls = failalloc::calls();
    ASSERT_EQ(full.status, PALETTE_DONE);
    ASSERT_GT(calls, 0);
    for (long i = 1; i <= calls; ++i) {
        SCOPED_TRACE(i);
        rgba_image out{0, 0, nullptr};
        failalloc::reset();
        failalloc::fail_nth(i);
        palette_status st = quantize_palette(view(icon), o, &out, nullptr);
        failalloc::reset();
        EXPECT_EQ(st, PALETTE_FAILED);
        EXPECT_EQ(out.pixels, nullptr);
        free(out.pixels);
    }
}

} // namespace
