// tarvel: the command-line front end of libtarvel.
//
//   tarvel quality  IN OUT [-q N]      compress at a quality
//   tarvel target   IN OUT --size SIZE fit a byte budget
//   tarvel lossless IN OUT             re-encode at full quality
//   tarvel batch    IN_DIR OUT_DIR [-q N] [-j N]
//
// Every operation goes through the library's exported functions. The library
// keeps its error text and statistics process-wide and is not thread-safe, so
// batch runs its files in forked worker processes, never in threads.
//
// Exit status: 0 success, 1 an operation failed, 2 usage error.

#include "tarvel.h"

#include <CLI/CLI.hpp>

#include <dirent.h>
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
#include <string>
#include <vector>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// ---------------------------------------------------------------------------
// Sizes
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
    return (pct < 0 ? "\u2212" : "+") + s;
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

std::string result_line(const std::string &label, const char *record) {
    int64_t in = 0, out = 0;
    if (!parse_stats(record, &in, &out)) return label + "  written (sizes unknown)";
    return label + "  " + human_bytes(in) + " \u2192 " + human_bytes(out) + "  (" + change_text(in, out) + ")";
}

// The error line for a failed call: the library's text, or a stand-in when
// the library left none.
std::string error_text(const char *what, const std::string &path) {
    const char *e = tarvel_last_error();
    if (e && *e) return e;
    return std::string(what) + ": failed for " + path + " (no reason given)";
}

void print_error(const std::string &text) { fprintf(stderr, "tarvel: %s\n", text.c_str()); }

// One single-file operation: its result line (or --json record) on stdout,
// its error on stderr.
int finish_single(int ok, const char *what, const std::string &in, bool json) {
    if (!ok) {
        print_error(error_text(what, in));
        return kExitFailed;
    }
    if (json)
        printf("%s\n", tarvel_stats());
    else
        printf("%s\n", result_line(in, tarvel_stats()).c_str());
    return kExitOk;
}

// ---------------------------------------------------------------------------
// Batch
// ---------------------------------------------------------------------------

// Case-insensitive equality the way the library compares extensions: bytes
// are equal once bit 0x20 is set in both.
bool eq_nocase(const char *a, const char *b) {
    for (; *a && *b; ++a, ++b)
        if ((*a | 0x20) != (*b | 0x20)) return false;
    return *a == *b;
}

// True when the text after the last '.' of name is jpg, jpeg, png or bmp.
bool has_image_extension(const char *name) {
    const char *dot = strrchr(name, '.');
    if (!dot || !dot[1]) return false;
    const char *ext = dot + 1;
    return eq_nocase(ext, "jpg") || eq_nocase(ext, "jpeg") || eq_nocase(ext, "png") || eq_nocase(ext, "bmp");
}

struct BatchFile {
    std::string name;
    std::string in_path, out_path;
    bool done = false;
    bool ok = false;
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
    uint32_t length;
};

// A worker process: reads file indices from task_fd, compresses each, and
// answers on result_fd with the outcome and the library's text. Ends when
// task_fd reaches end of file.
[[noreturn]] void worker_main(int task_fd, int result_fd, const std::vector<BatchFile> &files, int quality) {
    uint32_t index;
    while (read_full(task_fd, &index, sizeof index)) {
        if (index >= files.size()) break;
        const BatchFile &f = files[index];
        tarvel_init(); // no record or text left over from the previous file
        int ok = tarvel_quality(f.in_path.c_str(), f.out_path.c_str(), quality);
        std::string text = ok ? tarvel_stats() : error_text("quality", f.in_path);
        ResultHeader h{index, (uint32_t)(ok ? 1 : 0), (uint32_t)text.size()};
        std::string msg(reinterpret_cast<const char *>(&h), sizeof h);
        msg += text;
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
    Batch(std::vector<BatchFile> files, int quality, int jobs, bool json)
        : files_(std::move(files)), quality_(quality), json_(json), tty_(isatty(STDOUT_FILENO) == 1) {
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
            worker_main(task[0], result[1], files_, quality_);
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
            complete(queue_[next_], false, std::string("batch: cannot start a worker process: ") + strerror(errno));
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
        complete(h.index, h.ok != 0, text);
        dispatch(w);
    }

    // The worker's pipe ended: it has exited. A file it was still working
    // on fails with the reason, and a new worker takes the remaining queue.
    void reap(Worker &w) {
        close(w.result_fd);
        if (w.task_fd >= 0) close(w.task_fd);
        int status = 0;
        while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
        }
        long lost = w.busy;
        w = Worker{};
        if (lost >= 0) {
            std::string why;
            if (WIFSIGNALED(status))
                why = "killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
            else
                why = "exited with status " + std::to_string(WEXITSTATUS(status));
            complete((size_t)lost, false, "batch: worker for " + files_[(size_t)lost].in_path + " " + why);
        }
        if (next_ < queue_.size()) spawn(w);
    }

    void complete(size_t index, bool ok, std::string text) {
        BatchFile &f = files_[index];
        f.done = true;
        f.ok = ok;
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
            if (!f.ok) {
                fflush(stdout);
                print_error(f.text);
                ++failed_;
            } else if (json_) {
                printf("%s\n", f.text.c_str());
            } else {
                printf("%s\n", result_line(f.name, f.text.c_str()).c_str());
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
                               (files_.size() == 1 ? " file, " : " files, ") + std::to_string(failed_) + " failed; " +
                               human_bytes(total_in_) + " \u2192 " + human_bytes(total_out_) + ", ";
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
    int quality_;
    bool json_;
    bool tty_;
    int jobs_ = 1;
    std::vector<Worker> workers_;
    std::vector<size_t> queue_;
    size_t next_ = 0;     // next queue position to hand out
    size_t finished_ = 0; // files with an outcome
    size_t printed_ = 0;  // files whose line is out
    size_t failed_ = 0;
    int64_t total_in_ = 0, total_out_ = 0;
    bool bar_shown_ = false;
};

int run_batch(const std::string &in_dir, const std::string &out_dir, int quality, int jobs, bool json) {
    DIR *dir = opendir(in_dir.c_str());
    if (!dir) {
        // The library reports this case (and creates nothing) in its own words.
        tarvel_batch(in_dir.c_str(), out_dir.c_str(), quality);
        print_error(error_text("batch", in_dir));
        return kExitFailed;
    }
    // Entries are taken exactly as the library takes them: by the text after
    // the last dot, whatever the entry is; subdirectories are not entered.
    std::vector<BatchFile> files;
    while (struct dirent *e = readdir(dir)) {
        const char *name = e->d_name;
        if (eq_nocase(name, ".") || eq_nocase(name, "..")) continue;
        if (!has_image_extension(name)) continue;
        BatchFile f;
        f.name = name;
        f.in_path = in_dir + "/" + name;
        f.out_path = out_dir + "/" + name;
        // The library joins into 1024-byte buffers and fails an entry whose
        // path would not fit rather than shorten it.
        if (f.in_path.size() >= 1024 || f.out_path.size() >= 1024) {
            f.done = true;
            f.text = "batch: path too long for " + f.name;
        }
        files.push_back(std::move(f));
    }
    closedir(dir);
    if (files.empty()) {
        // Nothing to compress: the library makes the output directory and
        // says so in its own words.
        tarvel_batch(in_dir.c_str(), out_dir.c_str(), quality);
        print_error(error_text("batch", in_dir));
        return kExitFailed;
    }
    std::sort(files.begin(), files.end(), [](const BatchFile &a, const BatchFile &b) { return a.name < b.name; });
    mkdir(out_dir.c_str(), 0755); // an existing one is fine; failures show up per file
    return Batch(std::move(files), quality, jobs, json).run();
}

} // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN); // a worker that died must not take the parent with it

    CLI::App app{"tarvel " TARVEL_VERSION_STRING " - make JPEG, PNG and BMP files smaller.\n"
                 "The output format follows OUT's extension (.jpg/.jpeg, .png, .bmp), else the input's format.",
                 "tarvel"};
    app.set_version_flag("--version", "tarvel " TARVEL_VERSION_STRING);
    app.require_subcommand(1);
    app.footer("Exit status: 0 success, 1 an operation failed, 2 usage error.\n"
               "Run 'tarvel COMMAND --help' for the options of one command.");
    app.failure_message([](const CLI::App *, const CLI::Error &e) {
        return std::string("tarvel: ") + e.what() + "\nRun with --help for more information.\n";
    });

    std::string in, out;
    int quality = 75;
    bool json = false;
    std::string size_text;
    int jobs = cpu_count();

    auto add_json = [&](CLI::App *sub) {
        sub->add_flag("--json", json, "print the library's statistics record, one JSON line per file");
    };
    auto add_quality = [&](CLI::App *sub) {
        sub->add_option("-q,--quality", quality,
                        "1..100: JPEG encoder quality; PNG output keeps about this "
                        "per cent of the pixels; BMP ignores it")
            ->check(CLI::Range(1, 100))
            ->capture_default_str();
    };

    CLI::App *q = app.add_subcommand("quality", "compress IN into OUT at a quality");
    q->add_option("IN", in, "input image (JPEG, PNG or BMP)")->required()->type_name("FILE");
    q->add_option("OUT", out, "output file")->required()->type_name("FILE");
    add_quality(q);
    add_json(q);

    CLI::Validator size_check(
        [](std::string &s) {
            std::string why;
            return parse_size(s, &why) ? std::string() : why;
        },
        "");
    CLI::App *t = app.add_subcommand("target", "write OUT at most SIZE bytes long");
    t->add_option("IN", in, "input image (JPEG, PNG or BMP)")->required()->type_name("FILE");
    t->add_option("OUT", out, "output file")->required()->type_name("FILE");
    t->add_option("-s,--size", size_text, "largest output size, e.g. 150000, 150K, 1.5M, 200KB (units below)")
        ->required()
        ->type_name("SIZE")
        ->check(size_check);
    add_json(t);
    t->footer("SIZE: bytes, or a number (fractions allowed) with a unit: K or KB = 1000 bytes, M or MB = 1000000,\n"
              "G or GB = 1000000000; KiB, MiB and GiB are powers of 1024; letter case is ignored. At most\n"
              "2147483647 bytes.\n"
              "JPEG output: a quality found by bisection whose file fits. PNG and BMP output: the image at 100,\n"
              "80, 60, 40 or 20 % of each side, the first that fits. Exit status 1 when nothing fits (OUT then\n"
              "holds the last trial).");

    CLI::App *l = app.add_subcommand("lossless", "re-encode IN into OUT at full quality, never shrinking");
    l->add_option("IN", in, "input image (JPEG, PNG or BMP)")->required()->type_name("FILE");
    l->add_option("OUT", out, "output file")->required()->type_name("FILE");
    add_json(l);

    CLI::App *b = app.add_subcommand("batch", "compress every image file of IN_DIR into OUT_DIR");
    b->add_option("IN_DIR", in, "directory whose .jpg/.jpeg/.png/.bmp entries are compressed (not recursive)")
        ->required()
        ->type_name("DIR");
    b->add_option("OUT_DIR", out, "directory for the results, same names; created (one level) when missing")
        ->required()
        ->type_name("DIR");
    add_quality(b);
    b->add_option("-j,--jobs", jobs, "worker processes (default: the number of cores)")
        ->check(CLI::Range(1, 4096))
        ->capture_default_str();
    add_json(b);
    b->footer("Prints one line per file in name order, then a summary; a progress bar when standard output\n"
              "is a terminal. Exit status 1 when any file failed or no image was found.");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        int rc = app.exit(e);
        return rc == 0 ? kExitOk : kExitUsage;
    }

    if (q->parsed()) return finish_single(tarvel_quality(in.c_str(), out.c_str(), quality), "quality", in, json);
    if (l->parsed()) return finish_single(tarvel_lossless(in.c_str(), out.c_str()), "lossless", in, json);
    if (t->parsed()) {
        std::string why;
        std::optional<int> bytes = parse_size(size_text, &why); // validated during parsing
        if (!bytes) {
            print_error(why);
            return kExitUsage;
        }
        return finish_single(tarvel_target_size(in.c_str(), out.c_str(), *bytes), "target_size", in, json);
    }
    if (b->parsed()) return run_batch(in, out, quality, jobs, json);
    return kExitUsage;
}
