// Decoder strictness through the public header: a JPEG whose data the
// decoder reports as damaged is refused by default, naming the damage, and
// decoded as well as can be with TARVEL_DECODE_LENIENT; harmless warnings
// refuse nothing; and a lossless JPEG rewrite never changes a decoded pixel.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "fixtures.h"
#include "tarvel.h"
#include "tarvel_testing.h"
#include "testimg.h"

using testimg::bytes;
using testimg::temp_dir;

namespace {

size_t scan_data_start(const bytes &j) { return fx::header_length(j); }

// The first scan's data cut to `share` of its length, then EOI: a file
// whose markers are whole but whose scan ends early.
bytes scan_cut_short(const bytes &j, double share) {
    const size_t start = scan_data_start(j), end = j.size() - 2;
    bytes b(j.begin(), j.begin() + (long)(start + (size_t)((double)(end - start) * share)));
    if (b.back() == 0xFF) b.pop_back();
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

// A restart marker in the middle of a scan that has no restart interval.
bytes stray_restart(const bytes &j) {
    const size_t start = scan_data_start(j), mid = start + (j.size() - 2 - start) / 2;
    bytes b = j;
    size_t at = mid;
    while (b[at - 1] == 0xFF || b[at] == 0xFF) ++at;
    b.insert(b.begin() + (long)at, {0xFF, 0xD3});
    return b;
}

// Stray bytes between two segments, as camera files have.
bytes extraneous_bytes(const bytes &j) {
    bytes b = j;
    size_t dqt = 2;
    while (!(b[dqt] == 0xFF && b[dqt + 1] == 0xDB)) ++dqt;
    b.insert(b.begin() + (long)dqt, 14, 0x00);
    return b;
}

struct call {
    const char *what;
    int operation;
    const char *ext;
};
const call calls[] = {
    {"lossless to PNG", TARVEL_OP_LOSSLESS, "png"},
    {"quality to JPEG", TARVEL_OP_QUALITY, "jpg"},
    {"lossless JPEG to JPEG", TARVEL_OP_LOSSLESS, "jpg"},
};

int run(const std::string &in, const std::string &out, const call &c, int strictness) {
    tarvel_options o;
    tarvel_options_init(&o);
    o.operation = c.operation;
    o.strictness = strictness;
    remove(out.c_str());
    return tarvel_compress(in.c_str(), out.c_str(), &o, nullptr);
}

TEST(Strictness, DamagedScanRefusedByDefaultDecodedWhenLenient) {
    temp_dir dir;
    const bytes base = fx::jpeg(96, 64);
    const bytes prog = fx::jpeg(96, 64, 3, true);
    struct row {
        const char *what;
        bytes file;
    } rows[] = {
        {"baseline scan cut at 60 %, EOI appended", scan_cut_short(base, 0.6)},
        {"baseline scan cut at 95 %, EOI appended", scan_cut_short(base, 0.95)},
        {"progressive first scan cut at 50 %", scan_cut_short(prog, 0.5)},
        {"restart marker inside a scan without restarts", stray_restart(base)},
    };
    for (const row &r : rows)
        for (const call &c : calls) {
            SCOPED_TRACE(std::string(r.what) + ", " + c.what);
            const std::string in = dir / "in.jpg", out = dir / (std::string("out.") + c.ext);
            testimg::write_file(in, r.file);
            EXPECT_EQ(run(in, out, c, TARVEL_DECODE_STRICT), 0);
            EXPECT_EQ(tt::last_error().rfind("cannot decode " + in + " (Corrupt JPEG data", 0), 0u) << tt::last_error();
            EXPECT_FALSE(testimg::exists(out));
            ASSERT_EQ(run(in, out, c, TARVEL_DECODE_LENIENT), 1) << tt::last_error();
            testimg::decoded d = testimg::read_image(out);
            EXPECT_TRUE(d.ok) << d.error;
            EXPECT_EQ(d.width, 96);
        }
}

// An arithmetic-coded scan cut short with an EOI appended gives libjpeg
// nothing to warn about (it reads zeros past the end, as a whole file ends
// too); the library's walk of the scans refuses it by default, naming what
// it found, and a lenient caller still has it decoded.
TEST(Strictness, CutArithmeticScanRefusedByDefaultDecodedWhenLenient) {
    temp_dir dir;
    const testimg::rgba busy = testimg::noise(160, 96, 11);
    struct row {
        const char *what;
        bytes file;
        const char *text;
    } rows[] = {
        {"sequential, cut at 60 %", scan_cut_short(testimg::encode_jpeg(busy, {75, 3, false, false, true}), 0.6),
         nullptr},
        {"progressive, first scan cut at 50 %",
         scan_cut_short(testimg::encode_jpeg(busy, {75, 3, true, false, true}), 0.5), nullptr},
        {"a restart every 4 MCUs, cut at 50 %",
         scan_cut_short(testimg::encode_jpeg(busy, {75, 3, false, false, true, 4}), 0.5),
         "(restart marker missing or out of order)"},
    };
    for (const row &r : rows)
        for (const call &c : calls) {
            SCOPED_TRACE(std::string(r.what) + ", " + c.what);
            const std::string in = dir / "in.jpg", out = dir / (std::string("out.") + c.ext);
            testimg::write_file(in, r.file);
            EXPECT_TRUE(testimg::read_jpeg(in).ok) << "libjpeg refuses it by itself";
            EXPECT_EQ(run(in, out, c, TARVEL_DECODE_STRICT), 0);
            const std::string text = tt::last_error();
            EXPECT_EQ(text.rfind("cannot decode " + in + " (", 0), 0u) << text;
            if (r.text)
                EXPECT_NE(text.find(r.text), std::string::npos) << text;
            else
                EXPECT_TRUE(text.find("(scan data cut short)") != std::string::npos ||
                            text.find("(bad arithmetic code)") != std::string::npos)
                    << text;
            EXPECT_FALSE(testimg::exists(out));
            ASSERT_EQ(run(in, out, c, TARVEL_DECODE_LENIENT), 1) << tt::last_error();
            testimg::decoded d = testimg::read_image(out);
            EXPECT_TRUE(d.ok) << d.error;
            EXPECT_EQ(d.width, 160);
        }
}

// Whole arithmetic-coded files of every kind pass the walk, and lossless
// to PNG gives exactly the pixels libjpeg decodes.
TEST(Strictness, WholeArithmeticFilesPass) {
    temp_dir dir;
    const testimg::rgba pictures[] = {
        testimg::solid(120, 72, {90, 160, 30, 255}),
        testimg::gradient(120, 72),
        testimg::make(120, 72,
                      [](int x, int y) {
                          const auto v = (unsigned char)(255 - x);
                          return testimg::px{v, (unsigned char)(255 - 2 * y), v, 255};
                      }),
        testimg::noise(120, 80, 2),
    };
    const testimg::jpeg_options codings[] = {
        {75, 1, false, false, true},
        {75, 3, false, false, true},
        {100, 3, true, false, true},
        {5, 1, true, false, true},
        {75, 3, false, false, true, 1},
        {90, 3, false, true, true, 7},
        {75, 3, false, false, true, 0, 3, 7, 30},
    };
    const call &to_png = calls[0];
    for (const testimg::rgba &p : pictures)
        for (const testimg::jpeg_options &o : codings) {
            SCOPED_TRACE("quality " + std::to_string(o.quality) + (o.progressive ? ", progressive" : "") +
                         ", restart " + std::to_string(o.restart_interval) + ", " + std::to_string(p.width) + " wide");
            const std::string in = dir / "in.jpg", out = dir / "out.png";
            testimg::write_file(in, testimg::encode_jpeg(p, o));
            ASSERT_EQ(run(in, out, to_png, TARVEL_DECODE_STRICT), 1) << tt::last_error();
            const testimg::decoded png = testimg::read_image(out), jpeg = testimg::read_jpeg(in);
            ASSERT_TRUE(png.ok && jpeg.ok);
            ASSERT_EQ(png.width * png.height, jpeg.width * jpeg.height);
            auto value = [](const testimg::decoded &d, size_t i, int k) {
                return d.pixels[(size_t)d.channels * i + (size_t)(d.channels < 3 ? 0 : k)];
            };
            size_t differing = 0;
            for (size_t i = 0; i < (size_t)(png.width * png.height); ++i)
                for (int k = 0; k < 3; ++k) differing += value(png, i, k) != value(jpeg, i, k);
            EXPECT_EQ(differing, 0u);
        }
}

// An arithmetic-coded frame past 4096 x 4096 may claim at most 65536
// pixels a byte of coded data. Real files at the bound's edge (a flat
// picture and a grey gradient with flat rows, a few dozen bytes of data
// at 4096 x 4096) decode to libjpeg's pixels; the same flat picture one
// block larger is refused by default, before anything is decoded, and
// decoded when lenient.
TEST(Strictness, ArithmeticFramesBoundedByTheirData) {
    temp_dir dir;
    const std::string in = dir / "in.jpg";
    const int side = 4096;
    const testimg::rgba rows_flat = testimg::make(side, side, [](int, int y) {
        const auto v = (unsigned char)(y * 255 / (side - 1));
        return testimg::px{v, v, v, 255};
    });
    const bytes near[] = {
        testimg::encode_jpeg(testimg::solid(side, side, {128, 128, 128, 255}), {75, 1, false, false, true}),
        testimg::encode_jpeg(testimg::solid(side, side, {40, 110, 200, 255}), {5, 3, false, false, true}),
        testimg::encode_jpeg(rows_flat, {5, 1, false, false, true}),
    };
    for (const bytes &file : near) {
        SCOPED_TRACE(std::to_string(file.size()) + " bytes");
        testimg::write_file(in, file);
        const std::string out = dir / "out.png";
        ASSERT_EQ(run(in, out, calls[0], TARVEL_DECODE_STRICT), 1) << tt::last_error();
        const testimg::decoded png = testimg::read_image(out), jpeg = testimg::read_jpeg(in);
        ASSERT_TRUE(png.ok && jpeg.ok);
        ASSERT_EQ(png.width, side);
        ASSERT_EQ(png.height, side);
        size_t differing = 0;
        for (size_t i = 0; i < (size_t)side * side; ++i)
            differing += png.pixels[(size_t)png.channels * i] != jpeg.pixels[(size_t)jpeg.channels * i];
        EXPECT_EQ(differing, 0u);
    }
    // 4104 x 4104 flat in the 3 bytes of data a flat picture has at any size.
    testimg::write_file(in, fx::jpeg_with_size(testimg::encode_jpeg(testimg::solid(16, 16, {128, 128, 128, 255}),
                                                                    {75, 1, false, false, true}),
                                               side + 8, side + 8));
    for (const call &c : calls) {
        SCOPED_TRACE(c.what);
        const std::string out = dir / (std::string("out.") + c.ext);
        EXPECT_EQ(run(in, out, c, TARVEL_DECODE_STRICT), 0);
        EXPECT_EQ(tt::last_error(), "cannot decode " + in + " (image too large for its data)");
        EXPECT_FALSE(testimg::exists(out));
        ASSERT_EQ(run(in, out, c, TARVEL_DECODE_LENIENT), 1) << tt::last_error();
        testimg::decoded d = testimg::read_image(out);
        EXPECT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.width, side + 8);
    }
}

// The pixels libjpeg decodes from a file.
bytes pixels_of(const std::string &path) {
    testimg::decoded d = testimg::read_jpeg(path);
    EXPECT_TRUE(d.ok) << path << ": " << d.error;
    return d.pixels;
}

struct jpeg_error {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

// A progressive grey JPEG whose scans send every coefficient short of its
// last bit and never refine it (a legal scan script): the decoder smooths
// what it does not know. A restart marker after every block makes its own
// coding larger than a rewrite, so only the smoothing can keep it.
bytes unrefined_progressive(int w, int h) {
    testimg::rgba img = testimg::gradient(w, h);
    jpeg_compress_struct c;
    jpeg_error err;
    c.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = [](j_common_ptr ci) { longjmp(((jpeg_error *)ci->err)->jump, 1); };
    unsigned char *mem = nullptr;
    unsigned long size = 0;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&c);
        free(mem);
        throw std::runtime_error("libjpeg refused the scan script");
    }
    jpeg_create_compress(&c);
    jpeg_mem_dest(&c, &mem, &size);
    c.image_width = (JDIMENSION)w;
    c.image_height = (JDIMENSION)h;
    c.input_components = 1;
    c.in_color_space = JCS_GRAYSCALE;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    static const jpeg_scan_info scans[] = {{1, {0}, 0, 0, 0, 1}, {1, {0}, 1, 63, 0, 1}};
    c.scan_info = scans;
    c.num_scans = 2;
    c.restart_interval = 1;
    jpeg_start_compress(&c, TRUE);
    bytes row((size_t)w);
    while (c.next_scanline < c.image_height) {
        for (int x = 0; x < w; ++x) row[(size_t)x] = img.at(x, (int)c.next_scanline)[0];
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    bytes out(mem, mem + size);
    free(mem);
    return out;
}

TEST(Strictness, LosslessJpegNeverChangesADecodedPixel) {
    temp_dir dir;
    struct row {
        const char *what;
        bytes file;
    } rows[] = {
        {"baseline", fx::jpeg(96, 64)},
        {"progressive", fx::jpeg(96, 64, 3, true)},
        {"grey", fx::jpeg(64, 64, 1)},
        {"progressive, coefficients never refined", unrefined_progressive(64, 48)},
        {"14 extraneous bytes before a marker", extraneous_bytes(fx::jpeg(96, 64))},
        {"extraneous bytes, progressive", extraneous_bytes(fx::jpeg(96, 64, 3, true))},
    };
    for (const row &r : rows)
        for (int strictness : {TARVEL_DECODE_STRICT, TARVEL_DECODE_LENIENT}) {
            SCOPED_TRACE(std::string(r.what) + (strictness ? ", lenient" : ", strict"));
            const std::string in = dir / "in.jpg", out = dir / "out.jpg";
            testimg::write_file(in, r.file);
            ASSERT_EQ(run(in, out, calls[2], strictness), 1) << tt::last_error();
            EXPECT_EQ(pixels_of(out), pixels_of(in));
        }
}

TEST(Strictness, LosslessJpegRefusesWhatDecodingRefuses) {
    temp_dir dir;
    // Luma sampled 3 x 1 and chroma 2 x 1: no whole factor scales chroma up.
    bytes fractional = fx::jpeg(48, 16, 3, false, 90);
    size_t sof = 2;
    while (!(fractional[sof] == 0xFF && fractional[sof + 1] == 0xC0)) ++sof;
    fractional[sof + 11] = 0x31;
    fractional[sof + 14] = 0x21;
    const std::string in = dir / "in.jpg";
    testimg::write_file(in, fractional);
    std::string first;
    for (const call &c : calls)
        for (int strictness : {TARVEL_DECODE_STRICT, TARVEL_DECODE_LENIENT}) {
            SCOPED_TRACE(c.what);
            const std::string out = dir / (std::string("out.") + c.ext);
            EXPECT_EQ(run(in, out, c, strictness), 0);
            EXPECT_FALSE(testimg::exists(out));
            if (first.empty()) first = tt::last_error();
            EXPECT_EQ(tt::last_error(), first);
        }
    EXPECT_NE(first.find("(fractional sampling)"), std::string::npos) << first;
    EXPECT_FALSE(testimg::read_jpeg(in).ok) << "libjpeg decodes it";
}

} // namespace
