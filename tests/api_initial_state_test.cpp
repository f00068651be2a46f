// The texts a host sees before it has called anything but the two readers.
// Kept in its own executable so no other test can have run first.
#include <gtest/gtest.h>

#include <string>

#include "tarvel.h"

TEST(InitialState, EmptyErrorAndEmptyRecordBeforeAnyCall) {
    const char *err = tarvel_last_error();
    const char *stats = tarvel_stats();
    ASSERT_NE(err, nullptr);
    ASSERT_NE(stats, nullptr);
    EXPECT_STREQ(err, "");
    EXPECT_STREQ(stats, "{}");
    // The readers hand out the same fixed buffers every time.
    EXPECT_EQ(tarvel_last_error(), err);
    EXPECT_EQ(tarvel_stats(), stats);
}
