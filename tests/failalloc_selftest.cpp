// The interposer itself: counting, each failure mode, and that calls made
// inside libtarvel.so reach it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "failalloc.h"
#include "tarvel.h"

namespace {

// Called through volatile pointers so the compiler cannot fold or drop the
// allocation calls.
void *(*volatile do_malloc)(size_t) = malloc;
void *(*volatile do_calloc)(size_t, size_t) = calloc;
void *(*volatile do_realloc)(void *, size_t) = realloc;

// The count is read before the first assertion and before the frees, so only the four calls above
// can be in it. realloc of a null pointer acts as malloc but still counts as one call, which makes
// 1 + 1 + 2 = 4.
TEST(FailAlloc, CountsEveryEntryPoint) {
    failalloc::guard g;
    failalloc::reset();
    void *a = do_malloc(10);
    void *b = do_calloc(3, 4);
    void *c = do_realloc(nullptr, 5);
    c = do_realloc(c, 50);
    long seen = failalloc::calls();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    // An interposed calloc must still clear its block, here 3 * 4 = 12 bytes.
    for (int i = 0; i < 12; ++i) EXPECT_EQ(static_cast<unsigned char *>(b)[i], 0);
    free(a);
    free(b);
    free(c);
    EXPECT_EQ(seen, 4);
    failalloc::reset();
    EXPECT_EQ(failalloc::calls(), 0);
}

TEST(FailAlloc, NthFailsOnceRelativeToNow) {
    failalloc::guard g;
    failalloc::reset();
    void *first = do_malloc(8); // call 1
    failalloc::fail_nth(2);     // call 1 + 2 = 3 fails
    void *second = do_malloc(8);
    // Cleared so that ENOMEM can only come from the third call, and saved straight after it
    // because a later call may change errno.
    errno = 0;
    void *third = do_malloc(8);
    int err = errno;
    void *fourth = do_malloc(8);
    // Failing is switched off before the checks, since the test framework may allocate while
    // reporting.
    failalloc::reset();
    EXPECT_NE(first, nullptr);
    EXPECT_NE(second, nullptr);
    EXPECT_EQ(third, nullptr);
    EXPECT_EQ(err, ENOMEM);
    EXPECT_NE(fourth, nullptr);
    free(first);
    free(second);
    free(fourth);
}

TEST(FailAlloc, FromNthFailsEveryLaterCall) {
    failalloc::guard g;
    failalloc::reset();
    failalloc::fail_from_nth(2);
    void *p[4];
    // With n = 2 the first calloc passes and the other three fail, unlike fail_nth, where the call
    // after the failure works again.
    for (auto &x : p) x = do_calloc(1, 16);
    failalloc::reset();
    void *after = do_malloc(16);
    EXPECT_NE(p[0], nullptr);
    EXPECT_EQ(p[1], nullptr);
    EXPECT_EQ(p[2], nullptr);
    EXPECT_EQ(p[3], nullptr);
    EXPECT_NE(after, nullptr); // reset() stops failing
    free(p[0]);
    free(after);
}

// The threshold is inclusive: 999 bytes pass and 1000 fail. calloc is judged by its product, so 10
// * 100 = 1000 fails and 9 * 111 = 999 passes, though no argument reaches 1000 by itself.
TEST(FailAlloc, SizeThresholdAppliesToAllThree) {
    failalloc::guard g;
    failalloc::reset();
    failalloc::fail_size_at_least(1000);
    void *small = do_malloc(999);
    void *big = do_malloc(1000);
    void *big_calloc = do_calloc(10, 100); // 1000 bytes in all
    void *small_calloc = do_calloc(9, 111);
    char *grown = static_cast<char *>(do_malloc(4));
    if (grown) memcpy(grown, "abc", 4);
    // The new size counts, not the growth. The result goes into its own pointer because grown must
    // stay valid to be read and freed after the failure.
    void *failed_growth = do_realloc(grown, 5000);
    failalloc::reset();
    EXPECT_NE(small, nullptr);
    EXPECT_EQ(big, nullptr);
    EXPECT_EQ(big_calloc, nullptr);
    EXPECT_NE(small_calloc, nullptr);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(failed_growth, nullptr);
    EXPECT_STREQ(grown, "abc"); // a failed realloc leaves the old block alone
    free(small);
    free(small_calloc);
    free(grown);
}

TEST(FailAlloc, SeesAllocationsInsideTheLibrary) {
    // A tiny valid BMP: 1 x 1, 24 bits.
    char dir[] = "/tmp/tarvel-failalloc-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    std::string in = std::string(dir) + "/in.bmp", out = std::string(dir) + "/out.bmp";
    // 54 header bytes plus one row of 3 colour bytes padded to 4 give 58. Fields are little-endian
    // and the rest of the array is zero, so setting the low byte is enough for these small values.
    unsigned char bmp[58] = {'B', 'M', 58, 0, 0, 0, 0, 0, 0, 0, 54, 0, 0, 0, 40, 0, 0, 0};
    bmp[18] = 1;                              // width
    bmp[22] = 1;                              // height
    bmp[26] = 1;                              // planes
    bmp[28] = 24;                             // bits per pixel
    bmp[54] = 10, bmp[55] = 20, bmp[56] = 30; // B, G, R, then one byte of row padding
    FILE *f = fopen(in.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(bmp, 1, sizeof bmp, f), sizeof bmp);
    fclose(f);

    // Counting starts after the input is written, so the test's own file handling stays out of it.
    failalloc::guard g;
    failalloc::reset();
    int ok = tarvel_lossless(in.c_str(), out.c_str());
    long seen = failalloc::calls();
    failalloc::fail_from_nth(1);
    int failed = tarvel_lossless(in.c_str(), out.c_str());
    // Must come before the text is copied: building the std::string may allocate, and would fail
    // too.
    failalloc::reset();
    std::string text = tarvel_last_error();

    EXPECT_EQ(ok, 1);
    EXPECT_GT(seen, 0);
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(text, "cannot read " + in + " (Cannot allocate memory)");
    remove(out.c_str());
    remove(in.c_str());
    // rmdir removes only an empty directory, so both files go first.
    rmdir(dir);
}

} // namespace
