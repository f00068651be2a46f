// tarvel: the command-line front end of libtarvel.
//
//   tarvel quality  IN OUT [-q N] [--never-larger]      compress at a quality
//   tarvel target   IN OUT --size SIZE [--never-larger] fit a byte budget
//   tarvel lossless IN OUT [--never-larger]             re-encode at full quality
//   tarvel batch    IN_DIR OUT_DIR [-r] [-q N] [-j N] [--never-larger] [--in-place] [--list]
//
// Every operation goes through the library's exported functions. batch runs
// its files in forked worker processes. The library may be called from many
// threads at once, but threads measure no faster than these processes
// (bench/threads.cpp: within a few per cent at 1, 4 and 15 workers), and a
// worker that crashes on one image takes only its own file down with it.
//
// Outputs that the command itself has to decide about (--never-larger, and
// any output that is its own input) are written by the library under a
// temporary name in the output's directory and renamed into place, so OUT is
// either the old file or the whole new one.
//
// Exit status: 0 success, 1 an operation failed, 2 usage error.

#include "image_name.h"
#include "tarvel.h"

#include <CLI/CLI.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

using tarvel_names::format_from_path;
using tarvel_names::is_image_name;

// ---------------------------------------------------------------------------
// Sizes and result lines
// ---------------------------------------------------------------------------

// Parses a byte budget: digits with an optional fraction, then an optional
// unit. K/KB, M/MB and G/GB are powers of 1000; KiB, MiB and GiB powers of
// 1024; B or nothing means bytes (letter case is ignored). The result is
// rounded down to whole bytes and must lie in 1 .. INT_MAX, the range the
// library takes. On failure *why says what is wrong.
std::optional<int> parse_size(const std::string &text, std::string *why) {
    size_t i = 0;
    std::string whole, frac;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') whole += text[i++];
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') frac += text[i++];
    }
    if (whole.empty() && frac.empty()) {
        *why = "SIZE must start with a number, e.g. 150K or 1.5M (got '" + text + "')";
        return std::nullopt;
    }
    std::string unit;
    for (; i < text.size(); ++i) unit += (char)std::tolower((unsigned char)text[i]);
    static const struct {
        const char *name;
        long long factor;
    } units[] = {
        {"", 1},
        {"b", 1},
        {"k", 1000},
        {"kb", 1000},
        {"m", 1000 * 1000},
        {"mb", 1000 * 1000},
        {"g", 1000LL * 1000 * 1000},
        {"gb", 1000LL * 1000 * 1000},
        {"kib", 1024},
        {"mib", 1024 * 1024},
        {"gib", 1024LL * 1024 * 1024},
    };
    long long factor = 0;
    for (const auto &u : units)
        if (unit == u.name) factor = u.factor;
    if (factor == 0) {
        *why = "unknown unit '" + text.substr(text.size() - unit.size()) +
               "' in SIZE (use B, K, KB, M, MB, G, GB, KiB, MiB or GiB)";
        return std::nullopt;
    }

    // Exact arithmetic: whole * factor + frac * factor / 10^digits. Fraction
    // digits past the 18th change less than a byte and are dropped; a whole
    // part too long to be a budget stops growing once it is clearly too big.
    const unsigned __int128 limit = (unsigned __int128)INT_MAX;
    unsigned __int128 value = 0;
    bool huge = false;
    const unsigned __int128 cap = (unsigned __int128)100000000000000000000.0L; // 1e20, far past any budget
    for (char c : whole) {
        value = value * 10 + (unsigned)(c - '0');
        if (value > cap) {
            huge = true;
            break;
        }
    }
    value *= (unsigned __int128)factor;
    if (frac.size() > 18) frac.resize(18);
    if (!huge && !frac.empty()) {
        unsigned __int128 num = 0, den = 1;
        for (char c : frac) {
            num = num * 10 + (unsigned)(c - '0');
            den *= 10;
        }
        value += num * (unsigned __int128)factor / den;
    }
    if (value == 0) {
        *why = "SIZE must be at least 1 byte (got '" + text + "')";
        return std::nullopt;
    }
    if (value > limit) {
        std::string digits;
        for (unsigned __int128 v = value; v > 0; v /= 10) digits.insert(digits.begin(), (char)('0' + (int)(v % 10)));
        std::string bytes = huge ? "" : " (" + digits + " bytes)";
        *why =
            "SIZE '" + text + "'" + bytes + " is more than the largest budget, " + std::to_string(INT_MAX) + " bytes";
        return std::nullopt;
    }
    return (int)value;
}

// Whether the terminal's character set can show U+2192 and U+2212; ASCII
// stand-ins otherwise. Set once in main from the locale's codeset.
bool g_utf8 = false;

const char *arrow() { return g_utf8 ? "\u2192" : "->"; }
const char *minus() { return g_utf8 ? "\u2212" : "-"; }

// "812 B", "1.4 kB", "2.0 MB", "3.1 GB": powers of 1000, like SIZE's K/M/G.
std::string human_bytes(int64_t n) {
    if (n < 0) return "-" + human_bytes(-n);
    if (n < 1000) return std::to_string(n) + " B";
    static const char *names[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    double v = (double)n / 1000.0;
    int u = 0;
    // Move up a unit when rounding to one decimal would show 1000.0.
    while (u < 5 && std::round(v * 10.0) >= 10000.0) {
        v /= 1000.0;
        ++u;
    }
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f %s", v, names[u]);
    return buf;
}

// "−31.2 %" for a smaller output, "+12.0 %" for a larger one, "0.0 %" for
// no change at this precision.
std::string change_text(int64_t in, int64_t out) {
    if (in <= 0) return "n/a";
    double pct = (double)(out - in) * 100.0 / (double)in;
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f %%", std::fabs(pct));
    std::string s = buf;
    if (s == "0.0 %") return s;
    return (pct < 0 ? minus() : "+") + s;
}

// Sizes out of the library's statistics record; false for "{}" or anything
// else that does not start with the two sizes.
bool parse_stats(const char *record, int64_t *in, int64_t *out) {
    long a = 0, b = 0;
    if (sscanf(record, "{\"input_size\":%ld,\"output_size\":%ld", &a, &b) != 2) return false;
    *in = a;
    *out = b;
    return true;
}

// A record in the library's own format for an output that is a copy of its
// input: nothing saved.
std::string unchanged_record(int64_t size) {
    char buf[128];
    snprintf(buf, sizeof buf, "{\"input_size\":%lld,\"output_size\":%lld,\"ratio\":0.00,\"saved_bytes\":0}",
             (long long)size, (long long)size);
    return buf;
}

// A file name as the plain output shows it: control characters (a line
// feed would split the line) as '?'.
std::string plain_name(std::string name) {
    for (char &c : name)
        if ((unsigned char)c < 0x20 || c == 0x7F) c = '?';
    return name;
}

std::string result_line(const std::string &name, const char *record, bool kept) {
    const std::string label = plain_name(name);
    int64_t in = 0, out = 0;
    if (!parse_stats(record, &in, &out)) return label + "  written (sizes unknown)";
    return label + "  " + human_bytes(in) + " " + arrow() + " " + human_bytes(out) + "  (" + change_text(in, out) +
           (kept ? ", input kept" : "") + ")";
}

// A JSON string for a file name. Bytes that are not UTF-8 become \udcXX,
// the escape Python's json module and os.fsencode turn back into the very
// same byte, so every name can be matched with the file it belongs to.
std::string json_string(const std::string &s) {
    std::string r = "\"";
    char buf[8];
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = (unsigned char)s[i];
        if (c == '"' || c == '\\') {
            r += '\\';
            r += (char)c;
            ++i;
        } else if (c < 0x20) {
            snprintf(buf, sizeof buf, "\\u%04x", c);
            r += buf;
            ++i;
        } else if (c < 0x80) {
            r += (char)c;
            ++i;
        } else {
            // Length of a well-formed UTF-8 sequence starting here, or 0.
            size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
            bool good = n > 0 && i + n <= s.size();
            for (size_t k = 1; good && k < n; ++k) good = ((unsigned char)s[i + k] & 0xC0) == 0x80;
            if (good && n == 3) {
                unsigned char d = (unsigned char)s[i + 1];
                good = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d >= 0xA0); // overlong, surrogate
            }
            if (good && n == 4) {
                unsigned char d = (unsigned char)s[i + 1];
                good = !(c == 0xF0 && d < 0x90) && !(c == 0xF4 && d >= 0x90); // overlong, past U+10FFFF
            }
            if (good) {
                r.append(s, i, n);
                i += n;
            } else {
                snprintf(buf, sizeof buf, "\\udc%02x", c);
                r += buf;
                ++i;
            }
        }
    }
    return r + "\"";
}

// The --json line of a batch file: the library's record with the file's
// name in front, or the file's name and its error.
std::string json_line(const std::string &name, bool ok, const std::string &text) {
    std::string head = "{\"file\":" + json_string(name);
    if (!ok) return head + ",\"error\":" + json_string(text) + "}";
    if (text.size() < 2 || text.front() != '{' || text == "{}") return head + "}";
    return head + "," + text.substr(1);
}

// The error line for a failed call: the library's text, or a stand-in when
// the library left none.
std::string error_text(const char *what, const std::string &path) {
    const char *e = tarvel_last_error();
    if (e && *e) return e;
    return std::string(what) + ": failed for " + path + " (no reason given)";
}

void print_error(const std::string &text) { fprintf(stderr, "tarvel: %s\n", text.c_str()); }

// ---------------------------------------------------------------------------
// One file
// ---------------------------------------------------------------------------

enum class Op { Quality, Target, Lossless };

struct Job {
    Op op = Op::Quality;
    int arg = 75; // quality, or the byte budget
    bool never_larger = false;
};

struct Outcome {
    bool ok = false;
    bool kept = false; // --never-larger wrote the input's bytes
    std::string text;  // the statistics record on success, the error text on failure
};

const char *op_name(Op op) {
    switch (op) {
    case Op::Quality:
        return "quality";
    case Op::Target:
        return "target_size";
    case Op::Lossless:
        return "lossless";
    }
    return "?";
}

int call_library(const Job &job, const char *in, const char *out) {
    switch (job.op) {
    case Op::Quality:
        return tarvel_quality(in, out, job.arg);
    case Op::Target:
        return tarvel_target_size(in, out, job.arg);
    case Op::Lossless:
        return tarvel_lossless(in, out);
    }
    return 0;
}

// The format of a file by its leading bytes, FMT_NONE when unreadable or
// none of the three.
int sniff_format(const std::string &path) {
    unsigned char b[4] = {0, 0, 0, 0};
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return tarvel_names::FMT_NONE;
    ssize_t n = read(fd, b, sizeof b);
    close(fd);
    if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return tarvel_names::FMT_JPEG;
    if (n >= 4 && b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G') return tarvel_names::FMT_PNG;
    if (n >= 2 && b[0] == 'B' && b[1] == 'M') return tarvel_names::FMT_BMP;
    return tarvel_names::FMT_NONE;
}

bool same_file(const std::string &a, const std::string &b) {
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The temporary name an output is written under before it is renamed into
// place: beside it, hidden, and unique to the process. It keeps the output's
// extension (or its lack of one), so the library picks the same format.
std::string temp_name(const std::string &out, pid_t pid) {
    size_t slash = out.rfind('/');
    std::string dir = slash == std::string::npos ? "" : out.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? out : out.substr(slash + 1);
    std::string prefix = ".tarvel-" + std::to_string((long)pid);
    if (base.size() <= 200) return dir + prefix + "-" + base;
    size_t dot = base.rfind('.');
    return dir + prefix + (dot == std::string::npos || base.size() - dot > 16 ? "" : base.substr(dot));
}

// Removes the temporary files a process left beside out: the library
// names its own .tarvel-<pid>-XXXXXX.
void remove_temps_of(const std::string &out, pid_t pid) {
    size_t slash = out.rfind('/');
    std::string dir = slash == std::string::npos ? "." : out.substr(0, slash + 1);
    std::string prefix = ".tarvel-" + std::to_string((long)pid) + "-";
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) unlinkat(dirfd(d), e->d_name, 0);
        closedir(d);
    }
}

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    if (from.empty()) return text;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Writes the bytes of in to out through tmp and a rename; "" on success,
// else the reason.
std::string copy_file(const std::string &in, const std::string &out, const std::string &tmp) {
    std::string fail;
    int src = open(in.c_str(), O_RDONLY | O_CLOEXEC);
    if (src < 0) return "cannot read " + in;
    int dst = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (dst < 0) {
        fail = "cannot write " + out + " (" + strerror(errno) + ")";
        close(src);
        return fail;
    }
    char buf[1 << 16];
    for (;;) {
        ssize_t n = read(src, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            fail = "cannot read " + in;
            break;
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(dst, buf + done, (size_t)(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                fail = "cannot write " + out + " (" + strerror(errno) + ")";
                break;
            }
            done += w;
        }
        if (!fail.empty()) break;
    }
    close(src);
    if (close(dst) != 0 && fail.empty()) fail = "cannot write " + out + " (" + strerror(errno) + ")";
    if (fail.empty() && rename(tmp.c_str(), out.c_str()) != 0)
        fail = "cannot write " + out + " (" + strerror(errno) + ")";
    if (!fail.empty()) unlink(tmp.c_str());
    return fail;
}

// One operation on one file. The library writes OUT itself, except with
// --never-larger or when OUT is IN: then it writes a temporary file beside
// OUT, and OUT becomes either that file or, when it is not smaller than IN
// and has IN's format, a copy of IN. A failure leaves OUT as it was.
Outcome run_one(const Job &job, const std::string &in, const std::string &out) {
    Outcome o;
    tarvel_init(); // no record or text left over from an earlier call
    bool same = same_file(in, out);
    if (!job.never_larger && !same) {
        o.ok = call_library(job, in.c_str(), out.c_str()) != 0;
        o.text = o.ok ? std::string(tarvel_stats()) : error_text(op_name(job.op), in);
        return o;
    }
    std::string tmp = temp_name(out, getpid());
    if (!call_library(job, in.c_str(), tmp.c_str())) {
        o.text = replace_all(error_text(op_name(job.op), in), tmp, out);
        unlink(tmp.c_str());
        return o;
    }
    o.text = tarvel_stats();
    int64_t n_in = 0, n_out = 0;
    bool sized = parse_stats(o.text.c_str(), &n_in, &n_out);
    int in_format = sniff_format(in);
    if (job.never_larger && sized && n_out >= n_in && in_format != tarvel_names::FMT_NONE &&
        format_from_path(out.c_str(), in_format) == in_format) {
        unlink(tmp.c_str());
        if (!same) {
            std::string why = copy_file(in, out, tmp);
            if (!why.empty()) {
                o.text = why;
                return o;
            }
        }
        o.ok = o.kept = true;
        o.text = unchanged_record(n_in);
        return o;
    }
    if (rename(tmp.c_str(), out.c_str()) != 0) {
        o.text = "cannot write " + out + " (" + strerror(errno) + ")";
        unlink(tmp.c_str());
        return o;
    }
    o.ok = true;
    return o;
}

// The command's own rule for OUT, stricter than the library's: an extension
// must name one of the formats written. "" when OUT is fine; a name with no
// extension keeps the input's format, as in the library.
std::string check_output_name(const std::string &out) {
    size_t slash = out.rfind('/');
    std::string base = slash == std::string::npos ? out : out.substr(slash + 1);
    size_t dot = base.rfind('.');
    if (dot == std::string::npos || dot == 0) return "";
    if (format_from_path(base.c_str(), tarvel_names::FMT_NONE) != tarvel_names::FMT_NONE) return "";
    return "OUT's extension '" + base.substr(dot) +
           "' is not a format tarvel writes: use .jpg, .jpeg, .png or .bmp (a name with no extension keeps the "
           "input's format)";
}

int run_single(const Job &job, const std::string &in, const std::string &out, bool json) {
    Outcome o = run_one(job, in, out);
    if (!o.ok) {
        print_error(o.text);
        return kExitFailed;
    }
    if (json)
        printf("%s\n", o.text.c_str());
    else
        printf("%s\n", result_line(in, o.text.c_str(), o.kept).c_str());
    return kExitOk;
}

// ---------------------------------------------------------------------------
// Batch
// ---------------------------------------------------------------------------

struct BatchFile {
    std::string name; // path relative to IN_DIR
    std::string in_path, out_path;
    bool done = false;
    bool ok = false;
    bool kept = false;
    std::string text; // the statistics record on success, the error text on failure
};

// Reads exactly n bytes; false on end of file or error.
bool read_full(int fd, void *buf, size_t n) {
    auto *p = static_cast<char *>(buf);
    while (n > 0) {
        ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

bool write_full(int fd, const void *buf, size_t n) {
    auto *p = static_cast<const char *>(buf);
    while (n > 0) {
        ssize_t r = write(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

struct ResultHeader {
    uint32_t index;
    uint32_t ok;
    uint32_t kept;
    uint32_t length;
};

// A worker process: reads file indices from task_fd, compresses each, and
// answers on result_fd with the outcome and its text. Ends when task_fd
// reaches end of file.
[[noreturn]] void worker_main(int task_fd, int result_fd, const std::vector<BatchFile> &files, const Job &job) {
    uint32_t index;
    while (read_full(task_fd, &index, sizeof index)) {
        if (index >= files.size()) break;
        const BatchFile &f = files[index];
        Outcome o = run_one(job, f.in_path, f.out_path);
        ResultHeader h{index, o.ok ? 1u : 0u, o.kept ? 1u : 0u, (uint32_t)o.text.size()};
        std::string msg(reinterpret_cast<const char *>(&h), sizeof h);
        msg += o.text;
        if (!write_full(result_fd, msg.data(), msg.size())) break;
    }
    _exit(0);
}

struct Worker {
    pid_t pid = -1;
    int task_fd = -1;   // parent writes indices here
    int result_fd = -1; // parent reads outcomes here
    long busy = -1;     // index in progress, -1 when idle
};

int cpu_count() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int)n : 1;
}

class Batch {
  public:
    Batch(std::vector<BatchFile> files, const Job &job, int jobs, bool json)
        : files_(std::move(files)), job_(job), json_(json), tty_(isatty(STDOUT_FILENO) == 1) {
        size_t pending = 0;
        for (const auto &f : files_)
            if (!f.done) ++pending;
        jobs_ = (int)std::min<size_t>((size_t)std::max(jobs, 1), std::max<size_t>(pending, 1));
    }

    int run() {
        for (size_t i = 0; i < files_.size(); ++i) {
            if (files_[i].done)
                ++finished_; // failed before any work, e.g. a path too long
            else
                queue_.push_back(i);
        }
        flush_ready();
        workers_.resize((size_t)jobs_);
        for (auto &w : workers_)
            if (next_ < queue_.size()) spawn(w);
        while (any_alive()) step();
        flush_ready();
        clear_bar();
        return summary();
    }

  private:
    void spawn(Worker &w) {
        int task[2], result[2];
        if (pipe(task) != 0) return fail_spawn();
        if (pipe(result) != 0) {
            close(task[0]);
            close(task[1]);
            return fail_spawn();
        }
        fflush(stdout);
        fflush(stderr);
        pid_t pid = fork();
        if (pid < 0) {
            for (int fd : {task[0], task[1], result[0], result[1]}) close(fd);
            return fail_spawn();
        }
        if (pid == 0) {
            // The child keeps only its own two ends: any other worker's task
            // pipe held open here would keep that worker from seeing its end.
            for (auto &o : workers_) {
                if (o.task_fd >= 0) close(o.task_fd);
                if (o.result_fd >= 0) close(o.result_fd);
            }
            close(task[1]);
            close(result[0]);
            worker_main(task[0], result[1], files_, job_);
        }
        close(task[0]);
        close(result[1]);
        w.pid = pid;
        w.task_fd = task[1];
        w.result_fd = result[0];
        w.busy = -1;
        dispatch(w);
    }

    // No worker could be started: the files still queued fail in order.
    void fail_spawn() {
        if (any_alive()) return; // the running workers take the rest
        for (; next_ < queue_.size(); ++next_)
            complete(queue_[next_], false, false,
                     std::string("batch: cannot start a worker process: ") + strerror(errno));
    }

    // Gives w the next queued file, or closes its task pipe so it ends.
    void dispatch(Worker &w) {
        if (next_ < queue_.size()) {
            uint32_t index = (uint32_t)queue_[next_];
            if (write_full(w.task_fd, &index, sizeof index)) {
                w.busy = (long)index;
                ++next_;
                return;
            }
        }
        w.busy = -1;
        close(w.task_fd);
        w.task_fd = -1;
    }

    bool any_alive() const {
        for (const auto &w : workers_)
            if (w.pid > 0) return true;
        return false;
    }

    void step() {
        std::vector<pollfd> fds;
        std::vector<Worker *> owners;
        for (auto &w : workers_)
            if (w.pid > 0) {
                fds.push_back({w.result_fd, POLLIN, 0});
                owners.push_back(&w);
            }
        if (poll(fds.data(), (nfds_t)fds.size(), -1) < 0) {
            if (errno == EINTR) return;
            // poll itself failing leaves nothing to wait on safely: read
            // each worker's next message blocking instead.
            for (auto &p : fds) p.revents = POLLIN;
        }
        for (size_t i = 0; i < fds.size(); ++i)
            if (fds[i].revents) receive(*owners[i]);
    }

    void receive(Worker &w) {
        ResultHeader h;
        std::string text;
        bool got = read_full(w.result_fd, &h, sizeof h) && h.length <= 65536;
        if (got) {
            text.resize(h.length);
            got = read_full(w.result_fd, text.data(), text.size());
        }
        if (!got || h.index >= files_.size() || (long)h.index != w.busy) {
            reap(w);
            return;
        }
        w.busy = -1;
        complete(h.index, h.ok != 0, h.kept != 0, text);
        dispatch(w);
    }

    // The worker's pipe ended: it has exited. A file it was still working
    // on fails with the reason (and loses any temporary file the worker had
    // begun), and a new worker takes the remaining queue.
    void reap(Worker &w) {
        close(w.result_fd);
        if (w.task_fd >= 0) close(w.task_fd);
        int status = 0;
        while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
        }
        long lost = w.busy;
        pid_t pid = w.pid;
        w = Worker{};
        if (lost >= 0) {
            const BatchFile &f = files_[(size_t)lost];
            unlink(temp_name(f.out_path, pid).c_str());
            remove_temps_of(f.out_path, pid);
            std::string why;
            if (WIFSIGNALED(status))
                why = "killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
            else
                why = "exited with status " + std::to_string(WEXITSTATUS(status));
            complete((size_t)lost, false, false, "batch: worker for " + f.in_path + " " + why);
        }
        if (next_ < queue_.size()) spawn(w);
    }

    void complete(size_t index, bool ok, bool kept, std::string text) {
        BatchFile &f = files_[index];
        f.done = true;
        f.ok = ok;
        f.kept = kept;
        f.text = std::move(text);
        ++finished_;
        int64_t in = 0, out = 0;
        if (ok && parse_stats(f.text.c_str(), &in, &out)) {
            total_in_ += in;
            total_out_ += out;
        }
        flush_ready();
    }

    // Prints the lines of finished files in name order, as far as every
    // earlier file has finished too, so the output is the same for any -j.
    void flush_ready() {
        bool printed = false;
        while (printed_ < files_.size() && files_[printed_].done) {
            if (!printed) clear_bar();
            printed = true;
            const BatchFile &f = files_[printed_++];
            if (f.kept) ++kept_;
            if (!f.ok) {
                ++failed_;
                if (json_) printf("%s\n", json_line(f.name, false, f.text).c_str());
                fflush(stdout);
                print_error(f.text);
            } else if (json_) {
                printf("%s\n", json_line(f.name, true, f.text).c_str());
            } else {
                printf("%s\n", result_line(f.name, f.text.c_str(), f.kept).c_str());
            }
        }
        fflush(stdout);
        draw_bar();
    }

    void draw_bar() {
        if (!tty_ || printed_ >= files_.size()) return;
        const int width = 30;
        size_t total = files_.size();
        int fill = (int)(finished_ * (size_t)width / total);
        std::string bar(fill, '#');
        bar.append((size_t)(width - fill), '.');
        int64_t saved = total_in_ - total_out_;
        printf("\r\033[K[%s] %zu/%zu files, %s %s", bar.c_str(), finished_, total, saved < 0 ? "grown" : "saved",
               human_bytes(saved < 0 ? -saved : saved).c_str());
        fflush(stdout);
        bar_shown_ = true;
    }

    void clear_bar() {
        if (!bar_shown_) return;
        printf("\r\033[K");
        fflush(stdout);
        bar_shown_ = false;
    }

    int summary() {
        if (!json_) {
            int64_t saved = total_in_ - total_out_;
            std::string line = "batch: " + std::to_string(files_.size()) +
                               (files_.size() == 1 ? " file, " : " files, ") + std::to_string(failed_) + " failed";
            if (job_.never_larger) line += ", " + std::to_string(kept_) + " kept as they were";
            line += "; " + human_bytes(total_in_) + " " + arrow() + " " + human_bytes(total_out_) + ", ";
            if (saved >= 0)
                line += "saved " + human_bytes(saved);
            else
                line += "grew by " + human_bytes(-saved);
            line += " (" + change_text(total_in_, total_out_) + ")";
            printf("%s\n", line.c_str());
        }
        fflush(stdout);
        return failed_ == 0 ? kExitOk : kExitFailed;
    }

    std::vector<BatchFile> files_;
    Job job_;
    bool json_;
    bool tty_;
    int jobs_ = 1;
    std::vector<Worker> workers_;
    std::vector<size_t> queue_;
    size_t next_ = 0;     // next queue position to hand out
    size_t finished_ = 0; // files with an outcome
    size_t printed_ = 0;  // files whose line is out
    size_t failed_ = 0;
    size_t kept_ = 0;
    int64_t total_in_ = 0, total_out_ = 0;
    bool bar_shown_ = false;
};

struct BatchOptions {
    Job job;
    int jobs = 1;
    bool json = false;
    bool recursive = false;
    bool in_place = false;
    bool list_only = false;
};

// The files of a batch: at every level the entries the library's own batch
// takes (by name, whatever the entry is). With recursive, directories are
// entered instead, except symbolic links to them (no loops) and OUT_DIR when
// it lies inside IN_DIR (no compressing of earlier results). False when
// IN_DIR itself cannot be listed.
bool list_files(const std::string &in_root, const std::string &out_root, bool recursive,
                std::vector<BatchFile> *files) {
    struct stat out_st;
    bool have_out = stat(out_root.c_str(), &out_st) == 0;
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        std::string rel = pending.back();
        pending.pop_back();
        std::string path = rel.empty() ? in_root : in_root + "/" + rel;
        DIR *dir = opendir(path.c_str());
        if (!dir) {
            if (rel.empty()) return false;
            BatchFile f;
            f.name = rel;
            f.done = true;
            f.text = "batch: cannot open input dir " + path;
            files->push_back(std::move(f));
            continue;
        }
        while (struct dirent *e = readdir(dir)) {
            const char *name = e->d_name;
            if (!strcmp(name, ".") || !strcmp(name, "..")) continue;
            std::string child = rel.empty() ? std::string(name) : rel + "/" + name;
            if (recursive) {
                struct stat st;
                if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
                    if (!(have_out && st.st_dev == out_st.st_dev && st.st_ino == out_st.st_ino))
                        pending.push_back(child);
                    continue;
                }
            }
            if (!is_image_name(name)) continue;
            BatchFile f;
            f.name = child;
            f.in_path = in_root + "/" + child;
            f.out_path = out_root + "/" + child;
            // The library joins into 1024-byte buffers and fails an entry
            // whose path would not fit rather than shorten it.
            if (f.in_path.size() >= 1024 || f.out_path.size() >= 1024) {
                f.done = true;
                f.text = "batch: path too long for " + f.name;
            }
            files->push_back(std::move(f));
        }
        closedir(dir);
    }
    std::sort(files->begin(), files->end(), [](const BatchFile &a, const BatchFile &b) { return a.name < b.name; });
    return true;
}

// OUT_DIR (one level, like the library) and, below it, each directory that
// holds a file of the tree. Failures show up per file.
void make_out_dirs(const std::string &out_root, const std::vector<BatchFile> &files) {
    mkdir(out_root.c_str(), 0777);
    std::set<std::string> made;
    for (const auto &f : files) {
        if (f.done) continue;
        for (size_t slash = f.name.find('/'); slash != std::string::npos; slash = f.name.find('/', slash + 1)) {
            std::string sub = f.name.substr(0, slash);
            if (made.insert(sub).second) mkdir((out_root + "/" + sub).c_str(), 0777);
        }
    }
}

int run_batch(const std::string &in_dir, const std::string &out_dir, const BatchOptions &opt) {
    if (same_file(in_dir, out_dir) && !opt.in_place) {
        print_error("batch: OUT_DIR is IN_DIR, so every original would be replaced; give --in-place to do that");
        return kExitUsage;
    }
    std::vector<BatchFile> files;
    if (!list_files(in_dir, out_dir, opt.recursive, &files)) {
        // The library reports this case (and creates nothing) in its own words.
        if (opt.list_only) {
            print_error("batch: cannot open input dir " + in_dir);
            return kExitFailed;
        }
        tarvel_batch(in_dir.c_str(), out_dir.c_str(), opt.job.arg);
        print_error(error_text("batch", in_dir));
        return kExitFailed;
    }
    if (files.empty()) {
        if (opt.list_only || opt.recursive) {
            if (!opt.list_only) mkdir(out_dir.c_str(), 0777);
            print_error("batch: no images found in " + in_dir);
            return kExitFailed;
        }
        // Nothing to compress: the library makes the output directory and
        // says so in its own words.
        tarvel_batch(in_dir.c_str(), out_dir.c_str(), opt.job.arg);
        print_error(error_text("batch", in_dir));
        return kExitFailed;
    }
    if (opt.list_only) {
        int rc = kExitOk;
        for (const auto &f : files) {
            if (opt.json)
                printf("%s\n",
                       f.done ? json_line(f.name, false, f.text).c_str() : json_line(f.name, true, "{}").c_str());
            else if (!f.done)
                printf("%s\n", f.name.c_str());
            if (f.done) {
                fflush(stdout);
                print_error(f.text);
                rc = kExitFailed;
            }
        }
        return rc;
    }
    make_out_dirs(out_dir, files);
    return Batch(std::move(files), opt.job, opt.jobs, opt.json).run();
}

// ---------------------------------------------------------------------------
// Command line
// ---------------------------------------------------------------------------

// A whole number within lo..hi, for CLI11: the text that says what is wrong,
// or "".
std::string check_whole(const std::string &s, long lo, long hi, const char *what) {
    size_t i = s.size() > 1 && (s[0] == '-' || s[0] == '+') ? 1 : 0;
    bool digits = i < s.size();
    for (size_t k = i; k < s.size(); ++k) digits = digits && s[k] >= '0' && s[k] <= '9';
    std::string range = std::to_string(lo) + " to " + std::to_string(hi);
    if (!digits) return "'" + s + "' is not a number; " + what + " is a whole number from " + range;
    errno = 0;
    long long v = strtoll(s.c_str(), nullptr, 10);
    if (errno == ERANGE || v < lo || v > hi) return s + " is out of range; " + what + " is " + range;
    return "";
}

} // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN); // a worker that died must not take the parent with it
    // Only the character set comes from the environment: numbers keep the
    // C locale's decimal point in every line and record.
    setlocale(LC_CTYPE, "");
    g_utf8 = strcmp(nl_langinfo(CODESET), "UTF-8") == 0;

    CLI::App app{"tarvel " TARVEL_VERSION_STRING " - make JPEG, PNG and BMP files smaller.\n"
                 "The output format follows OUT's extension (.jpg/.jpeg, .png, .bmp); a name with no extension\n"
                 "keeps the input's format.",
                 "tarvel"};
    app.set_version_flag("--version", "tarvel " TARVEL_VERSION_STRING);
    app.require_subcommand(1);
    app.footer("Exit status: 0 success, 1 an operation failed, 2 usage error.\n"
               "Run 'tarvel COMMAND --help' for the options of one command.");
    app.failure_message([](const CLI::App *, const CLI::Error &e) {
        return std::string("tarvel: ") + e.what() + "\nRun with --help for more information.\n";
    });

    std::string in, out;
    // Options that take a value are collected into lists, so that one given
    // twice is named as such rather than as a count mismatch.
    std::vector<int> qualities, jobs_given;
    std::vector<std::string> sizes;
    bool json = false, never_larger = false;
    BatchOptions bopt;

    auto add_json = [&](CLI::App *sub) {
        sub->add_flag("--json", json, "print the statistics record, one JSON line per file");
    };
    auto add_never_larger = [&](CLI::App *sub) {
        sub->add_flag("--never-larger", never_larger,
                      "when an output is not smaller than its input and has its format, write the input's bytes");
    };
    auto add_quality = [&](CLI::App *sub) {
        sub->add_option("-q,--quality", qualities,
                        "1..100 (default 75): JPEG encoder quality; PNG output keeps about this per cent of the "
                        "pixels; BMP ignores it")
            ->type_name("N")
            ->check(CLI::Validator([](std::string &s) { return check_whole(s, 1, 100, "QUALITY"); }, ""))
            ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    };
    auto add_files = [&](CLI::App *sub) {
        sub->add_option("IN", in, "input image (JPEG, PNG or BMP)")->required()->type_name("FILE");
        sub->add_option("OUT", out, "output file: .jpg/.jpeg, .png or .bmp, or no extension (input's format)")
            ->required()
            ->type_name("FILE");
    };

    CLI::App *q = app.add_subcommand("quality", "compress IN into OUT at a quality");
    add_files(q);
    add_quality(q);
    add_never_larger(q);
    add_json(q);

    CLI::Validator size_check(
        [](std::string &s) {
            std::string why;
            return parse_size(s, &why) ? std::string() : why;
        },
        "");
    CLI::App *t = app.add_subcommand("target", "write OUT at most SIZE bytes long");
    add_files(t);
    t->add_option("-s,--size", sizes, "largest output size, e.g. 150000, 150K, 1.5M, 200KB (units below)")
        ->required()
        ->type_name("SIZE")
        ->check(size_check)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    add_never_larger(t);
    add_json(t);
    t->footer("SIZE: bytes, or a number (fractions allowed) with a unit: K or KB = 1000 bytes, M or MB = 1000000,\n"
              "G or GB = 1000000000; KiB, MiB and GiB are powers of 1024; letter case is ignored. At most\n"
              "2147483647 bytes.\n"
              "JPEG output: a quality found by bisection whose file fits. PNG and BMP output: the image at 100,\n"
              "80, 60, 40 or 20 % of each side, the first that fits. Exit status 1 when nothing fits (OUT then\n"
              "holds the last trial, except with --never-larger, which leaves OUT as it was).");

    CLI::App *l = app.add_subcommand("lossless", "re-encode IN into OUT at full quality, never shrinking");
    add_files(l);
    add_never_larger(l);
    add_json(l);

    CLI::App *b = app.add_subcommand("batch", "compress every image file of IN_DIR into OUT_DIR");
    b->add_option("IN_DIR", in, "directory whose .jpg/.jpeg/.png/.bmp entries are compressed")
        ->required()
        ->type_name("DIR");
    b->add_option("OUT_DIR", out, "directory for the results, same names; created (one level) when missing")
        ->required()
        ->type_name("DIR");
    b->add_flag("-r,--recursive", bopt.recursive,
                "walk the tree below IN_DIR and mirror it under OUT_DIR (symbolic links to directories are "
                "not followed)");
    add_quality(b);
    b->add_option("-j,--jobs", jobs_given, "worker processes (default: the number of cores)")
        ->type_name("N")
        ->check(CLI::Validator([](std::string &s) { return check_whole(s, 1, 4096, "JOBS"); }, ""))
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    add_never_larger(b);
    b->add_flag("--in-place", bopt.in_place,
                "allow OUT_DIR to be IN_DIR: each original is replaced, whole or not at all");
    b->add_flag("--list", bopt.list_only, "print the files the batch would take (relative to IN_DIR), write nothing");
    add_json(b);
    b->footer("Prints one line per file in name order, then a summary; a progress bar when standard output\n"
              "is a terminal. With --json, each line is the file's statistics record with \"file\" (its path\n"
              "relative to IN_DIR) in front, or {\"file\":...,\"error\":...} for a file that failed.\n"
              "Exit status 1 when any file failed or no image was found; 2 when OUT_DIR is IN_DIR without\n"
              "--in-place.");

    // No words at all: the whole usage, as a usage error.
    if (argc < 2) {
        fprintf(stderr, "%s", app.help().c_str());
        return kExitUsage;
    }
    // A first word that is neither an option nor a command: name it.
    bool known = false;
    for (const CLI::App *sub : app.get_subcommands([](const CLI::App *) { return true; }))
        known = known || sub->get_name() == argv[1];
    if (argv[1][0] != '-' && !known) {
        fprintf(stderr,
                "tarvel: unknown command '%s'; the commands are quality, target, lossless and batch\n"
                "Run with --help for more information.\n",
                argv[1]);
        return kExitUsage;
    }

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        int rc = app.exit(e);
        return rc == 0 ? kExitOk : kExitUsage;
    }

    for (auto [list, name] : {std::pair<size_t, const char *>{qualities.size(), "--quality"},
                              {sizes.size(), "--size"},
                              {jobs_given.size(), "--jobs"}}) {
        if (list > 1) {
            fprintf(stderr, "tarvel: %s was given %zu times; give it once\nRun with --help for more information.\n",
                    name, list);
            return kExitUsage;
        }
    }

    Job job;
    job.never_larger = never_larger;
    job.arg = qualities.empty() ? 75 : qualities[0];
    if (b->parsed()) {
        bopt.job = job;
        bopt.json = json;
        bopt.jobs = jobs_given.empty() ? cpu_count() : jobs_given[0];
        return run_batch(in, out, bopt);
    }

    std::string bad_name = check_output_name(out);
    if (!bad_name.empty()) {
        fprintf(stderr, "tarvel: %s\n", bad_name.c_str());
        return kExitUsage;
    }
    if (q->parsed()) {
        job.op = Op::Quality;
    } else if (l->parsed()) {
        job.op = Op::Lossless;
    } else if (t->parsed()) {
        std::string why;
        std::optional<int> bytes = parse_size(sizes.empty() ? std::string() : sizes[0], &why); // validated above
        if (!bytes) {
            print_error(why);
            return kExitUsage;
        }
        job.op = Op::Target;
        job.arg = *bytes;
    } else {
        return kExitUsage;
    }
    return run_single(job, in, out, json);
}
