// File-system faults: no call may report success for a file that was not
// written whole. Outputs to a missing folder and to /dev/full (every format,
// small and large images, every operation), and an output equal to the input.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "fixtures.h"
#include "tarvel_testing.h"
#include "tarvel.h"
#include "verify.h"

namespace {

using op = std::function<int(const char *in, const char *out)>;

const struct {
    const char *name;
    op call;
} operations[] = {
    {"lossless", [](const char *i, const char *o) { return tarvel_lossless(i, o); }},
    {"quality", [](const char *i, const char *o) { return tarvel_quality(i, o, 75); }},
    {"target_size", [](const char *i, const char *o) { return tarvel_target_size(i, o, 1 << 30); }},
};

TEST(FsFaults, OutputIntoAMissingFolder) {
    testimg::temp_dir dir;
    std::string small = dir / "small.png", large = dir / "large.png";
    testimg::write_file(small, fx::png(5, 4, 6));
    testimg::write_file(large, fx::png(300, 200, 6));
    for (const auto &o : operations)
        for (const std::string &in : {small, large})
            for (const char *ext : {".png", ".jpg", ".bmp"}) {
                std::string out = dir / "missing/out" + std::string(ext);
                SCOPED_TRACE(std::string(o.name) + " " + in + " -> " + out);
                tarvel_init();
                EXPECT_EQ(o.call(in.c_str(), out.c_str()), 0);
                EXPECT_NE(std::string(tarvel_last_error()), "");
                EXPECT_EQ(tt::error_text_problem(), "");
                EXPECT_STREQ(tarvel_stats(), "{}");
            }
}

TEST(FsFaults, DevFullInEveryOutputFormat) {
    // /dev/full takes no extension, so the input's format picks the writer:
    // one input per format, small and large.
    testimg::temp_dir dir;
    const std::pair<std::string, fx::bytes> inputs[] = {
        {"s.png", fx::png(5, 4, 6)},   {"l.png", fx::png(300, 200, 2)}, {"s.jpg", fx::jpeg(8, 8)},
        {"l.jpg", fx::jpeg(400, 300)}, {"s.bmp", fx::bmp24(5, 4)},      {"l.bmp", fx::bmp24(300, 200)},
    };
    for (const auto &[name, bytes] : inputs) {
        std::string in = dir / name;
        testimg::write_file(in, bytes);
        for (const auto &o : operations) {
            SCOPED_TRACE(std::string(o.name) + " " + name);
            tarvel_init();
            EXPECT_EQ(o.call(in.c_str(), "/dev/full"), 0) << "a write to /dev/full reported success";
            EXPECT_NE(std::string(tarvel_last_error()), "");
            EXPECT_STREQ(tarvel_stats(), "{}");
        }
    }
}

TEST(FsFaults, OutputEqualToInput) {
    testimg::temp_dir dir;
    for (const auto &o : operations)
        for (const char *name : {"a.png", "a.jpg", "a.bmp"}) {
            SCOPED_TRACE(std::string(o.name) + " " + name);
            std::string path = dir / name;
            fx::bytes file = name[2] == 'p'   ? fx::png(40, 30, 6)
                             : name[2] == 'j' ? fx::jpeg(40, 30)
                                              : fx::bmp24(40, 30);
            testimg::write_file(path, file);
            tarvel_init();
            ASSERT_EQ(o.call(path.c_str(), path.c_str()), 1) << tarvel_last_error();
            verify::image img;
            std::string why;
            verify::kind k = name[2] == 'p'   ? verify::kind::png
                             : name[2] == 'j' ? verify::kind::jpeg
                                              : verify::kind::bmp;
            EXPECT_TRUE(verify::read_output(path, k, &img, &why)) << why;
            EXPECT_EQ(tt::stats(), record::of((int64_t)file.size(), testimg::size_of(path)));
        }
}

} // namespace
