// Nothing is held on the heap between calls: the heap in use is measured
// right before and right after every call of the shared table (successes
// and failures of every operation) and must be unchanged. glibc's count
// (mallinfo2) is exact with its thread cache off, which exact_heap_main.cpp
// arranges; the sanitizer build asks its allocator.
#include <gtest/gtest.h>

#include "every_call.h"
#include "isolate.h"
#include "tarvel.h"

TEST(Heap, UnchangedByEveryCall) {
    testimg::temp_dir dir;
    std::vector<rel::call> calls = rel::every_call(dir);
    for (const auto &c : calls) c.run(); // once, for state the process makes only once (stdio)
    for (const auto &c : calls) {
        size_t before = tt::heap_in_use();
        int r = c.run();
        size_t after = tt::heap_in_use();
        EXPECT_EQ(r, c.expect) << c.name << ": " << tarvel_last_error();
        EXPECT_EQ((long)(after - before), 0L) << c.name << " changed the heap in use";
    }
    EXPECT_GT(calls.size(), 100u);
}
