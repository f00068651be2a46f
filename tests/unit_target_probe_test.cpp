// The qualities tarvel_target_size hands to the JPEG encoder, recorded by
// wrapping the in-memory JPEG encoder at link time (see tests/CMakeLists.txt).
#include <vector>

#include "internal.h"

static std::vector<int> g_probes;

extern "C" int __real__Z14encode_jpg_rgbPKcPK10rgba_imagePKhiP12encoded_file(const char *, const rgba_image *,
                                                                             const unsigned char *, int,
                                                                             encoded_file *);
extern "C" int __wrap__Z14encode_jpg_rgbPKcPK10rgba_imagePKhiP12encoded_file(const char *path, const rgba_image *image,
                                                                             const unsigned char *rgb, int quality,
                                                                             encoded_file *out) {
    g_probes.push_back(quality);
    return __real__Z14encode_jpg_rgbPKcPK10rgba_imagePKhiP12encoded_file(path, image, rgb, quality, out);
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

    // Size of the JPEG the encoder makes at quality q, and its bytes.
    int64_t size_at(int q) {
        if (!encodings.count(q)) {
            encoded_file file;
            EXPECT_EQ(encode_jpg("mem", &img, q, &file), 1);
            encodings[q] = testimg::bytes(file.data.get(), file.data.get() + file.size);
        }
        return (int64_t)encodings[q].size();
    }
    testimg::bytes bytes_at(int q) {
        size_at(q);
        return encodings[q];
    }
    int run(int budget) {
        g_probes.clear();
        int r = tarvel_target_size(in.c_str(), out.c_str(), budget);
        return r;
    }

    temp_dir dir;
    std::string in, out;
    int64_t input_size = 0;
    rgba_image img{0, 0, nullptr};
    std::map<int, testimg::bytes> encodings;
};

TEST_F(TargetProbes, GenerousBudgetStopsAtFifty) {
    int64_t k = size_at(50);
    ASSERT_EQ(run((int)(100 * k)), 1) << s_err;
    EXPECT_EQ(g_probes, (std::vector<int>{50})); // one probe, written as it is
    EXPECT_EQ(testimg::read_file(out), bytes_at(50));
    EXPECT_EQ(std::string(s_stats), record::of(input_size, k));
    EXPECT_STREQ(s_err, "");
}

TEST_F(TargetProbes, EverythingFitsAboveTheQuarter) {
    const int climb[] = {50, 75, 88, 94, 97, 99, 100};
    int64_t budget = 0;
    for (int q : climb) budget = std::max(budget, size_at(q));
    ASSERT_GT(size_at(50), budget >> 2) << "fixture: quality 50 must stay above a quarter";
    ASSERT_EQ(run((int)budget), 1) << s_err;
    EXPECT_EQ(g_probes, (std::vector<int>{50, 75, 88, 94, 97, 99, 100}));
    EXPECT_EQ(testimg::read_file(out), bytes_at(100));
    EXPECT_EQ(std::string(s_stats), record::of(input_size, size_at(100)));
}

TEST_F(TargetProbes, NothingFits) {
    int64_t q1 = size_at(1);
    for (int budget : {(int)q1 - 1, 3, 2, 1}) {
        SCOPED_TRACE(budget);
        stats_set(1, 1);
        ASSERT_EQ(run(budget), 0);
        EXPECT_EQ(g_probes, (std::vector<int>{50, 25, 12, 6, 3, 1}));
        EXPECT_EQ(testimg::read_file(out), bytes_at(1));
        EXPECT_EQ(std::string(s_err), "target_size: could not get output <= " + std::to_string(budget) +
                                          " bytes (best: " + std::to_string(q1) + ")");
        EXPECT_EQ(std::string(s_stats), record::of(input_size, q1));
    }
}

// The quarter of 4k .. 4k+3 is k: a first probe of exactly k bytes stops
// the search, one of k + 1 bytes does not.
TEST_F(TargetProbes, QuarterBoundary) {
    int64_t k = size_at(50);
    for (int r = 0; r < 4; ++r) {
        SCOPED_TRACE(r);
        ASSERT_EQ(run((int)(4 * k + r)), 1) << s_err;
        EXPECT_EQ(g_probes, (std::vector<int>{50}));
        ASSERT_EQ(run((int)(4 * (k - 1) + r)), 1) << s_err;
        ASSERT_GE(g_probes.size(), 2u);
        EXPECT_EQ(g_probes[0], 50);
        EXPECT_EQ(g_probes[1], 75);
        // The file written is the highest quality that fitted.
        EXPECT_LE(testimg::size_of(out), 4 * (k - 1) + r);
    }
}

// A budget between the quality-50 and quality-75 files: 75 is too large,
// the search narrows below it, and the file written is the best that fitted.
TEST_F(TargetProbes, BisectsDownAfterATooLargeProbe) {
    int64_t k50 = size_at(50), k75 = size_at(75);
    ASSERT_LT(k50, k75);
    int budget = (int)((k50 + k75) / 2);
    ASSERT_GT(k50, budget >> 2);
    ASSERT_EQ(run(budget), 1) << s_err;
    const std::vector<int> probes = g_probes; // size_at() below encodes too
    ASSERT_GE(probes.size(), 3u);
    EXPECT_EQ(probes[0], 50);
    EXPECT_EQ(probes[1], 75);
    EXPECT_EQ(probes[2], 62);
    EXPECT_LE(probes.size(), 7u);
    // The highest quality probed that fitted is the one written.
    int final_q = 0;
    for (int q : probes)
        if (size_at(q) <= budget) final_q = std::max(final_q, q);
    EXPECT_GE(final_q, 50);
    EXPECT_LT(final_q, 75);
    EXPECT_LE(size_at(final_q), budget);
    EXPECT_EQ(testimg::read_file(out), bytes_at(final_q));
}

} // namespace
