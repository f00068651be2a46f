// The qualities tarvel_target_size encodes, recorded by wrapping libjpeg's
// jpeg_set_quality at link time (see tests/CMakeLists.txt): the JPEG
// encoder calls it once per encoding, with the quality of that encoding.
#include <cstdio>
#include <vector>

#include <jpeglib.h>

#include "internal.h"

static std::vector<int> g_probes;

extern "C" void __real_jpeg_set_quality(j_compress_ptr cinfo, int quality, boolean force_baseline);
extern "C" void __wrap_jpeg_set_quality(j_compress_ptr cinfo, int quality, boolean force_baseline) {
    g_probes.push_back(quality);
    __real_jpeg_set_quality(cinfo, quality, force_baseline);
}

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "record.h"
#include "testimg.h"

using testimg::temp_dir;

namespace {

class TargetProbes : public ::testing::Test {
  protected:
    void SetUp() override {
        in = dir / "in.png";
        out = dir / "out.jpg";
        testimg::write_png(in, testimg::gradient(64, 64), 3);
        input_size = testimg::size_of(in);
        int fmt = 0;
        ASSERT_EQ(load_rgba(in.c_str(), &img, &fmt), 1);
    }
    void TearDown() override { free(img.pixels); }

    // The file the encoder makes at quality q, and its size.
    const testimg::bytes &bytes_at(int q) {
        if (!files.count(q)) {
            encoded_file file;
            EXPECT_EQ(encode_jpg("mem", &img, q, &file), 1);
            files[q] = testimg::bytes(file.data.get(), file.data.get() + file.size);
        }
        return files[q];
    }
    int64_t size_at(int q) { return (int64_t)bytes_at(q).size(); }

    // Runs the search; probes holds the qualities it encoded.
    int run(int budget) {
        g_probes.clear();
        int r = tarvel_target_size(in.c_str(), out.c_str(), budget);
        probes = g_probes;
        return r;
    }
    // The highest probed quality whose file fits budget (0 when none did).
    int best_probe(int budget) {
        int best = 0;
        for (int q : probes)
            if (size_at(q) <= budget && q > best) best = q;
        return best;
    }

    temp_dir dir;
    std::string in, out;
    int64_t input_size = 0;
    rgba_image img{0, 0, nullptr};
    std::map<int, testimg::bytes> files;
    std::vector<int> probes;
};

// Every probe fits: the search climbs to 100, and a budget far above the
// quality-50 file no longer stops at 50. The file written is the last
// probe's bytes, not a further encoding.
TEST_F(TargetProbes, EverythingFitsClimbsToOneHundred) {
    for (int budget : {(int)size_at(100), (int)(100 * size_at(50)), 2000000000}) {
        SCOPED_TRACE(budget);
        ASSERT_EQ(run(budget), 1) << s_err;
        EXPECT_EQ(probes, (std::vector<int>{50, 75, 88, 94, 97, 99, 100}));
        EXPECT_EQ(testimg::read_file(out), bytes_at(100));
        EXPECT_EQ(std::string(tarvel_stats()), record::of(input_size, size_at(100)));
        EXPECT_STREQ(s_err, "");
    }
}

// The record is read through tarvel_stats(): GCC 12 under ASan + UBSan
// passes a null pointer for a direct read of the thread_local array here.
TEST_F(TargetProbes, NothingFits) {
    int64_t q1 = size_at(1);
    for (int budget : {(int)q1 - 1, 3, 2, 1}) {
        SCOPED_TRACE(budget);
        stats_set(1, 1);
        ASSERT_EQ(run(budget), 0);
        EXPECT_EQ(probes, (std::vector<int>{50, 25, 12, 6, 3, 1}));
        EXPECT_EQ(testimg::read_file(out), bytes_at(1));
        EXPECT_EQ(std::string(s_err), "target_size: could not get output <= " + std::to_string(budget) +
                                          " bytes (best: " + std::to_string(q1) + ")");
        EXPECT_EQ(std::string(tarvel_stats()), record::of(input_size, q1));
    }
}

// A missed budget with the output naming the input leaves the input alone.
TEST_F(TargetProbes, MissOverTheInputKeepsTheInput) {
    std::string self = dir / "self.jpg";
    testimg::write_jpeg(self, testimg::gradient(64, 64));
    testimg::bytes before = testimg::read_file(self);
    g_probes.clear();
    EXPECT_EQ(tarvel_target_size(self.c_str(), self.c_str(), 1), 0);
    EXPECT_EQ(g_probes, (std::vector<int>{50, 25, 12, 6, 3, 1}));
    EXPECT_EQ(testimg::read_file(self), before);
}

// Budgets between the quality-50 and quality-100 files: the search ends at
// the highest quality that fits, within 7 probes, and writes that probe's
// bytes. Bisection leaves q + 1 probed and too large (or q = 100).
TEST_F(TargetProbes, EndsAtTheHighestQualityThatFits) {
    int64_t lo = size_at(50), hi = size_at(100);
    ASSERT_LT(lo, hi);
    for (int step = 0; step <= 8; ++step) {
        int budget = (int)(lo + (hi - lo) * step / 8);
        SCOPED_TRACE(budget);
        ASSERT_EQ(run(budget), 1) << s_err;
        ASSERT_LE(probes.size(), 7u);
        EXPECT_EQ(probes[0], 50);
        int q = best_probe(budget);
        ASSERT_GE(q, 50);
        EXPECT_EQ(testimg::read_file(out), bytes_at(q));
        EXPECT_EQ(std::string(tarvel_stats()), record::of(input_size, size_at(q)));
        if (q < 100) {
            EXPECT_NE(std::find(probes.begin(), probes.end(), q + 1), probes.end());
            EXPECT_GT(size_at(q + 1), budget);
        }
    }
}

// The fault the early stop made: a larger budget must never give a lower
// quality. Budgets from below the quality-1 file to above the quality-100
// one, in small steps.
TEST_F(TargetProbes, LargerBudgetNeverLowersTheQuality) {
    int64_t lo = size_at(1) - 1, hi = size_at(100) + 1;
    int last_quality = -1, last_budget = 0;
    for (int step = 0; step <= 60; ++step) {
        int budget = (int)(lo + (hi - lo) * step / 60);
        SCOPED_TRACE(budget);
        int r = run(budget);
        int q = best_probe(budget);
        EXPECT_EQ(r, q > 0 ? 1 : 0);
        EXPECT_GE(q, last_quality) << "budget " << budget << " after " << last_budget;
        last_quality = q;
        last_budget = budget;
    }
    EXPECT_EQ(last_quality, 100);
}

} // namespace
