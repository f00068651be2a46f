/*
 * Gives tests temporary folders, file reads, checks on the library's last error and statistics
 * texts, and process and memory measurements. The two checks return an empty string on success and
 * a description otherwise, so a test can report the result directly. An isolated call runs in a
 * forked child that sends its result and both texts back through a pipe, while the parent enforces
 * the deadline and collects resource usage. Library state changed by that call stays in the child,
 * so the parent must read the returned outcome instead of querying the library.
 */
#include "rel_support.h"

#include "tarvel.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace rel {

static void remove_tree(const std::string &path) {
    struct stat st;
    // lstat does not follow symbolic links, so a link inside the tree is unlinked itself and its
    // target stays untouched.
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR *d = opendir(path.c_str())) {
            while (dirent *e = readdir(d))
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) remove_tree(path + "/" + e->d_name);
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

scratch::scratch() {
    char tmpl[] = "/tmp/tarvel-rel-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
}

scratch::~scratch() { remove_tree(path_); }

std::vector<unsigned char> read_file(const std::string &path) {
    std::vector<unsigned char> b;
    FILE *f = fopen(path.c_str(), "rb");
    // A file that cannot be opened gives the same empty vector as an empty file; size_of returns
    // -1 for a missing one.
    if (!f) return b;
    unsigned char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) b.insert(b.end(), chunk, chunk + n);
    fclose(f);
    return b;
}

int64_t size_of(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (int64_t)st.st_size : -1;
}

std::string error_text_problem() {
    const char *e = tarvel_last_error();
    if (!e) return "tarvel_last_error() is NULL";
    size_t n = strnlen(e, 1024);
    if (n > 511) return "error text of " + std::to_string(n) + " bytes";
    if (memchr(e, '\n', n) || memchr(e, '\r', n)) return std::string("error text spans lines: ") + e;
    return "";
}

std::string stats_problem() {
    const char *s = tarvel_stats();
    if (!s) return "tarvel_stats() is NULL";
    if (strcmp(s, "{}") == 0) return "";
    long in = 0, out = 0, saved = 0;
    double ratio = 0;
    int end = 0;
    // %n is not counted in the return value, hence 4. It is stored only once the closing brace has
    // matched, so end == 0 means a truncated record and a nonzero s[end] means trailing text.
    if (sscanf(s, "{\"input_size\":%ld,\"output_size\":%ld,\"ratio\":%lf,\"saved_bytes\":%ld}%n", &in, &out, &ratio,
               &saved, &end) != 4 ||
        end == 0 || s[end])
        return std::string("malformed statistics: ") + s;
    char want[256];
    // Rebuilding the record from the two sizes checks the derived fields and the exact formatting
    // together: sizes 1000 and 250 require ratio 75.00 and saved_bytes 750.
    snprintf(want, sizeof want, "{\"input_size\":%ld,\"output_size\":%ld,\"ratio\":%.2f,\"saved_bytes\":%ld}", in, out,
             in > 0 ? (double)(in - out) * 100.0 / (double)in : 0.0, in - out);
    if (strcmp(want, s) != 0) return std::string("statistics ") + s + " should read " + want;
    return "";
}

// The child writes: int result, then the two texts NUL-terminated.
outcome run_isolated(const std::function<int()> &call, double limit_seconds) {
    int fds[2];
    if (pipe(fds) != 0) throw std::runtime_error("pipe");
    // Empties the stdio buffers before the fork; otherwise the child would inherit pending output
    // and could print it a second time.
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
        // _exit skips atexit handlers and static destructors, which belong to the parent's run.
        _exit(0);
    }
    // The parent must drop its own write end, or read would never report end of file after the
    // child exits.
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
        // A timeout or an interrupted poll goes round again, where the remaining time is
        // recomputed.
        if (poll(&p, 1, (int)left.count()) <= 0) continue;
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, (size_t)n);
    }
    close(fds[0]);
    int status = 0;
    rusage ru{};
    // Reaps the child and yields the usage of this one process, so earlier children do not affect
    // the peak.
    wait4(pid, &status, 0, &ru);
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    o.peak_rss_kb = ru.ru_maxrss;
    if (WIFSIGNALED(status)) o.signal = WTERMSIG(status);
    if (!o.timed_out && WIFEXITED(status) && WEXITSTATUS(status) == 0 && got.size() >= sizeof(int)) {
        o.finished = true;
        memcpy(&o.result, got.data(), sizeof(int));
        // The search starts past the int because its bytes may be zero. With a 4-byte int followed
        // by "ok" and "{}", a is 6, text takes 2 bytes from offset 4, and stats takes 2 from
        // offset 7.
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
    // uordblks covers allocated arena blocks; large blocks served by mmap are counted separately
    // in hblkhd.
    return m.uordblks + m.hblkhd;
}
#endif

// Must stay out of line: inlined, the area would belong to the caller's frame and remain allocated
// during the next call.
__attribute__((noinline)) void dirty_stack(unsigned char value, size_t bytes) {
    unsigned char *area = static_cast<unsigned char *>(__builtin_alloca(bytes));
    memset(area, value, bytes);
    // Keep the stores: the area dies here, which is the point.
    asm volatile("" : : "r"(area) : "memory");
}

}  // namespace rel
