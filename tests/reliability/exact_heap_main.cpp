// main() of the tests that compare the heap in use before and after a call.
// glibc's per-thread cache keeps freed small blocks counted as in use, so
// the process re-executes itself once with that cache turned off; the
// sanitizer's allocator counts exactly and needs nothing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

int main(int argc, char **argv) {
#if !defined(__SANITIZE_ADDRESS__)
    const char *t = getenv("GLIBC_TUNABLES");
    if (!t || !strstr(t, "glibc.malloc.tcache_count=0")) {
        setenv("GLIBC_TUNABLES", "glibc.malloc.tcache_count=0", 1);
        execv("/proc/self/exe", argv);
        perror("re-executing with glibc.malloc.tcache_count=0");
        return 1;
    }
#endif
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
