// Every allocation of an operation made to fail in turn, through the
// interposer: each failure must come back as a failure with a text, must
// leave the statistics and the file at the output path alone (target-size
// mode records its best size and writes its last trial when it misses), and
// a call that still succeeds must leave no text and have written the same
// picture (or, on the scale ladder, a later, smaller step). Run under the sanitizers this also finds leaks and bad
// accesses on every failure path.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "failalloc.h"
#include "tarvel_testing.h"

using testimg::temp_dir;
using tt::last_error;
using tt::stats;

namespace {

struct operation {
    const char *name;
    const char *out_name;
    std::function<int(const char *in, const char *out)> call;
    bool target_mode;        // records stats on a miss
    bool ladder = false;     // a success may come from a smaller step
    bool jpeg_input = false; // the input is a JPEG (else a PNG)
};

void PrintTo(const operation &op, std::ostream *os) { *os << op.name; }

class EveryAllocationFails : public ::testing::TestWithParam<operation> {};

TEST_P(EveryAllocationFails, IsHandled) {
    const operation &op = GetParam();
    temp_dir dir;
    std::string in = dir / (op.jpeg_input ? "in.jpg" : "in.png"), out = dir / op.out_name,
                ref = dir / (std::string("ref-") + op.out_name);
    if (op.jpeg_input) {
        testimg::write_jpeg(in, testimg::noise(16, 12, 8), 90);
    } else {
        testimg::write_png(in, testimg::noise(16, 12, 8), 3);
    }
    const testimg::bytes old_output = {'o', 'l', 'd'};

    failalloc::guard g;
    failalloc::reset();
    ASSERT_EQ(op.call(in.c_str(), ref.c_str()), 1) << last_error();
    long total = failalloc::calls();
    ASSERT_GT(total, 0);
    testimg::decoded want = testimg::read_image(ref);
    ASSERT_TRUE(want.ok);

    for (long n = 1; n <= total; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total));
        testimg::write_file(out, old_output);
        std::string before = tt::seed_stats(dir);
        failalloc::reset();
        failalloc::fail_nth(n);
        int r = op.call(in.c_str(), out.c_str());
        failalloc::reset();
        std::string text = last_error();
        if (r == 1) {
            EXPECT_EQ(text, "");
            testimg::decoded got = testimg::read_image(out);
            ASSERT_TRUE(got.ok) << "a success left no readable image";
            if (op.ladder && got.width < want.width) {
                EXPECT_LT(got.height, want.height);
                continue;
            }
            EXPECT_EQ(got.width, want.width);
            EXPECT_EQ(got.height, want.height);
            EXPECT_EQ(got.pixels, want.pixels);
            continue;
        }
        EXPECT_EQ(r, 0);
        EXPECT_NE(text, "") << "failure without a text";
        if (op.target_mode && text.rfind("target_size: could not get", 0) == 0) continue;
        EXPECT_EQ(stats(), before);
        EXPECT_EQ(testimg::read_file(out), old_output);
    }
}

const operation operations[] = {
    {"quality_png", "out.png", [](const char *i, const char *o) { return tarvel_quality(i, o, 50); }, false},
    {"quality_jpeg", "out.jpg", [](const char *i, const char *o) { return tarvel_quality(i, o, 50); }, false},
    {"lossless_png", "out.png", [](const char *i, const char *o) { return tarvel_lossless(i, o); }, false},
    {"lossless_bmp", "out.bmp", [](const char *i, const char *o) { return tarvel_lossless(i, o); }, false},
    {"target_jpeg", "out.jpg", [](const char *i, const char *o) { return tarvel_target_size(i, o, 100000); }, true},
    // 16 x 12 is 630 bytes as a BMP; 500 is met by the 80 % step.
    {"target_bmp", "out.bmp", [](const char *i, const char *o) { return tarvel_target_size(i, o, 500); }, true, true},
    // JPEG input: libjpeg's own allocations, decoding and the coefficient rewrite.
    {"quality_from_jpeg", "out.jpg", [](const char *i, const char *o) { return tarvel_quality(i, o, 50); }, false,
     false, true},
    {"lossless_jpeg_rewrite", "out.jpg", [](const char *i, const char *o) { return tarvel_lossless(i, o); }, false,
     false, true},
    {"target_from_jpeg", "out.jpg", [](const char *i, const char *o) { return tarvel_target_size(i, o, 100000); }, true,
     false, true},
};

INSTANTIATE_TEST_SUITE_P(Operations, EveryAllocationFails, ::testing::ValuesIn(operations),
                         [](const ::testing::TestParamInfo<operation> &p) { return std::string(p.param.name); });

} // namespace
