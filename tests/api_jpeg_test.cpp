// JPEG through the public header: what the library decodes from every kind
// of JPEG (compared with libjpeg-turbo's djpeg), the inputs it refuses and
// their texts, the files its encoder writes (compared with cjpeg
// -optimize), and the lossless rewrite of a JPEG's coefficients.
// Fixtures are made by the tests with cjpeg, jpegtran and ImageMagick.
#include <cmath>
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "tarvel_testing.h"

// jpeglib.h needs size_t and FILE declared first.
#include <cstdio>
#include <jpeglib.h>

using testimg::bytes;
using testimg::rgba;
using testimg::temp_dir;
using tt::last_error;
using tt::stats;

namespace {

std::string shq(const std::string &s) { return "'" + s + "'"; }

// Runs a shell command, quiet; its exit status (-1 when it did not exit).
int sh_status(const std::string &cmd) {
    int r = system((cmd + " 2>/dev/null").c_str());
    return WIFEXITED(r) ? WEXITSTATUS(r) : -1;
}
bool sh(const std::string &cmd) { return sh_status(cmd) == 0; }

void write_ppm(const std::string &path, const rgba &img) {
    std::string head = "P6\n" + std::to_string(img.width) + " " + std::to_string(img.height) + "\n255\n";
    bytes b(head.begin(), head.end());
    for (size_t i = 0; i < img.pixels.size(); i += 4) b.insert(b.end(), &img.pixels[i], &img.pixels[i] + 3);
    testimg::write_file(path, b);
}

// A binary PGM or PPM with maxval 255, as RGB; empty when it is none.
bytes read_pnm_rgb(const std::string &path, int *w = nullptr, int *h = nullptr) {
    bytes b = testimg::read_file(path);
    int width = 0, height = 0, maxval = 0, used = 0;
    char kind = 0;
    if (b.size() < 3 || sscanf((const char *)b.data(), "P%c %d %d %d%n", &kind, &width, &height, &maxval, &used) != 4 ||
        maxval != 255 || (kind != '5' && kind != '6'))
        return {};
    int channels = kind == '5' ? 1 : 3;
    size_t start = (size_t)used + 1, n = (size_t)width * height;
    if (b.size() != start + n * channels) return {};
    bytes rgb;
    for (size_t i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k) rgb.push_back(b[start + i * channels + (channels == 3 ? k : 0)]);
    if (w) *w = width;
    if (h) *h = height;
    return rgb;
}

// djpeg's decoding of a JPEG, as RGB (djpeg exits 2 after a warning).
bytes djpeg_rgb(const temp_dir &dir, const std::string &jpg) {
    std::string out = dir / "djpeg.pnm";
    int status = sh_status("djpeg -pnm -outfile " + shq(out) + " " + shq(jpg));
    if (status != 0 && status != 2) return {};
    return read_pnm_rgb(out);
}

// The library's decoding of a JPEG, as RGB: written losslessly as a PNG and
// read back with libpng (every alpha must be 255).
bytes library_rgb(const temp_dir &dir, const std::string &jpg) {
    std::string png = dir / "decoded.png";
    if (tarvel_lossless(jpg.c_str(), png.c_str()) != 1) return {};
    testimg::decoded d = testimg::read_png(png);
    bytes rgb;
    for (size_t i = 0; i < d.pixels.size(); i += d.channels) {
        const unsigned char *p = &d.pixels[i];
        for (int k = 0; k < 3; ++k) rgb.push_back(d.channels >= 3 ? p[k] : p[0]);
        if ((d.channels == 2 && p[1] != 255) || (d.channels == 4 && p[3] != 255)) return {};
    }
    return rgb;
}

// A photo-like picture with odd sides (partial MCUs in both directions):
// smooth colour with grain.
rgba photo(int w = 67, int h = 45) {
    rgba grain = testimg::noise(w, h, 12);
    return testimg::make(w, h, [&](int x, int y) {
        const unsigned char *g = grain.at(x, y);
        return testimg::px{(unsigned char)(x * 255 / w * 3 / 4 + g[0] / 4),
                           (unsigned char)(y * 255 / h * 3 / 4 + g[1] / 4), (unsigned char)(128 + (g[2] >> 3)), 255};
    });
}

// A JPEG fixture: made from src.ppm by a command (%IN% and %OUT% replaced).
struct fixture {
    const char *name;
    const char *command;
};

const fixture fixtures[] = {
    {"444", "cjpeg -quality 90 -sample 1x1 -outfile %OUT% %IN%"},
    {"422", "cjpeg -quality 90 -sample 2x1 -outfile %OUT% %IN%"},
    {"420", "cjpeg -quality 90 -sample 2x2 -outfile %OUT% %IN%"},
    {"440", "cjpeg -quality 90 -sample 1x2 -outfile %OUT% %IN%"},
    {"progressive", "cjpeg -quality 85 -progressive -outfile %OUT% %IN%"},
    {"grey", "cjpeg -quality 85 -grayscale -outfile %OUT% %IN%"},
    {"grey-progressive", "cjpeg -grayscale -progressive -outfile %OUT% %IN%"},
    {"arithmetic", "cjpeg -arithmetic -outfile %OUT% %IN%"},
    {"arithmetic-progressive", "cjpeg -arithmetic -progressive -outfile %OUT% %IN%"},
    {"restart-every-row", "cjpeg -restart 1 -outfile %OUT% %IN%"},
    {"restart-every-3-mcus", "cjpeg -restart 3B -outfile %OUT% %IN%"},
    {"rgb-components", "cjpeg -rgb -outfile %OUT% %IN%"},
    {"adobe-cmyk", "convert %IN% -colorspace CMYK -quality 90 %OUT%"},
};

std::string make_fixture(const temp_dir &dir, const fixture &f) {
    std::string src = dir / "src.ppm", out = dir / (std::string(f.name) + ".jpg");
    if (!testimg::exists(src)) write_ppm(src, photo());
    std::string cmd = f.command;
    cmd.replace(cmd.find("%OUT%"), 5, shq(out));
    cmd.replace(cmd.find("%IN%"), 4, shq(src));
    EXPECT_TRUE(sh(cmd)) << cmd;
    return out;
}

size_t find_marker(const bytes &b, unsigned char code) {
    for (size_t i = 2; i + 1 < b.size(); ++i)
        if (b[i] == 0xFF && b[i + 1] == code) return i;
    return std::string::npos;
}

TEST(JpegDecoding, EveryKindEqualsDjpeg) {
    temp_dir dir;
    for (const fixture &f : fixtures) {
        SCOPED_TRACE(f.name);
        std::string jpg = make_fixture(dir, f);
        bytes want = djpeg_rgb(dir, jpg);
        ASSERT_EQ(want.size(), 67u * 45 * 3);
        EXPECT_TRUE(library_rgb(dir, jpg) == want);
        EXPECT_EQ(last_error(), "");
    }
}

// Warnings real files carry are no failure: stray bytes before a marker
// (libjpeg: "extraneous bytes"), or bytes after the end of the image.
TEST(JpegDecoding, StrayBytesAreNoFailure) {
    temp_dir dir;
    std::string jpg = make_fixture(dir, fixtures[2]);
    bytes b = testimg::read_file(jpg);
    size_t dqt = find_marker(b, 0xDB);
    ASSERT_NE(dqt, std::string::npos);
    b.insert(b.begin() + (long)dqt, {0x00, 0x12, 0x34});
    b.insert(b.end(), {0x00, 0x00, 0xFF});
    std::string stray = dir / "stray.jpg";
    testimg::write_file(stray, b);
    bytes want = djpeg_rgb(dir, stray);
    ASSERT_FALSE(want.empty());
    EXPECT_TRUE(library_rgb(dir, stray) == want);
    EXPECT_EQ(last_error(), "");
}

// Inputs that are no whole image, refused with the same text by quality
// mode, lossless to PNG and the lossless JPEG rewrite; nothing is written.
TEST(JpegDecoding, BrokenInputsAreRefusedWithTheirTexts) {
    temp_dir dir;
    bytes baseline = testimg::read_file(make_fixture(dir, fixtures[2]));
    bytes progressive = testimg::read_file(make_fixture(dir, fixtures[4]));
    ASSERT_FALSE(baseline.empty());
    ASSERT_FALSE(progressive.empty());
    size_t sof = find_marker(baseline, 0xC0);
    ASSERT_NE(sof, std::string::npos);
    auto with_frame = [&](int precision, int height, int width) {
        bytes b = baseline;
        b[sof + 4] = (unsigned char)precision;
        b[sof + 5] = (unsigned char)(height >> 8), b[sof + 6] = (unsigned char)height;
        b[sof + 7] = (unsigned char)(width >> 8), b[sof + 8] = (unsigned char)width;
        return b;
    };
    // The last scan of a progressive file, repeated until there are 600.
    bytes many_scans = progressive;
    {
        size_t last_sos = 0;
        for (size_t i = 2; i + 1 < progressive.size(); ++i)
            if (progressive[i] == 0xFF && progressive[i + 1] == 0xDA) last_sos = i;
        ASSERT_GT(last_sos, 0u);
        bytes scan(progressive.begin() + (long)last_sos, progressive.end() - 2);
        many_scans.resize(progressive.size() - 2);
        for (int i = 0; i < 600; ++i) many_scans.insert(many_scans.end(), scan.begin(), scan.end());
        many_scans.insert(many_scans.end(), {0xFF, 0xD9});
    }
    const struct {
        const char *name;
        bytes data;
        const char *reason;
    } cases[] = {
        {"soi-only", {0xFF, 0xD8}, "truncated"},
        {"baseline-cut-in-half", bytes(baseline.begin(), baseline.begin() + (long)baseline.size() / 2), "truncated"},
        {"baseline-without-eoi", bytes(baseline.begin(), baseline.end() - 2), "truncated"},
        {"progressive-without-eoi", bytes(progressive.begin(), progressive.end() - 2), "truncated"},
        {"progressive-cut-at-two-thirds",
         bytes(progressive.begin(), progressive.begin() + (long)progressive.size() * 2 / 3), "truncated"},
        {"600-scans", many_scans, "too many scans"},
        {"12-bit-samples", with_frame(12, 45, 67), "Unsupported JPEG data precision 12"},
        {"frame-over-the-rgba-bound", with_frame(8, 60000, 60000), "image too large"},
        // (More pixels than the entropy-coded data can hold.)
        {"side-over-65500", with_frame(8, 45, 65535), "truncated"},
        {"no-frame", {0xFF, 0xD8, 0xFF, 0xD9}, "JPEG datastream contains no image"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string in = dir / (std::string(c.name) + ".jpg");
        testimg::write_file(in, c.data);
        std::string before = tt::seed_stats(dir);
        std::string want = "cannot decode " + in + " (" + c.reason + ")";
        for (const char *out_name : {"q.jpg", "l.png", "l.jpg"}) {
            SCOPED_TRACE(out_name);
            std::string out = dir / out_name;
            int r = std::string(out_name) == "q.jpg" ? tarvel_quality(in.c_str(), out.c_str(), 75)
                                                     : tarvel_lossless(in.c_str(), out.c_str());
            EXPECT_EQ(r, 0);
            EXPECT_EQ(last_error(), want);
            EXPECT_EQ(stats(), before);
            EXPECT_FALSE(testimg::exists(out));
        }
    }
}

// Root mean squared error of a decoding against the picture (RGB).
double rms_rgb(const rgba &img, const bytes &rgb) {
    double sum = 0;
    size_t n = (size_t)img.width * img.height;
    for (size_t i = 0; i < n; ++i)
        for (int k = 0; k < 3; ++k) {
            double d = (double)img.pixels[i * 4 + k] - rgb[i * 3 + k];
            sum += d * d;
        }
    return std::sqrt(sum / (double)(n * 3));
}

// The encoder keeps the meaning of libjpeg's quality scale: at every
// quality its files decode (djpeg) no further from the picture than
// cjpeg -optimize's of the same quality and chroma sampling (a small
// margin allowed), its tables have libjpeg's extremes (all 255 at quality
// 1, all 1 at 100; the luma DC step at 50 no coarser than libjpeg's 16)
// and no step grows with
// quality, and a higher quality never gives a smaller file. A picture
// whose every pixel is grey gets one component.
TEST(JpegEncoding, KeepsTheQualityScaleOfCjpeg) {
    temp_dir dir;
    rgba colour = photo();
    rgba grey = testimg::make(67, 45, [&](int x, int y) {
        unsigned char v = colour.at(x, y)[1];
        return testimg::px{v, v, v, 255};
    });
    std::string png = dir / "in.png", ppm = dir / "in.ppm", grey_png = dir / "grey.png", grey_ppm = dir / "grey.ppm";
    testimg::write_png(png, colour, 3);
    write_ppm(ppm, colour);
    testimg::write_png(grey_png, grey, 1);
    write_ppm(grey_ppm, grey);
    std::vector<int> previous_table;
    size_t previous_size = 0, previous_grey_size = 0;
    for (int q : {1, 30, 50, 75, 90, 91, 100}) {
        SCOPED_TRACE(q);
        std::string out = dir / "out.jpg", ref = dir / "ref.jpg";
        ASSERT_EQ(tarvel_quality(png.c_str(), out.c_str(), q), 1) << last_error();
        testimg::jpeg_header h = testimg::read_jpeg_header(out);
        ASSERT_TRUE(h.ok) << h.error;
        ASSERT_EQ(h.components, 3);
        ASSERT_EQ(h.quant0.size(), 64u);
        if (q == 1) {
            EXPECT_EQ(h.quant0, std::vector<int>(64, 255));
        } else if (q == 50) {
            EXPECT_LE(h.quant0[0], 16);
        } else if (q == 100) {
            EXPECT_EQ(h.quant0, std::vector<int>(64, 1));
        }
        for (size_t i = 0; i < previous_table.size(); ++i) EXPECT_LE(h.quant0[i], previous_table[i]) << i;
        previous_table = h.quant0;
        size_t size = testimg::read_file(out).size();
        EXPECT_GE(size, previous_size);
        previous_size = size;
        // cjpeg with the chroma sampling the encoder chose for the picture.
        const bool full = h.sampling[0] == std::make_pair(1, 1);
        EXPECT_TRUE(full || h.sampling[0] == std::make_pair(2, 2));
        std::string cmd = "cjpeg -optimize -quality " + std::to_string(q) + (full ? " -sample 1x1" : " -sample 2x2") +
                          " -outfile " + shq(ref) + " " + shq(ppm);
        ASSERT_TRUE(sh(cmd));
        bytes ours = djpeg_rgb(dir, out), theirs = djpeg_rgb(dir, ref);
        ASSERT_EQ(ours.size(), colour.pixels.size() / 4 * 3);
        ASSERT_EQ(theirs.size(), ours.size());
        EXPECT_LE(rms_rgb(colour, ours), 1.1 * rms_rgb(colour, theirs) + 0.5);

        ASSERT_EQ(tarvel_quality(grey_png.c_str(), out.c_str(), q), 1) << last_error();
        cmd =
            "cjpeg -optimize -grayscale -quality " + std::to_string(q) + " -outfile " + shq(ref) + " " + shq(grey_ppm);
        ASSERT_TRUE(sh(cmd));
        EXPECT_EQ(testimg::read_jpeg_header(out).components, 1);
        size = testimg::read_file(out).size();
        EXPECT_GE(size, previous_grey_size);
        previous_grey_size = size;
        ours = djpeg_rgb(dir, out), theirs = djpeg_rgb(dir, ref);
        ASSERT_EQ(ours.size(), grey.pixels.size() / 4 * 3);
        ASSERT_EQ(theirs.size(), ours.size());
        EXPECT_LE(rms_rgb(grey, ours), 1.1 * rms_rgb(grey, theirs) + 0.5);
    }
}

// A single pixel that is not grey keeps all three components.
TEST(JpegEncoding, OneColouredPixelKeepsThreeComponents) {
    temp_dir dir;
    rgba img = testimg::solid(16, 16, {90, 90, 90, 255});
    img.at(15, 15)[2] = 91;
    std::string png = dir / "in.png", out = dir / "out.jpg";
    testimg::write_png(png, img, 3);
    ASSERT_EQ(tarvel_quality(png.c_str(), out.c_str(), 80), 1);
    EXPECT_EQ(testimg::read_jpeg_header(out).components, 3);
}

// JPEG to JPEG at a fixed quality, on inputs of every common layout and
// coding: the file decodes at the input's size with the components asked
// for; it is as close to the input as cjpeg -optimize's file of the same
// quality made from the input's pixels (a small margin allowed); the result
// record names the size and quality. A 4:2:0 or grey input keeps its layout
// (its coefficients are requantized), whatever its entropy coding: the
// same picture stored baseline, progressive or arithmetic gives the same
// file. A 4:2:0 file of a grey picture becomes one component.
TEST(JpegToJpeg, EveryLayoutAtAFixedQuality) {
    temp_dir dir;
    rgba grey_picture = testimg::make(67, 45, [&](int x, int y) {
        unsigned char v = (unsigned char)(x * 3 + y * 2 + ((x * 7 + y * 13) % 17));
        return testimg::px{v, v, v, 255};
    });
    write_ppm(dir / "grey.ppm", grey_picture);
    ASSERT_TRUE(sh("cjpeg -quality 90 -outfile " + shq(dir / "grey-in-colour.jpg") + " " + shq(dir / "grey.ppm")));
    // The coefficients of a 4:2:0 file and a grey one in other codings
    // (inputs of a quality above the output's: re-encoding a file at its
    // own quality favours the peer, whose tables are the input's).
    const std::string base = make_fixture(dir, fixtures[2]), grey = make_fixture(dir, fixtures[5]);
    for (const char *coding : {"progressive", "arithmetic", "restart 3B"}) {
        std::string name = std::string("420-") + coding;
        name = name.substr(0, name.find(' '));
        ASSERT_TRUE(
            sh(std::string("jpegtran -") + coding + " -outfile " + shq(dir / (name + ".jpg")) + " " + shq(base)));
    }
    ASSERT_TRUE(sh("jpegtran -progressive -outfile " + shq(dir / "grey-progressive.jpg") + " " + shq(grey)));
    // Stripes of saturated colour, stored with halved chroma: the chroma
    // stays halved (it holds nothing finer to keep).
    write_ppm(dir / "stripes.ppm", testimg::make(67, 45, [](int x, int y) {
                  return ((x + y / 3) / 2) % 2 ? testimg::px{230, 20, 20, 255} : testimg::px{20, 20, 230, 255};
              }));
    ASSERT_TRUE(
        sh("cjpeg -quality 95 -sample 2x2 -outfile " + shq(dir / "stripes-420.jpg") + " " + shq(dir / "stripes.ppm")));
    struct row {
        const char *name;
        int components;
        std::pair<int, int> luma; // sampling of the output; (0, 0): the encoder's choice
    };
    const row rows[] = {
        {"420", 3, {2, 2}},  {"420-progressive", 3, {2, 2}},  {"420-arithmetic", 3, {2, 2}}, {"420-restart", 3, {2, 2}},
        {"grey", 1, {1, 1}}, {"grey-progressive", 1, {1, 1}}, {"grey-in-colour", 1, {1, 1}}, {"444", 3, {0, 0}},
        {"422", 3, {0, 0}},  {"stripes-420", 3, {2, 2}},
    };
    bytes first_420;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        std::string in = dir / (std::string(r.name) + ".jpg");
        if (!testimg::exists(in))
            for (const fixture &f : fixtures)
                if (std::string(f.name) == r.name) in = make_fixture(dir, f);
        ASSERT_TRUE(testimg::exists(in));
        std::string out = dir / (std::string(r.name) + ".out.jpg");
        tarvel_options o;
        tarvel_options_init(&o);
        o.quality = 75;
        tarvel_result res;
        res.size = sizeof res;
        ASSERT_EQ(tarvel_compress(in.c_str(), out.c_str(), &o, &res), 1) << last_error();
        EXPECT_EQ(res.quality, 75);
        EXPECT_EQ(res.output_width, 67);
        EXPECT_EQ(res.output_height, 45);
        EXPECT_EQ(res.input_width, 67);
        testimg::jpeg_header h = testimg::read_jpeg_header(out);
        ASSERT_TRUE(h.ok) << h.error;
        EXPECT_EQ(h.components, r.components);
        if (r.luma.first) {
            EXPECT_EQ(h.sampling[0], r.luma);
        }
        // Against cjpeg from the input's own pixels, at the sampling chosen.
        bytes source = djpeg_rgb(dir, in), ours = djpeg_rgb(dir, out);
        ASSERT_EQ(source.size(), (size_t)67 * 45 * 3);
        ASSERT_EQ(ours.size(), source.size());
        rgba source_rgba = testimg::make(67, 45, [&](int x, int y) {
            const unsigned char *p = &source[((size_t)y * 67 + x) * 3];
            return testimg::px{p[0], p[1], p[2], 255};
        });
        write_ppm(dir / "decoded.ppm", source_rgba);
        const bool full = h.sampling[0] == std::make_pair(1, 1);
        std::string ref = dir / "ref.jpg";
        ASSERT_TRUE(sh(std::string("cjpeg -optimize -quality 75 ") + (r.components == 1 ? "-grayscale " : "") +
                       (full ? "-sample 1x1 " : "-sample 2x2 ") + "-outfile " + shq(ref) + " " +
                       shq(dir / "decoded.ppm")));
        bytes theirs = djpeg_rgb(dir, ref);
        ASSERT_EQ(theirs.size(), source.size());
        EXPECT_LE(rms_rgb(source_rgba, ours), 1.1 * rms_rgb(source_rgba, theirs) + 0.5);
        EXPECT_EQ(library_rgb(dir, out), ours);
        if (std::string(r.name).rfind("420", 0) == 0) {
            bytes b = testimg::read_file(out);
            if (first_420.empty()) first_420 = b;
            EXPECT_EQ(b, first_420);
        }
    }
}

// A 4:2:0 file whose coefficients no 8-bit picture gives (the largest
// values a file may hold, times the coarsest steps), written by libjpeg
// from coefficients: requantized at every quality, even 100 (steps of 1),
// it still makes a file that djpeg decodes.
TEST(JpegToJpeg, CoefficientsBeyondAnyPicture) {
    temp_dir dir;
    const std::string in = dir / "loud.jpg";
    {
        FILE *f = fopen(in.c_str(), "wb");
        ASSERT_TRUE(f);
        jpeg_compress_struct c;
        jpeg_error_mgr err;
        c.err = jpeg_std_error(&err);
        jpeg_create_compress(&c);
        jpeg_stdio_dest(&c, f);
        c.image_width = 32, c.image_height = 16, c.input_components = 3, c.in_color_space = JCS_RGB;
        jpeg_set_defaults(&c);
        unsigned coarse[64];
        for (unsigned &q : coarse) q = 255;
        jpeg_add_quant_table(&c, 0, coarse, 100, TRUE);
        jpeg_add_quant_table(&c, 1, coarse, 100, TRUE);
        jvirt_barray_ptr arrays[3];
        for (int ci = 0; ci < 3; ++ci) {
            JDIMENSION w = ci ? 2 : 4, h = ci ? 1 : 2;
            arrays[ci] = c.mem->request_virt_barray((j_common_ptr)&c, JPOOL_IMAGE, TRUE, w, h, h);
        }
        c.mem->realize_virt_arrays((j_common_ptr)&c);
        for (int ci = 0; ci < 3; ++ci) {
            JDIMENSION w = ci ? 2 : 4, h = ci ? 1 : 2;
            JBLOCKARRAY rows = c.mem->access_virt_barray((j_common_ptr)&c, arrays[ci], 0, h, TRUE);
            for (JDIMENSION y = 0; y < h; ++y)
                for (JDIMENSION x = 0; x < w; ++x)
                    for (int k = 0; k < 64; ++k) rows[y][x][k] = (JCOEF)(k ? ((x + y + k) % 2 ? 1023 : -1023) : 1000);
        }
        jpeg_write_coefficients(&c, arrays);
        jpeg_finish_compress(&c);
        jpeg_destroy_compress(&c);
        fclose(f);
    }
    ASSERT_EQ(djpeg_rgb(dir, in).size(), (size_t)32 * 16 * 3);
    for (int q : {1, 75, 100}) {
        SCOPED_TRACE(q);
        const std::string out = dir / "out.jpg";
        ASSERT_EQ(tarvel_quality(in.c_str(), out.c_str(), q), 1) << last_error();
        EXPECT_EQ(djpeg_rgb(dir, out).size(), (size_t)32 * 16 * 3);
    }
}

// Lossless JPEG to JPEG rewrites the coefficients: the pixels djpeg decodes
// stay identical, the file is never larger than the input nor than
// jpegtran -optimize makes, a progressive input stays progressive, and an
// input the rewrite cannot shrink (arithmetic coding, a file that already
// has optimized tables, as ImageMagick and tarvel write them) is written
// byte for byte.
TEST(JpegLossless, RewritesTheCoefficients) {
    temp_dir dir;
    std::string own = dir / "own.jpg", png = dir / "own.png";
    testimg::write_png(png, photo(), 3);
    ASSERT_EQ(tarvel_quality(png.c_str(), own.c_str(), 75), 1);
    std::vector<std::pair<std::string, bool>> inputs; // path, must shrink
    for (const fixture &f : fixtures) {
        std::string name = f.name;
        bool kept = name.find("arithmetic") != std::string::npos || name == "adobe-cmyk";
        inputs.emplace_back(make_fixture(dir, f), !kept);
    }
    inputs.emplace_back(own, false);
    for (const auto &[in, shrinks] : inputs) {
        SCOPED_TRACE(in);
        std::string out = dir / "rewritten.jpg", ref = dir / "jpegtran.jpg";
        ASSERT_EQ(tarvel_lossless(in.c_str(), out.c_str()), 1) << last_error();
        EXPECT_EQ(last_error(), "");
        bytes want = djpeg_rgb(dir, in);
        ASSERT_FALSE(want.empty());
        EXPECT_TRUE(djpeg_rgb(dir, out) == want);
        int64_t in_size = testimg::size_of(in), out_size = testimg::size_of(out);
        EXPECT_EQ(stats(), record::of(in_size, out_size));
        if (shrinks) {
            EXPECT_LT(out_size, in_size);
        } else {
            EXPECT_TRUE(testimg::read_file(out) == testimg::read_file(in));
        }
        ASSERT_TRUE(sh("jpegtran -optimize -outfile " + shq(ref) + " " + shq(in)));
        EXPECT_LE(out_size, testimg::size_of(ref));
    }
}

} // namespace
