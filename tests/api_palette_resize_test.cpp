// Palette PNG and resizing to fit as a host sees them: tarvel_compress with
// the palette and fit options, outputs read back with libpng and libjpeg.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tarvel.h"
#include "testimg.h"

using testimg::temp_dir;

namespace {

// The return value is the raw status of std::system, so 0 is the one value to test for. The shell
// parses the command, which is why the caller puts quotes around a path.
int run(const std::string &cmd) { return std::system(cmd.c_str()); }

// The clamp comes before the cast because a value past 255 would wrap: 260 would become 4. A NaN
// ends as 0, since fmax returns its other operand.
unsigned char clamp255(double v) { return (unsigned char)std::lround(std::fmin(std::fmax(v, 0.0), 255.0)); }

// A badge with an anti-aliased rim and a colour gradient over a soft
// shadow on a clear background.
testimg::rgba shadowed_icon(int size) {
    // Lengths scale with the size. At 160 the centre is 80 and the radius 54.4; the shadow is the
    // same disc moved 6.4 right and 11.2 down.
    double c = size / 2.0, r = size * 0.34;
    return testimg::make(size, size, [&](int x, int y) {
        double px = x + 0.5, py = y + 0.5;
        double ds = std::hypot(px - c - size * 0.04, py - c - size * 0.07) - r;
        // Half of erfc falls smoothly from 1 well inside the shadow through 0.5 on its edge to 0
        // outside, so the shadow's alpha runs from 0.45 through 0.225 to 0.
        double sa = 0.45 * 0.5 * std::erfc(ds / (size * 0.06));
        // Badge coverage is a ramp one pixel wide: 1 from half a pixel inside the rim, 0.5 on it
        // and 0 from half a pixel outside.
        double ba = std::fmin(std::fmax(0.5 - (std::hypot(px - c, py - c) - r), 0.0), 1.0);
        double t = std::fmin(std::hypot(px - c * 0.8, py - c * 0.8) / r, 1.0);
        double a = ba + sa * (1 - ba);
        // An alpha that would round to 0 becomes clear black, so the clear pixels share one
        // colour. This also keeps the division below away from zero.
        if (a < 0.5 / 255) return testimg::px{0, 0, 0, 0};
        // The shadow is black and adds no colour, so the unpremultiplied colour is the badge's
        // times its share of the alpha. With ba 0.5 and sa 0.2, a is 0.6 and k about 0.83.
        double k = ba / a;
        return testimg::px{clamp255((230 + 20 * t) * k), clamp255((90 + 110 * t) * k), clamp255((40 + 30 * t) * k),
                           clamp255(a * 255)};
    });
}

tarvel_options palette_options(int quality) {
    tarvel_options o;
    tarvel_options_init(&o);
    o.quality = quality;
    o.palette = 1;
    return o;
}

TEST(PaletteOutput, IconBecomesAPaletteFileWithItsAlphaEdgesIntact) {
    temp_dir dir;
    testimg::rgba icon = shadowed_icon(160);
    testimg::write_png(dir / "icon.png", icon);
    tarvel_options o = palette_options(75);
    tarvel_result r{};
    ASSERT_EQ(tarvel_compress((dir / "icon.png").c_str(), (dir / "out.png").c_str(), &o, &r), 1) << tarvel_last_error();
    testimg::png_header h = testimg::read_png_header(dir / "out.png");
    ASSERT_TRUE(h.ok);
    EXPECT_EQ(h.colour_type, 3);
    // Not shrunk: the quality is the palette's target.
    EXPECT_EQ(h.width, 160);
    EXPECT_EQ(h.height, 160);
    EXPECT_EQ(r.output_width, 160);
    EXPECT_EQ(r.scale, 100);
    testimg::decoded_rgba d = testimg::read_png_rgba(dir / "out.png");
    ASSERT_TRUE(d.ok) << d.error;
    int translucent = 0;
    double alpha_diff = 0;
    for (size_t i = 0; i < icon.pixels.size(); i += 4) {
        int a = icon.pixels[i + 3], b = d.samples[i + 3];
        // Clear and opaque pixels must match exactly, while a translucent one may drift in alpha
        // but not reach 0 or 255, which would cut into the soft edge or harden it.
        if (a == 0 || a == 255) {
            ASSERT_EQ(b, a) << "pixel " << i / 4;
        } else {
            ASSERT_TRUE(b > 0 && b < 255) << "pixel " << i / 4 << " alpha " << a << " became " << b;
            alpha_diff += std::abs(a - b);
            ++translucent;
        }
    }
    // Guards the division below and keeps the test from passing on an icon with hardly any soft
    // edge. The mean alpha error must then stay under 3 levels of 255.
    ASSERT_GT(translucent, 1000);
    EXPECT_LT(alpha_diff / translucent, 3.0);
    // Smaller than the same picture kept whole.
    tarvel_options whole;
    tarvel_options_init(&whole);
    whole.operation = TARVEL_OP_LOSSLESS;
    tarvel_result wr{};
    ASSERT_EQ(tarvel_compress((dir / "icon.png").c_str(), (dir / "whole.png").c_str(), &whole, &wr), 1);
    EXPECT_LT(r.output_bytes, wr.output_bytes);
}

// A disc whose colour turns through the hues, with a rim where alpha
// falls from opaque to clear over several pixels, over a soft dark shadow:
// the rim's pixels are translucent in many colours, light and dark.
testimg::rgba soft_rim_badge(int size) {
    const double c = size / 2.0, r = size * 0.36, rim = size * 0.04;
    return testimg::make(size, size, [&](int x, int y) {
        const double px = x + 0.5 - c, py = y + 0.5 - c, d = std::hypot(px, py);
        const double ba = std::fmin(std::fmax((r - d) / rim + 0.5, 0.0), 1.0);
        const double ds = std::hypot(px - size * 0.05, py - size * 0.08) - r;
        const double sa = 0.5 * 0.5 * std::erfc(ds / (size * 0.07));
        const double a = ba + sa * (1 - ba);
        if (a < 0.5 / 255) return testimg::px{0, 0, 0, 0};
        const double hue = std::floor(std::atan2(py, px) * 8 / M_PI) * M_PI / 8, k = ba / a;
        const double lift = 0.5 + 0.5 * std::floor(4 * d / r) / 4;
        return testimg::px{clamp255((128 + 120 * std::cos(hue)) * lift * k),
                           clamp255((128 + 120 * std::cos(hue - 2.1)) * lift * k),
                           clamp255((128 + 120 * std::cos(hue + 2.1)) * lift * k), clamp255(a * 255)};
    });
}

// The root mean squared error, in 8-bit levels, of the translucent pixels
// of out against in, both composited in sRGB over a grey background of
// level bg, as viewers show them.
double translucent_error_over(const testimg::rgba &in, const testimg::decoded_rgba &out, double bg) {
    double sum = 0;
    int n = 0;
    for (size_t i = 0; i < in.pixels.size(); i += 4) {
        const int a = in.pixels[i + 3];
        if (a == 0 || a == 255) continue;
        const double ai = a / 255.0, ao = out.samples[i + 3] / 255.0;
        for (int ch = 0; ch < 3; ++ch) {
            const double e = (in.pixels[i + ch] * ai + bg * (1 - ai)) - (out.samples[i + ch] * ao + bg * (1 - ao));
            sum += e * e;
        }
        ++n;
    }
    return n ? std::sqrt(sum / (3.0 * n)) : 0;
}

TEST(PaletteOutput, SoftRimLooksRightOverWhiteAndOverBlack) {
    temp_dir dir;
    testimg::rgba badge = soft_rim_badge(192);
    testimg::write_png(dir / "badge.png", badge);
    tarvel_options whole;
    tarvel_options_init(&whole);
    whole.operation = TARVEL_OP_LOSSLESS;
    tarvel_result wr{};
    ASSERT_EQ(tarvel_compress((dir / "badge.png").c_str(), (dir / "whole.png").c_str(), &whole, &wr), 1);
    // The rim's error over each ground, in 8-bit levels, that each quality
    // keeps within: the same bound over white as over black, where the
    // rim's colours and alphas show differently.
    const struct {
        int quality;
        double bound;
    } cases[] = {{50, 6.5}, {65, 4.0}};
    double last_white = 1e9, last_black = 1e9;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.quality);
        tarvel_options o = palette_options(c.quality);
        tarvel_result r{};
        ASSERT_EQ(tarvel_compress((dir / "badge.png").c_str(), (dir / "out.png").c_str(), &o, &r), 1)
            << tarvel_last_error();
        ASSERT_EQ(testimg::read_png_header(dir / "out.png").colour_type, 3);
        EXPECT_LT(r.output_bytes, wr.output_bytes);
        testimg::decoded_rgba d = testimg::read_png_rgba(dir / "out.png");
        ASSERT_TRUE(d.ok) << d.error;
        const double white = translucent_error_over(badge, d, 255), black = translucent_error_over(badge, d, 0);
        EXPECT_LE(white, c.bound);
        EXPECT_LE(black, c.bound);
        // A higher quality looks no worse over either ground.
        EXPECT_LE(white, last_white);
        EXPECT_LE(black, last_black);
        last_white = white, last_black = black;
    }
}

// The error palette mode's quality allows, worked out here from what the
// library documents: sRGB composited over black and over white, taken to
// OKLab (with a straight toe near black for a translucent pixel), the
// vector (Lb * 0.2^0.5, mean A, mean B, Lw * 0.8^0.5, 0.85 alpha); the root
// mean squared distance over the visible pixels against
// 0.0006 + 0.0457 ((100 - quality) / 100)^1.5.
struct seen_vector {
    double v[5];
};

double to_linear(double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); }

void oklab(double r, double g, double b, bool toe, double lab[3]) {
    double lms[3] = {0.4122214708 * r + 0.5363325363 * g + 0.0514459929 * b,
                     0.2119034982 * r + 0.6806995451 * g + 0.1073969566 * b,
                     0.0883024619 * r + 0.2817188376 * g + 0.6299787005 * b};
    for (double &c : lms) c = toe && c < 0.008856452 ? c * 7.787037 + 4.0 / 29 : std::cbrt(std::fmax(c, 0.0));
    lab[0] = 0.2104542553 * lms[0] + 0.7936177850 * lms[1] - 0.0040720468 * lms[2];
    lab[1] = 1.9779984951 * lms[0] - 2.4285922050 * lms[1] + 0.4505937099 * lms[2];
    lab[2] = 0.0259040371 * lms[0] + 0.7827717662 * lms[1] - 0.8086757660 * lms[2];
}

seen_vector seen(double r, double g, double b, double a8) {
    const double a = a8 / 255;
    double black[3], white[3];
    if (a8 >= 255) {
        oklab(to_linear(r / 255), to_linear(g / 255), to_linear(b / 255), false, black);
        return {{black[0] * std::sqrt(0.2), black[1], black[2], black[0] * std::sqrt(0.8), 0.85}};
    }
    oklab(to_linear(r * a / 255), to_linear(g * a / 255), to_linear(b * a / 255), true, black);
    oklab(to_linear(r * a / 255 + 1 - a), to_linear(g * a / 255 + 1 - a), to_linear(b * a / 255 + 1 - a), true, white);
    return {{black[0] * std::sqrt(0.2), (black[1] + white[1]) / 2, (black[2] + white[2]) / 2, white[0] * std::sqrt(0.8),
             0.85 * a}};
}

double palette_error(const testimg::rgba &in, const testimg::decoded_rgba &out) {
    double sum = 0;
    int n = 0;
    for (size_t i = 0; i < in.pixels.size(); i += 4) {
        if (in.pixels[i + 3] == 0) continue;
        const seen_vector a = seen(in.pixels[i], in.pixels[i + 1], in.pixels[i + 2], in.pixels[i + 3]);
        const seen_vector b = seen(out.samples[i], out.samples[i + 1], out.samples[i + 2], out.samples[i + 3]);
        for (int c = 0; c < 5; ++c) sum += (a.v[c] - b.v[c]) * (a.v[c] - b.v[c]);
        ++n;
    }
    return n ? std::sqrt(sum / n) : 0;
}

double allowed_error(int quality) { return 0.0006 + 0.0457 * std::pow((100 - quality) / 100.0, 1.5); }

// A photo-like field with fine grain, drawn at alpha 245 inside a disc
// whose rim falls to clear over eight pixels (an icon body of one alpha
// with ramps at its edge), or opaque.
testimg::rgba grainy_body(int size, bool translucent) {
    const testimg::rgba photo = testimg::smooth_chroma_photo(size, size, 5);
    return testimg::make(size, size, [&](int x, int y) {
        const unsigned char *p = photo.at(x, y);
        if (!translucent) return testimg::px{p[0], p[1], p[2], 255};
        const double d = std::hypot(x + 0.5 - size / 2.0, y + 0.5 - size / 2.0);
        const double a = std::fmin(std::fmax((size * 0.45 - d) / 8, 0.0), 1.0) * 245;
        return testimg::px{p[0], p[1], p[2], clamp255(a)};
    });
}

// A picture no 256 colours serve stays truecolour. Below quality 100 its
// colours may move as far as the quality allows, which makes the file
// smaller than the picture as it is; alpha and the kind of each pixel
// (clear, translucent, opaque) stay as they were; a higher quality is never
// further from the picture; quality 100 keeps every pixel.
TEST(PaletteOutput, PictureThatNeedsMoreColoursStaysTruecolourWithinTheBound) {
    temp_dir dir;
    const struct {
        const char *name;
        testimg::rgba image;
        bool smaller; // some quality below 100 gives a smaller file than 100
    } cases[] = {
        {"noise", testimg::noise(120, 90, 11, false), false},
        {"noise with alpha", testimg::noise(120, 90, 11, true), false},
        {"grainy photo", grainy_body(160, false), true},
        {"grainy body at alpha 245", grainy_body(160, true), true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        testimg::write_png(dir / "in.png", c.image);
        int64_t exact_bytes = 0, smallest = INT64_MAX;
        double last_error = -1;
        for (int quality : {100, 99, 95, 90, 86}) {
            SCOPED_TRACE(quality);
            tarvel_options o = palette_options(quality);
            tarvel_result r{};
            ASSERT_EQ(tarvel_compress((dir / "in.png").c_str(), (dir / "out.png").c_str(), &o, &r), 1)
                << tarvel_last_error();
            testimg::decoded_rgba d = testimg::read_png_rgba(dir / "out.png");
            ASSERT_TRUE(d.ok) << d.error;
            if (d.colour_type == 3) continue; // a palette serves it here: not the case looked at
            ASSERT_EQ(d.width, c.image.width);
            ASSERT_EQ(d.height, c.image.height);
            for (size_t i = 3; i < c.image.pixels.size(); i += 4)
                ASSERT_EQ(d.samples[i], c.image.pixels[i]) << "alpha of pixel " << i / 4;
            const double error = palette_error(c.image, d);
            if (quality == 100) {
                for (size_t i = 0; i < c.image.pixels.size(); ++i) {
                    if (c.image.pixels[i | 3] == 0) continue; // a clear pixel's colour is not kept
                    ASSERT_EQ(d.samples[i], c.image.pixels[i]) << "sample " << i;
                }
                exact_bytes = r.output_bytes;
            }
            // The library measures in single precision: a hair of slack.
            EXPECT_LE(error, allowed_error(quality) * 1.002);
            EXPECT_GE(error, last_error);
            EXPECT_LE(r.output_bytes, exact_bytes);
            last_error = error;
            smallest = std::min<int64_t>(smallest, r.output_bytes);
        }
        ASSERT_GT(exact_bytes, 0) << "quality 100 gave a palette file";
        if (c.smaller) {
            EXPECT_LT(smallest, exact_bytes * 0.95);
        }
    }
}

// A symbolic icon: one colour (black) drawn at many alphas, a ring and a
// bar whose edges are anti-aliased over 4 x 4 samples, each shape faded
// across the icon, so that about a hundred alphas are used.
testimg::rgba symbolic_icon(int size) {
    return testimg::make(size, size, [&](int x, int y) {
        int covered = 0;
        for (int sy = 0; sy < 4; ++sy)
            for (int sx = 0; sx < 4; ++sx) {
                double px = x + (sx + 0.5) / 4, py = y + (sy + 0.5) / 4;
                double d = std::hypot(px - size * 0.5, py - size * 0.5);
                bool ring = d > size * 0.3 && d < size * 0.42;
                bool bar = std::fabs(px - py) < size * 0.06;
                covered += ring || bar;
            }
        double fade = 0.55 + 0.45 * (x + y) / (2.0 * size);
        return testimg::px{0, 0, 0, clamp255(covered / 16.0 * fade * 255)};
    });
}

// A small picture kept as its own colours is written in whichever layout
// is smallest: black at a hundred alphas is smaller as grey + alpha than as
// a palette whose PLTE and tRNS take four bytes a colour. Against
// libpng's own grey + alpha file of the same pixels at level 9, the
// palette file was 1.06 times its size; the grey + alpha one is 0.76.
TEST(PaletteOutput, SmallIconOfOneColourAtManyAlphasIsNoLargerThanLibpngsGreyAlpha) {
    temp_dir dir;
    const testimg::rgba icon = symbolic_icon(96);
    testimg::write_png(dir / "icon.png", icon);
    testimg::write_png(dir / "ref.png", icon, 2, 8, 9);
    tarvel_options o = palette_options(100);
    tarvel_result r{};
    ASSERT_EQ(tarvel_compress((dir / "icon.png").c_str(), (dir / "out.png").c_str(), &o, &r), 1) << tarvel_last_error();
    EXPECT_EQ(r.output_bytes, testimg::size_of(dir / "out.png"));
    EXPECT_LE(r.output_bytes, testimg::size_of(dir / "ref.png"));
    testimg::decoded_rgba d = testimg::read_png_rgba(dir / "out.png");
    ASSERT_TRUE(d.ok) << d.error;
    ASSERT_EQ(d.width, 96);
    ASSERT_EQ(d.height, 96);
    int alphas[256] = {};
    for (size_t i = 0; i < icon.pixels.size(); i += 4) {
        ++alphas[icon.pixels[i + 3]];
        ASSERT_EQ(d.samples[i + 3], icon.pixels[i + 3]) << "pixel " << i / 4;
        if (icon.pixels[i + 3] > 0) {
            for (int c = 0; c < 3; ++c) ASSERT_EQ(d.samples[i + c], 0) << "pixel " << i / 4;
        }
    }
    int used = 0;
    for (int n : alphas) used += n > 0;
    ASSERT_GT(used, 64); // the fixture is what it says
}

// A ramp of red two pixels a level over a few steps of green: more colours
// than a palette holds, each row what the filter before it predicts.
testimg::rgba soft_ramp() {
    return testimg::make(512, 192, [](int x, int y) {
        return testimg::px{(unsigned char)(x / 2), (unsigned char)(100 + y / 48), 90, 255};
    });
}

// Palette mode writes whichever is smaller of the palette file and the
// picture as it is: a smooth gradient, which the filters predict and the
// dithering would break up, stays exact; an icon of flat colours and a soft
// rim becomes a palette file. From BMP inputs, whose size says nothing of
// the PNG's, so that both are always tried; at several qualities, the
// palette file's size moving against the other's.
TEST(PaletteOutput, SmallerOfThePaletteFileAndThePictureAsItIs) {
    temp_dir dir;
    struct row {
        const char *name;
        testimg::rgba picture;
        bool palette_wins;
    } rows[] = {{"gradient", soft_ramp(), false}, {"icon", shadowed_icon(192), true}};
    for (const row &c : rows) {
        const std::string in = dir / (std::string(c.name) + ".bmp");
        testimg::write_bmp(in, c.picture);
        for (int q : {35, 50, 65, 75, 92, 100}) {
            SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(q));
            tarvel_options o = palette_options(q);
            tarvel_result r{};
            const std::string out = dir / "out.png";
            ASSERT_EQ(tarvel_compress(in.c_str(), out.c_str(), &o, &r), 1) << tarvel_last_error();
            testimg::png_header h = testimg::read_png_header(out);
            ASSERT_TRUE(h.ok);
            EXPECT_EQ(h.colour_type == 3, c.palette_wins);
            EXPECT_EQ(r.output_bytes, testimg::size_of(out));
            testimg::decoded_rgba d = testimg::read_png_rgba(out);
            ASSERT_TRUE(d.ok) << d.error;
            if (!c.palette_wins) {
                // The picture as it is: every pixel kept (BMP has no alpha).
                for (size_t i = 0; i < c.picture.pixels.size(); ++i) {
                    if (i % 4 == 3) continue;
                    ASSERT_EQ(d.samples[i], c.picture.pixels[i]) << "sample " << i;
                }
            }
        }
    }
}

TEST(FitOutput, DimensionsFollowTheBoxAndTheRecordSaysSo) {
    temp_dir dir;
    testimg::write_png(dir / "wide.png", testimg::gradient(300, 200));
    testimg::write_jpeg(dir / "big.jpg", testimg::gradient(1600, 1200), 90);
    // A max of 0 leaves that side unbounded. The other side keeps the ratio, rounded to nearest:
    // 300 x 200 at width 100 gives 66.67, so 67; 1600 x 1200 at height 700 gives 933.33, so 933.
    struct row {
        const char *in, *out;
        int max_w, max_h, upscale, quality;
        int want_w, want_h, in_w, in_h;
    } rows[] = {
        {"wide.png", "a.png", 100, 0, 0, 75, 100, 67, 300, 200},     // width bound; no shrink on top
        {"wide.png", "b.png", 0, 50, 0, 40, 75, 50, 300, 200},       // height bound
        {"wide.png", "c.png", 150, 150, 0, 75, 150, 100, 300, 200},  // both: width binds
        {"wide.png", "d.png", 900, 900, 0, 75, 300, 200, 300, 200},  // never enlarged unasked
        {"wide.png", "e.png", 600, 900, 1, 75, 600, 400, 300, 200},  // enlarged when asked
        {"big.jpg", "f.jpg", 400, 400, 0, 80, 400, 300, 1600, 1200}, // a quarter: the DCT scaling path
        {"big.jpg", "g.png", 0, 700, 0, 75, 933, 700, 1600, 1200},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.out);
        tarvel_options o;
        tarvel_options_init(&o);
        o.quality = c.quality;
        o.max_width = c.max_w, o.max_height = c.max_h, o.upscale = c.upscale;
        tarvel_result r{};
        ASSERT_EQ(tarvel_compress((dir / c.in).c_str(), (dir / c.out).c_str(), &o, &r), 1) << tarvel_last_error();
        testimg::decoded d = testimg::read_image(dir / c.out);
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.width, c.want_w);
        EXPECT_EQ(d.height, c.want_h);
        EXPECT_EQ(r.output_width, d.width);
        EXPECT_EQ(r.output_height, d.height);
        EXPECT_EQ(r.input_width, c.in_w);
        EXPECT_EQ(r.input_height, c.in_h);
    }
}

TEST(FitOutput, ColoursSurviveTheResizeOnEveryPath) {
    // Large flat patches come out at their colour after a resize, from a
    // PNG (full decode) and from a JPEG (DCT scaling first).
    temp_dir dir;
    testimg::rgba img = testimg::make(800, 600, [](int x, int y) {
        if (x < 400) return y < 300 ? testimg::px{200, 40, 40, 255} : testimg::px{40, 160, 60, 255};
        return y < 300 ? testimg::px{30, 60, 200, 255} : testimg::px{230, 230, 210, 255};
    });
    testimg::write_png(dir / "in.png", img);
    testimg::write_jpeg(dir / "in.jpg", img, 95);
    for (const char *name : {"in.png", "in.jpg"}) {
        SCOPED_TRACE(name);
        tarvel_options o;
        tarvel_options_init(&o);
        o.operation = TARVEL_OP_LOSSLESS;
        o.max_width = 200;
        tarvel_result r{};
        ASSERT_EQ(tarvel_compress((dir / name).c_str(), (dir / "out.png").c_str(), &o, &r), 1) << tarvel_last_error();
        testimg::decoded d = testimg::read_png(dir / "out.png");
        ASSERT_TRUE(d.ok) << d.error;
        ASSERT_EQ(d.width, 200);
        ASSERT_EQ(d.height, 150);
        // The output is a quarter of the input per side, so the patch borders lie at x = 100 and y
        // = 75. The probes stay at least 35 pixels from them, away from the blending there.
        const int probes[][2] = {{50, 40}, {50, 110}, {150, 40}, {150, 110}};
        for (const auto &p : probes) {
            // The row stride uses the decoded channel count, so the lookup works whether or not
            // the output has an alpha channel. The tolerance of 4 leaves room for JPEG loss.
            const unsigned char *got = &d.pixels[((size_t)p[1] * d.width + p[0]) * d.channels];
            const unsigned char *want = img.at(p[0] * 4, p[1] * 4);
            for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 4) << p[0] << "," << p[1];
        }
    }
}

TEST(FitOutput, OrientationIsAppliedBeforeTheFit) {
    temp_dir dir;
    // Stored 400 x 200, shown turned a quarter (orientation 6): 200 x 400.
    testimg::write_jpeg(dir / "turned.jpg", testimg::gradient(400, 200), 90);
    ASSERT_EQ(
        run(std::string(TARVEL_EXIFTOOL) + " -q -overwrite_original -Orientation#=6 '" + (dir / "turned.jpg") + "'"),
        0);
    tarvel_options o;
    tarvel_options_init(&o);
    o.max_width = 100;
    o.max_height = 100;
    tarvel_result r{};
    ASSERT_EQ(tarvel_compress((dir / "turned.jpg").c_str(), (dir / "out.jpg").c_str(), &o, &r), 1)
        << tarvel_last_error();
    testimg::decoded d = testimg::read_jpeg(dir / "out.jpg");
    ASSERT_TRUE(d.ok) << d.error;
    // Height binds in the turned picture: 400 goes to 100 and 200 to 50. Pixels left unturned
    // would read 100 x 50.
    EXPECT_EQ(d.width, 50);
    EXPECT_EQ(d.height, 100);
    EXPECT_EQ(r.input_width, 200);
    EXPECT_EQ(r.input_height, 400);
}

TEST(FitOptions, RefusedAndOlderRecords) {
    temp_dir dir;
    testimg::write_png(dir / "in.png", testimg::gradient(40, 30));
    tarvel_options o;
    tarvel_options_init(&o);
    EXPECT_EQ(o.palette, 0);
    EXPECT_EQ(o.max_width, 0);
    EXPECT_EQ(o.max_height, 0);
    EXPECT_EQ(o.upscale, 0);
    o.max_width = -5;
    EXPECT_EQ(tarvel_compress((dir / "in.png").c_str(), (dir / "out.png").c_str(), &o, nullptr), 0);
    EXPECT_NE(std::string(tarvel_last_error()).find("max_width"), std::string::npos) << tarvel_last_error();
    // A record from before these fields: whatever follows it is not read.
    tarvel_options old;
    tarvel_options_init(&old);
    // The size field says how much of the record the caller knows; ending it at palette puts that
    // field outside.
    old.size = offsetof(tarvel_options, palette);
    old.palette = 1, old.max_width = 3, old.max_height = 3;
    tarvel_result r{};
    ASSERT_EQ(tarvel_compress((dir / "in.png").c_str(), (dir / "out.png").c_str(), &old, &r), 1) << tarvel_last_error();
    EXPECT_EQ(r.input_width, 40);
    // Had the box been read, 40 x 30 would fit 3 x 3 as 3 x 2, so a width of 3 would give it away.
    EXPECT_NE(r.output_width, 3);
}

} // namespace
