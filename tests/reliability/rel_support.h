// Helpers shared by the reliability tests: a scratch folder, checks of what
// a host sees after a call, and running one call in a child process to
// measure its time and peak memory without risking the test process.
#ifndef TARVEL_RELIABILITY_SUPPORT_H
#define TARVEL_RELIABILITY_SUPPORT_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace rel {

// A fresh folder under /tmp, removed with its contents on destruction.
class scratch {
public:
    scratch();
    ~scratch();
    scratch(const scratch &) = delete;
    scratch &operator=(const scratch &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::vector<unsigned char> read_file(const std::string &path);
int64_t size_of(const std::string &path);  // -1 when missing

// "" when the error text is one line of at most 511 bytes, else what is wrong.
std::string error_text_problem();
// "" when the statistics record is "{}" or exactly the record of its own
// two sizes, else what is wrong.
std::string stats_problem();

// What one call did in a child process.
struct outcome {
    bool finished = false;   // exited normally after the call returned
    int signal = 0;          // the signal that ended the child, if any
    bool timed_out = false;  // killed after the time limit
    int result = -999;
    std::string text;        // tarvel_last_error() after the call
    std::string stats;       // tarvel_stats() after the call
    double seconds = 0;      // wall time of the child
    long peak_rss_kb = 0;    // the child's peak resident set
};

// Runs call() in a forked child, killed after limit_seconds.
outcome run_isolated(const std::function<int()> &call, double limit_seconds);

// Bytes of heap in use: glibc's count (exact only with its thread cache
// off, see exact_heap_main.cpp), or the sanitizer allocator's.
size_t heap_in_use();

// Fills the next `bytes` of stack below the caller with `value` and
// returns: a call made right after sees that pattern in any stack memory it
// reads without writing first.
void dirty_stack(unsigned char value, size_t bytes = 256 * 1024);

}  // namespace rel

#endif
