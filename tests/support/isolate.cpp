/*
 * Measures one call in a forked child: the child sends its result and two library texts down a
 * pipe, while the parent reads until end of file or the deadline, then reaps the child for its
 * status and resource usage. The child's writes and the parsing at the end of run_isolated share
 * one byte layout and must change together. The heap and stack probes act on the calling process
 * itself.
 */
#include "isolate.h"

#include "tarvel.h"

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace tt {

// The child writes: int result, then the two texts NUL-terminated.
outcome run_isolated(const std::function<int()> &call, double limit_seconds) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    // Pending stdio output would otherwise be copied into the child and could appear twice if the
    // call flushes.
    fflush(nullptr);
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        close(fds[0]);
        int r = call();
        std::string msg(reinterpret_cast<const char *>(&r), sizeof r);
        msg += tarvel_last_error();
        msg.push_back('\0');
        msg += tarvel_stats();
        msg.push_back('\0');
        size_t done = 0;
        while (done < msg.size()) {
            ssize_t n = write(fds[1], msg.data() + done, msg.size() - done);
            if (n <= 0) break;
            done += (size_t)n;
        }
        _exit(0);
    }
    // While the parent held its own write end, read could not report end of file and the loop
    // would run until the limit.
    close(fds[1]);
    outcome o;
    std::string got;
    char buf[4096];
    auto deadline = start + std::chrono::duration<double>(limit_seconds);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            kill(pid, SIGKILL);
            o.timed_out = true;
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, (int)left.count()) <= 0) continue;
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, (size_t)n);
    }
    close(fds[0]);
    int status = 0;
    rusage ru{};
    // wait4 gives the usage of this one child, where RUSAGE_CHILDREN would give the largest peak
    // of all children so far.
    wait4(pid, &status, 0, &ru);
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    o.peak_rss_kb = ru.ru_maxrss;
    if (WIFSIGNALED(status)) o.signal = WTERMSIG(status);
    if (!o.timed_out && WIFEXITED(status) && WEXITSTATUS(status) == 0 && got.size() >= sizeof(int)) {
        o.finished = true;
        memcpy(&o.result, got.data(), sizeof(int));
        size_t a = got.find('\0', sizeof(int));
        o.text = got.substr(sizeof(int), a - sizeof(int));
        if (a != std::string::npos) o.stats = got.substr(a + 1, got.find('\0', a + 1) - a - 1);
    }
    return o;
}

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
size_t heap_in_use() { return __sanitizer_get_current_allocated_bytes(); }
#else
size_t heap_in_use() {
    struct mallinfo2 m = mallinfo2();
    // uordblks leaves out blocks served by mmap; hblkhd adds them.
    return m.uordblks + m.hblkhd;
}
#endif

// Inlined, the area would sit in the caller's frame and stay reserved there instead of being left
// behind below it.
__attribute__((noinline)) void dirty_stack(unsigned char value, size_t bytes) {
    unsigned char *area = static_cast<unsigned char *>(__builtin_alloca(bytes));
    memset(area, value, bytes);
    // Keep the stores: the area dies here, which is the point.
    asm volatile("" : : "r"(area) : "memory");
}

} // namespace tt
