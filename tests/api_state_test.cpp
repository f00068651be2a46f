// Library state as a host sees it: init/cleanup resets, the life of the
// error text and of the statistics record across operations.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tarvel_testing.h"

using testimg::temp_dir;
using tt::last_error;
using tt::stats;

namespace {

TEST(State, InitAndCleanupResetBothTexts) {
    temp_dir dir;
    std::string seeded = tt::seed_stats(dir);
    ASSERT_NE(seeded, "{}");
    ASSERT_EQ(tarvel_lossless(nullptr, "x.png"), 0);
    ASSERT_EQ(last_error(), "lossless: NULL input/output");
    ASSERT_EQ(stats(), seeded);

    EXPECT_EQ(tarvel_init(), 1);
    EXPECT_EQ(last_error(), "");
    EXPECT_EQ(stats(), "{}");
    EXPECT_EQ(tarvel_init(), 1); // any number of times
    EXPECT_EQ(stats(), "{}");

    tt::seed_stats(dir);
    tarvel_quality(nullptr, nullptr, 50);
    ASSERT_NE(last_error(), "");
    ASSERT_NE(stats(), "{}");
    tarvel_cleanup();
    EXPECT_EQ(last_error(), "");
    EXPECT_EQ(stats(), "{}");
    // Cleanup leaves the library usable.
    EXPECT_NE(tt::seed_stats(dir), "seed failed");
}

// Every kind of failed operation leaves the statistics record of the last
// success readable and unchanged, and writes its own error text.
TEST(State, FailedOperationsKeepTheStatistics) {
    temp_dir dir;
    std::string missing = dir / "missing.png";
    std::string bad_out = dir / "no-such-dir/out.png";
    std::string good = dir / "good.png", o = dir / "o.png";
    testimg::write_png(good, testimg::gradient(5, 4));
    struct failing {
        const char *what;
        std::function<int()> call;
        int failure_value;
        std::string text;
    } cases[] = {
        {"quality null", [&] { return tarvel_quality(nullptr, o.c_str(), 50); }, 0, "quality: NULL input/output"},
        {"quality unreadable", [&] { return tarvel_quality(missing.c_str(), o.c_str(), 50); }, 0,
         "cannot read " + missing + " (No such file or directory)"},
        {"quality write", [&] { return tarvel_quality(good.c_str(), bad_out.c_str(), 50); }, 0,
         "cannot write " + bad_out + " (No such file or directory)"},
        {"lossless write", [&] { return tarvel_lossless(good.c_str(), bad_out.c_str()); }, 0,
         "cannot write " + bad_out + " (No such file or directory)"},
        {"target budget", [&] { return tarvel_target_size(good.c_str(), o.c_str(), 0); }, 0,
         "target_size: target_bytes must be > 0"},
        {"target unreadable", [&] { return tarvel_target_size(missing.c_str(), o.c_str(), 100); }, 0,
         "cannot read " + missing + " (No such file or directory)"},
        {"batch null", [&] { return tarvel_batch(nullptr, o.c_str(), 50); }, -1, "batch: NULL input/output dir"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(testimg::exists(o));
        std::string before = tt::seed_stats(dir);
        ASSERT_NE(before, "{}");
        EXPECT_EQ(c.call(), c.failure_value);
        EXPECT_EQ(last_error(), c.text);
        EXPECT_EQ(stats(), before);
    }
}

// A failure text stays until something replaces it: reading it does not
// clear it, and a successful load empties it.
TEST(State, ErrorTextLivesUntilTheNextLoad) {
    temp_dir dir;
    std::string in = dir / "in.png", out = dir / "out.png";
    testimg::write_png(in, testimg::gradient(6, 6));
    ASSERT_EQ(tarvel_quality(nullptr, out.c_str(), 10), 0);
    EXPECT_EQ(last_error(), "quality: NULL input/output");
    EXPECT_EQ(last_error(), "quality: NULL input/output");
    ASSERT_EQ(tarvel_quality(in.c_str(), out.c_str(), 10), 1);
    EXPECT_EQ(last_error(), "");
}

// The record after a success describes the two files on disk.
TEST(State, RecordMatchesTheFilesWritten) {
    temp_dir dir;
    std::string in = dir / "in.png", out = dir / "out.bmp";
    testimg::write_png(in, testimg::noise(20, 10, 3));
    ASSERT_EQ(tarvel_lossless(in.c_str(), out.c_str()), 1);
    EXPECT_EQ(stats(), record::of(testimg::size_of(in), testimg::size_of(out)));
}

// A long path quoted in an error text is cut so the text holds 511 bytes.
TEST(State, ErrorTextIsCutAt511Bytes) {
    std::string path = "/nonexistent-dir/" + std::string(600, 'p') + ".png";
    ASSERT_EQ(tarvel_lossless(path.c_str(), "out.png"), 0);
    std::string full = "cannot read " + path + " (No such file or directory)";
    EXPECT_EQ(last_error(), full.substr(0, 511));
}

} // namespace
