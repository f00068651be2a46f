// White-box units: the test links the library's objects, so its internal
// functions and buffers can be driven directly through internal.h.
#include "internal.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "failalloc.h"
#include "testimg.h"

using testimg::temp_dir;

namespace {

// An rgba_image over a vector the test owns.
struct owned_image {
    std::vector<unsigned char> pixels;
    rgba_image image{};
    // The record borrows the vector's buffer, so image stays valid as long as this object lives
    // and pixels is not resized. An empty picture gives a null pointer.
    explicit owned_image(const testimg::rgba &src) : pixels(src.pixels) {
        image.width = src.width;
        image.height = src.height;
        image.pixels = pixels.empty() ? nullptr : pixels.data();
    }
};

// ------------------------------------------------------------------ state

TEST(StatsSet, Records) {
    // The ratio is 100 * (in - out) / in to two decimals, negative when the output grew: 1000 to
    // 1200 gives -20.00. An input of zero or less gives 0.00 instead of a division, while
    // saved_bytes is still in - out, so -1 and 5 give -6. The 800 to 799 row is an exact tie,
    // 0.125, and prints as 0.12.
    struct row {
        int64_t in, out;
        const char *want;
    } rows[] = {
        {1000, 250, R"({"input_size":1000,"output_size":250,"ratio":75.00,"saved_bytes":750})"},
        {1000, 1200, R"({"input_size":1000,"output_size":1200,"ratio":-20.00,"saved_bytes":-200})"},
        {0, 10, R"({"input_size":0,"output_size":10,"ratio":0.00,"saved_bytes":-10})"},
        {-1, 5, R"({"input_size":-1,"output_size":5,"ratio":0.00,"saved_bytes":-6})"},
        {3, 1, R"({"input_size":3,"output_size":1,"ratio":66.67,"saved_bytes":2})"},
        {1000, 333, R"({"input_size":1000,"output_size":333,"ratio":66.70,"saved_bytes":667})"},
        {800, 799, R"({"input_size":800,"output_size":799,"ratio":0.12,"saved_bytes":1})"},
        {800, 801, R"({"input_size":800,"output_size":801,"ratio":-0.12,"saved_bytes":-1})"},
        {5, 5, R"({"input_size":5,"output_size":5,"ratio":0.00,"saved_bytes":0})"},
        {1, 0, R"({"input_size":1,"output_size":0,"ratio":100.00,"saved_bytes":1})"},
        {INT64_MAX, 0,
         R"({"input_size":9223372036854775807,"output_size":0,"ratio":100.00,"saved_bytes":9223372036854775807})"},
        {INT64_MAX, INT64_MAX - 1,
         R"({"input_size":9223372036854775807,"output_size":9223372036854775806,"ratio":0.00,"saved_bytes":1})"},
        {5000000000LL, 15000000000LL,
         R"({"input_size":5000000000,"output_size":15000000000,"ratio":-200.00,"saved_bytes":-10000000000})"},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.want);
        // A marker goes into the error buffer before each row, so a write by stats_set or
        // tarvel_stats shows up in the last check.
        s_err[0] = 'e', s_err[1] = '\0';
        stats_set(r.in, r.out);
        EXPECT_STREQ(tarvel_stats(), r.want);
        EXPECT_STREQ(s_err, "e"); // the error text is not touched
    }
}

TEST(SetErr, CutsAt511Bytes) {
    // The first letter differs from the rest, so the comparison shows that the front of the text
    // is kept and the tail is cut.
    std::string t600(600, 'x');
    t600[0] = 'A';
    // Both sides are C strings, which EXPECT_EQ compares by address: set_err hands back the shared
    // buffer itself.
    EXPECT_EQ(set_err("%s", t600.c_str()), s_err);
    EXPECT_EQ(std::string(tarvel_last_error()), t600.substr(0, 511));
    // These lengths sit on either side of the limit: 511 characters survive whole, 512 lose the
    // last one.
    std::string t511(511, 'y'), t512(512, 'z');
    set_err("%s", t511.c_str());
    EXPECT_EQ(std::string(s_err), t511);
    set_err("%s", t512.c_str());
    EXPECT_EQ(std::string(s_err), t512.substr(0, 511));
    set_err("cannot encode format %d", -1);
    EXPECT_STREQ(s_err, "cannot encode format -1");
}

// ------------------------------------------------------------------ names

// The format an output name asks for, from the codec table: 0 for no
// extension, -1 for one that names no format.
TEST(FormatOfPath, Table) {
    // The last dot of the last path component decides, so "archive.tar.bmp" is a BMP and
    // "dir.png/file" has no extension. A leading dot or a trailing one does not start an extension
    // either. Case is ignored, but for letters alone: 0xD0 is 'P' with the top bit set and 0x0e is
    // 'n' without its 0x60 bits, and a comparison that masks bits would accept both by mistake.
    struct row {
        const char *path;
        int want;
    } rows[] = {
        {"photo.JPG", TARVEL_FORMAT_JPEG},
        {"photo.Jpeg", TARVEL_FORMAT_JPEG},
        {"photo.PNG", TARVEL_FORMAT_PNG},
        {"x.BmP", TARVEL_FORMAT_BMP},
        {"a.b.c.JPG", TARVEL_FORMAT_JPEG},
        {"archive.tar.bmp", TARVEL_FORMAT_BMP},
        {"photo", 0},
        {"photo.", 0},
        {"out.d/photo", 0},
        {"dir.png/file", 0},
        {".png", 0},
        {"", 0},
        {".", 0},
        {"photo.jpe", -1},
        {"photo.jfif", -1},
        {"photo.gif", -1},
        {"photo.png.bak", -1},
        {"photo.jpg ", -1},
        {"photo.pngx", -1},
        {"photo.pn", -1},
        {"photo.\xD0NG", -1},
        {"photo.p\x0eg", -1},
    };
    for (auto &r : rows) EXPECT_EQ(tarvel_format_of_path(r.path), r.want) << '"' << r.path << '"';
}

// ------------------------------------------------------------------ loader

TEST(LoadRgba, FailureLeavesOutParametersAlone) {
    temp_dir dir;
    std::string junk = dir / "junk";
    // One byte is enough to open and read but too short for a picture, so the loop covers a
    // decoding failure here and an opening failure with the missing path.
    testimg::write_file(junk, {'B'});
    for (const std::string &p : {junk, dir / "missing"}) {
        // These values are markers to compare against. The pointer is not a real buffer and must
        // not be read or freed.
        rgba_image img{7, 8, reinterpret_cast<unsigned char *>(0x10)};
        int fmt = 99;
        EXPECT_EQ(load_rgba(p.c_str(), &img, &fmt), 0);
        EXPECT_EQ(img.width, 7);
        EXPECT_EQ(img.height, 8);
        EXPECT_EQ(img.pixels, reinterpret_cast<unsigned char *>(0x10));
        EXPECT_EQ(fmt, 99);
    }
}

TEST(LoadRgba, ReportsTheFormatAndOpaquePixels) {
    temp_dir dir;
    testimg::rgba src = testimg::noise(5, 3, 1);
    // The names carry no extension, so the format reported below has to come from the contents.
    testimg::write_png(dir / "a", src, 3);
    testimg::write_jpeg(dir / "b", src);
    testimg::write_bmp(dir / "c", src);
    const std::pair<const char *, int> cases[] = {
        {"a", TARVEL_FORMAT_PNG}, {"b", TARVEL_FORMAT_JPEG}, {"c", TARVEL_FORMAT_BMP}};
    for (auto &[name, want] : cases) {
        rgba_image img{0, 0, nullptr};
        int fmt = 0;
        ASSERT_EQ(load_rgba((dir / name).c_str(), &img, &fmt), 1) << s_err;
        EXPECT_EQ(fmt, want);
        ASSERT_EQ(img.width, 5);
        ASSERT_EQ(img.height, 3);
        for (int i = 0; i < 15; ++i) EXPECT_EQ(img.pixels[i * 4 + 3], 255);
        // JPEG is lossy, so exact colours are expected from PNG and BMP alone. Every fourth byte
        // is skipped because alpha was checked just above.
        if (want != TARVEL_FORMAT_JPEG)
            for (int i = 0; i < 15 * 4; ++i)
                if (i % 4 != 3) {
                    EXPECT_EQ(img.pixels[i], src.pixels[i]) << name << i;
                }
        // The pixels belong to the caller after a successful load and are released with free().
        free(img.pixels);
    }
}

// ------------------------------------------------------------------ PNG encoder

// The samples an encoded PNG decodes to (libpng), 8-bit RGBA.
std::vector<uint16_t> png_samples(const byte_buffer &f, const std::string &path) {
    // The encoder's result goes through a file because the reader takes a path. A bad decoding is
    // recorded with EXPECT, since ASSERT needs a function that returns void.
    testimg::write_file(path, testimg::bytes(f.data.get(), f.data.get() + f.size));
    testimg::decoded_rgba d = testimg::read_png_rgba(path);
    EXPECT_TRUE(d.ok) << d.error;
    return d.samples;
}

// Every allocation of an encoding failed in turn: the encoder either
// returns 0 with nothing kept, or writes a file that holds
// the pixels exactly. Without its palette index plane a palette picture is
// written in a direct layout.
TEST(PngEncoder, EachAllocationFailureIsHandled) {
    temp_dir dir;
    struct row {
        const char *name;
        testimg::rgba img;
    } rows[] = {
        {"palette",
         testimg::make(
             64, 40,
             [](int x, int y) {
                 // A hash of the position picks one of seven colours. The shift leaves 16 bits, so
                 // the cast to int stays non-negative and i is 0 to 6. Few colours suit a palette,
                 // while the scattered pattern avoids long runs.
                 int i = (int)((((uint32_t)x * 73856093u) ^ ((uint32_t)y * 19349663u)) * 2654435761u >> 16) % 7;
                 return testimg::px{(unsigned char)(i * 40), (unsigned char)(200 - i * 9), (unsigned char)(i * 3), 255};
             })},
        {"rgba", testimg::noise(64, 40, 3, true)},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(r.name);
        owned_image o(r.img);
        // Widened to 16 bits per sample, the type png_samples returns, so the two vectors compare
        // directly.
        const std::vector<uint16_t> want(r.img.pixels.begin(), r.img.pixels.end());
        long calls;
        {
            // A first run without failures counts the allocations, which sets how far the loop
            // below has to go.
            failalloc::guard g;
            byte_buffer f;
            failalloc::reset();
            ASSERT_EQ(encode_png(&o.image, 0, &f), 1);
            calls = failalloc::calls();
        }
        ASSERT_GT(calls, 3);
        int failed = 0, direct = 0;
        for (long n = 1; n <= calls; ++n) {
            SCOPED_TRACE(n);
            // The buffer is declared outside the inner block so that the result outlives the
            // guard. Only the encoder call runs inside it, which keeps the allocations of the file
            // helpers and of the test's checks out of the experiment.
            byte_buffer f;
            int ok;
            set_err("stale");
            {
                failalloc::guard g;
                failalloc::reset();
                failalloc::fail_nth(n);
                ok = encode_png(&o.image, 0, &f);
            }
            if (!ok) {
                ++failed;
                EXPECT_EQ(f.data, nullptr);
                continue;
            }
            // Success in spite of a failed allocation is allowed, but then the file must hold the
            // same pixels as without the failure.
            ASSERT_NE(f.data, nullptr);
            EXPECT_EQ(png_samples(f, dir / "out.png"), want);
            // Colour type 3 is PNG's indexed layout, so any other type counts as a direct one.
            if (testimg::read_png_header(dir / "out.png").colour_type != 3) ++direct;
        }
        EXPECT_GT(failed, 0);
        // Exactly one value of n may lead to a direct layout. Each other failure must end in a
        // refusal or in a file that is still indexed.
        if (std::string(r.name) == "palette") {
            EXPECT_EQ(direct, 1) << "the index plane's failure writes RGB";
        }
    }
}

// With a limit, an encoding not smaller than it is not returned: the caller
// keeps the input's bytes.
TEST(PngEncoder, LimitReturnsNothingWhenNoEncodingIsSmaller) {
    owned_image o(testimg::noise(40, 30, 4, true));
    byte_buffer f;
    ASSERT_EQ(encode_png(&o.image, 0, &f), 1);
    const size_t size = f.size;
    // The limit is exclusive: a file of exactly size bytes is already too large for a limit of
    // size. The call still returns 1, so the caller has to look at data to tell "nothing smaller"
    // from a file. Size + 1 below is the first limit that lets the same bytes through.
    for (size_t limit : {size, size - 1, (size_t)100}) {
        byte_buffer g;
        ASSERT_EQ(encode_png(&o.image, limit, &g), 1);
        EXPECT_EQ(g.data, nullptr) << limit;
    }
    byte_buffer h;
    ASSERT_EQ(encode_png(&o.image, size + 1, &h), 1);
    ASSERT_NE(h.data, nullptr);
    EXPECT_EQ(h.size, size);
    EXPECT_EQ(memcmp(h.data.get(), f.data.get(), size), 0);
}

// ------------------------------------------------------------------ writers

// Encodes through the format's codec row and writes the file: its size, or
// -1 (the encoder's failure leaves no text; the pipeline words it).
int64_t write_sized(const char *path, rgba_image *image, int format, int quality) {
    // An unknown format stops here, before the path is touched.
    const codec *c = codec_of(format);
    if (!c) return -1;
    encode_options e;
    e.quality = quality;
    byte_buffer file;
    // Returning before write_output means a failed encoding leaves an existing file at this path
    // as it was, which RgbBufferAllocationFailure checks.
    if (!c->encode(image, e, &file)) return -1;
    return write_output(path, file.data.get(), (size_t)file.size);
}

TEST(Writers, ResultIsTheSizeOnDisk) {
    temp_dir dir;
    owned_image o(testimg::noise(37, 21, 6, true));
    for (int fmt : {TARVEL_FORMAT_JPEG, TARVEL_FORMAT_PNG, TARVEL_FORMAT_BMP, TARVEL_FORMAT_WEBP, TARVEL_FORMAT_AVIF}) {
        for (int q : {1, 50, 100}) {
            SCOPED_TRACE(std::to_string(fmt) + " q" + std::to_string(q));
            // The name depends on the format alone, so the second and third quality overwrite an
            // earlier file. Bytes left over from a longer one would make the size on disk differ
            // from the result.
            std::string out = dir / ("out" + std::to_string(fmt));
            int64_t r = write_sized(out.c_str(), &o.image, fmt, q);
            EXPECT_GT(r, 0) << s_err;
            EXPECT_EQ(r, testimg::size_of(out));
        }
    }
    // BMP: the quality changes nothing.
    std::string a = dir / "a.bmp", b = dir / "b.bmp";
    write_sized(a.c_str(), &o.image, TARVEL_FORMAT_BMP, 1);
    write_sized(b.c_str(), &o.image, TARVEL_FORMAT_BMP, 100);
    EXPECT_EQ(testimg::read_file(a), testimg::read_file(b));
    // A BMP has 54 bytes of headers and rows padded to a multiple of four. Here 37 * 3 = 111 bytes
    // become 112, times 21 rows is 2352, so the file has 2406 bytes. Alpha is not stored.
    EXPECT_EQ(testimg::size_of(a), 54 + ((37 * 3 + 3) & ~3) * 21);
}

TEST(Writers, UnknownFormatHasNoRow) {
    for (int fmt : {0, -1, 99, 1000}) EXPECT_EQ(codec_of(fmt), nullptr) << fmt;
    int count = 0;
    const codec *const *rows = codec_rows(&count);
    // Lookups by format and by extension must return the very same row, compared by address. Two
    // rows sharing a format or an extension would fail here. Each extension list ends with a null
    // pointer.
    for (int i = 0; i < count; ++i) {
        EXPECT_EQ(codec_of(rows[i]->format), rows[i]);
        for (const char *const *e = rows[i]->extensions; *e; ++e) EXPECT_EQ(codec_of_extension(*e), rows[i]) << *e;
    }
}

TEST(Writers, FailureTexts) {
    temp_dir dir;
    owned_image small(testimg::solid(1, 1, {1, 2, 3, 255}));
    owned_image large(testimg::noise(500, 400, 8));
    // The directory does not exist, so opening the output fails with the system's own reason,
    // which the text carries in parentheses.
    std::string missing = dir / "missing/out";
    struct row {
        const char *path;
        int fmt;
        std::string text;
    } rows[] = {
        {missing.c_str(), TARVEL_FORMAT_JPEG, "cannot write " + missing + " (No such file or directory)"},
        {missing.c_str(), TARVEL_FORMAT_BMP, "cannot write " + missing + " (No such file or directory)"},
        {missing.c_str(), TARVEL_FORMAT_PNG, "cannot write " + missing + " (No such file or directory)"},
        {"/dev/full", TARVEL_FORMAT_JPEG, "cannot write /dev/full (not a regular file)"},
        {"/dev/full", TARVEL_FORMAT_BMP, "cannot write /dev/full (not a regular file)"},
        {"/dev/full", TARVEL_FORMAT_PNG, "cannot write /dev/full (not a regular file)"},
    };
    // The text must not depend on how much data there is to write, so each row runs with a
    // one-pixel picture and with a large noisy one.
    for (owned_image *o : {&small, &large})
        for (auto &r : rows) {
            SCOPED_TRACE(r.text + " " + std::to_string(o->image.width));
            // An old message is put in first, so a failure that set no text of its own would be
            // noticed.
            set_err("stale");
            EXPECT_EQ(write_sized(r.path, &o->image, r.fmt, 80), -1);
            EXPECT_EQ(std::string(s_err), r.text);
        }
    EXPECT_FALSE(testimg::exists(missing));
    // A picture without pixels is refused by the JPEG encoder.
    rgba_image none{0, 0, small.image.pixels};
    // The pixel pointer is valid and the sides are zero, so the refusal has to come from the size.
    // No file appears because encoding fails before anything is written.
    std::string out = dir / "none.jpg";
    EXPECT_EQ(write_sized(out.c_str(), &none, TARVEL_FORMAT_JPEG, 80), -1);
    EXPECT_FALSE(testimg::exists(out));
}

// (With alpha: the JPEG encoder reads an opaque picture's RGBA directly.)
TEST(Writers, RgbBufferAllocationFailure) {
    temp_dir dir;
    owned_image o(testimg::noise(64, 64, 9, true));
    std::string out = dir / "out";
    const testimg::bytes old = {'o', 'l', 'd'};
    for (int fmt : {TARVEL_FORMAT_JPEG, TARVEL_FORMAT_BMP}) {
        SCOPED_TRACE(fmt);
        testimg::write_file(out, old);
        int64_t r;
        int jr;
        {
            failalloc::guard g;
            failalloc::reset();
            // 64 * 64 * 3 = 12288 bytes is the size of a packed RGB copy of the picture, so that
            // request fails while smaller ones succeed.
            failalloc::fail_size_at_least(64 * 64 * 3);
            r = write_sized(out.c_str(), &o.image, fmt, 75);
            byte_buffer file;
            // Calling the JPEG encoder directly shows that the refusal is its own and does not
            // come from the writing step.
            jr = encode_jpg(&o.image, 75, nullptr, &file);
        }
        EXPECT_EQ(r, -1);
        EXPECT_EQ(jr, 0);
        // The earlier contents survive, because the output is opened only once there is a complete
        // encoding.
        EXPECT_EQ(testimg::read_file(out), old);
    }
}

// ------------------------------------------------------------------ resize_nearest

TEST(ResizeNearest, Sampling) {
    // Pixel (x, y) holds x, y, x ^ y, and an alpha that is 0 on odd columns.
    testimg::rgba src = testimg::make(1000, 10, [](int x, int y) {
        // Red is the low byte of x and blue is x / 256 times 50, so together they identify all
        // 1000 columns: column 333 has red 77 and blue 50. Odd columns are fully transparent, and
        // their colour must be copied all the same.
        return testimg::px{(unsigned char)(x & 255), (unsigned char)y, (unsigned char)((x >> 8) * 50),
                           (unsigned char)(x % 2 ? 0 : 255)};
    });
    owned_image o(src);
    struct row {
        int w, h;
        // Each output position x takes source column x * source width / w, rounded down: for w =
        // 707, x = 3 gives 3000 / 707 = 4.24, so column 4. Sampling starts at the left edge and
        // not at pixel centres, which for w = 3 would give 166 first instead of 0. The lists may
        // stop before the full width.
        std::vector<int> cols, rows; // sampled source columns / rows, from the start
    } rows[] = {
        {707, 10, {0, 1, 2, 4, 5}, {0, 1, 2}},
        {3, 3, {0, 333, 666}, {0, 3, 6}},
        {1, 1, {0}, {0}},
        {1000, 10, {0, 1, 2, 3}, {0, 1, 2, 3}},
        {2000, 20, {0, 0, 1, 1, 2}, {0, 0, 1, 1}},
        {500, 5, {0, 2, 4}, {0, 2, 4}},
    };
    for (auto &r : rows) {
        SCOPED_TRACE(std::to_string(r.w) + "x" + std::to_string(r.h));
        rgba_image dst{0, 0, nullptr};
        ASSERT_EQ(resize_nearest(&o.image, r.w, r.h, &dst), 1);
        EXPECT_EQ(dst.width, r.w);
        EXPECT_EQ(dst.height, r.h);
        for (size_t yi = 0; yi < r.rows.size(); ++yi)
            for (size_t xi = 0; xi < r.cols.size(); ++xi) {
                const unsigned char *d = dst.pixels + ((size_t)yi * r.w + xi) * 4;
                EXPECT_EQ(0, memcmp(d, src.at(r.cols[xi], r.rows[yi]), 4)) << xi << "," << yi;
            }
        // At the same size the result must be a byte for byte copy, checked here over the whole
        // picture.
        if (r.w == 1000 && r.h == 10) {
            EXPECT_EQ(0, memcmp(dst.pixels, src.pixels.data(), src.pixels.size()));
        }
        free(dst.pixels);
    }
}

TEST(ResizeNearest, SmallCases) {
    testimg::rgba four = testimg::make(4, 1, [](int x, int) {
        return testimg::px{(unsigned char)(x * 10), 1, 2, (unsigned char)(x * 60)};
    });
    testimg::rgba five = testimg::make(5, 1, [](int x, int) { return testimg::px{(unsigned char)x, 0, 0, 0}; });
    testimg::rgba two = testimg::make(2, 1, [](int x, int) { return testimg::px{(unsigned char)(7 + x), 9, 9, 9}; });
    // Widths that do not divide evenly round down: 5 to 2 samples column 5 / 2 = 2, and 2 to 4
    // repeats each column twice. Unlike in the test above, cols lists every output column, because
    // the loop indexes it up to w.
    struct row {
        testimg::rgba *src;
        int w;
        std::vector<int> cols;
    } rows[] = {{&four, 2, {0, 2}}, {&five, 2, {0, 2}}, {&two, 4, {0, 0, 1, 1}}, {&four, 1, {0}}};
    for (auto &r : rows) {
        owned_image o(*r.src);
        rgba_image dst{0, 0, nullptr};
        ASSERT_EQ(resize_nearest(&o.image, r.w, 1, &dst), 1);
        for (int x = 0; x < r.w; ++x) EXPECT_EQ(0, memcmp(dst.pixels + x * 4, r.src->at(r.cols[x], 0), 4)) << x;
        free(dst.pixels);
    }
}

TEST(ResizeNearest, BadSizesLeaveTheRecordAlone) {
    owned_image o(testimg::noise(4, 4, 1));
    // A zero or negative side is refused before the output record is written, even when the other
    // side is valid.
    const int sizes[][2] = {{0, 5}, {5, 0}, {-1, 5}, {5, -1}, {0, 0}, {INT_MIN, 3}};
    for (auto &s : sizes) {
        rgba_image dst{11, 12, reinterpret_cast<unsigned char *>(0x20)};
        EXPECT_EQ(resize_nearest(&o.image, s[0], s[1], &dst), 0);
        EXPECT_EQ(dst.width, 11);
        EXPECT_EQ(dst.height, 12);
        EXPECT_EQ(dst.pixels, reinterpret_cast<unsigned char *>(0x20));
    }
}

TEST(ResizeNearest, AllocationFailureKeepsTheSize) {
    owned_image o(testimg::noise(40, 30, 2));
    rgba_image dst{0, 0, nullptr};
    set_err("kept");
    int r;
    {
        failalloc::guard g;
        failalloc::reset();
        // The output needs 20 * 15 * 4 = 1200 bytes, so the request for its pixels is the one that
        // fails.
        failalloc::fail_size_at_least(20 * 15 * 4);
        r = resize_nearest(&o.image, 20, 15, &dst);
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(dst.pixels, nullptr);
    // The size is stored before the pixels are allocated, so after this failure the record holds
    // the new sides and a null pointer. A caller must go by the return value and not by the sides.
    // This differs from a refused size, which leaves the record untouched.
    EXPECT_EQ(dst.width, 20);
    EXPECT_EQ(dst.height, 15);
    // No error text is set for this failure, so a caller that wants one has to supply it.
    EXPECT_STREQ(s_err, "kept");
}

} // namespace
