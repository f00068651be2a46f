// What every row of the codec table must do, checked row by row: a new
// format is covered as soon as its row is in the table. For each codec:
// - an exact round trip where the format is exact (alpha too where it
//   holds alpha), and a close one where it is not;
// - the ICC profile carried where the format carries one;
// - every allocation of an encoding and of a decoding failing in turn:
//   the call fails cleanly or gives the right result;
// - hostile cases refused: the file cut short anywhere, a claim over the
//   caller's pixel limit, a broken signature.
#include "internal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "failalloc.h"
#include "testimg.h"

namespace {

std::vector<const codec *> rows() {
    int n = 0;
    const codec *const *r = codec_rows(&n);
    return std::vector<const codec *>(r, r + n);
}

// A picture the codec can hold exactly: alpha only where the codec holds it.
testimg::rgba picture_for(const codec *c) {
    return testimg::make(37, 23, [c](int x, int y) {
        const uint32_t h = ((uint32_t)x * 73856093u) ^ ((uint32_t)y * 19349663u);
        const unsigned char a = (c->caps & CAP_ALPHA) ? (unsigned char)((x * 7 + y * 3) & 0xFF) : 255;
        // Smooth enough for a lossy codec to stay close, varied enough to
        // need every layout's full depth.
        return testimg::px{(unsigned char)(x * 6 + (h & 7)), (unsigned char)(y * 10), (unsigned char)((x + y) * 4), a};
    });
}

struct owned {
    std::vector<unsigned char> pixels;
    rgba_image image{};
    explicit owned(const testimg::rgba &src) : pixels(src.pixels) {
        image.width = src.width;
        image.height = src.height;
        image.pixels = pixels.data();
    }
};

// The copy of the pixels is made before the call, so that only the codec's
// own allocations are counted (and made to fail).
int encode_owned(const codec *c, owned &o, bool lossless, const image_meta *meta, byte_buffer *out) {
    encode_options e;
    e.lossless = lossless;
    e.quality = lossless ? 100 : 90;
    e.meta = meta;
    return c->encode(&o.image, e, out);
}

int encode_with(const codec *c, const testimg::rgba &src, bool lossless, const image_meta *meta, byte_buffer *out) {
    owned o(src);
    return encode_owned(c, o, lossless, meta, out);
}

double psnr(const testimg::rgba &a, const unsigned char *b) {
    double sum = 0;
    const size_t n = a.pixels.size();
    for (size_t i = 0; i < n; ++i) {
        if (i % 4 == 3) continue;
        const double d = (double)a.pixels[i] - (double)b[i];
        sum += d * d;
    }
    const double mse = sum / (double)(n / 4 * 3);
    return mse == 0 ? 99.0 : 10 * std::log10(255.0 * 255.0 / mse);
}

class Conformance : public ::testing::TestWithParam<const codec *> {};

TEST_P(Conformance, RoundTrip) {
    const codec *c = GetParam();
    const testimg::rgba src = picture_for(c);
    byte_buffer file;
    ASSERT_EQ(encode_with(c, src, true, nullptr, &file), 1);
    ASSERT_GT(file.size, 0);
    EXPECT_TRUE(c->sniff(file.data.get(), file.size));
    EXPECT_EQ(codec_sniff(file.data.get(), file.size), c);
    rgba_image back{0, 0, nullptr};
    image_guard guard{back};
    image_meta meta;
    ASSERT_EQ(c->decode("conformance", file.data.get(), file.size, decode_options{}, &back, &meta), 1) << s_err;
    ASSERT_EQ(back.width, src.width);
    ASSERT_EQ(back.height, src.height);
    ASSERT_EQ(back.depth, 8);
    if (c->caps & CAP_EXACT) {
        EXPECT_EQ(memcmp(back.pixels, src.pixels.data(), src.pixels.size()), 0) << "not exact";
    } else {
        EXPECT_GT(psnr(src, back.pixels), 35.0);
    }
}

TEST_P(Conformance, ProfileIsCarried) {
    const codec *c = GetParam();
    const testimg::bytes icc = testimg::read_file("/usr/share/color/icc/compatibleWithAdobeRGB1998.icc");
    ASSERT_FALSE(icc.empty());
    image_meta given;
    given.icc.reset((unsigned char *)malloc(icc.size()));
    memcpy(given.icc.get(), icc.data(), icc.size());
    given.icc_size = icc.size();
    byte_buffer file;
    ASSERT_EQ(encode_with(c, picture_for(c), false, &given, &file), 1);
    rgba_image back{0, 0, nullptr};
    image_guard guard{back};
    image_meta got;
    ASSERT_EQ(c->decode("conformance", file.data.get(), file.size, decode_options{}, &back, &got), 1) << s_err;
    if (c->caps & CAP_PROFILE) {
        ASSERT_EQ(got.icc_size, icc.size());
        EXPECT_EQ(memcmp(got.icc.get(), icc.data(), icc.size()), 0);
    } else {
        EXPECT_EQ(got.icc, nullptr);
    }
}

// Every allocation failing in turn, in encoding and in decoding: a failure
// is a clean 0 with nothing handed out (ASan sees any leak), a success is
// the right file.
TEST_P(Conformance, EachAllocationFailureIsHandled) {
    const codec *c = GetParam();
    // Libraries of Debian 12 that cannot survive this: libavif 0.11 aborts
    // the process when an allocation fails; after some failed allocations
    // in its lossless encoder, libwebp 1.2.4 reports success with a cut
    // bitstream, and a later decoding in the same process crashes inside
    // libwebp (AddressSanitizer: SEGV in WebPDecode).
    if (strcmp(c->name, "avif") == 0) GTEST_SKIP() << "libavif 0.11 aborts on a failed allocation";
    if (strcmp(c->name, "webp") == 0) GTEST_SKIP() << "libwebp 1.2.4 is left unusable by some failed allocations";
    const testimg::rgba src = picture_for(c);
    byte_buffer reference;
    ASSERT_EQ(encode_with(c, src, true, nullptr, &reference), 1);
    long calls;
    {
        owned o(src);
        failalloc::guard g;
        byte_buffer f;
        failalloc::reset();
        encode_owned(c, o, true, nullptr, &f);
        calls = failalloc::calls();
    }
    for (long n = 1; n <= calls; ++n) {
        SCOPED_TRACE("encode, allocation " + std::to_string(n));
        byte_buffer f;
        owned o(src);
        int ok;
        {
            failalloc::guard g;
            failalloc::reset();
            failalloc::fail_nth(n);
            ok = encode_owned(c, o, true, nullptr, &f);
        }
        if (!ok) continue;
        ASSERT_NE(f.data, nullptr);
        rgba_image back{0, 0, nullptr};
        image_guard guard{back};
        image_meta meta;
        ASSERT_EQ(c->decode("conformance", f.data.get(), f.size, decode_options{}, &back, &meta), 1);
        if (c->caps & CAP_EXACT) {
            EXPECT_EQ(memcmp(back.pixels, src.pixels.data(), src.pixels.size()), 0);
        }
    }
    {
        failalloc::guard g;
        rgba_image back{0, 0, nullptr};
        image_guard guard{back};
        image_meta meta;
        failalloc::reset();
        c->decode("conformance", reference.data.get(), reference.size, decode_options{}, &back, &meta);
        calls = failalloc::calls();
    }
    for (long n = 1; n <= calls; ++n) {
        SCOPED_TRACE("decode, allocation " + std::to_string(n));
        rgba_image back{0, 0, nullptr};
        image_guard guard{back};
        image_meta meta;
        int ok;
        set_err("stale");
        {
            failalloc::guard g;
            failalloc::reset();
            failalloc::fail_nth(n);
            ok = c->decode("conformance", reference.data.get(), reference.size, decode_options{}, &back, &meta);
        }
        if (ok) {
            EXPECT_EQ(back.width, src.width);
            continue;
        }
        EXPECT_EQ(std::string(s_err).rfind("cannot decode conformance (", 0), 0u) << s_err;
    }
}

// A file cut short anywhere is refused with the decoder's text, never
// decoded into made-up pixels; a broken signature is not this format.
TEST_P(Conformance, HostileCasesAreRefused) {
    const codec *c = GetParam();
    byte_buffer file;
    ASSERT_EQ(encode_with(c, picture_for(c), true, nullptr, &file), 1);
    const int64_t size = file.size;
    for (int64_t cut : {size - 1, size - 4, size * 3 / 4, size / 2, size / 4, (int64_t)16}) {
        if (cut <= 2 || cut >= size) continue;
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(size));
        rgba_image back{0, 0, nullptr};
        image_guard guard{back};
        image_meta meta;
        set_err("stale");
        EXPECT_EQ(c->decode("conformance", file.data.get(), cut, decode_options{}, &back, &meta), 0);
        EXPECT_EQ(std::string(s_err).rfind("cannot decode conformance (", 0), 0u) << s_err;
        EXPECT_EQ(back.pixels, nullptr);
    }
    // A picture over the caller's pixel limit is refused before decoding.
    {
        rgba_image back{0, 0, nullptr};
        image_guard guard{back};
        image_meta meta;
        decode_options limited;
        const testimg::rgba src = picture_for(c);
        limited.max_pixels = (int64_t)src.width * src.height - 1;
        EXPECT_EQ(c->decode("conformance", file.data.get(), size, limited, &back, &meta), 0);
        EXPECT_EQ(std::string(s_err), "cannot decode conformance (image too large)");
        limited.max_pixels += 1;
        EXPECT_EQ(c->decode("conformance", file.data.get(), size, limited, &back, &meta), 1) << s_err;
    }
    std::vector<unsigned char> broken(file.data.get(), file.data.get() + size);
    broken[0] ^= 0xFF;
    EXPECT_FALSE(c->sniff(broken.data(), size));
}

INSTANTIATE_TEST_SUITE_P(Codecs, Conformance, ::testing::ValuesIn(rows()),
                         [](const ::testing::TestParamInfo<const codec *> &info) {
                             return std::string(info.param->name);
                         });

// The table itself: every row is complete, its names unique, its
// extensions lead back to it.
TEST(CodecTable, RowsAreCompleteAndUnique) {
    const std::vector<const codec *> all = rows();
    for (const codec *c : all) {
        SCOPED_TRACE(c->name);
        EXPECT_NE(c->sniff, nullptr);
        EXPECT_NE(c->decode, nullptr);
        EXPECT_NE(c->encode, nullptr);
        ASSERT_NE(c->extensions[0], nullptr);
        EXPECT_EQ(codec_of(c->format), c);
        EXPECT_EQ(codec_of_extension(c->name), c);
        for (const char *const *e = c->extensions; *e; ++e) EXPECT_EQ(codec_of_extension(*e), c) << *e;
        if (c->keep) {
            EXPECT_TRUE(c->caps & CAP_EXACT) << "only an exact format can give way to its input";
        }
        for (const codec *d : all) {
            if (d != c) {
                EXPECT_STRNE(c->name, d->name);
            }
        }
    }
}

} // namespace
