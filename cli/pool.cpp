// The worker pool of a batch: forked processes that each take file indices
// over a pipe and answer with the outcome. A worker that crashes on one image
// takes only its own file down with it, and a new worker takes the rest of
// the queue. Lines come out in name order whatever the number of workers.

#include "cli.h"

#include <dirent.h>
#include <poll.h>
#include <sched.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tarvel_cli {

// Removes the temporary files a process left beside out: the library names
// its own .tarvel-<pid>-XXXXXX.
static void remove_temps_of(const std::string &out, pid_t pid) {
    size_t slash = out.rfind('/');
    std::string dir = slash == std::string::npos ? "." : out.substr(0, slash + 1);
    std::string prefix = ".tarvel-" + std::to_string((long)pid) + "-";
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) unlinkat(dirfd(d), e->d_name, 0);
        closedir(d);
    }
}

namespace {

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

// A file given to a worker, and the threads it may use for it.
struct Task {
    uint32_t index;
    uint32_t threads;
};

// A worker's answer: this header, then length bytes of text.
struct ResultHeader {
    uint32_t index;
    uint32_t ok;
    uint32_t skipped;
    uint32_t length;
    tarvel_result result;
};

// A worker process: reads file indices from task_fd, compresses each, and
// answers on result_fd with the outcome and its text. Ends when task_fd
// reaches end of file.
[[noreturn]] void worker_main(int task_fd, int result_fd, const std::vector<BatchFile> &files, const Job &job) {
    Task task;
    while (read_full(task_fd, &task, sizeof task)) {
        if (task.index >= files.size()) break;
        const uint32_t index = task.index;
        const BatchFile &f = files[index];
        Job mine = job;
        mine.options.threads = (int)std::max<uint32_t>(task.threads, 1);
        Outcome o = run_one(mine, f.in_path, f.out_path);
        ResultHeader h{index, o.ok ? 1u : 0u, o.skipped ? 1u : 0u, (uint32_t)o.text.size(), o.result};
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
    int threads = 0;    // the threads its file may use
};

} // namespace

// The work a file is likely to take: the bytes of its decoded pixels when
// its header tells them (PNG's IHDR, a JPEG frame header), else its size.
// Neither is a close guide (a 1920 x 1200 wallpaper of 2 MB took as long as
// a 33 MB one of six times the pixels, much of which the encoder samples),
// but the pixels are nearer: a flat picture of many pixels is a small file
// and yet a long encode.
int64_t work_estimate(const std::string &path, int64_t size) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return size;
    unsigned char b[32] = {};
    int64_t work = size;
    auto be = [&](int i, int n) {
        int64_t v = 0;
        for (int k = 0; k < n; ++k) v = v << 8 | b[i + k];
        return v;
    };
    // Sides beyond this are not believed (and would overflow).
    constexpr int64_t most = (int64_t)1 << 24;
    if (fread(b, 1, 26, f) == 26 && memcmp(b, "\x89PNG\r\n\x1a\n", 8) == 0 && memcmp(b + 12, "IHDR", 4) == 0) {
        static const int channels[7] = {1, 0, 3, 1, 2, 0, 4};
        const int64_t w = be(16, 4), h = be(20, 4);
        const int depth = b[24], type = b[25];
        const int64_t bits = type <= 6 && channels[type] ? (int64_t)channels[type] * depth : 32;
        if (w <= most && h <= most) work = std::max(size, (w * bits + 7) / 8 * h);
    } else if (b[0] == 0xFF && b[1] == 0xD8) {
        // The segments up to the first frame header (SOF0-SOF15 but DHT,
        // JPG and DAC), each skipped by its length.
        long at = 2;
        for (int segments = 0;
             segments < 256 && fseek(f, at, SEEK_SET) == 0 && fread(b, 1, 10, f) == 10 && b[0] == 0xFF; ++segments) {
            const int marker = b[1];
            if (marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC) {
                work = std::max(size, be(5, 2) * be(7, 2) * b[9]);
                break;
            }
            at += 2 + (long)be(2, 2);
        }
    }
    fclose(f);
    return work;
}

// Work (bytes of pixels) from which a file is given two threads.
// From about 4 MB of rows the PNG encoder runs its level-12 estimates two
// at a time (a 1920 x 1280 RGB wallpaper, 7.4 MB: 4.8 s on one thread,
// 3.5 s on two).
constexpr int64_t large_work = (int64_t)4 << 20;

// Whether a file's work begins with a long decoding on one thread before
// its threads start: a JPEG made into a JPEG at a quality (its entropy
// decoding is serial; a progressive file's is all done before the first
// row, 0.43 s of the 0.61 s of a 5640 x 3172 photo on 7 threads).
bool decodes_first(const Job &job, const BatchFile &f) {
    if (job.options.operation != TARVEL_OP_QUALITY) return false;
    const std::string &out = f.out_path;
    auto ends_with = [&](const char *e) {
        const size_t n = strlen(e);
        return out.size() >= n && strcasecmp(out.c_str() + out.size() - n, e) == 0;
    };
    if (!ends_with(".jpg") && !ends_with(".jpeg")) return false;
    FILE *in = fopen(f.in_path.c_str(), "rb");
    if (!in) return false;
    unsigned char b[2] = {};
    const bool jpeg = fread(b, 1, 2, in) == 2 && b[0] == 0xFF && b[1] == 0xD8;
    fclose(in);
    return jpeg;
}

int cpu_count() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int n = CPU_COUNT(&set);
        if (n > 0) return n;
    }
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? (int)n : 1;
}

namespace {

class Batch {
  public:
    Batch(std::vector<BatchFile> files, const Job &job, int jobs, const Settings &s)
        : files_(std::move(files)), job_(job), json_(s.json), quiet_(s.quiet), verbose_(s.verbose),
          tty_(!s.quiet && isatty(STDOUT_FILENO) == 1), cores_(std::max(jobs, 1)) {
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
        // The largest work first (estimated from each file's header), so
        // that the run does not end waiting on one large file started last.
        sizes_.assign(files_.size(), 0);
        for (size_t i : queue_) {
            struct stat st;
            if (stat(files_[i].in_path.c_str(), &st) == 0)
                sizes_[i] = work_estimate(files_[i].in_path, (int64_t)st.st_size);
        }
        std::stable_sort(queue_.begin(), queue_.end(), [&](size_t a, size_t b) { return sizes_[a] > sizes_[b]; });
        for (size_t i : queue_) left_bytes_ += sizes_[i];
        decodes_first_.assign(files_.size(), false);
        for (size_t i : queue_) decodes_first_[i] = decodes_first(job_, files_[i]);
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
                     std::string("batch: cannot start a worker process: ") + strerror(errno), tarvel_result{});
    }

    // The threads the next file may use: one, unless fewer files wait than
    // there are cores left over, which the files still to start then share
    // (the last large file of a run takes the cores the others freed).
    uint32_t threads_for_next() const {
        int in_use = 0;
        for (const auto &o : workers_)
            if (o.pid > 0 && o.busy >= 0) in_use += o.threads;
        const int waiting = (int)(queue_.size() - next_) - 1;
        const int spare = cores_ - in_use - 1 - waiting;
        const int share_of_spare = spare > 0 ? 1 + spare / (waiting + 1) : 1;
        // A file holding more than one core's share of the bytes still to
        // start takes threads for its share at once: started on one thread
        // it would end the run alone, long after the others.
        // A file that spends its first part decoding on one thread takes
        // four times its share: its threads start when the decoding ends
        // (a colour JPEG decoded to rows uses a few while it decodes), by
        // which time the files started after it have mostly ended and its
        // passes have the cores to themselves.
        const int64_t mine = sizes_[queue_[next_]] * (decodes_first_[queue_[next_]] ? 4 : 1);
        const int share_of_work = left_bytes_ > 0 ? (int)std::min<int64_t>(cores_, mine * cores_ / left_bytes_) : 1;
        // A large file takes two threads even when every core is busy: its
        // encoder splits the work of a few megapixels two ways, and as the
        // small files finish, the large ones still running fill the cores
        // they leave, rather than each ending on one core.
        const int share_of_large = mine >= large_work ? 2 : 1;
        return (uint32_t)std::min(cores_, std::max({share_of_spare, share_of_work, share_of_large, 1}));
    }

    // Gives w the next queued file, or closes its task pipe so it ends.
    void dispatch(Worker &w) {
        if (next_ < queue_.size()) {
            Task task{(uint32_t)queue_[next_], threads_for_next()};
            if (write_full(w.task_fd, &task, sizeof task)) {
                w.busy = (long)task.index;
                w.threads = (int)task.threads;
                left_bytes_ -= sizes_[queue_[next_]];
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
        complete(h.index, h.ok != 0, h.skipped != 0, text, h.result);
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
        const pid_t pid = w.pid;
        w = Worker{};
        if (lost >= 0) {
            const BatchFile &f = files_[(size_t)lost];
            remove_temps_of(f.out_path, pid);
            std::string why;
            if (WIFSIGNALED(status))
                why = "killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
            else
                why = "exited with status " + std::to_string(WEXITSTATUS(status));
            complete((size_t)lost, false, false, "batch: worker for " + f.in_path + " " + why, tarvel_result{});
        }
        if (next_ < queue_.size()) spawn(w);
    }

    void complete(size_t index, bool ok, bool skipped, std::string text, const tarvel_result &result) {
        BatchFile &f = files_[index];
        f.done = true;
        f.ok = ok;
        f.skipped = skipped;
        f.text = std::move(text);
        f.result = result;
        ++finished_;
        if (ok && !skipped) {
            total_in_ += result.input_bytes;
            total_out_ += result.output_bytes;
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
            const bool kept = f.ok && !f.skipped && kept_by_never_larger(job_, f.result);
            if (kept) ++kept_;
            if (f.skipped) ++skipped_;
            if (!f.ok) {
                ++failed_;
                if (json_ && !quiet_) printf("%s\n", json_line(f.name, false, f.text).c_str());
                fflush(stdout);
                print_error(f.text);
            } else if (quiet_) {
            } else if (f.skipped) {
                printf("%s\n", json_ ? json_skipped(&f.name, f.text).c_str() : skipped_line(f.name, f.text).c_str());
            } else if (json_) {
                std::string record = result_json(f.result);
                // A look result names the file written (format choice may
                // have given it another extension).
                if (f.result.encodes > 0 && record.size() > 2)
                    record = "{\"output\":" + json_string(f.result.output_path) + "," + record.substr(1);
                printf("%s\n", json_line(f.name, true, record).c_str());
            } else {
                printf("%s\n", result_line(written_label(f), f.result, kept, verbose_).c_str());
            }
        }
        fflush(stdout);
        draw_bar();
    }

    // The file's name, and the name it was written under when format
    // choice changed its extension ("a.png -> a.avif").
    static std::string written_label(const BatchFile &f) {
        const std::string written = f.result.output_path;
        if (written.empty() || written == f.out_path) return f.name;
        const size_t at = written.rfind('/'), mine = f.name.rfind('/');
        const std::string dir = mine == std::string::npos ? "" : f.name.substr(0, mine + 1);
        return f.name + " " + arrow() + " " + dir + (at == std::string::npos ? written : written.substr(at + 1));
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
        if (!json_ && !quiet_) {
            int64_t saved = total_in_ - total_out_;
            std::string line = "batch: " + std::to_string(files_.size()) +
                               (files_.size() == 1 ? " file, " : " files, ") + std::to_string(failed_) + " failed";
            if (job_.options.never_larger) line += ", " + std::to_string(kept_) + " kept as they were";
            if (job_.no_clobber || job_.skip_newer) line += ", " + std::to_string(skipped_) + " skipped";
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
    bool quiet_;
    bool verbose_;
    bool tty_;
    int cores_; // -j: the cores the run may fill
    int jobs_ = 1;
    std::vector<Worker> workers_;
    std::vector<size_t> queue_;
    std::vector<int64_t> sizes_;      // each file's work estimate
    std::vector<bool> decodes_first_; // each file's decoding comes before any of its threads start
    int64_t left_bytes_ = 0;          // the work of the files not yet handed out
    size_t next_ = 0;                 // next queue position to hand out
    size_t finished_ = 0;             // files with an outcome
    size_t printed_ = 0;              // files whose line is out
    size_t failed_ = 0;
    size_t kept_ = 0;
    size_t skipped_ = 0;
    int64_t total_in_ = 0, total_out_ = 0;
    bool bar_shown_ = false;
};
} // namespace

int run_pool(std::vector<BatchFile> files, const Job &job, int jobs, const Settings &settings) {
    return Batch(std::move(files), job, jobs, settings).run();
}

} // namespace tarvel_cli
