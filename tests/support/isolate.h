// Running one call in a child process, to measure its time and peak memory
// without risking the test process, and the heap and stack probes of the
// reliability tests.
#ifndef TARVEL_TEST_ISOLATE_H
#define TARVEL_TEST_ISOLATE_H

#include <cstddef>
#include <functional>
#include <string>

namespace tt {

// What one call did in a child process.
struct outcome {
    bool finished = false;  // exited normally after the call returned
    int signal = 0;         // the signal that ended the child, if any
    bool timed_out = false; // killed after the time limit
    int result = -999;
    std::string text;     // tarvel_last_error() after the call
    std::string stats;    // tarvel_stats() after the call
    double seconds = 0;   // wall time of the child
    long peak_rss_kb = 0; // the child's peak resident set
};

// Runs call() in a forked child, killed after limit_seconds.
outcome run_isolated(const std::function<int()> &call, double limit_seconds);

// Bytes of heap in use: glibc's count (exact only with its thread cache
// off, see tests/reliability/exact_heap_main.cpp), or the sanitizer
// allocator's.
size_t heap_in_use();

// Fills the next `bytes` of stack below the caller with `value` and
// returns: a call made right after sees that pattern in any stack memory it
// reads without writing first.
void dirty_stack(unsigned char value, size_t bytes = 256 * 1024);

} // namespace tt

#endif
