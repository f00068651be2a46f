// The rate-distortion JPEG encoder (codecs/jpeg/rdo.h) on its own: every
// file it makes decodes with libjpeg and Pillow, with the coding asked
// for and the pixels within a bound; the trellis never makes a file larger
// than the plain quantizer; sampling follows the picture; the profile is
// carried; failed allocations give a clean refusal.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

#include <gtest/gtest.h>

#include "codecs/jpeg/rdo.h"
#include "failalloc.h"
#include "testimg.h"

namespace {

using testimg::bytes;

// Pixels as the encoder takes them, and a picture's kind for the tables.
struct picture {
    const char *name;
    int width, height, components;
    bytes pixels;
};

picture from_rgba(const char *name, const testimg::rgba &img, int components) {
    picture p{name, img.width, img.height, components, {}};
    for (size_t i = 0; i < img.pixels.size(); i += 4)
        for (int k = 0; k < components; ++k) p.pixels.push_back(img.pixels[i + (components == 1 ? 1 : k)]);
    return p;
}

// Smooth colour with grain, odd sides (partial blocks both ways).
testimg::rgba photo(int w, int h) {
    testimg::rgba grain = testimg::noise(w, h, 7);
    return testimg::make(w, h, [&](int x, int y) {
        const unsigned char *g = grain.at(x, y);
        return testimg::px{(unsigned char)(x * 190 / w + g[0] / 4), (unsigned char)(y * 190 / h + g[1] / 4),
                           (unsigned char)(120 + (g[2] >> 3)), 255};
    });
}

jpeg_rdo_input input_of(const picture &p) {
    jpeg_rdo_input in;
    in.width = p.width;
    in.height = p.height;
    in.components = p.components;
    in.pixels = p.pixels.data();
    return in;
}

std::string write(const testimg::temp_dir &dir, const std::string &name, const byte_buffer &b) {
    std::string path = dir.path() + "/" + name;
    testimg::write_file(path, bytes(b.data.get(), b.data.get() + b.size));
    return path;
}

// Root mean squared error between a picture and a decoding of it
// (channels matched; a grey decoding against the picture's grey).
double rms_error(const picture &p, const testimg::decoded &d) {
    double sum = 0;
    size_t n = (size_t)p.width * p.height;
    for (size_t i = 0; i < n; ++i)
        for (int k = 0; k < d.channels; ++k) {
            double want = p.pixels[i * p.components + (p.components == 1 ? 0 : k)];
            double got = d.pixels[i * d.channels + k];
            sum += (want - got) * (want - got);
        }
    return std::sqrt(sum / (double)(n * d.channels));
}

bool pillow_decodes(const std::string &path) {
    std::string cmd = TARVEL_TEST_PYTHON3
                      " -c \"import sys; from PIL import Image; im = Image.open(sys.argv[1]); im.load(); "
                      "sys.exit(0 if im.format == 'JPEG' else 1)\" '" +
                      path + "'";
    return std::system(cmd.c_str()) == 0;
}

// The profile libjpeg reads back from a file, empty when it holds none.
bytes icc_of(const std::string &path) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return {};
    jpeg_decompress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);
    jpeg_create_decompress(&c);
    jpeg_stdio_src(&c, f);
    jpeg_save_markers(&c, JPEG_APP0 + 2, 0xFFFF);
    jpeg_read_header(&c, TRUE);
    JOCTET *icc = nullptr;
    unsigned int size = 0;
    bytes out;
    if (jpeg_read_icc_profile(&c, &icc, &size)) out.assign(icc, icc + size);
    free(icc);
    jpeg_destroy_decompress(&c);
    fclose(f);
    return out;
}

} // namespace

// Every coding the encoder makes, on pictures of awkward sizes: libjpeg
// and Pillow decode it, the frame has the components, sampling and coding
// asked for, and the pixels come back within a bound that tightens with
// quality.
TEST(JpegRdo, RoundTripsEveryCoding) {
    testimg::temp_dir dir;
    using C = jpeg_rdo_choice;
    struct row {
        const char *name;
        int width, height, components;
        bool grey_flag;
        C subsample, progressive;
        int quality;
        double max_rms;
        int want_components;
        int want_h; // luma sampling factor
        bool want_progressive;
        int scan_script = 1; // 0: with successive approximation
    };
    const row rows[] = {
        {"grey", 67, 45, 1, false, C::automatic, C::no, 75, 18, 1, 1, false},
        {"grey-progressive", 67, 45, 1, false, C::automatic, C::yes, 90, 10, 1, 1, true},
        {"grey-flag-on-rgb", 33, 20, 3, true, C::automatic, C::no, 75, 18, 1, 1, false},
        {"420", 67, 45, 3, false, C::yes, C::no, 75, 18, 3, 2, false},
        {"420-progressive", 67, 45, 3, false, C::yes, C::yes, 75, 18, 3, 2, true},
        {"420-successive-approximation", 67, 45, 3, false, C::yes, C::yes, 75, 18, 3, 2, true, 0},
        {"grey-successive-approximation", 67, 45, 1, false, C::automatic, C::yes, 75, 18, 1, 1, true, 0},
        {"444", 67, 45, 3, false, C::no, C::no, 90, 12, 3, 1, false},
        {"444-progressive", 67, 45, 3, false, C::no, C::yes, 90, 12, 3, 1, true},
        {"rgba-alpha-ignored", 40, 24, 4, false, C::yes, C::no, 90, 16, 3, 2, false},
        {"one-pixel", 1, 1, 3, false, C::yes, C::yes, 75, 18, 3, 2, true},
        {"one-row", 129, 1, 3, false, C::yes, C::no, 75, 20, 3, 2, false},
        {"quality-1", 67, 45, 3, false, C::yes, C::no, 1, 60, 3, 2, false},
        {"quality-100", 67, 45, 3, false, C::no, C::no, 100, 1.5, 3, 1, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        testimg::rgba img = photo(r.width, r.height);
        if (r.components == 4)
            for (size_t i = 3; i < img.pixels.size(); i += 4) img.pixels[i] = (unsigned char)(i * 37);
        picture p = from_rgba(r.name, img, r.components);
        jpeg_rdo_input in = input_of(p);
        in.grey = r.grey_flag;
        jpeg_rdo_options o;
        o.subsample = r.subsample;
        o.progressive = r.progressive;
        o.scan_script = r.scan_script;
        byte_buffer out;
        ASSERT_EQ(jpeg_rdo_encode_with(in, r.quality, o, &out), 1);
        // Four threads make the same file, also where the picture has
        // fewer block rows than threads.
        jpeg_rdo_options on_threads = o;
        on_threads.threads = 4;
        byte_buffer threaded;
        ASSERT_EQ(jpeg_rdo_encode_with(in, r.quality, on_threads, &threaded), 1);
        EXPECT_EQ(bytes(threaded.data.get(), threaded.data.get() + threaded.size),
                  bytes(out.data.get(), out.data.get() + out.size));
        std::string path = write(dir, std::string(r.name) + ".jpg", out);
        testimg::jpeg_header h = testimg::read_jpeg_header(path);
        ASSERT_TRUE(h.ok) << h.error;
        EXPECT_EQ(h.components, r.want_components);
        EXPECT_EQ(h.sampling[0], std::make_pair(r.want_h, r.want_h));
        EXPECT_EQ(h.progressive, r.want_progressive);
        testimg::decoded d = testimg::read_jpeg(path);
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.width, r.width);
        EXPECT_EQ(d.height, r.height);
        ASSERT_EQ(d.channels, r.want_components);
        // A grey file of a colour picture is compared with its green
        // channel's neighbour, the luma: the bound allows for the colour.
        picture ref = p;
        if (r.grey_flag) ref = from_rgba(r.name, img, 1);
        double error = rms_error(ref, d);
        EXPECT_LE(error, r.grey_flag ? r.max_rms + 25 : r.max_rms);
        // Against the plain quantizer with the same choices: the trellis
        // trades a little error for bits, never much.
        o.trellis = false;
        byte_buffer plain;
        ASSERT_EQ(jpeg_rdo_encode_with(in, r.quality, o, &plain), 1);
        testimg::decoded pd = testimg::read_jpeg(write(dir, std::string(r.name) + ".plain.jpg", plain));
        ASSERT_TRUE(pd.ok) << pd.error;
        EXPECT_LE(error, 1.6 * rms_error(ref, pd) + 0.5);
        EXPECT_TRUE(pillow_decodes(path));
    }
}

// A progressive file is the one libjpeg writes from the same coefficients
// with optimized tables and the same script: its coefficients read back
// and written again by libjpeg give the same bytes, on one thread and on
// eight. The cases: partial MCUs both ways (the DC scan's padding
// blocks), a picture of one block, tall and thin, 4:4:4, grey, a flat
// picture whose empty bands run past the longest run a symbol codes and
// across the threads' shares, and a profile of two segments. Left to
// choose, the encoder writes the same progressive file from the counts its
// estimate made, where it chooses progressive coding.
TEST(JpegRdo, ProgressiveFileIsLibjpegsWritingOfItsCoefficients) {
    using C = jpeg_rdo_choice;
    struct row {
        const char *name;
        testimg::rgba image;
        int components;
        C subsample;
        int quality;
        size_t icc_size;
    };
    const row rows[] = {
        {"partial-mcus", photo(333, 65), 3, C::yes, 75, 0},
        {"one-block", photo(7, 5), 3, C::yes, 75, 0},
        {"tall", photo(9, 1000), 3, C::yes, 30, 0},
        {"444", testimg::coloured_edges(96, 64), 3, C::no, 90, 0},
        {"grey", photo(97, 61), 1, C::automatic, 75, 0},
        {"flat", testimg::solid(2100, 2100, {90, 140, 200, 255}), 3, C::yes, 75, 0},
        {"profile", photo(64, 48), 3, C::yes, 95, 70000},
    };
    int chosen_progressive = 0;
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        picture p = from_rgba(r.name, r.image, r.components);
        bytes icc(r.icc_size);
        for (size_t i = 0; i < icc.size(); ++i) icc[i] = (unsigned char)(i * 131 + (i >> 8));
        jpeg_rdo_input in = input_of(p);
        in.icc = icc.empty() ? nullptr : icc.data();
        in.icc_size = icc.size();
        for (int threads : {1, 8}) {
            SCOPED_TRACE(threads);
            jpeg_rdo_options o;
            o.subsample = r.subsample;
            o.progressive = C::yes;
            o.threads = threads;
            byte_buffer out;
            ASSERT_EQ(jpeg_rdo_encode_with(in, r.quality, o, &out), 1);
            const bytes ours(out.data.get(), out.data.get() + out.size);

            jpeg_decompress_struct d;
            jpeg_compress_struct w;
            jpeg_error_mgr derr, werr;
            d.err = jpeg_std_error(&derr);
            w.err = jpeg_std_error(&werr);
            jpeg_create_decompress(&d);
            jpeg_create_compress(&w);
            jpeg_mem_src(&d, ours.data(), (unsigned long)ours.size());
            ASSERT_EQ(jpeg_read_header(&d, TRUE), JPEG_HEADER_OK);
            ASSERT_TRUE(d.progressive_mode);
            jvirt_barray_ptr *coefficients = jpeg_read_coefficients(&d);
            unsigned char *again = nullptr;
            unsigned long again_size = 0;
            jpeg_mem_dest(&w, &again, &again_size);
            jpeg_copy_critical_parameters(&d, &w);
            w.optimize_coding = TRUE;
            static const jpeg_scan_info colour[] = {
                {3, {0, 1, 2, 0}, 0, 0, 0, 0},  {1, {0, 0, 0, 0}, 1, 5, 0, 0},  {1, {1, 0, 0, 0}, 1, 63, 0, 0},
                {1, {2, 0, 0, 0}, 1, 63, 0, 0}, {1, {0, 0, 0, 0}, 6, 63, 0, 0},
            };
            static const jpeg_scan_info grey[] = {
                {1, {0, 0, 0, 0}, 0, 0, 0, 0}, {1, {0, 0, 0, 0}, 1, 5, 0, 0}, {1, {0, 0, 0, 0}, 6, 63, 0, 0}};
            w.scan_info = d.num_components == 1 ? grey : colour;
            w.num_scans = d.num_components == 1 ? 3 : 5;
            jpeg_write_coefficients(&w, coefficients);
            if (!icc.empty()) jpeg_write_icc_profile(&w, icc.data(), (unsigned)icc.size());
            jpeg_finish_compress(&w);
            jpeg_finish_decompress(&d);
            const bytes theirs(again, again + again_size);
            jpeg_destroy_compress(&w);
            jpeg_destroy_decompress(&d);
            free(again);
            EXPECT_EQ(ours.size(), theirs.size());
            EXPECT_TRUE(ours == theirs);

            o.progressive = C::automatic;
            byte_buffer chosen;
            ASSERT_EQ(jpeg_rdo_encode_with(in, r.quality, o, &chosen), 1);
            jpeg_create_decompress(&d);
            jpeg_mem_src(&d, chosen.data.get(), (unsigned long)chosen.size);
            ASSERT_EQ(jpeg_read_header(&d, TRUE), JPEG_HEADER_OK);
            const bool progressive = d.progressive_mode;
            jpeg_destroy_decompress(&d);
            if (!progressive) continue;
            ++chosen_progressive;
            EXPECT_TRUE(bytes(chosen.data.get(), chosen.data.get() + chosen.size) == ours);
        }
    }
    // The table holds pictures the encoder codes progressive by itself.
    EXPECT_GT(chosen_progressive, 0);
}

// The trellis only drops bits the plain quantizer spends: on every test
// picture at every quality its file is no larger, with the same tables,
// sampling and coding choices.
TEST(JpegRdo, TrellisNeverLargerThanPlainQuantizer) {
    const picture pictures[] = {
        from_rgba("photo", photo(160, 120), 3),
        from_rgba("edges", testimg::coloured_edges(96, 64), 3),
        from_rgba("gradient", testimg::gradient(128, 96), 3),
        from_rgba("noise", testimg::noise(64, 48, 3), 3),
        from_rgba("grey-photo", photo(97, 61), 1),
    };
    for (const picture &p : pictures) {
        for (int q : {10, 30, 50, 75, 90, 95}) {
            SCOPED_TRACE(std::string(p.name) + " q" + std::to_string(q));
            jpeg_rdo_options plain, rd;
            plain.trellis = false;
            byte_buffer a, b;
            ASSERT_EQ(jpeg_rdo_encode_with(input_of(p), q, plain, &a), 1);
            ASSERT_EQ(jpeg_rdo_encode_with(input_of(p), q, rd, &b), 1);
            EXPECT_LE(b.size, a.size);
        }
    }
}

// Sampling follows the picture: a photo with smooth chroma gets
// half-resolution chroma at the usual qualities, stripes of saturated
// colour keep it whole.
TEST(JpegRdo, ChromaSamplingFollowsThePicture) {
    testimg::temp_dir dir;
    struct row {
        const char *name;
        testimg::rgba img;
        int quality, want_h;
    } rows[] = {
        {"photo", testimg::smooth_chroma_photo(160, 120, 11), 75, 2},
        {"photo-q50", testimg::smooth_chroma_photo(160, 120, 11), 50, 2},
        {"coloured-edges", testimg::coloured_edges(96, 64), 75, 1},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        picture p = from_rgba(r.name, r.img, 3);
        byte_buffer out;
        ASSERT_EQ(jpeg_rdo_encode(input_of(p), r.quality, &out), 1);
        testimg::jpeg_header h = testimg::read_jpeg_header(write(dir, std::string(r.name) + ".jpg", out));
        ASSERT_TRUE(h.ok) << h.error;
        EXPECT_EQ(h.sampling[0], std::make_pair(r.want_h, r.want_h));
    }
}

// The profile is written whole, also one that needs several segments;
// and a progressive file whose scans threads write apart carries it too,
// in the same bytes as one thread's file.
TEST(JpegRdo, CarriesTheProfile) {
    testimg::temp_dir dir;
    picture p = from_rgba("photo", photo(40, 30), 3);
    for (size_t size : {(size_t)132, (size_t)70000}) {
        SCOPED_TRACE(size);
        bytes icc(size);
        for (size_t i = 0; i < size; ++i) icc[i] = (unsigned char)(i * 131 + 7);
        jpeg_rdo_input in = input_of(p);
        in.icc = icc.data();
        in.icc_size = icc.size();
        byte_buffer out;
        ASSERT_EQ(jpeg_rdo_encode(in, 75, &out), 1);
        EXPECT_EQ(icc_of(write(dir, "icc.jpg", out)), icc);
        jpeg_rdo_options o;
        o.progressive = jpeg_rdo_choice::yes;
        byte_buffer one, apart;
        ASSERT_EQ(jpeg_rdo_encode_with(in, 75, o, &one), 1);
        o.threads = 4;
        ASSERT_EQ(jpeg_rdo_encode_with(in, 75, o, &apart), 1);
        EXPECT_EQ(bytes(apart.data.get(), apart.data.get() + apart.size),
                  bytes(one.data.get(), one.data.get() + one.size));
        EXPECT_EQ(icc_of(write(dir, "icc-progressive.jpg", apart)), icc);
    }
}

// What the encoder refuses: no pixels, no size, a layout it does not take.
TEST(JpegRdo, RefusesImpossibleInput) {
    bytes px(64 * 3, 100);
    struct row {
        const char *name;
        int width, height, components;
        const unsigned char *pixels;
    } rows[] = {
        {"zero-width", 0, 8, 3, px.data()},          {"negative-height", 8, -1, 3, px.data()},
        {"two-components", 8, 8, 2, px.data()},      {"no-pixels", 8, 8, 3, nullptr},
        {"side-over-65500", 65501, 1, 3, px.data()},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.name);
        jpeg_rdo_input in;
        in.width = r.width;
        in.height = r.height;
        in.components = r.components;
        in.pixels = r.pixels;
        byte_buffer out;
        EXPECT_EQ(jpeg_rdo_encode(in, 75, &out), 0);
        EXPECT_EQ(out.size, 0);
        EXPECT_FALSE(out.data);
    }
}

// Every allocation the encoder makes may fail: it then refuses cleanly
// (no file, nothing leaked, as the sanitizer builds check) or, where
// libjpeg retries a smaller block, makes the same file as without the
// failure. On threads too (the calling thread's allocations), where a
// thread that cannot be started leaves its share to the others, and where
// a progressive file's scans are coded in shares.
TEST(JpegRdo, AllocationFailureRefusesCleanly) {
    picture p = from_rgba("photo", photo(67, 45), 3);
    failalloc::guard g;
    for (int threads : {1, 3, -3}) {
        SCOPED_TRACE(threads);
        jpeg_rdo_options o;
        o.threads = threads < 0 ? -threads : threads;
        if (threads < 0) o.progressive = jpeg_rdo_choice::yes;
        jpeg_rdo_options alone = o;
        alone.threads = 1;
        byte_buffer want;
        ASSERT_EQ(jpeg_rdo_encode_with(input_of(p), 75, alone, &want), 1);
        const bytes want_bytes(want.data.get(), want.data.get() + want.size);
        failalloc::reset();
        failalloc::this_thread_only();
        byte_buffer probe;
        ASSERT_EQ(jpeg_rdo_encode_with(input_of(p), 75, o, &probe), 1);
        long calls = failalloc::calls();
        ASSERT_GT(calls, 0);
        long refused = 0;
        for (long n = 1; n <= calls; ++n) {
            SCOPED_TRACE(n);
            failalloc::reset();
            failalloc::this_thread_only();
            failalloc::fail_nth(n);
            byte_buffer out;
            int r = jpeg_rdo_encode_with(input_of(p), 75, o, &out);
            failalloc::reset();
            if (r == 0) {
                ++refused;
                EXPECT_EQ(out.size, 0);
                EXPECT_FALSE(out.data);
            } else {
                EXPECT_EQ(bytes(out.data.get(), out.data.get() + out.size), want_bytes);
            }
        }
        EXPECT_GT(refused, 0);
    }
}

// Left to choose, the encoder writes the coding whose file is the smaller:
// its estimate from the symbol counts agrees with the files libjpeg writes,
// on pictures where either coding wins and at low and high quality.
TEST(JpegRdo, AutomaticCodingIsTheSmaller) {
    const picture pictures[] = {
        from_rgba("photo", photo(160, 120), 3),
        from_rgba("smooth-chroma", testimg::smooth_chroma_photo(200, 136, 11), 3),
        from_rgba("edges", testimg::coloured_edges(96, 64), 3),
        from_rgba("gradient", testimg::gradient(128, 96), 3),
        from_rgba("noise", testimg::noise(64, 48, 3), 3),
        from_rgba("grey-photo", photo(97, 61), 1),
    };
    int progressive_won = 0, baseline_won = 0;
    for (const picture &p : pictures)
        for (int q : {30, 75, 95}) {
            SCOPED_TRACE(std::string(p.name) + " q" + std::to_string(q));
            jpeg_rdo_options o;
            byte_buffer chosen, sizes[2];
            ASSERT_EQ(jpeg_rdo_encode_with(input_of(p), q, o, &chosen), 1);
            for (int progressive = 0; progressive < 2; ++progressive) {
                o.progressive = progressive ? jpeg_rdo_choice::yes : jpeg_rdo_choice::no;
                ASSERT_EQ(jpeg_rdo_encode_with(input_of(p), q, o, &sizes[progressive]), 1);
            }
            EXPECT_EQ(chosen.size, std::min(sizes[0].size, sizes[1].size));
            (sizes[1].size < sizes[0].size ? progressive_won : baseline_won) += 1;
        }
    // The table holds cases of both kinds, or it would not test the choice.
    EXPECT_GT(progressive_won, 0);
    EXPECT_GT(baseline_won, 0);
}

// The trellis weighs a flat block's errors more: on a picture whose left
// half is a faint texture and whose right half is busy, the weight makes
// the left half come back closer (as libjpeg decodes it) at every
// quality, where the few small coefficients it keeps are what the eye
// sees; without the weight those are the first the trellis drops.
TEST(JpegRdo, FlatBlocksKeepTheirDetail) {
    testimg::temp_dir dir;
    const int w = 128, h = 64;
    testimg::rgba grain = testimg::noise(w, h, 5);
    picture p{"half-flat", w, h, 1, {}};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            int g = grain.at(x, y)[0];
            p.pixels.push_back((unsigned char)(x < w / 2 ? 100 + x / 8 + g / 16 : g));
        }
    for (int q : {50, 75, 90}) {
        SCOPED_TRACE(q);
        double flat_error[2];
        for (int weighed = 0; weighed < 2; ++weighed) {
            jpeg_rdo_options opt;
            opt.flat_weight = weighed ? jpeg_rdo_options{}.flat_weight : 0.0f;
            byte_buffer out;
            ASSERT_EQ(jpeg_rdo_encode_with(input_of(p), q, opt, &out), 1);
            testimg::decoded d = testimg::read_jpeg(write(dir, "flat.jpg", out));
            ASSERT_EQ(d.width, w);
            ASSERT_EQ(d.channels, 1);
            double sum = 0;
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w / 2; ++x) {
                    double e = (double)p.pixels[(size_t)y * w + x] - d.pixels[(size_t)y * w + x];
                    sum += e * e;
                }
            flat_error[weighed] = sum;
        }
        EXPECT_LT(flat_error[1], flat_error[0]);
    }
}

namespace {

// Text-like strokes: bars one to three pixels wide, drawn four times finer
// and averaged down so their sides are grey as a font's are; ink on paper
// (RGB), the rest of the picture paper.
picture strokes(const char *name, int w, int h, testimg::px ink, testimg::px paper, int components) {
    std::vector<unsigned char> fine((size_t)w * 4 * h * 4, 0);
    unsigned seed = 12345;
    auto next = [&seed](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    for (int glyph = 0; glyph < w * h / 60; ++glyph) {
        int x = (int)next((unsigned)w * 4 - 48), y = (int)next((unsigned)h * 4 - 48);
        bool across = next(2) != 0;
        int thick = 4 + (int)next(9), length = 16 + (int)next(32);
        for (int j = 0; j < (across ? thick : length); ++j)
            for (int i = 0; i < (across ? length : thick); ++i) fine[(size_t)(y + j) * w * 4 + x + i] = 1;
    }
    testimg::rgba img = testimg::make(w, h, [&](int x, int y) {
        int cover = 0;
        for (int j = 0; j < 4; ++j)
            for (int i = 0; i < 4; ++i) cover += fine[(size_t)(y * 4 + j) * w * 4 + x * 4 + i];
        auto mix = [cover](unsigned char a, unsigned char b) {
            return (unsigned char)((a * cover + b * (16 - cover)) / 16);
        };
        return testimg::px{mix(ink.r, paper.r), mix(ink.g, paper.g), mix(ink.b, paper.b), 255};
    });
    return from_rgba(name, img, components);
}

} // namespace

// The saturated paper beside hard edges is coded past the clamp, which
// the decoder hides: on text-like strokes, black on white, white on black
// and coloured on white, the paper comes back (as libjpeg decodes it) with
// much less ringing than without the deringing, the picture as a whole no
// worse, and the file no larger than a few per cent.
TEST(JpegRdo, DeringingCleansThePaperBesideEdges) {
    testimg::temp_dir dir;
    const testimg::px white{255, 255, 255, 255}, black{0, 0, 0, 255};
    const picture pictures[] = {
        strokes("grey-black-on-white", 120, 88, black, white, 1),
        strokes("black-on-white", 120, 88, black, white, 3),
        strokes("white-on-black", 120, 88, white, black, 3),
        strokes("blue-on-white", 120, 88, testimg::px{30, 70, 200, 255}, white, 3),
    };
    for (const picture &p : pictures) {
        const unsigned char paper = p.pixels[0];
        for (int q : {50, 75, 90}) {
            SCOPED_TRACE(std::string(p.name) + " q" + std::to_string(q));
            double paper_error[2], whole_error[2];
            int64_t size[2];
            for (int on = 0; on < 2; ++on) {
                jpeg_rdo_options opt;
                if (!on) opt.dering = 0;
                byte_buffer out;
                ASSERT_EQ(jpeg_rdo_encode_with(input_of(p), q, opt, &out), 1);
                size[on] = out.size;
                testimg::decoded d = testimg::read_jpeg(write(dir, "strokes.jpg", out));
                ASSERT_TRUE(d.ok) << d.error;
                ASSERT_EQ(d.channels, p.components);
                double sum = 0;
                size_t n = 0;
                for (size_t i = 0; i < (size_t)p.width * p.height; ++i) {
                    bool on_paper = true;
                    for (int k = 0; k < p.components; ++k) on_paper &= p.pixels[i * p.components + k] == paper;
                    if (!on_paper) continue;
                    for (int k = 0; k < p.components; ++k) {
                        double e = (double)p.pixels[i * p.components + k] - d.pixels[i * p.components + k];
                        sum += e * e;
                        ++n;
                    }
                }
                ASSERT_GT(n, (size_t)p.width * p.height / 4);
                paper_error[on] = sum / (double)n;
                whole_error[on] = rms_error(p, d);
            }
            EXPECT_LT(paper_error[1], 0.8 * paper_error[0]);
            EXPECT_LE(whole_error[1], 1.02 * whole_error[0]);
            EXPECT_LE(size[1], size[0] * 103 / 100);
        }
    }
}

// The deringing moves nothing else: pictures without a saturated luma
// sample, one whose saturated samples fill whole blocks, and one whose
// highlight clips softly (a ramp into white, no hard edge) give the same
// bytes with it and without.
TEST(JpegRdo, DeringingLeavesOtherBlocksAlone) {
    const picture pictures[] = {
        from_rgba("photo", photo(160, 120), 3),
        from_rgba("smooth-chroma", testimg::smooth_chroma_photo(96, 80, 11), 3),
        from_rgba("grey-photo", photo(97, 61), 1),
        from_rgba("white-blocks",
                  testimg::make(64, 48,
                                [](int x, int y) {
                                    bool white = ((x / 8) + (y / 8)) % 2 == 0;
                                    return white
                                               ? testimg::px{255, 255, 255, 255}
                                               : testimg::px{(unsigned char)(40 + x), (unsigned char)(90 + y), 60, 255};
                                }),
                  3),
        from_rgba("soft-highlight",
                  testimg::make(80, 56,
                                [](int x, int y) {
                                    int v = 150 + 3 * x + y;
                                    unsigned char c = (unsigned char)(v > 255 ? 255 : v);
                                    return testimg::px{c, c, c, 255};
                                }),
                  3),
    };
    for (const picture &p : pictures) {
        for (int q : {30, 75, 95}) {
            SCOPED_TRACE(std::string(p.name) + " q" + std::to_string(q));
            jpeg_rdo_options plain, dering;
            plain.dering = 0;
            byte_buffer a, b;
            ASSERT_EQ(jpeg_rdo_encode_with(input_of(p), q, plain, &a), 1);
            ASSERT_EQ(jpeg_rdo_encode_with(input_of(p), q, dering, &b), 1);
            ASSERT_GT(dering.dering, 0.0f);
            ASSERT_EQ(a.size, b.size);
            EXPECT_EQ(memcmp(a.data.get(), b.data.get(), (size_t)a.size), 0);
        }
    }
}
