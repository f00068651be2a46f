// tarvel_batch over fixture directories made here.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tarvel_testing.h"

using testimg::rgba;
using testimg::temp_dir;
using tt::last_error;
using tt::stats;

namespace {

// The directory's entries, by name.
std::set<std::string> entries(const std::string &dir) {
    std::set<std::string> names;
    // A directory that cannot be opened gives the same empty set as one without entries, so a
    // comparison with an empty set holds for both.
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            std::string n = e->d_name;
            // Only the two self entries are dropped. Other names starting with a dot stay, as the
            // test with a file called ".png" needs.
            if (n != "." && n != "..") names.insert(n);
        }
        closedir(d);
    }
    return names;
}

// The texts a batch may end with: the outcome of whichever taken entry the
// directory listing happens to give last.
::testing::AssertionResult one_of(const std::string &text, const std::set<std::string> &allowed) {
    // On a mismatch the result carries the text and the allowed ones, since EXPECT_TRUE alone
    // would print only that the condition was false.
    if (allowed.count(text)) return ::testing::AssertionSuccess();
    auto r = ::testing::AssertionFailure() << "\"" << text << "\" is none of";
    for (const std::string &a : allowed) r << " \"" << a << "\"";
    return r;
}

bool is_dir(const std::string &p) {
    struct stat st;
    // S_ISDIR is reached only after stat succeeded, because st is not filled in otherwise. A
    // missing path therefore counts as no directory.
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(Batch, TakesEntriesByExtensionOnly) {
    temp_dir dir;
    std::string in = dir / "in", out = dir / "out";
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    rgba img = testimg::noise(20, 10, 1);
    testimg::write_jpeg(in + "/photo.JPG", img);
    testimg::write_png(in + "/scan.Jpeg", img, 3); // PNG content, JPEG name
    testimg::write_png(in + "/icon.png", img, 3);
    testimg::write_bmp(in + "/logo.BMP", img);
    testimg::write_png(in + "/.png", img, 3);
    testimg::write_png(in + "/icons.png.zip", img, 3);
    testimg::write_file(in + "/anim.gif", {'G', 'I', 'F', '8', '9', 'a'});
    testimg::write_png(in + "/README", img, 3);
    testimg::write_file(in + "/notes.txt", {'h', 'i'});
    ASSERT_EQ(mkdir((in + "/x.png").c_str(), 0755), 0); // taken, and fails

    // Six names end in an image extension, whatever its case: the five images and the folder
    // x.png. The folder fails, so the count of successes is 5. The zip, the GIF, README and
    // notes.txt are not taken, though two of them hold valid PNG data.
    EXPECT_EQ(tarvel_batch(in.c_str(), out.c_str(), 50), 5);
    EXPECT_EQ(entries(out), (std::set<std::string>{"photo.JPG", "scan.Jpeg", "icon.png", "logo.BMP", ".png"}));
    EXPECT_EQ(tt::magic(out + "/photo.JPG"), "jpeg");
    // The output format follows the name: the input held PNG data, yet the file written under a
    // JPEG name is a JPEG.
    EXPECT_EQ(tt::magic(out + "/scan.Jpeg"), "jpeg");
    EXPECT_EQ(tt::magic(out + "/icon.png"), "png");
    EXPECT_EQ(tt::magic(out + "/logo.BMP"), "bmp");
    EXPECT_EQ(tt::magic(out + "/.png"), "png");
    EXPECT_EQ(testimg::read_png_header(out + "/icon.png").width, 14); // 20 * sqrt(0.5), rounded

    // The text is the last taken entry's outcome: a success or the folder.
    EXPECT_TRUE(one_of(last_error(), {"", "cannot read " + in + "/x.png (Is a directory)"}));
    EXPECT_EQ(tt::stats_problem(), "");
    EXPECT_NE(stats(), "{}");
}

TEST(Batch, NothingToDo) {
    temp_dir dir;
    std::string empty = dir / "empty", text = dir / "text", out = dir / "out";
    ASSERT_EQ(mkdir(empty.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(text.c_str(), 0755), 0);
    testimg::write_file(text + "/notes.txt", {'x'});
    ASSERT_EQ(mkdir((text + "/sub").c_str(), 0755), 0);
    // Both inputs give 0, which is distinct from the -1 of a batch whose taken entries all fail.
    // The record seeded before the call must come through unchanged.
    for (const std::string &in : {empty, text}) {
        std::string before = tt::seed_stats(dir);
        EXPECT_EQ(tarvel_batch(in.c_str(), out.c_str(), 50), 0);
        EXPECT_EQ(last_error(), "batch: no images found in " + in);
        EXPECT_EQ(stats(), before);
    }
}

TEST(Batch, BadArguments) {
    temp_dir dir;
    std::string missing = dir / "missing", out = dir / "out";
    EXPECT_EQ(tarvel_batch(nullptr, out.c_str(), 50), -1);
    EXPECT_EQ(last_error(), "batch: NULL input/output dir");
    EXPECT_EQ(tarvel_batch(dir.path().c_str(), nullptr, 50), -1);
    EXPECT_EQ(last_error(), "batch: NULL input/output dir");
    EXPECT_FALSE(testimg::exists(out));
    EXPECT_EQ(tarvel_batch(missing.c_str(), out.c_str(), 50), -1);
    EXPECT_EQ(last_error(), "batch: cannot open input dir " + missing);
    EXPECT_FALSE(testimg::exists(out)) << "no output directory for an input that cannot be listed";
    std::string file = dir / "file.png";
    testimg::write_png(file, testimg::noise(2, 2, 1));
    // A regular file is refused with the same text as a missing directory, even when the file is
    // itself a valid image.
    EXPECT_EQ(tarvel_batch(file.c_str(), out.c_str(), 50), -1);
    EXPECT_EQ(last_error(), "batch: cannot open input dir " + file);
}

TEST(Batch, QualityIsClamped) {
    temp_dir dir;
    std::string in = dir / "in";
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    testimg::write_png(in + "/a.png", testimg::noise(40, 20, 2), 3);
    // PNG data under a JPEG name makes the batch write one PNG and one JPEG, so the clamp is
    // checked on both output formats.
    testimg::write_png(in + "/b.jpg", testimg::noise(40, 20, 3), 3);
    // Each run gets an output directory of its own, so the bytes compared cannot be left over from
    // an earlier quality.
    auto run = [&](const std::string &name, int q) {
        std::string out = dir / name;
        EXPECT_EQ(tarvel_batch(in.c_str(), out.c_str(), q), 2) << last_error();
        return std::make_pair(testimg::read_file(out + "/a.png"), testimg::read_file(out + "/b.jpg"));
    };
    // Expected bytes come from single calls with a quality already in range. The two files are
    // overwritten by the next call, so their contents are read before returning.
    auto reference = [&](int q) {
        std::string a = dir / "ref.png", b = dir / "ref.jpg";
        EXPECT_EQ(tarvel_quality((in + "/a.png").c_str(), a.c_str(), q), 1);
        EXPECT_EQ(tarvel_quality((in + "/b.jpg").c_str(), b.c_str(), q), 1);
        return std::make_pair(testimg::read_file(a), testimg::read_file(b));
    };
    auto q1 = reference(1), q100 = reference(100);
    // Were the two ends of the scale to give equal files, the comparisons below could not tell a
    // clamp to 1 from a clamp to 100.
    ASSERT_NE(q1, q100);
    EXPECT_EQ(run("zero", 0), q1);
    EXPECT_EQ(run("negative", -3), q1);
    EXPECT_EQ(run("one", 1), q1);
    EXPECT_EQ(run("high", 101), q100);
    EXPECT_EQ(run("max", 2147483647), q100);
}

TEST(Batch, FailuresAreCounted) {
    temp_dir dir;
    std::string in = dir / "in", out = dir / "out";
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    testimg::write_png(in + "/good1.png", testimg::noise(8, 8, 1), 3);
    testimg::write_bmp(in + "/good2.bmp", testimg::noise(8, 8, 2));
    testimg::write_file(in + "/bad.jpg", {'n', 'o', 'p', 'e'});
    // One failure among three does not turn the result into -1; the two successes are returned.
    EXPECT_EQ(tarvel_batch(in.c_str(), out.c_str(), 60), 2);

    // Two failing images: -1, and the text of the one listed last.
    std::string in2 = dir / "in2";
    ASSERT_EQ(mkdir(in2.c_str(), 0755), 0);
    // An empty file and one with unknown content fail with different texts, so the text left
    // behind shows which entry came last.
    testimg::write_file(in2 + "/one.png", {});
    testimg::write_file(in2 + "/two.png", {'x', 'y', 'z'});
    std::string before = tt::seed_stats(dir);
    EXPECT_EQ(tarvel_batch(in2.c_str(), out.c_str(), 60), -1);
    EXPECT_TRUE(one_of(last_error(), {"cannot read " + in2 + "/one.png (empty file)",
                                      "unsupported image format: " + in2 + "/two.png"}));
    EXPECT_EQ(stats(), before);
}

TEST(Batch, OutputDirectoryIsCreatedOneLevel) {
    temp_dir dir;
    std::string in = dir / "in";
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    testimg::write_png(in + "/a.png", testimg::noise(6, 6, 1), 3);
    testimg::write_png(in + "/b.png", testimg::noise(6, 6, 2), 3);
    // The permissions of a new directory depend on the process's umask. Fixing it at 022 makes the
    // expected 0755 independent of the environment.
    mode_t old = umask(022);
    std::string created = dir / "new";
    int r = tarvel_batch(in.c_str(), created.c_str(), 80);
    // The old mask is put back before the assertions, because a failing ASSERT leaves the test at
    // once and later tests would run with the changed mask.
    umask(old);
    EXPECT_EQ(r, 2);
    ASSERT_TRUE(is_dir(created));
    struct stat st;
    ASSERT_EQ(stat(created.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(entries(created), (std::set<std::string>{"a.png", "b.png"}));

    std::string deep = dir / "missing/parent";
    // The parent is missing too, so the directory is not made and both writes fail. Either image
    // may be listed last, hence the check of only the start of the text and the system's reason.
    EXPECT_EQ(tarvel_batch(in.c_str(), deep.c_str(), 80), -1);
    EXPECT_FALSE(testimg::exists(dir / "missing"));
    EXPECT_EQ(last_error().rfind("cannot write " + deep + "/", 0), 0u) << last_error();
    EXPECT_NE(last_error().find(" (No such file or directory)"), std::string::npos) << last_error();
}

TEST(Batch, InPlaceAndTrailingSlash) {
    temp_dir dir;
    std::string in = dir / "in";
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    testimg::write_png(in + "/a.png", testimg::noise(40, 40, 1), 3);
    testimg::write_bmp(in + "/b.bmp", testimg::noise(5, 5, 2));
    // The pixels are read now because the batch below writes over its own inputs.
    testimg::decoded bmp_before = testimg::read_bmp(in + "/b.bmp");
    // Quality 25 scales the PNG's sides by sqrt(0.25), from 40 to 20. The exact listing afterwards
    // also shows that no extra file stays beside the images.
    EXPECT_EQ(tarvel_batch(in.c_str(), in.c_str(), 25), 2);
    EXPECT_EQ(testimg::read_png_header(in + "/a.png").width, 20);
    EXPECT_EQ(entries(in), (std::set<std::string>{"a.png", "b.bmp"}));

    // A trailing slash doubles the slash in the joined paths.
    std::string slashed = in + "/";
    ASSERT_EQ(mkdir((in + "/broken.png").c_str(), 0755), 0);
    std::string out = dir / "out/";
    EXPECT_EQ(tarvel_batch(slashed.c_str(), out.c_str(), 100), 2);
    EXPECT_EQ(entries(dir / "out"), (std::set<std::string>{"a.png", "b.bmp"}));
    // This BMP has been through two batches, at 25 and at 100, and still has its first pixels:
    // quality does not alter a BMP here.
    EXPECT_EQ(testimg::read_bmp(dir / "out/b.bmp").pixels, bmp_before.pixels);
    EXPECT_TRUE(one_of(last_error(), {"", "cannot read " + in + "//broken.png (Is a directory)"}));

    // With the failing entry alone, its text is what is left.
    std::string lone = dir / "lone";
    ASSERT_EQ(mkdir(lone.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((lone + "/broken.png").c_str(), 0755), 0);
    EXPECT_EQ(tarvel_batch((lone + "/").c_str(), out.c_str(), 100), -1);
    EXPECT_EQ(last_error(), "cannot read " + lone + "//broken.png (Is a directory)");
}

// Joined paths are held in 1024 bytes: an entry whose path would need more
// is a failure and is never processed under a shortened name.
TEST(Batch, OverlongJoinedPathsFail) {
    temp_dir dir;
    // Nested directories make a long prefix without hitting NAME_MAX.
    std::string long_dir = dir.path();
    while (long_dir.size() < 850) long_dir += "/" + std::string(100, 'd');
    std::filesystem::create_directories(long_dir);
    // The loop stops at 850 to 950 bytes, as it adds 101 at a time to a prefix below 850. With a
    // slash and this name of 204 bytes the joined path has at least 850 + 1 + 204 = 1055.
    std::string name(200, 'n');
    name += ".png"; // the joined input path exceeds 1023 bytes
    testimg::write_png(long_dir + "/" + name, testimg::noise(4, 4, 1), 3);
    // A real image stands at the path cut to 1023 bytes (its name has no
    // image extension, so it is not an entry of its own).
    std::string cut = (long_dir + "/" + name).substr(0, 1023);
    // The cut must fall within the 200 letters, before ".png". With a prefix of 850 bytes, 1023 -
    // 850 - 1 = 172 letters remain.
    ASSERT_LT(cut.size() - long_dir.size() - 1, name.size() - 4);
    testimg::write_png(cut, testimg::noise(4, 4, 4), 3);
    std::string out = dir / "out";
    // The overlong entry is the only one taken, so the result is -1. Opening the shortened path
    // instead would find a valid image and return 1.
    EXPECT_EQ(tarvel_batch(long_dir.c_str(), out.c_str(), 50), -1);
    EXPECT_TRUE(entries(out).empty());

    testimg::write_png(long_dir + "/ok.png", testimg::noise(4, 4, 2), 3);
    // The short name fits, at most 950 + 1 + 6 = 957 bytes, and is processed although the overlong
    // entry beside it still fails.
    EXPECT_EQ(tarvel_batch(long_dir.c_str(), out.c_str(), 50), 1);
    EXPECT_EQ(entries(out), (std::set<std::string>{"ok.png"}));

    // A short input path with an output path too long.
    std::string in = dir / "in";
    ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
    testimg::write_png(in + "/" + name, testimg::noise(4, 4, 3), 3);
    // The image in the short directory comes from another noise seed than the one already at the
    // overlong output path, so writing over it would change these bytes.
    testimg::bytes kept = testimg::read_file(long_dir + "/" + name);
    EXPECT_EQ(tarvel_batch(in.c_str(), long_dir.c_str(), 50), -1);
    EXPECT_EQ(entries(long_dir),
              (std::set<std::string>{name, "ok.png", cut.substr(long_dir.size() + 1)})); // nothing new
    EXPECT_EQ(testimg::read_file(long_dir + "/" + name), kept);
}

} // namespace
