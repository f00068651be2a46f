// The perceptual distance: what it says of equal pictures, of damage of
// growing strength, of blur beside SSIM, of transparency, and what it does
// when memory runs out. Damaged copies are made here: blur and noise in
// code, JPEG by libjpeg through the test fixtures (not the library).
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "failalloc.h"
#include "metric/distance.h"
#include "testimg.h"

namespace {

using testimg::px;
using testimg::rgba;

// Detail of several sizes, edges and smooth areas: what a photo offers a
// codec to damage.
rgba textured(int w, int h) {
    return testimg::make(w, h, [](int x, int y) {
        uint32_t v = (uint32_t)(x * 73856093u) ^ (uint32_t)(y * 19349663u);
        v = (v ^ (v >> 13)) * 0x5bd1e995u;
        int grain = (int)((v >> 24) & 31) - 16;
        double wave = 60 * std::sin(x * 0.21) * std::cos(y * 0.13);
        int edge = ((x / 24 + y / 16) % 2) ? 50 : -50;
        auto clamp = [](double c) { return (unsigned char)(c < 0 ? 0 : c > 255 ? 255 : c); };
        return px{clamp(128 + wave + edge + grain), clamp(110 + wave * 0.5 - edge + grain), clamp(140 - wave + grain),
                  255};
    });
}

rgba box_blur(const rgba &in, int radius) {
    rgba out = in;
    for (int y = 0; y < in.height; y++)
        for (int x = 0; x < in.width; x++)
            for (int c = 0; c < 3; c++) {
                int sum = 0, n = 0;
                for (int dy = -radius; dy <= radius; dy++)
                    for (int dx = -radius; dx <= radius; dx++) {
                        int sx = std::clamp(x + dx, 0, in.width - 1), sy = std::clamp(y + dy, 0, in.height - 1);
                        sum += in.at(sx, sy)[c];
                        n++;
                    }
                out.at(x, y)[c] = (unsigned char)((sum + n / 2) / n);
            }
    return out;
}

rgba with_noise(const rgba &in, int amplitude) {
    rgba out = in;
    uint32_t state = 12345;
    for (size_t i = 0; i < out.pixels.size(); i++) {
        if (i % 4 == 3) continue;
        state = state * 1664525u + 1013904223u;
        int d = (int)((state >> 16) % (2 * amplitude + 1)) - amplitude;
        out.pixels[i] = (unsigned char)std::clamp(out.pixels[i] + d, 0, 255);
    }
    return out;
}

rgba jpeg_round_trip(const rgba &in, int quality, const testimg::temp_dir &dir) {
    testimg::jpeg_options options;
    options.quality = quality;
    std::string path = dir / testimg::numbered("q", quality, ".jpg");
    testimg::write_file(path, testimg::encode_jpeg(in, options));
    testimg::decoded d = testimg::read_jpeg(path);
    EXPECT_TRUE(d.ok) << d.error;
    rgba out = in;
    for (size_t i = 0; i < (size_t)in.width * in.height; i++)
        for (int c = 0; c < 4; c++) out.pixels[i * 4 + c] = c < 3 ? d.pixels[i * 3 + c] : 255;
    return out;
}

rgba_image view(rgba &p) { return rgba_image{p.width, p.height, p.pixels.data()}; }

// The distance of a candidate from a reference, or NaN when a call fails.
double distance(rgba &reference, rgba &candidate) {
    distance_reference *ref = nullptr;
    if (!distance_prepare(view(reference), &ref)) return NAN;
    double d = NAN;
    if (!distance_measure(ref, view(candidate), &d)) d = NAN;
    distance_release(ref);
    return d;
}

// 1 - mean SSIM of the luma (8x8 windows, the classic constants): what
// SSIM alone says of a copy.
double ssim_error(const rgba &a, const rgba &b) {
    auto luma = [](const rgba &p, int x, int y) {
        const unsigned char *q = p.at(x, y);
        return 0.299 * q[0] + 0.587 * q[1] + 0.114 * q[2];
    };
    const double c1 = 6.5025, c2 = 58.5225;
    double total = 0;
    int windows = 0;
    for (int y0 = 0; y0 + 8 <= a.height; y0 += 4)
        for (int x0 = 0; x0 + 8 <= a.width; x0 += 4) {
            double ma = 0, mb = 0, va = 0, vb = 0, cab = 0;
            for (int y = y0; y < y0 + 8; y++)
                for (int x = x0; x < x0 + 8; x++) {
                    double p = luma(a, x, y), q = luma(b, x, y);
                    ma += p, mb += q, va += p * p, vb += q * q, cab += p * q;
                }
            ma /= 64, mb /= 64, va = va / 64 - ma * ma, vb = vb / 64 - mb * mb, cab = cab / 64 - ma * mb;
            total += ((2 * ma * mb + c1) * (2 * cab + c2)) / ((ma * ma + mb * mb + c1) * (va + vb + c2));
            windows++;
        }
    return 1 - total / windows;
}

TEST(Distance, EqualPicturesMeasureZero) {
    struct {
        const char *name;
        rgba picture;
    } cases[] = {
        {"textured", textured(160, 96)},
        {"gradient", testimg::gradient(97, 61)},
        {"transparent noise", testimg::noise(64, 48, 5, true)},
        {"a few pixels", testimg::noise(3, 2, 9)},
        {"one pixel", testimg::solid(1, 1, {10, 200, 30, 255})},
    };
    for (auto &c : cases) {
        rgba copy = c.picture;
        EXPECT_EQ(distance(c.picture, copy), 0.0) << c.name;
    }
}

TEST(Distance, SixteenBitPictureMatchesItsEightBitSelf) {
    rgba p = textured(80, 48);
    std::vector<uint16_t> wide(p.pixels.size());
    for (size_t i = 0; i < wide.size(); i++) wide[i] = (uint16_t)(p.pixels[i] * 257);
    rgba_image deep{p.width, p.height, (unsigned char *)wide.data(), 16};
    distance_reference *ref = nullptr;
    ASSERT_TRUE(distance_prepare(deep, &ref));
    double same = -1, damaged = -1;
    rgba noisy = with_noise(p, 20);
    EXPECT_TRUE(distance_measure(ref, view(p), &same));
    EXPECT_TRUE(distance_measure(ref, view(noisy), &damaged));
    distance_release(ref);
    EXPECT_EQ(same, 0.0);
    EXPECT_GT(damaged, 0.0);
}

TEST(Distance, GrowsWithTheStrengthOfDamage) {
    rgba ref = textured(192, 128);
    testimg::temp_dir dir;
    struct series {
        const char *name;
        std::vector<rgba> copies; // weakest damage first
    } cases[] = {
        {"blur", {box_blur(ref, 1), box_blur(ref, 2), box_blur(ref, 3), box_blur(ref, 5)}},
        {"noise", {with_noise(ref, 3), with_noise(ref, 8), with_noise(ref, 20), with_noise(ref, 45)}},
        {"jpeg",
         {jpeg_round_trip(ref, 95, dir), jpeg_round_trip(ref, 75, dir), jpeg_round_trip(ref, 40, dir),
          jpeg_round_trip(ref, 10, dir)}},
    };
    for (auto &s : cases) {
        double previous = 0;
        for (size_t i = 0; i < s.copies.size(); i++) {
            double d = distance(ref, s.copies[i]);
            EXPECT_GT(d, previous) << s.name << " step " << i;
            previous = d;
        }
    }
}

// A smooth gradient and its damage by JPEG, at one size and at twice it:
// both read alike: the share of the picture that is nearly flat, which
// raises the distance of smooth pictures, does not grow with the size.
TEST(Distance, SmoothPicturesReadAlikeAtAnySize) {
    testimg::temp_dir dir;
    // Ramps of about half a level a pixel at the smaller size: not flat
    // there, nearly flat at twice the size.
    auto gradient = [](int w, int h) {
        return testimg::make(w, h, [w, h](int x, int y) {
            const int period = w / 2, at = x % period;
            return px{(unsigned char)(40 + 180 * at / period), (unsigned char)(60 + 150 * at / period + 20 * y / h),
                      (unsigned char)(200 - 160 * at / period), 255};
        });
    };
    rgba small = gradient(800, 450), large = gradient(1600, 900);
    rgba small_copy = jpeg_round_trip(small, 30, dir), large_copy = jpeg_round_trip(large, 30, dir);
    const double ds = distance(small, small_copy), dl = distance(large, large_copy);
    EXPECT_GT(ds, 0);
    EXPECT_NEAR(dl / ds, 1.0, 0.25) << ds << " at 800 x 450, " << dl << " at 1600 x 900";
}

// SSIM forgives blur: a blurred copy and a noisy one that SSIM rates alike
// are not alike to the distance, which weighs the blur more.
TEST(Distance, WeighsBlurMoreThanSsimDoes) {
    rgba ref = textured(192, 128);
    rgba blurred = box_blur(ref, 2);
    // The noise SSIM rates as bad as the blur.
    int amplitude = 1;
    while (amplitude < 120 && ssim_error(ref, with_noise(ref, amplitude)) < ssim_error(ref, blurred)) amplitude++;
    rgba noisy = with_noise(ref, amplitude);
    ASSERT_LT(amplitude, 120);
    ASSERT_GE(ssim_error(ref, noisy), ssim_error(ref, blurred));
    EXPECT_GT(distance(ref, blurred), distance(ref, noisy));
}

TEST(Distance, JudgesTransparencyOnBackgrounds) {
    rgba ref = testimg::noise(64, 48, 3);
    for (int y = 0; y < ref.height; y++)
        for (int x = 0; x < ref.width; x++) ref.at(x, y)[3] = x < 32 ? 0 : 255;
    // Colour under fully transparent pixels is never seen.
    rgba hidden = ref;
    for (int y = 0; y < ref.height; y++)
        for (int x = 0; x < 32; x++) hidden.at(x, y)[0] ^= 0xff;
    EXPECT_EQ(distance(ref, hidden), 0.0);
    // Making those pixels half visible is seen.
    rgba shown = ref;
    for (int y = 0; y < ref.height; y++)
        for (int x = 0; x < 32; x++) shown.at(x, y)[3] = 128;
    EXPECT_GT(distance(ref, shown), 0.5);
}

TEST(Distance, RefusesWhatItCannotMeasure) {
    rgba ref = textured(40, 30), other = textured(30, 40);
    distance_reference *prepared = nullptr;
    rgba_image empty{0, 0, nullptr};
    EXPECT_FALSE(distance_prepare(empty, &prepared));
    EXPECT_EQ(prepared, nullptr);
    ASSERT_TRUE(distance_prepare(view(ref), &prepared));
    double d = -1;
    EXPECT_FALSE(distance_measure(prepared, view(other), &d));
    EXPECT_EQ(d, -1);
    // The pooled values need every channel prepared.
    double features[DISTANCE_FEATURES];
    EXPECT_FALSE(distance_features(prepared, view(ref), features));
    distance_release(prepared);
    ASSERT_TRUE(distance_prepare_every(view(ref), &prepared));
    EXPECT_TRUE(distance_features(prepared, view(ref), features));
    distance_release(prepared);
}

// Every allocation of prepare and of measure fails in turn: each call
// reports failure, prepare leaves nothing behind (the sanitizer build
// checks for leaks), and once memory is back the same calls succeed.
TEST(Distance, AllocationFailureIsReported) {
    rgba ref = textured(64, 48);
    rgba cand = with_noise(ref, 10);
    failalloc::guard guard;
    failalloc::reset();
    distance_reference *prepared = nullptr;
    ASSERT_TRUE(distance_prepare(view(ref), &prepared));
    long prepare_calls = failalloc::calls();
    distance_release(prepared);
    ASSERT_GT(prepare_calls, 0);
    for (long n = 1; n <= prepare_calls; n++) {
        failalloc::reset();
        failalloc::fail_nth(n);
        prepared = nullptr;
        EXPECT_FALSE(distance_prepare(view(ref), &prepared)) << "allocation " << n;
        EXPECT_EQ(prepared, nullptr);
        distance_release(prepared);
    }
    failalloc::reset();
    ASSERT_TRUE(distance_prepare(view(ref), &prepared));
    double expected = -1, d = -1;
    ASSERT_TRUE(distance_measure(prepared, view(cand), &expected));
    failalloc::reset();
    failalloc::fail_from_nth(1);
    EXPECT_FALSE(distance_measure(prepared, view(cand), &d));
    failalloc::reset();
    ASSERT_TRUE(distance_measure(prepared, view(cand), &d));
    EXPECT_EQ(d, expected);
    distance_release(prepared);
}

} // namespace
