// Lossless PNG through the options API with threads: the file the split
// final compression makes decodes, with libpng, to every pixel of the input,
// whether or not the picture is large enough to be split, and is the same
// file whatever the number of threads.
#include <gtest/gtest.h>

#include <string>

#include "tarvel_testing.h"

using testimg::temp_dir;

namespace {

// Smooth colour with a little noise and varying alpha, so the writer keeps
// four channels and the data is large enough for several segments.
testimg::rgba textured(int w, int h) {
    uint32_t s = 7;
    return testimg::make(w, h, [&](int x, int y) {
        s = s * 1664525u + 1013904223u;
        const unsigned n = (s >> 24) & 7;
        return testimg::px{(unsigned char)(x + n), (unsigned char)(y * 3 + n), (unsigned char)(x ^ y),
                           (unsigned char)(200 + ((x + y) & 31))};
    });
}

TEST(PngThreads, LosslessOutputDecodesToTheInputAtEveryThreadCount) {
    temp_dir dir;
    const testimg::rgba pictures[] = {textured(2048, 1200), textured(1, 1), textured(5, 3),
                                      testimg::noise(40, 9, 3, true)};
    for (const testimg::rgba &src : pictures) {
        const std::string in = dir / "in.png";
        testimg::write_png(in, src);
        testimg::bytes one_thread;
        for (int threads : {1, 8}) {
            SCOPED_TRACE(std::to_string(src.width) + "x" + std::to_string(src.height) + ", " + std::to_string(threads) +
                         " threads");
            tarvel_options o;
            ASSERT_EQ(tarvel_options_init(&o), 1);
            o.operation = TARVEL_OP_LOSSLESS;
            o.threads = threads;
            const std::string out = dir / "out.png";
            ASSERT_EQ(tarvel_compress(in.c_str(), out.c_str(), &o, nullptr), 1) << tarvel_last_error();
            // The file is the same however many threads made it.
            if (threads == 1) {
                one_thread = testimg::read_file(out);
            } else {
                EXPECT_EQ(testimg::read_file(out), one_thread) << "the bytes depend on the threads";
            }
            testimg::decoded_rgba back = testimg::read_png_rgba(out);
            ASSERT_TRUE(back.ok) << back.error;
            ASSERT_EQ(back.width, src.width);
            ASSERT_EQ(back.height, src.height);
            ASSERT_EQ(back.samples.size(), src.pixels.size());
            size_t wrong = 0;
            for (size_t i = 0; i < src.pixels.size(); ++i) wrong += back.samples[i] != src.pixels[i];
            EXPECT_EQ(wrong, 0u);
        }
    }
}

} // namespace
