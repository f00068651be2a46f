// The options API as a host sees it: the records, paths and memory, the
// search strategies stated as properties, never-larger and the replace
// rules, the metadata policies, and directory runs.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "tarvel_testing.h"

using testimg::bytes;
using testimg::temp_dir;
using tt::last_error;

namespace {

// The record is uninitialised until tarvel_options_init fills it, so tests start here and then
// change just the fields they exercise. The check is an EXPECT because gtest's ASSERT macros
// return void and cannot be used in a function that returns a value.
tarvel_options defaults() {
    tarvel_options o;
    EXPECT_EQ(tarvel_options_init(&o), 1);
    return o;
}

// Bytes out of memory, freed by the library.
struct memory_out {
    // The library allocates the block behind data and only tarvel_free may release it. After a
    // failed call data is null and the destructor still hands it over, so the tests rely on
    // tarvel_free taking null. Copying the struct would free one block twice.
    void *data = nullptr;
    size_t size = 0;
    ~memory_out() { tarvel_free(data); }
    // Copies the block, so the returned bytes stay valid after the destructor has freed it. With
    // nothing written, both pointers are null and the copy is empty.
    bytes get() const { return bytes((const unsigned char *)data, (const unsigned char *)data + size); }
};

// The call overwrites out->data without freeing what was there, so each successful compression
// needs its own memory_out.
int compress_bytes(const bytes &in, const tarvel_options &o, memory_out *out, tarvel_result *r) {
    return tarvel_compress_memory(in.data(), in.size(), &out->data, &out->size, &o, r);
}

// ------------------------------------------------------------------ records

TEST(Options, InitFillsTheDefaultsAndRefusesNull) {
    EXPECT_EQ(tarvel_options_init(nullptr), 0);
    tarvel_options o = defaults();
    // The size field carries the caller's sizeof, which is how the library tells which layout of
    // the record it was given. The "record too small" row below sets it to 8 to be refused.
    EXPECT_EQ(o.size, sizeof o);
    EXPECT_EQ(o.operation, TARVEL_OP_QUALITY);
    EXPECT_EQ(o.quality, 75);
    EXPECT_EQ(o.format, TARVEL_FORMAT_AUTO);
    EXPECT_EQ(o.metadata, TARVEL_META_DEFAULT);
    EXPECT_EQ(o.threads, 1);
    EXPECT_EQ(o.never_larger, 0);
}

// Each refused option says what is wrong, and nothing is written.
TEST(Options, BadOptionsAreRefusedWithOneLine) {
    temp_dir dir;
    std::string in = dir / "in.png", out = dir / "out.png";
    testimg::write_png(in, testimg::noise(8, 8, 1), 3);
    struct row {
        const char *what;
        // A plain function pointer, so the lambdas in the table cannot capture anything. They see
        // only the record passed to them.
        void (*edit)(tarvel_options &);
        std::string text;
    } rows[] = {
        {"operation", [](tarvel_options &o) { o.operation = 42; }, "options: unknown operation 42"},
        {"format", [](tarvel_options &o) { o.format = 77; }, "options: unknown format 77"},
        {"format name", [](tarvel_options &o) { o.format_name = "tiff"; }, "options: unknown format 'tiff'"},
        {"metadata", [](tarvel_options &o) { o.metadata = 9; }, "options: unknown metadata policy 9"},
        {"budget 0",
         [](tarvel_options &o) {
             o.operation = TARVEL_OP_TARGET_SIZE;
             o.target_bytes = 0;
         },
         "target_size: target_bytes must be 1 .. 2147483647"},
        {"budget too large",
         [](tarvel_options &o) {
             // 3000000000 is above the limit of 2147483647 and does not fit a 32-bit int, hence
             // the LL literal. A budget cut to 32 bits on its way in would not be reported as out
             // of range for the right reason.
             o.operation = TARVEL_OP_TARGET_SIZE;
             o.target_bytes = 3000000000LL;
         },
         "target_size: target_bytes must be 1 .. 2147483647"},
        {"record too small", [](tarvel_options &o) { o.size = 8; }, "options: record of 8 bytes is older than any"},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // A fresh record for each row keeps one bad field from hiding another: exactly one thing
        // is wrong when the call is refused.
        tarvel_options o = defaults();
        r.edit(o);
        EXPECT_EQ(tarvel_compress(in.c_str(), out.c_str(), &o, nullptr), 0);
        // rfind with position 0 can match only at the start, so this is a prefix test. It lets a
        // row give the beginning of a message, as the "record too small" row may, without spelling
        // out the rest.
        EXPECT_EQ(last_error().rfind(r.text, 0), 0u) << last_error();
        EXPECT_FALSE(testimg::exists(out));
    }
    // Null options and a null result are accepted elsewhere in these tests, so the refusal here
    // comes from the null input path alone.
    EXPECT_EQ(tarvel_compress(nullptr, out.c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(last_error(), "compress: NULL input/output");
}

// The pixel limit refuses an input from its header, in every format.
TEST(Options, PixelLimitRefusesLargerInputs) {
    temp_dir dir;
    // 50 by 40 is 2000 pixels. A limit of 1999 must refuse the image and a limit of 2000 must take
    // it, which pins the limit as inclusive.
    const testimg::rgba img = testimg::noise(50, 40, 3);
    testimg::write_png(dir / "in.png", img, 3);
    testimg::write_jpeg(dir / "in.jpg", img);
    testimg::write_bmp(dir / "in.bmp", img);
    for (const char *name : {"in.png", "in.jpg", "in.bmp"}) {
        SCOPED_TRACE(name);
        const std::string in = dir / name, out = dir / "out.png";
        tarvel_options o = defaults();
        o.max_pixels = 50 * 40 - 1;
        EXPECT_EQ(tarvel_compress(in.c_str(), out.c_str(), &o, nullptr), 0);
        EXPECT_EQ(last_error(), "cannot decode " + in + " (image too large)");
        EXPECT_FALSE(testimg::exists(out));
        o.max_pixels = 50 * 40;
        EXPECT_EQ(tarvel_compress(in.c_str(), out.c_str(), &o, nullptr), 1) << last_error();
        // All three formats share one output path, so it is removed here. Otherwise the check that
        // a refused input writes nothing would find the previous format's file.
        unlink(out.c_str());
    }
}

// An output name whose extension names no format is refused, not written
// in the input's format.
TEST(Options, UnknownOutputExtensionIsRefused) {
    temp_dir dir;
    std::string in = dir / "in.png", out = dir / "out.gif";
    testimg::write_png(in, testimg::noise(8, 8, 1), 3);
    EXPECT_EQ(tarvel_compress(in.c_str(), out.c_str(), nullptr, nullptr), 0);
    EXPECT_EQ(last_error(), "cannot write " + out + " (the extension names no format tarvel writes)");
    EXPECT_FALSE(testimg::exists(out));
    // A name with no extension keeps the input's format.
    std::string plain = dir / "plain";
    ASSERT_EQ(tarvel_compress(in.c_str(), plain.c_str(), nullptr, nullptr), 1) << last_error();
    EXPECT_EQ(tt::magic(plain), "png");
}

// The result record describes what was written; the classic record is
// left alone by the options API.
TEST(Options, ResultRecordDescribesTheOutput) {
    temp_dir dir;
    std::string in = dir / "in.png";
    testimg::write_png(in, testimg::gradient(40, 30), 3);
    // Called before the runs, so that the "{}" read from tt::stats() after them shows that none of
    // the five filled the classic record.
    tarvel_init();
    struct row {
        const char *out;
        // The want_ fields are what the result must report; a want_quality of -1 means the output
        // has no encoder quality to report. For q.png, 71 % of 40 is 28.4 and of 30 is 21.3,
        // giving 28 by 21.
        int operation, quality, format, want_quality, want_w, want_h, want_scale;
    } rows[] = {
        {"q.jpg", TARVEL_OP_QUALITY, 60, TARVEL_FORMAT_JPEG, 60, 40, 30, 100},
        {"l.jpg", TARVEL_OP_LOSSLESS, 60, TARVEL_FORMAT_JPEG, 100, 40, 30, 100},
        {"l.png", TARVEL_OP_LOSSLESS, 60, TARVEL_FORMAT_PNG, -1, 40, 30, 100},
        // PNG quality keeps about that share of the pixels: 0.5 -> 71 % a side.
        {"q.png", TARVEL_OP_QUALITY, 50, TARVEL_FORMAT_PNG, -1, 28, 21, 71},
        {"q.bmp", TARVEL_OP_QUALITY, 50, TARVEL_FORMAT_BMP, -1, 40, 30, 100},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.out);
        tarvel_options o = defaults();
        o.operation = r.operation;
        // Set for the lossless rows too, where it must have no effect: l.jpg is given 60 and still
        // reports 100, and l.png keeps its full size.
        o.quality = r.quality;
        tarvel_result res{};
        std::string out = dir / r.out;
        ASSERT_EQ(tarvel_compress(in.c_str(), out.c_str(), &o, &res), 1) << last_error();
        EXPECT_EQ(res.size, sizeof res);
        EXPECT_EQ(res.input_bytes, testimg::size_of(in));
        EXPECT_EQ(res.output_bytes, testimg::size_of(out));
        EXPECT_EQ(res.input_width, 40);
        EXPECT_EQ(res.input_height, 30);
        EXPECT_EQ(res.output_width, r.want_w);
        EXPECT_EQ(res.output_height, r.want_h);
        EXPECT_EQ(res.format, r.format);
        EXPECT_EQ(res.quality, r.want_quality);
        EXPECT_EQ(res.scale, r.want_scale);
        // Decodes the written file, so the reported size is checked against real pixels and not
        // just against the table.
        testimg::decoded d = testimg::read_image(out);
        ASSERT_TRUE(d.ok) << d.error;
        EXPECT_EQ(d.width, r.want_w);
        EXPECT_EQ(d.height, r.want_h);
    }
    EXPECT_EQ(tt::stats(), "{}");
    // The JSON line leads with the classic record's four keys.
    tarvel_result res{};
    tarvel_options o = defaults();
    ASSERT_EQ(tarvel_compress(in.c_str(), (dir / "j.jpg").c_str(), &o, &res), 1);
    char line[512];
    const int n = tarvel_result_json(&res, line, sizeof line);
    // The return value is the length of the line without its terminator, as with snprintf. It has
    // to be below the buffer size for line to hold the whole text, which the comparisons after it
    // need.
    ASSERT_GT(n, 0);
    ASSERT_LT(n, (int)sizeof line);
    const std::string json = line;
    const std::string four = record::of(res.input_bytes, res.output_bytes);
    // The last character of the short record is left out of the comparison because the longer line
    // carries on with more keys at that point.
    EXPECT_EQ(json.substr(0, four.size() - 1), four.substr(0, four.size() - 1)) << json;
    EXPECT_NE(json.find("\"format\":\"jpeg\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"output_width\":40"), std::string::npos) << json;
    // A short buffer is cut and terminated; the length needed comes back.
    char small[10];
    // Ten bytes hold nine characters and the terminator, so the text is the first 9 characters of
    // the full line while the return value is still n.
    EXPECT_EQ(tarvel_result_json(&res, small, sizeof small), n);
    EXPECT_EQ(std::string(small), json.substr(0, 9));
}

// ------------------------------------------------------------------ memory

// Bytes in, bytes out: exact where the format is, the named format chosen,
// no file anywhere.
TEST(Memory, RoundTripsWithoutFiles) {
    temp_dir dir;
    // The last argument asks for alpha, and the file is written with 4 channels, so the round trip
    // covers transparency as well as colour.
    testimg::rgba src = testimg::noise(23, 17, 4, true);
    std::string in = dir / "in.png";
    testimg::write_png(in, src, 4);
    const bytes png = testimg::read_file(in);

    tarvel_options o = defaults();
    o.operation = TARVEL_OP_LOSSLESS;
    memory_out out;
    tarvel_result r{};
    ASSERT_EQ(compress_bytes(png, o, &out, &r), 1) << last_error();
    ASSERT_NE(out.data, nullptr);
    EXPECT_EQ(r.format, TARVEL_FORMAT_PNG);
    EXPECT_EQ((size_t)r.output_bytes, out.size);
    std::string back = dir / "back.png";
    // The block is written to disk only because the PNG reader used here takes a path. The
    // compression itself had no file name to work with.
    testimg::write_file(back, out.get());
    testimg::decoded_rgba d = testimg::read_png_rgba(back);
    ASSERT_TRUE(d.ok) << d.error;
    // The source samples are widened to 16 bits value by value, without scaling, to match the type
    // the reader returns. Every sample must then be equal, alpha included.
    EXPECT_EQ(d.samples, std::vector<uint16_t>(src.pixels.begin(), src.pixels.end()));

    // Starting again from the defaults drops the lossless operation. The format field stays at
    // auto, so the name alone picks JPEG, and upper case is accepted.
    o = defaults();
    o.format_name = "JPG";
    memory_out jpeg;
    ASSERT_EQ(compress_bytes(png, o, &jpeg, &r), 1) << last_error();
    EXPECT_EQ(r.format, TARVEL_FORMAT_JPEG);
    // Sniffing looks at the bytes themselves, so the format in the record is confirmed by a second
    // route.
    EXPECT_EQ(tarvel_sniff(jpeg.data, jpeg.size), TARVEL_FORMAT_JPEG);
}

TEST(Memory, FailuresLeaveNoBlock) {
    tarvel_options o = defaults();
    memory_out out;
    // Twelve bytes that match no known signature, so the failure comes from recognising the format
    // and not from a decoder.
    const bytes junk = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
    out.data = (void *)1; // overwritten with NULL on failure
    EXPECT_EQ(tarvel_compress_memory(junk.data(), junk.size(), &out.data, &out.size, &o, nullptr), 0);
    // The null also matters to the destructor of out, which passes whatever data holds to
    // tarvel_free.
    EXPECT_EQ(out.data, nullptr);
    EXPECT_EQ(last_error(), "unsupported image format: <memory>");
    // A valid pointer with length 0 is reported as an empty input, while a null pointer with a
    // length of 5 is a bad call. The two cases have separate messages.
    EXPECT_EQ(tarvel_compress_memory(junk.data(), 0, &out.data, &out.size, &o, nullptr), 0);
    EXPECT_EQ(last_error(), "cannot read <memory> (empty file)");
    EXPECT_EQ(tarvel_compress_memory(nullptr, 5, &out.data, &out.size, &o, nullptr), 0);
    EXPECT_EQ(last_error(), "compress_memory: NULL input/output");
}

// ------------------------------------------------------------------ search properties

// Budgets from below the smallest file to above the largest: every success
// fits, quality at the budget's highest (the next quality up would not
// fit), and a larger budget never gives a lower quality.
TEST(Search, BisectionFitsAndNeverGoesDownAsTheBudgetGrows) {
    temp_dir dir;
    std::string in = dir / "in.png";
    testimg::write_png(in, testimg::noise(48, 40, 2), 3);
    const bytes png = testimg::read_file(in);
    // Gives the true JPEG size at one quality by compressing in memory, so the search can be
    // judged against it. This holds because the same input, format and quality give the same
    // number of bytes in memory as in the file the search writes.
    auto size_at = [&](int q) {
        tarvel_options o = defaults();
        o.quality = q;
        o.format = TARVEL_FORMAT_JPEG;
        memory_out out;
        tarvel_result r{};
        EXPECT_EQ(compress_bytes(png, o, &out, &r), 1);
        return (int64_t)out.size;
    };
    // One byte under the size at quality 1 and one byte over the size at quality 100, so the sweep
    // begins with a budget that cannot be met and ends with one that quality 100 fits.
    const int64_t lo = size_at(1) - 1, hi = size_at(100) + 1;
    int last = 0;
    for (int step = 0; step <= 40; ++step) {
        // Multiplying before dividing makes step 40 land exactly on hi. With lo 1000 and hi 5000,
        // step 10 gives 1000 + 4000 * 10 / 40 = 2000.
        const int64_t budget = lo + (hi - lo) * step / 40;
        SCOPED_TRACE(budget);
        tarvel_options o = defaults();
        o.operation = TARVEL_OP_TARGET_SIZE;
        o.target_bytes = budget;
        tarvel_result r{};
        std::string out = dir / "out.jpg";
        // Removes the previous step's output, so the size measured below can only belong to this
        // run.
        unlink(out.c_str());
        const int ok = tarvel_compress(in.c_str(), out.c_str(), &o, &r);
        if (!ok) {
            const std::string text = last_error();
            EXPECT_EQ(text.rfind("target_size: could not get output <= " + std::to_string(budget), 0), 0u) << text;
            // A miss is right only when even quality 1 is too big. A search that gives up early on
            // a budget it could have met fails here.
            EXPECT_LT(budget, size_at(1));
            continue;
        }
        EXPECT_LE(testimg::size_of(out), budget);
        EXPECT_EQ(r.output_bytes, testimg::size_of(out));
        EXPECT_GE(r.quality, last);
        // Quality 100 has no next step to compare with. Below it, the next quality must overshoot
        // the budget, which shows the search did not stop short.
        if (r.quality < 100) {
            EXPECT_GT(size_at(r.quality + 1), budget);
        }
        last = r.quality;
    }
    // The last budget exceeds the size at quality 100, so the search must end there. This also
    // keeps the loop from passing with every step skipped as a miss.
    EXPECT_EQ(last, 100);
}

// The scale ladder: every success fits and a larger budget never gives a
// smaller scale.
TEST(Search, LadderFitsAndNeverShrinksMoreAsTheBudgetGrows) {
    temp_dir dir;
    std::string in = dir / "in.png";
    testimg::write_png(in, testimg::noise(60, 40, 3), 3);
    const int64_t full = testimg::size_of(in);
    int last = 0;
    // The budgets must stay in ascending order, because each scale is compared with the one before
    // it. They run from a fortieth of the input to twice its size.
    for (int64_t budget : {full / 40, full / 10, full / 5, full / 3, full / 2, full * 2 / 3, full * 2}) {
        SCOPED_TRACE(budget);
        tarvel_options o = defaults();
        o.operation = TARVEL_OP_TARGET_SIZE;
        o.target_bytes = budget;
        tarvel_result r{};
        std::string out = dir / "out.png";
        // Small budgets may be out of reach even at the lowest scale, so a miss is skipped and
        // last keeps its value. The check after the loop makes sure that the misses do not go all
        // the way up.
        if (!tarvel_compress(in.c_str(), out.c_str(), &o, &r)) continue;
        EXPECT_LE(testimg::size_of(out), budget);
        EXPECT_GE(r.scale, last);
        // The width is read back from the file's own header, so the reported size cannot drift
        // from what was written.
        EXPECT_EQ(testimg::read_png_header(out).width, r.output_width);
        last = r.scale;
    }
    EXPECT_EQ(last, 100);
}

// A missed budget over the input itself leaves it as it was, for every
// strategy; elsewhere the last trial is written and counted.
TEST(Search, InPlaceMissLeavesTheInput) {
    temp_dir dir;
    // One file for each way of meeting a budget: the JPEG search varies quality, the PNG search
    // varies scale, and BMP is the remaining format.
    for (const char *name : {"self.jpg", "self.png", "self.bmp"}) {
        SCOPED_TRACE(name);
        std::string self = dir / name;
        if (std::string(name).find(".jpg") != std::string::npos)
            testimg::write_jpeg(self, testimg::noise(40, 40, 5));
        else if (std::string(name).find(".png") != std::string::npos)
            testimg::write_png(self, testimg::noise(40, 40, 5), 3);
        else
            testimg::write_bmp(self, testimg::noise(40, 40, 5));
        const bytes before = testimg::read_file(self);
        tarvel_options o = defaults();
        o.operation = TARVEL_OP_TARGET_SIZE;
        // No image file fits in one byte, so the search must run out of trials whichever format it
        // works on.
        o.target_bytes = 1;
        EXPECT_EQ(tarvel_compress(self.c_str(), self.c_str(), &o, nullptr), 0);
        EXPECT_EQ(testimg::read_file(self), before);
        // The same miss through the classic call, which takes the budget as an argument. The input
        // must survive this entry point as well.
        EXPECT_EQ(tarvel_target_size(self.c_str(), self.c_str(), 1), 0);
        EXPECT_EQ(testimg::read_file(self), before);
    }
}

// ------------------------------------------------------------------ never-larger and replacing

TEST(NeverLarger, KeepsTheInputsBytesInItsOwnFormatOnly) {
    temp_dir dir;
    std::string in = dir / "in.jpg";
    testimg::write_jpeg(in, testimg::noise(32, 32, 6), 50);
    const bytes original = testimg::read_file(in);
    tarvel_options o = defaults();
    // The input was encoded at quality 50, so encoding it again at 100 gives a larger file. That
    // is what makes never_larger fall back to the input's bytes.
    o.quality = 100;
    o.never_larger = 1;
    tarvel_result r{};
    std::string out = dir / "out.jpg";
    ASSERT_EQ(tarvel_compress(in.c_str(), out.c_str(), &o, &r), 1) << last_error();
    EXPECT_EQ(testimg::read_file(out), original);
    EXPECT_EQ(r.input_kept, 1);
    EXPECT_EQ(r.output_bytes, (int64_t)original.size());
    // Another format is what was asked for, whatever its size.
    std::string bmp = dir / "out.bmp";
    // The options are unchanged and only the output's extension differs, so input_kept going back
    // to 0 comes from the change of format.
    ASSERT_EQ(tarvel_compress(in.c_str(), bmp.c_str(), &o, &r), 1) << last_error();
    EXPECT_EQ(tt::magic(bmp), "bmp");
    EXPECT_EQ(r.input_kept, 0);
    // In place, the input stays byte for byte.
    ASSERT_EQ(tarvel_compress(in.c_str(), in.c_str(), &o, &r), 1) << last_error();
    EXPECT_EQ(testimg::read_file(in), original);
}

// A replaced file keeps its mode, its owner, and the link that named it,
// on every path that replaces: in place, never-larger over an existing
// output, and directory runs in place.
TEST(Replace, KeepsModeOwnerAndLink) {
    // Giving a file to another user normally needs root. Without it the owner is neither changed
    // nor checked, and the mode and link checks still run.
    const bool root = geteuid() == 0;
    temp_dir dir;
    struct row {
        const char *what;
        bool never_larger;
        bool in_place;
        bool dir_run;
    } rows[] = {
        {"in place", false, true, false},
        {"never-larger over an existing output", true, false, false},
        {"directory run in place", false, true, true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // r refers to an element of rows, so the subtraction is its index and the cases work in
        // d0, d1 and d2. Separate directories matter to the directory run, which counts every
        // image it finds.
        std::string sub = dir / (std::string("d") + std::to_string(&r - rows));
        ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
        std::string in = sub + "/in.png", target = sub + "/target.png", link = sub + "/link.png";
        testimg::write_png(in, testimg::noise(30, 30, 7), 4);
        // The file replaced: the input itself, or an output that exists.
        std::string replaced = r.in_place ? in : target;
        if (!r.in_place) testimg::write_png(target, testimg::noise(30, 30, 8), 4);
        // 0600 is narrower than what a new file gets under a common umask: 022 would give 0644. A
        // replacement created without copying the mode therefore shows up.
        ASSERT_EQ(chmod(replaced.c_str(), 0600), 0);
        if (root) {
            ASSERT_EQ(chown(replaced.c_str(), 4321, 4321), 0);
        }
        // The link text is the bare file name, for example "in.png" out of "d0/in.png", because a
        // relative link is resolved from the directory that holds it.
        ASSERT_EQ(symlink(replaced.substr(sub.size() + 1).c_str(), link.c_str()), 0);
        tarvel_options o = defaults();
        o.operation = TARVEL_OP_LOSSLESS;
        o.never_larger = r.never_larger;
        // The last two flags ask for no recursion and for permission to work in place. Without the
        // second, a run whose output is its own input directory is refused.
        if (r.dir_run) {
            // in.png and link.png (which names it) are both taken.
            ASSERT_EQ(tarvel_compress_dir(sub.c_str(), sub.c_str(), &o, 0, 1, nullptr, nullptr), 2) << last_error();
        } else {
            // In place, the link is both input and output. Otherwise in.png is read and the link
            // leads to target.png, so both cases write through the link.
            std::string from = r.in_place ? link : in;
            ASSERT_EQ(tarvel_compress(from.c_str(), link.c_str(), &o, nullptr), 1) << last_error();
        }
        struct stat ls;
        // lstat describes the link itself. stat would follow it and could not tell a link from a
        // plain file that took its place.
        ASSERT_EQ(lstat(link.c_str(), &ls), 0);
        EXPECT_TRUE(S_ISLNK(ls.st_mode)) << "the link became a plain file";
        struct stat st;
        ASSERT_EQ(stat(replaced.c_str(), &st), 0);
        // st_mode also holds the file type, so the mask keeps just the permission, set-id and
        // sticky bits.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        if (root) {
            EXPECT_EQ(st.st_uid, 4321u);
            EXPECT_EQ(st.st_gid, 4321u);
        }
        EXPECT_TRUE(testimg::read_png_rgba(replaced).ok);
    }
}

// ------------------------------------------------------------------ metadata

TEST(MetadataPolicy, SrgbGoesByDefaultOthersStay) {
    // This test depends on the machine: both profiles must be installed at these paths, and
    // exiftool and ImageMagick's convert must be on the PATH.
    temp_dir dir;
    const std::string srgb = "/usr/share/color/icc/sRGB.icc",
                      adobe = "/usr/share/color/icc/compatibleWithAdobeRGB1998.icc";
    struct row {
        // A reference to one of the two strings above, so they have to outlive the table.
        const std::string &icc;
        int policy;
        bool kept;
    } rows[] = {
        {srgb, TARVEL_META_DEFAULT, false},     {adobe, TARVEL_META_DEFAULT, true},
        {srgb, TARVEL_META_KEEP_PROFILE, true}, {adobe, TARVEL_META_KEEP_PROFILE, true},
        {srgb, TARVEL_META_STRIP, false},       {adobe, TARVEL_META_STRIP, false},
    };
    for (const row &r : rows) {
        for (int op : {TARVEL_OP_QUALITY, TARVEL_OP_LOSSLESS}) {
            SCOPED_TRACE(r.icc + " policy " + std::to_string(r.policy) + " op " + std::to_string(op));
            std::string in = dir / "in.jpg", out = dir / "out.jpg";
            // The input is written again for each case, so it carries only the profile embedded
            // next. The operation is varied as well because the policy must hold whether the
            // pixels are encoded again or not.
            testimg::write_jpeg(in, testimg::gradient(24, 16));
            // exiftool's "<=" loads the tag from a file. The single quotes stop the shell from
            // taking the "<" as a redirection.
            ASSERT_EQ(system(("exiftool -q -overwrite_original '-icc_profile<=" + r.icc + "' " + in).c_str()), 0);
            tarvel_options o = defaults();
            o.operation = op;
            o.metadata = r.policy;
            ASSERT_EQ(tarvel_compress(in.c_str(), out.c_str(), &o, nullptr), 1) << last_error();
            // ImageMagick reads the profile libjpeg finds.
            const int found = system(("convert " + out + " icc:" + dir / "got.icc" + " 2>/dev/null").c_str());
            // convert exits with an error when the image has no profile to write, so its exit
            // status tells whether one was kept.
            EXPECT_EQ(found == 0, r.kept);
            if (r.kept) {
                EXPECT_EQ(testimg::read_file(dir / "got.icc"), testimg::read_file(r.icc));
            }
            // Removed so that a profile extracted in one case cannot be taken for the result of
            // the next.
            unlink((dir / "got.icc").c_str());
        }
    }
}

// ------------------------------------------------------------------ directories

struct seen_files {
    // Names are relative to the input directory, such as "a/deep.JPG". A set would swallow a
    // repeat silently, which is why note looks for the name before inserting it.
    std::set<std::string> ok, failed;
};

// The callback for directory runs, with a seen_files passed as context. It inserts without a lock,
// which holds only because the library makes one call at a time even with several threads. Success
// must come with a result and no error text, failure with an error text and no result.
void note(void *context, const char *name, int ok, const tarvel_result *result, const char *error) {
    auto *s = (seen_files *)context;
    EXPECT_EQ(s->ok.count(name) + s->failed.count(name), 0u) << name << " heard twice";
    (ok ? s->ok : s->failed).insert(name);
    EXPECT_EQ(ok != 0, result != nullptr);
    EXPECT_EQ(ok != 0, error == nullptr);
}

TEST(Directory, MirrorsATreeAndNamesEveryFile) {
    temp_dir dir;
    // The output lies inside the tree being walked, so a recursive run has to leave it out or it
    // would compress its own results.
    std::string in = dir / "in", out = dir / "in/out";
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((in + "/a").c_str(), 0755), 0);
    testimg::write_png(in + "/top.png", testimg::noise(10, 10, 1), 3);
    testimg::write_jpeg(in + "/a/deep.JPG", testimg::noise(10, 10, 2));
    // The name marks it as an image but the bytes after the first four are not a PNG, so it must
    // be reported as failed. notes.txt is not an image by name and must not be reported at all.
    testimg::write_file(in + "/a/broken.png", {0x89, 'P', 'N', 'G', 0, 0, 0, 0});
    testimg::write_file(in + "/notes.txt", {'x'});
    tarvel_options o = defaults();
    seen_files seen;
    // The return value counts files written. The broken file lowers the count but does not stop
    // the run or turn it into an error.
    EXPECT_EQ(tarvel_compress_dir(in.c_str(), out.c_str(), &o, 1, 0, note, &seen), 2) << last_error();
    EXPECT_EQ(seen.ok, (std::set<std::string>{"top.png", "a/deep.JPG"}));
    EXPECT_EQ(seen.failed, (std::set<std::string>{"a/broken.png"}));
    EXPECT_EQ(tt::magic(out + "/a/deep.JPG"), "jpeg");
    EXPECT_FALSE(testimg::exists(out + "/out")) << "walked into its own output";
    // Not recursive: the top level alone.
    seen = {};
    std::string flat = dir / "flat";
    // seen was emptied first, since note would otherwise report top.png as heard twice. The tree
    // now holds an earlier output as well, and without recursion neither it nor "a" is entered.
    EXPECT_EQ(tarvel_compress_dir(in.c_str(), flat.c_str(), &o, 0, 0, note, &seen), 1);
    EXPECT_EQ(seen.ok, (std::set<std::string>{"top.png"}));
}

// On several threads every file is worked once, the callback hears each
// once (never two at a time), and the files are those of a run on one.
TEST(Directory, ThreadsWriteWhatOneThreadWrites) {
    temp_dir dir;
    std::string in = dir / "in";
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    std::set<std::string> names;
    for (int i = 0; i < 12; ++i) {
        // Every third file is a JPEG: 0, 3, 6 and 9, leaving eight PNGs. Widths run from 20 to 97,
        // so the files take unequal amounts of work.
        const std::string name = testimg::numbered("n", i, i % 3 ? ".png" : ".jpg");
        if (i % 3)
            testimg::write_png(in + "/" + name, testimg::noise(20 + 7 * i, 16, (uint32_t)i), 3);
        else
            testimg::write_jpeg(in + "/" + name, testimg::noise(20 + 7 * i, 16, (uint32_t)i));
        names.insert(name);
    }
    testimg::write_file(in + "/bad.png", {'x'});
    tarvel_options o = defaults();
    o.quality = 60;
    seen_files one, many;
    // The reference run, on the default single thread. bad.png makes 13 files, of which 12 can be
    // written.
    ASSERT_EQ(tarvel_compress_dir(in.c_str(), (dir / "one").c_str(), &o, 0, 0, note, &one), 12);
    o.threads = 4;
    ASSERT_EQ(tarvel_compress_dir(in.c_str(), (dir / "many").c_str(), &o, 0, 0, note, &many), 12);
    // Comparing the sets ignores order, as threads may finish in any order. The contents are then
    // compared byte for byte with the reference run.
    EXPECT_EQ(many.ok, names);
    EXPECT_EQ(many.failed, (std::set<std::string>{"bad.png"}));
    for (const std::string &name : names)
        EXPECT_EQ(testimg::read_file(dir / ("many/" + name)), testimg::read_file(dir / ("one/" + name))) << name;
    // Every file failing: 0 written, and the calling thread holds a text.
    std::string bad = dir / "bad";
    ASSERT_EQ(mkdir(bad.c_str(), 0755), 0);
    testimg::write_file(bad + "/a.png", {'x'});
    testimg::write_file(bad + "/b.png", {'y'});
    EXPECT_EQ(tarvel_compress_dir(bad.c_str(), (dir / "bad-out").c_str(), &o, 0, 0, nullptr, nullptr), 0);
    // The prefix stops at the slash because either file may be the one whose message is left.
    // threads is still 4 here, so an error met on a worker has to reach the thread that made the
    // call.
    EXPECT_EQ(last_error().rfind("unsupported image format: " + bad + "/", 0), 0u) << last_error();
}

TEST(Directory, RefusesItselfWithoutInPlaceAndMakesNothingForNoImages) {
    temp_dir dir;
    std::string in = dir / "in";
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    testimg::write_png(in + "/a.png", testimg::noise(10, 10, 1), 3);
    const bytes before = testimg::read_file(in + "/a.png");
    tarvel_options o = defaults();
    // "in/." is another spelling of the input directory, so comparing the two paths as text would
    // not notice that they are the same. A refused run returns -1, apart from the 0 of a run that
    // wrote nothing.
    EXPECT_EQ(tarvel_compress_dir(in.c_str(), (in + "/.").c_str(), &o, 0, 0, nullptr, nullptr), -1);
    EXPECT_EQ(last_error().rfind("compress_dir: " + in + "/. is the input directory", 0), 0u) << last_error();
    EXPECT_EQ(testimg::read_file(in + "/a.png"), before);

    std::string empty = dir / "empty", out = dir / "never";
    ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
    EXPECT_EQ(tarvel_compress_dir(empty.c_str(), out.c_str(), &o, 1, 0, nullptr, nullptr), 0);
    EXPECT_EQ(last_error(), "batch: no images found in " + empty);
    // The output directory must not be created before an image has been found.
    EXPECT_FALSE(testimg::exists(out));
}

// ------------------------------------------------------------------ formats

TEST(Formats, TheTableIsWhatTheHelpersReport) {
    int formats[16];
    const int n = tarvel_formats(formats, 16);
    // At least JPEG, PNG and BMP. The loops below take their bounds from n, so a short table has
    // to stop the test here.
    ASSERT_GE(n, 3);
    for (int i = 0; i < n; ++i) {
        const char *name = tarvel_format_name(formats[i]);
        ASSERT_NE(name, nullptr);
        // A format's name must lead back to the same format, both as a name and as a file
        // extension.
        EXPECT_EQ(tarvel_format_from_name(name), formats[i]) << name;
        EXPECT_EQ(tarvel_format_of_path((std::string("x.") + name).c_str()), formats[i]) << name;
    }
    // 0 stands for no format: it has no name and no extensions, and the lookups below return it
    // for input they do not know.
    EXPECT_EQ(tarvel_format_name(0), nullptr);
    EXPECT_STREQ(tarvel_format_extension(TARVEL_FORMAT_JPEG, 0), "jpg");
    EXPECT_STREQ(tarvel_format_extension(TARVEL_FORMAT_JPEG, 1), "jpeg");
    // JPEG has extensions at 0 and 1, and the first index past the end gives null. The loop over k
    // further down stops on that null.
    EXPECT_EQ(tarvel_format_extension(TARVEL_FORMAT_JPEG, 2), nullptr);
    EXPECT_EQ(tarvel_format_extension(TARVEL_FORMAT_PNG, -1), nullptr);
    EXPECT_EQ(tarvel_format_extension(0, 0), nullptr);
    for (int i = 0; i < n; ++i)
        for (int k = 0; const char *ext = tarvel_format_extension(formats[i], k); ++k)
            EXPECT_EQ(tarvel_format_of_path((std::string("x.") + ext).c_str()), formats[i]) << ext;
    EXPECT_EQ(tarvel_format_from_name("JPG"), TARVEL_FORMAT_JPEG);
    EXPECT_EQ(tarvel_format_from_name("gif"), 0);
    const unsigned char jpeg[] = {0xFF, 0xD8, 0xFF}, png[] = {0x89, 'P', 'N', 'G', 13, 10, 26, 10};
    EXPECT_EQ(tarvel_sniff(jpeg, sizeof jpeg), TARVEL_FORMAT_JPEG);
    EXPECT_EQ(tarvel_sniff(png, sizeof png), TARVEL_FORMAT_PNG);
    // The first four bytes of the PNG signature are not enough. All eight are given in the call
    // above, while JPEG is recognised from three and BMP from two.
    EXPECT_EQ(tarvel_sniff(png, 4), 0);
    EXPECT_EQ(tarvel_sniff("BM", 2), TARVEL_FORMAT_BMP);
    EXPECT_EQ(tarvel_sniff("GIF89a", 6), 0);
}

} // namespace
