// White-box units of the WebP and AVIF rows: their decoders on files made
// by Debian's cwebp, img2webp, webpmux and avifenc, checked against dwebp
// and avifdec; their encoders' files decoded by dwebp and avifdec; the
// orientation the AVIF rotation and mirror properties amount to; the
// refusals of cut, animated and oversized files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codecs/avif/avif.h"
#include "codecs/codec.h"
#include "codecs/webp/webp.h"
#include "core/errors.h"
#include "failalloc.h"
#include "meta/meta.h"
#include "tarvel.h"
#include "testimg.h"

extern const codec webp_codec;
extern const codec avif_codec;

namespace {

using testimg::bytes;
using testimg::temp_dir;

const char *const srgb_icc = "/usr/share/color/icc/sRGB.icc";

int run(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A picture with a different colour in every corner and hard edges, so
// that a turn or a mirror shows.
testimg::rgba corners(int w, int h, bool alpha) {
    return testimg::make(w, h, [&](int x, int y) {
        const bool right = x >= w / 2, bottom = y >= h / 2;
        testimg::px p{(unsigned char)(right ? 230 : 20), (unsigned char)(bottom ? 200 : 40),
                      (unsigned char)((x * 7 + y * 3) & 0xFF), 255};
        if (alpha) p.a = (unsigned char)(right && bottom ? 0 : right ? 128 : 255);
        return p;
    });
}

struct decoded_file {
    int ok = 0;
    rgba_image image{};
    image_meta meta;
    std::string error;
    ~decoded_file() { free(image.pixels); }
};

void decode_with(const codec &c, const std::string &path, decoded_file *d, decode_options o = {}) {
    bytes data = testimg::read_file(path);
    clear_err();
    d->ok = c.decode(path.c_str(), data.data(), (int64_t)data.size(), o, &d->image, &d->meta);
    d->error = s_err;
}

// An independent decoding to 8-bit RGBA: dwebp or avifdec to PNG, read by
// libpng.
testimg::rgba reference(const std::string &path, bool avif, const temp_dir &dir) {
    const std::string png = dir / "reference.png";
    std::remove(png.c_str());
    const std::string cmd =
        avif ? "avifdec -d 8 '" + path + "' '" + png + "'" : "dwebp '" + path + "' -o '" + png + "'";
    EXPECT_EQ(run(cmd), 0) << cmd;
    testimg::decoded_rgba d = testimg::read_png_rgba(png);
    testimg::rgba out;
    if (!d.ok) return out;
    out.width = d.width, out.height = d.height;
    for (uint16_t s : d.samples) out.pixels.push_back((unsigned char)s);
    return out;
}

// The largest difference of any sample.
int max_diff(const unsigned char *a, const unsigned char *b, size_t n) {
    int worst = 0;
    for (size_t i = 0; i < n; ++i) worst = std::max(worst, std::abs((int)a[i] - (int)b[i]));
    return worst;
}

double mean_diff(const unsigned char *a, const unsigned char *b, size_t n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) sum += std::abs((int)a[i] - (int)b[i]);
    return sum / (double)n;
}

byte_ptr copy_pixels(const testimg::rgba &src) {
    byte_ptr p((unsigned char *)malloc(src.pixels.size()));
    memcpy(p.get(), src.pixels.data(), src.pixels.size());
    return p;
}

// ------------------------------------------------------------------ sniffing

TEST(WebpAvifSniff, Signatures) {
    struct row {
        const char *what;
        bytes head;
        bool webp, avif;
    } rows[] = {
        {"WebP", {'R', 'I', 'F', 'F', 1, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', ' '}, true, false},
        {"RIFF of another kind",
         {'R', 'I', 'F', 'F', 1, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' '},
         false,
         false},
        {"WebP cut in its signature", {'R', 'I', 'F', 'F', 1, 0, 0, 0, 'W', 'E', 'B'}, false, false},
        {"AVIF major brand", {0, 0, 0, 16, 'f', 't', 'y', 'p', 'a', 'v', 'i', 'f', 0, 0, 0, 0}, false, true},
        {"AVIF sequence", {0, 0, 0, 16, 'f', 't', 'y', 'p', 'a', 'v', 'i', 's', 0, 0, 0, 0}, false, true},
        {"avif among compatible brands",
         {0, 0, 0, 24, 'f', 't', 'y', 'p', 'm', 'i', 'f', '1', 0, 0, 0, 0, 'm', 'i', 'a', 'f', 'a', 'v', 'i', 'f'},
         false,
         true},
        {"HEIC", {0, 0, 0, 20, 'f', 't', 'y', 'p', 'h', 'e', 'i', 'c', 0, 0, 0, 0, 'm', 'i', 'f', '1'}, false, false},
        {"brand beyond the ftyp box",
         {0, 0, 0, 16, 'f', 't', 'y', 'p', 'm', 'i', 'f', '1', 0, 0, 0, 0, 'a', 'v', 'i', 'f'},
         false,
         false},
        {"ftyp box too short", {0, 0, 0, 8, 'f', 't', 'y', 'p', 'a', 'v', 'i', 'f', 0, 0, 0, 0}, false, false},
    };
    for (const row &r : rows) {
        EXPECT_EQ(webp_codec.sniff(r.head.data(), (int64_t)r.head.size()), r.webp) << r.what;
        EXPECT_EQ(avif_codec.sniff(r.head.data(), (int64_t)r.head.size()), r.avif) << r.what;
    }
}

// ------------------------------------------------------------------ decoding

// Files of every kind the tools make, decoded by the row and by the
// format's own command-line decoder: the same pixels (within one step of
// YUV rounding for AVIF, whose converter may differ in its last bit).
TEST(WebpAvifDecode, AgreesWithTheReferenceDecoders) {
    temp_dir dir;
    const std::string opaque = dir / "opaque.png", alpha = dir / "alpha.png";
    testimg::write_png(opaque, corners(67, 45, false), 3);
    testimg::write_png(alpha, corners(67, 45, true), 4);
    struct row {
        const char *what, *cmd;
        bool avif, has_alpha;
        int slack; // the largest sample difference allowed
    } rows[] = {
        {"WebP lossy", "cwebp -quiet -q 70 IN -o OUT", false, false, 0},
        {"WebP lossless", "cwebp -quiet -lossless -exact IN -o OUT", false, false, 0},
        {"WebP lossy with alpha", "cwebp -quiet -q 70 -alpha_q 50 IN -o OUT", false, true, 0},
        {"WebP lossless with alpha", "cwebp -quiet -lossless -exact IN -o OUT", false, true, 0},
        {"AVIF 8-bit 4:2:0", "avifenc -s 9 -d 8 -y 420 IN OUT", true, false, 1},
        // Deep samples reach 8 bits by two routes that may round apart.
        {"AVIF 10-bit 4:4:4", "avifenc -s 9 -d 10 -y 444 IN OUT", true, false, 2},
        {"AVIF 12-bit with alpha", "avifenc -s 9 -d 12 IN OUT", true, true, 2},
        {"AVIF monochrome", "avifenc -s 9 -y 400 IN OUT", true, false, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const std::string out = dir / (r.avif ? "f.avif" : "f.webp");
        std::string cmd = r.cmd;
        cmd.replace(cmd.find("IN"), 2, r.has_alpha ? alpha : opaque);
        cmd.replace(cmd.find("OUT"), 3, out);
        ASSERT_EQ(run(cmd), 0) << cmd;
        decoded_file d;
        decode_with(r.avif ? avif_codec : webp_codec, out, &d);
        ASSERT_EQ(d.ok, 1) << d.error;
        EXPECT_EQ(d.image.depth, 8);
        testimg::rgba want = reference(out, r.avif, dir);
        ASSERT_EQ(d.image.width, want.width);
        ASSERT_EQ(d.image.height, want.height);
        EXPECT_LE(max_diff(d.image.pixels, want.pixels.data(), want.pixels.size()), r.slack);
        EXPECT_EQ(d.meta.orientation, 1);
        EXPECT_FALSE(d.meta.icc);
    }
}

// keep16: a 10- or 12-bit AVIF comes out at 16 bits, the samples
// avifdec writes into a 16-bit PNG; without it, at 8 bits.
TEST(WebpAvifDecode, DeepAvifKeptAt16Bits) {
    temp_dir dir;
    const std::string png = dir / "in.png", avif = dir / "deep.avif", ref = dir / "ref16.png";
    testimg::write_png(png, testimg::gradient(40, 30), 3);
    for (int depth : {10, 12}) {
        SCOPED_TRACE(depth);
        ASSERT_EQ(run("avifenc -s 9 -d " + std::to_string(depth) + " " + png + " " + avif), 0);
        decode_options keep;
        keep.keep16 = true;
        decoded_file wide, narrow;
        decode_with(avif_codec, avif, &wide, keep);
        decode_with(avif_codec, avif, &narrow);
        ASSERT_EQ(wide.ok, 1) << wide.error;
        ASSERT_EQ(narrow.ok, 1) << narrow.error;
        EXPECT_EQ(wide.image.depth, 16);
        EXPECT_EQ(narrow.image.depth, 8);
        ASSERT_EQ(run("avifdec -d 16 " + avif + " " + ref), 0);
        testimg::decoded_rgba want = testimg::read_png_rgba(ref);
        ASSERT_TRUE(want.ok && want.bit_depth == 16);
        const uint16_t *got = wide.image.samples16();
        int worst = 0;
        for (size_t i = 0; i < want.samples.size(); ++i) worst = std::max(worst, std::abs(got[i] - want.samples[i]));
        EXPECT_LE(worst, 64); // within one 10-bit step
    }
}

// The rotation and mirror properties (avifenc writes them over unchanged
// pixels) as the EXIF orientation that turns the stored picture upright:
// applying it gives the picture the properties describe, worked out here
// by turning and mirroring the stored pixels directly.
TEST(WebpAvifDecode, AvifRotationAndMirrorAsOrientation) {
    temp_dir dir;
    const std::string png = dir / "in.png", avif = dir / "t.avif";
    testimg::write_png(png, corners(12, 8, false), 3);
    for (int angle = 0; angle < 4; ++angle)
        for (int mode = -1; mode <= 1; ++mode) {
            SCOPED_TRACE(testing::Message() << "irot " << angle << " imir " << mode);
            std::string cmd = "avifenc -s 9 -l --irot " + std::to_string(angle);
            if (mode >= 0) cmd += " --imir " + std::to_string(mode);
            ASSERT_EQ(run(cmd + " " + png + " " + avif), 0);
            decoded_file d;
            decode_with(avif_codec, avif, &d);
            ASSERT_EQ(d.ok, 1) << d.error;
            // The stored picture turned anticlockwise, then mirrored.
            testimg::rgba want;
            want.width = d.image.width, want.height = d.image.height;
            want.pixels.assign(d.image.pixels, d.image.pixels + (size_t)want.width * want.height * 4);
            for (int t = 0; t < angle; ++t) {
                testimg::rgba turned;
                turned.width = want.height, turned.height = want.width;
                turned.pixels.resize(want.pixels.size());
                for (int y = 0; y < want.height; ++y)
                    for (int x = 0; x < want.width; ++x) memcpy(turned.at(y, want.width - 1 - x), want.at(x, y), 4);
                want = turned;
            }
            if (mode >= 0) {
                testimg::rgba flipped = want;
                for (int y = 0; y < want.height; ++y)
                    for (int x = 0; x < want.width; ++x)
                        memcpy(flipped.at(x, y),
                               mode == 0 ? want.at(x, want.height - 1 - y) : want.at(want.width - 1 - x, y), 4);
                want = flipped;
            }
            ASSERT_EQ(apply_orientation(&d.image, d.meta.orientation), 1);
            ASSERT_EQ(d.image.width, want.width);
            ASSERT_EQ(d.image.height, want.height);
            EXPECT_EQ(0, memcmp(d.image.pixels, want.pixels.data(), want.pixels.size()))
                << "orientation " << d.meta.orientation;
        }
}

// A TIFF block holding the Orientation tag alone.
bytes exif_block(unsigned orientation) {
    return {'I', 'I', 42, 0, 8, 0, 0, 0, 1, 0, 0x12, 0x01, 3, 0, 1, 0, 0, 0, (unsigned char)orientation,
            0,   0,   0,  0, 0, 0, 0};
}

// WebP's EXIF chunk (bare or behind the "Exif\0\0" identifier some writers
// keep) gives the orientation, its ICCP chunk the profile, byte for byte.
TEST(WebpAvifDecode, WebpExifAndProfileChunks) {
    temp_dir dir;
    const std::string png = dir / "in.png", plain = dir / "plain.webp", tagged = dir / "tagged.webp";
    testimg::write_png(png, corners(20, 10, false), 3);
    ASSERT_EQ(run("cwebp -quiet -q 80 " + png + " -o " + plain), 0);
    const bytes icc = testimg::read_file(srgb_icc);
    ASSERT_FALSE(icc.empty());
    struct row {
        const char *what;
        bytes exif;
        int want;
    } rows[] = {
        {"bare TIFF block", exif_block(6), 6},
        {"behind Exif identifier",
         [] {
             bytes b = {'E', 'x', 'i', 'f', 0, 0};
             bytes t = exif_block(3);
             b.insert(b.end(), t.begin(), t.end());
             return b;
         }(),
         3},
        {"malformed block", {'I', 'I', 42, 0, 200, 0, 0, 0}, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        testimg::write_file(dir / "exif.bin", r.exif);
        ASSERT_EQ(run("webpmux -set exif " + dir / "exif.bin" + " " + plain + " -o " + dir / "e.webp"), 0);
        ASSERT_EQ(run("webpmux -set icc " + std::string(srgb_icc) + " " + dir / "e.webp" + " -o " + tagged), 0);
        decoded_file d;
        decode_with(webp_codec, tagged, &d);
        ASSERT_EQ(d.ok, 1) << d.error;
        EXPECT_EQ(d.meta.orientation, r.want);
        ASSERT_TRUE(d.meta.icc);
        EXPECT_EQ(bytes(d.meta.icc.get(), d.meta.icc.get() + d.meta.icc_size), icc);
    }
}

TEST(WebpAvifDecode, AvifProfile) {
    temp_dir dir;
    const std::string png = dir / "in.png", avif = dir / "p.avif";
    testimg::write_png(png, corners(20, 10, false), 3);
    ASSERT_EQ(run("avifenc -s 9 --icc " + std::string(srgb_icc) + " " + png + " " + avif), 0);
    decoded_file d;
    decode_with(avif_codec, avif, &d);
    ASSERT_EQ(d.ok, 1) << d.error;
    ASSERT_TRUE(d.meta.icc);
    EXPECT_EQ(bytes(d.meta.icc.get(), d.meta.icc.get() + d.meta.icc_size), testimg::read_file(srgb_icc));
}

// Colour given only as code points: a wide gamut becomes a profile that
// littleCMS (through Pillow) reads and that maps the published Display P3
// and BT.2020 codings of sRGB's pure red and green back to them; sRGB's own
// code points and curves a profile cannot hold (PQ) give none.
TEST(WebpAvifDecode, AvifCodePointsBecomeAProfile) {
    temp_dir dir;
    const std::string png = dir / "in.png";
    testimg::write_png(png, corners(16, 16, false), 3);
    struct row {
        const char *cicp; // primaries/transfer/matrix for avifenc
        bool profile;
        int red[3], green[3]; // sRGB's red and green in these primaries and curve
    } rows[] = {
        {"12/13/6", true, {234, 51, 35}, {117, 251, 76}}, // Display P3
        {"9/1/9", true, {202, 59, 19}, {145, 245, 69}},   // BT.2020 with the BT.709 curve
        {"1/13/6", false, {}, {}},                        // sRGB
        {"9/16/9", false, {}, {}},                        // BT.2100 PQ
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.cicp);
        const std::string avif = dir / "c.avif";
        ASSERT_EQ(run("avifenc -s 9 --cicp " + std::string(r.cicp) + " " + png + " " + avif), 0);
        decoded_file d;
        decode_with(avif_codec, avif, &d);
        ASSERT_EQ(d.ok, 1) << d.error;
        ASSERT_EQ(d.meta.icc != nullptr, r.profile);
        if (!r.profile) continue;
        const std::string icc = dir / "c.icc";
        testimg::write_file(icc, bytes(d.meta.icc.get(), d.meta.icc.get() + d.meta.icc_size));
        char colours[64];
        snprintf(colours, sizeof colours, "[(%d,%d,%d),(%d,%d,%d)]", r.red[0], r.red[1], r.red[2], r.green[0],
                 r.green[1], r.green[2]);
        const std::string cmd = std::string(TARVEL_TEST_PYTHON3) +
                                " -c \"from PIL import Image, ImageCms; "
                                "t = ImageCms.buildTransform(ImageCms.getOpenProfile('" +
                                icc +
                                "'), ImageCms.createProfile('sRGB'), 'RGB', 'RGB'); "
                                "print(*(v for c in " +
                                colours +
                                " for v in ImageCms.applyTransform(Image.new('RGB', (1, 1), c), t)"
                                ".getpixel((0, 0))))\"";
        FILE *p = popen(cmd.c_str(), "r");
        ASSERT_TRUE(p);
        int got[6] = {-1, -1, -1, -1, -1, -1};
        const int n = fscanf(p, "%d %d %d %d %d %d", &got[0], &got[1], &got[2], &got[3], &got[4], &got[5]);
        pclose(p);
        ASSERT_EQ(n, 6) << cmd;
        const int want[6] = {255, 0, 0, 0, 255, 0};
        for (int i = 0; i < 6; ++i) EXPECT_NEAR(got[i], want[i], 6) << "sample " << i;
    }
}

// Making the profile from code points allocates once; when that fails the
// maker says so and leaves nothing behind.
TEST(WebpAvifDecode, AvifCodePointProfileWithoutMemory) {
    failalloc::guard g;
    byte_ptr icc;
    size_t size = 0;
    failalloc::reset();
    failalloc::fail_nth(1);
    EXPECT_EQ(avif_nclx_icc(12, 13, &icc, &size), 0);
    failalloc::reset();
    EXPECT_FALSE(icc);
    EXPECT_EQ(size, 0u);
    ASSERT_EQ(avif_nclx_icc(12, 13, &icc, &size), 1);
    EXPECT_TRUE(icc);
    EXPECT_TRUE(icc_header_ok(icc.get(), size));
}

// ------------------------------------------------------------------ refusals

// Files cut anywhere, animations and size claims beyond the bounds are
// refused with one line naming the file and the reason, before any pixels.
TEST(WebpAvifDecode, Refusals) {
    temp_dir dir;
    const std::string a = dir / "a.png", b = dir / "b.png";
    testimg::write_png(a, corners(64, 48, false), 3);
    testimg::write_png(b, testimg::noise(64, 48, 7), 3);
    ASSERT_EQ(run("cwebp -quiet -q 80 " + a + " -o " + dir / "lossy.webp"), 0);
    ASSERT_EQ(run("cwebp -quiet -lossless " + a + " -o " + dir / "lossless.webp"), 0);
    ASSERT_EQ(run("avifenc -s 9 " + a + " " + dir / "still.avif"), 0);
    ASSERT_EQ(run("img2webp -loop 0 " + a + " " + b + " -o " + dir / "anim.webp"), 0);
    ASSERT_EQ(run("img2webp -loop 0 " + a + " -o " + dir / "one.webp"), 0);
    ASSERT_EQ(run("avifenc -s 9 " + a + " " + b + " " + dir / "seq.avif"), 0);

    struct row {
        const char *what;
        std::string file;
        const codec *c;
        int64_t keep;       // bytes kept of the file (0: all)
        int64_t max_pixels; // the caller's bound (0: none)
        const char *reason; // null: decodes
    } rows[] = {
        {"WebP lossy cut in its header", dir / "lossy.webp", &webp_codec, 30, 0, "truncated"},
        {"WebP lossy cut in its data", dir / "lossy.webp", &webp_codec, -40, 0, "truncated"},
        {"WebP lossless cut", dir / "lossless.webp", &webp_codec, -10, 0, "truncated"},
        {"WebP signature alone", dir / "lossy.webp", &webp_codec, 12, 0, "truncated"},
        {"WebP animation", dir / "anim.webp", &webp_codec, 0, 0, "animated WebP is not supported"},
        {"WebP one-frame animation", dir / "one.webp", &webp_codec, 0, 0, nullptr},
        {"WebP above max_pixels", dir / "lossy.webp", &webp_codec, 0, 64 * 48 - 1, "image too large"},
        {"WebP at max_pixels", dir / "lossy.webp", &webp_codec, 0, 64 * 48, nullptr},
        {"AVIF cut in its boxes", dir / "still.avif", &avif_codec, 100, 0, "truncated"},
        {"AVIF cut in its data", dir / "still.avif", &avif_codec, -20, 0, "truncated"},
        {"AVIF sequence", dir / "seq.avif", &avif_codec, 0, 0, "animated AVIF is not supported"},
        {"AVIF above max_pixels", dir / "still.avif", &avif_codec, 0, 64 * 48 - 1, "image too large"},
        {"AVIF at max_pixels", dir / "still.avif", &avif_codec, 0, 64 * 48, nullptr},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        bytes data = testimg::read_file(r.file);
        ASSERT_FALSE(data.empty());
        if (r.keep > 0) data.resize((size_t)r.keep);
        if (r.keep < 0) data.resize(data.size() - (size_t)-r.keep);
        decode_options o;
        o.max_pixels = r.max_pixels;
        rgba_image image{};
        image_meta meta;
        clear_err();
        const int ok = r.c->decode("in", data.data(), (int64_t)data.size(), o, &image, &meta);
        free(image.pixels);
        if (!r.reason) {
            EXPECT_EQ(ok, 1) << s_err;
            continue;
        }
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(image.pixels, nullptr);
        EXPECT_EQ(std::string(s_err), std::string("cannot decode in (") + r.reason + ")");
    }
}

// A lossless WebP whose header claims 16384 x 16384 pixels: refused by
// max_pixels before the decoder allocates its picture.
TEST(WebpAvifDecode, OversizedClaimRefusedBeforeDecoding) {
    temp_dir dir;
    const std::string png = dir / "in.png", webp = dir / "in.webp";
    testimg::write_png(png, testimg::solid(4, 4, {1, 2, 3, 255}), 3);
    ASSERT_EQ(run("cwebp -quiet -lossless " + png + " -o " + webp), 0);
    bytes data = testimg::read_file(webp);
    // RIFF(12) + "VP8L" + size(4) + signature 0x2f, then 14 bits of width-1
    // and 14 of height-1.
    ASSERT_GE(data.size(), 25u);
    ASSERT_EQ(memcmp(&data[12], "VP8L", 4), 0);
    const uint32_t bits = 16383u | 16383u << 14 | (uint32_t)(data[24] >> 4 & 0x0F) << 28;
    for (int i = 0; i < 4; ++i) data[21 + i] = (unsigned char)(bits >> (8 * i));
    decode_options o;
    o.max_pixels = 1 << 20;
    rgba_image image{};
    image_meta meta;
    EXPECT_EQ(webp_codec.decode("big", data.data(), (int64_t)data.size(), o, &image, &meta), 0);
    EXPECT_STREQ(s_err, "cannot decode big (image too large)");
    EXPECT_EQ(image.pixels, nullptr);
}

// ------------------------------------------------------------------ encoding

// The rows' files, decoded by dwebp and avifdec: lossless gives every
// sample back (alpha and the colour under transparent pixels included),
// lossy comes close, alpha stays.
TEST(WebpAvifEncode, FilesDecodeIndependently) {
    temp_dir dir;
    struct row {
        const char *what;
        const codec *c;
        bool lossless, alpha;
        double mean; // the largest mean sample difference allowed
    } rows[] = {
        {"WebP lossless, alpha", &webp_codec, true, true, 0}, {"WebP lossless, opaque", &webp_codec, true, false, 0},
        {"WebP lossy, alpha", &webp_codec, false, true, 4},   {"WebP lossy, opaque", &webp_codec, false, false, 4},
        {"AVIF lossless, alpha", &avif_codec, true, true, 0}, {"AVIF lossless, opaque", &avif_codec, true, false, 0},
        {"AVIF lossy, alpha", &avif_codec, false, true, 4},   {"AVIF lossy, opaque", &avif_codec, false, false, 4},
    };
    for (const row &r : rows) {
        for (bool release : {false, true}) {
            SCOPED_TRACE(testing::Message() << r.what << (release ? ", pixels released" : ""));
            // Noise for the exact modes (every sample counts, alpha 0
            // included); a smooth picture for the lossy ones.
            testimg::rgba src = r.lossless ? testimg::noise(37, 23, 5, r.alpha) : corners(64, 40, r.alpha);
            byte_ptr pixels = copy_pixels(src);
            rgba_image image{src.width, src.height, pixels.release(), 8};
            encode_options o;
            o.quality = 90;
            o.lossless = r.lossless;
            o.release_pixels = release;
            byte_buffer out;
            ASSERT_EQ(r.c->encode(&image, o, &out), 1);
            free(image.pixels);
            ASSERT_GT(out.size, 0);
            const std::string path = dir / (r.c == &avif_codec ? "out.avif" : "out.webp");
            testimg::write_file(path, bytes(out.data.get(), out.data.get() + out.size));
            testimg::rgba back = reference(path, r.c == &avif_codec, dir);
            ASSERT_EQ(back.width, src.width);
            ASSERT_EQ(back.height, src.height);
            if (r.lossless) {
                EXPECT_EQ(back.pixels, src.pixels);
                continue;
            }
            // The colour under fully transparent pixels is free in lossy files.
            testimg::bytes seen = src.pixels, got = back.pixels;
            for (size_t i = 0; i < seen.size(); i += 4)
                if (seen[i + 3] == 0) memset(&seen[i], 0, 4), memset(&got[i], 0, 4);
            EXPECT_LE(mean_diff(got.data(), seen.data(), seen.size()), r.mean);
            if (!r.alpha) continue;
            // Alpha kept: the transparent quarter stays transparent, the
            // opaque half opaque.
            EXPECT_LE(back.at(src.width - 1, src.height - 1)[3], 8);
            EXPECT_GE(back.at(0, 0)[3], 247);
        }
    }
}

// The same picture in the same settings makes the same file whether the
// encoder may take over its pixels or not.
TEST(WebpAvifEncode, ReleasingPixelsChangesNoByte) {
    const testimg::rgba src = corners(48, 32, true);
    for (const codec *c : {&webp_codec, &avif_codec})
        for (bool lossless : {false, true}) {
            SCOPED_TRACE(testing::Message() << c->name << (lossless ? " lossless" : " lossy"));
            byte_buffer files[2];
            for (int release = 0; release < 2; ++release) {
                rgba_image image{src.width, src.height, copy_pixels(src).release(), 8};
                encode_options o;
                o.lossless = lossless;
                o.release_pixels = release == 1;
                ASSERT_EQ(c->encode(&image, o, &files[release]), 1);
                free(image.pixels);
            }
            ASSERT_EQ(files[0].size, files[1].size);
            EXPECT_EQ(0, memcmp(files[0].data.get(), files[1].data.get(), (size_t)files[0].size));
        }
}

// A quality that cannot fit the limit gives an empty result (no failure);
// one that fits gives the file it gives without a limit. A higher quality
// never makes a smaller file here.
TEST(WebpAvifEncode, LimitAndQuality) {
    const testimg::rgba src = testimg::noise(64, 64, 3);
    for (const codec *c : {&webp_codec, &avif_codec}) {
        SCOPED_TRACE(c->name);
        int64_t previous = 0;
        for (int q : {10, 50, 90}) {
            byte_buffer free_run, tight, loose;
            encode_options o;
            o.quality = q;
            rgba_image image{src.width, src.height, copy_pixels(src).release(), 8};
            ASSERT_EQ(c->encode(&image, o, &free_run), 1);
            EXPECT_GE(free_run.size, previous);
            previous = free_run.size;
            o.limit = free_run.size; // "fewer bytes than" this
            ASSERT_EQ(c->encode(&image, o, &tight), 1);
            EXPECT_EQ(tight.size, 0);
            o.limit = free_run.size + 1;
            ASSERT_EQ(c->encode(&image, o, &loose), 1);
            ASSERT_EQ(loose.size, free_run.size);
            EXPECT_EQ(0, memcmp(loose.data.get(), free_run.data.get(), (size_t)loose.size));
            free(image.pixels);
        }
    }
}

// The mean squared luma difference of two pictures of one size.
double luma_mse(const testimg::rgba &a, const testimg::rgba &b) {
    double sum = 0;
    for (size_t i = 0; i + 3 < a.pixels.size(); i += 4) {
        const double d = 0.299 * (a.pixels[i] - b.pixels[i]) + 0.587 * (a.pixels[i + 1] - b.pixels[i + 1]) +
                         0.114 * (a.pixels[i + 2] - b.pixels[i + 2]);
        sum += d * d;
    }
    return sum / (double)(a.pixels.size() / 4);
}

// The loop filter chosen per picture never leaves a file that dwebp
// decodes farther from its source than libwebp's own filter at the same
// quality, nor one more than a little larger: on a picture of flat bands
// and on noise, where turning the filter off or down would show.
TEST(WebpAvifEncode, WebpFilterChoiceKeepsTheCloserFile) {
    temp_dir dir;
    struct row {
        const char *what;
        testimg::rgba src;
    } rows[] = {
        {
            "soft bands",
            testimg::make(
                320, 320,
                [](int x, int y) {
                    const int v = 90 + 7 * ((x + 2 * y) / 24 % 5) + y / 8;
                    return testimg::px{(unsigned char)v, (unsigned char)(v + 20), (unsigned char)(v + 45), 255};
                }),
        },
        {"noise", testimg::noise(320, 320, 11)},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        testimg::rgba back[2];
        int64_t size[2];
        for (int chosen = 0; chosen < 2; ++chosen) {
            rgba_image image{r.src.width, r.src.height, copy_pixels(r.src).release(), 8};
            encode_options o;
            o.quality = 75;
            webp_settings s;
            s.choose_filter = chosen == 1;
            byte_buffer out;
            ASSERT_EQ(webp_encode_with(&image, o, s, &out), 1);
            free(image.pixels);
            size[chosen] = out.size;
            const std::string path = dir / "filter.webp";
            testimg::write_file(path, bytes(out.data.get(), out.data.get() + out.size));
            back[chosen] = reference(path, false, dir);
            ASSERT_EQ(back[chosen].pixels.size(), r.src.pixels.size());
        }
        const double own = luma_mse(back[0], r.src), picked = luma_mse(back[1], r.src);
        EXPECT_LE(size[1], size[0] + size[0] / 50);
        EXPECT_LE(picked, own * 1.001);
    }
}

// A lossy encoding of a picture of few colours gives way to the exact
// coding when that is no larger: two-colour shapes (opaque, and over
// transparency) come back from dwebp sample for sample in a lossless file,
// no larger than the lossy one; a dithered grey ramp of 200 levels, whose
// exact coding costs far more, and noise of every colour stay lossy. With
// a limit the lossy file cannot meet but the exact one can, the exact file
// is the result.
TEST(WebpAvifEncode, WebpFewColoursKeepTheExactFileWhenSmaller) {
    temp_dir dir;
    auto shapes = [](bool alpha) {
        return testimg::make(256, 192, [alpha](int x, int y) {
            const bool ink = (x - 128) * (x - 128) + (y - 96) * (y - 96) < 60 * 60 || (x / 32 + y / 48) % 5 == 0;
            if (!ink) return testimg::px{250, 250, 240, (unsigned char)(alpha ? 0 : 255)};
            return testimg::px{20, 60, 140, 255};
        });
    };
    struct row {
        const char *what;
        testimg::rgba src;
        bool exact;
    } rows[] = {
        {"two colours", shapes(false), true},
        {"two colours over transparency", shapes(true), true},
        {"dithered grey ramp",
         testimg::make(256, 192,
                       [](int x, int y) {
                           const auto v = (unsigned char)(28 + (x * 200 + ((x * 7 + y * 13) % 11) * 23) / 256);
                           return testimg::px{v, v, v, 255};
                       }),
         false},
        {"noise", testimg::noise(256, 192, 5), false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        int64_t size[2];
        bytes file[2];
        for (int choose = 0; choose < 2; ++choose) {
            rgba_image image{r.src.width, r.src.height, copy_pixels(r.src).release(), 8};
            encode_options o;
            o.quality = 75;
            o.release_pixels = true;
            webp_settings s;
            s.exact_when_smaller = choose == 1;
            byte_buffer out;
            ASSERT_EQ(webp_encode_with(&image, o, s, &out), 1);
            free(image.pixels);
            size[choose] = out.size;
            file[choose] = bytes(out.data.get(), out.data.get() + out.size);
        }
        ASSERT_GT(size[1], 30);
        const bool lossless = memcmp(file[1].data() + 12, "VP8L", 4) == 0;
        EXPECT_EQ(lossless, r.exact);
        EXPECT_LE(size[1], size[0]);
        const std::string path = dir / "few.webp";
        testimg::write_file(path, file[1]);
        const testimg::rgba back = reference(path, false, dir);
        ASSERT_EQ(back.pixels.size(), r.src.pixels.size());
        if (r.exact) {
            EXPECT_EQ(back.pixels, r.src.pixels);
            // A limit between the two sizes: only the exact file fits.
            ASSERT_LT(size[1] + 1, size[0]);
            rgba_image image{r.src.width, r.src.height, copy_pixels(r.src).release(), 8};
            encode_options o;
            o.quality = 75;
            o.limit = size[1] + 1;
            byte_buffer out;
            ASSERT_EQ(webp_encode_with(&image, o, webp_settings{}, &out), 1);
            free(image.pixels);
            EXPECT_EQ(bytes(out.data.get(), out.data.get() + out.size), file[1]);
        } else {
            EXPECT_EQ(file[1], file[0]);
        }
    }
}

// A grey picture is coded as luma alone: avifdec reports 4:0:0 and gives
// back grey pixels close to the source (alpha kept), in a file no larger
// than the 4:2:0 one at the same quality; a picture in colour stays 4:2:0.
TEST(WebpAvifEncode, AvifGreyCodedAsLumaAlone) {
    temp_dir dir;
    auto ramp = [](bool grey, bool alpha) {
        return testimg::make(96, 64, [grey, alpha](int x, int y) {
            const auto v = (unsigned char)(30 + x * 2 + (y / 16) * 5);
            testimg::px p{v, grey ? v : (unsigned char)(220 - y * 2), v, 255};
            if (alpha && x < 24) p.a = (unsigned char)(y * 4);
            return p;
        });
    };
    struct row {
        const char *what;
        testimg::rgba src;
        const char *format;
    } rows[] = {
        {"grey", ramp(true, false), "YUV400"},
        {"grey with alpha", ramp(true, true), "YUV400"},
        {"colour", ramp(false, false), "YUV420"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        int64_t size[2];
        for (int luma = 0; luma < 2; ++luma) {
            rgba_image image{r.src.width, r.src.height, copy_pixels(r.src).release(), 8};
            encode_options o;
            o.quality = 60;
            avif_settings s;
            s.grey_luma = luma == 1;
            byte_buffer out;
            ASSERT_EQ(avif_encode_with(&image, o, s, &out), 1);
            free(image.pixels);
            size[luma] = out.size;
            if (!luma) continue;
            const std::string path = dir / "grey.avif", info = dir / "info.txt";
            testimg::write_file(path, bytes(out.data.get(), out.data.get() + out.size));
            ASSERT_EQ(std::system(("avifdec --info '" + path + "' >'" + info + "' 2>&1").c_str()), 0);
            const bytes text = testimg::read_file(info);
            EXPECT_NE(std::string(text.begin(), text.end()).find(std::string("Format         : ") + r.format),
                      std::string::npos);
            const testimg::rgba back = reference(path, true, dir);
            ASSERT_EQ(back.pixels.size(), r.src.pixels.size());
            EXPECT_LE(mean_diff(back.pixels.data(), r.src.pixels.data(), r.src.pixels.size()), 3);
            if (strcmp(r.format, "YUV400") != 0) continue;
            for (size_t i = 0; i < back.pixels.size(); i += 4) {
                ASSERT_EQ(back.pixels[i], back.pixels[i + 1]);
                ASSERT_EQ(back.pixels[i], back.pixels[i + 2]);
            }
        }
        EXPECT_LE(size[1], size[0]);
    }
}

// The profile goes into the file: webpmux and exiftool read it back.
TEST(WebpAvifEncode, ProfileEmbedded) {
    temp_dir dir;
    const bytes icc = testimg::read_file(srgb_icc);
    ASSERT_FALSE(icc.empty());
    image_meta meta;
    meta.icc.reset((unsigned char *)malloc(icc.size()));
    memcpy(meta.icc.get(), icc.data(), icc.size());
    meta.icc_size = icc.size();
    const testimg::rgba src = corners(16, 16, true);
    for (const codec *c : {&webp_codec, &avif_codec})
        for (bool lossless : {false, true}) {
            SCOPED_TRACE(testing::Message() << c->name << (lossless ? " lossless" : " lossy"));
            rgba_image image{src.width, src.height, copy_pixels(src).release(), 8};
            encode_options o;
            o.lossless = lossless;
            o.meta = &meta;
            byte_buffer out;
            ASSERT_EQ(c->encode(&image, o, &out), 1);
            free(image.pixels);
            const std::string path = dir / (std::string("p.") + c->name), got = dir / "got.icc";
            testimg::write_file(path, bytes(out.data.get(), out.data.get() + out.size));
            std::remove(got.c_str());
            const std::string cmd = c == &webp_codec ? "webpmux -get icc " + path + " -o " + got
                                                     : "exiftool -b -icc_profile " + path + " > " + got;
            ASSERT_EQ(std::system((cmd + " 2>/dev/null").c_str()), 0) << cmd;
            EXPECT_EQ(testimg::read_file(got), icc);
            // Our own decoder finds it too, with the pixels.
            decoded_file d;
            decode_with(*c, path, &d);
            ASSERT_EQ(d.ok, 1) << d.error;
            ASSERT_TRUE(d.meta.icc);
            EXPECT_EQ(bytes(d.meta.icc.get(), d.meta.icc.get() + d.meta.icc_size), icc);
        }
}

// The lossless fallback of a WebP input: its own bitstream, the same
// pixels by dwebp, its EXIF chunk gone, the profile the one given.
TEST(WebpAvifEncode, WebpKeepsItsBitstreamWithoutMetadata) {
    temp_dir dir;
    const std::string png = dir / "in.png", plain = dir / "plain.webp", tagged = dir / "tagged.webp";
    testimg::write_png(png, corners(30, 20, true), 4);
    testimg::write_file(dir / "exif.bin", exif_block(6));
    ASSERT_EQ(run("cwebp -quiet -q 60 " + png + " -o " + plain), 0);
    ASSERT_EQ(run("webpmux -set exif " + dir / "exif.bin" + " " + plain + " -o " + dir / "e.webp"), 0);
    ASSERT_EQ(run("webpmux -set icc " + std::string(srgb_icc) + " " + dir / "e.webp" + " -o " + tagged), 0);
    const bytes in = testimg::read_file(tagged);
    const testimg::rgba want = reference(tagged, false, dir);
    for (bool profile : {false, true}) {
        SCOPED_TRACE(profile ? "profile kept" : "profile dropped");
        image_meta meta;
        const bytes icc = testimg::read_file(srgb_icc);
        if (profile) {
            meta.icc.reset((unsigned char *)malloc(icc.size()));
            memcpy(meta.icc.get(), icc.data(), icc.size());
            meta.icc_size = icc.size();
        }
        byte_buffer out;
        ASSERT_EQ(webp_codec.keep(in.data(), (int64_t)in.size(), &meta, &out), 1);
        const std::string kept = dir / "kept.webp";
        testimg::write_file(kept, bytes(out.data.get(), out.data.get() + out.size));
        EXPECT_EQ(reference(kept, false, dir).pixels, want.pixels);
        EXPECT_NE(run("webpmux -get exif " + kept + " -o " + dir / "x.bin"), 0);
        const bool has_icc = run("webpmux -get icc " + kept + " -o " + dir / "got.icc") == 0;
        EXPECT_EQ(has_icc, profile);
        if (has_icc) {
            EXPECT_EQ(testimg::read_file(dir / "got.icc"), icc);
        }
    }
}

// ------------------------------------------------------------------ through the API

// The classic functions write WebP and AVIF by the output's extension: the
// quality mode keeps alpha (nothing composited on white) and the size; the
// target mode's file fits its budget.
TEST(WebpAvifApi, QualityKeepsAlphaAndTargetFits) {
    temp_dir dir;
    const std::string png = dir / "in.png";
    const testimg::rgba src = corners(96, 64, true);
    testimg::write_png(png, src, 4);
    for (const char *ext : {"webp", "AVIF"}) {
        SCOPED_TRACE(ext);
        const bool avif = ext[0] == 'A';
        const std::string q = dir / (std::string("q.") + ext), t = dir / (std::string("t.") + ext);
        ASSERT_EQ(tarvel_quality(png.c_str(), q.c_str(), 60), 1) << tarvel_last_error();
        testimg::rgba back = reference(q, avif, dir);
        ASSERT_EQ(back.width, src.width);
        ASSERT_EQ(back.height, src.height);
        EXPECT_LE(back.at(src.width - 1, src.height - 1)[3], 8); // the transparent quarter
        for (int budget : {1500, 4000}) {
            ASSERT_EQ(tarvel_target_size(png.c_str(), t.c_str(), budget), 1) << tarvel_last_error();
            EXPECT_LE(testimg::size_of(t), budget);
            EXPECT_EQ(reference(t, avif, dir).width, src.width);
        }
    }
}

} // namespace
