// tarvel_bench_threads: images per second of tarvel_quality over a
// directory's images with N threads in one process against N forked
// processes, in one run:
//
//   tarvel_bench_threads IN_DIR OUT_DIR [--quality Q] [--rounds R] [--workers 1,4,15]
//
// Both ways hand out the files the same way, the next file to whichever
// worker is free (an atomic counter: in the process's memory for threads,
// in a shared mapping for processes), so the only difference measured is
// threads against processes. Every round runs each worker count both ways,
// alternating which goes first; the figures are the medians over the
// rounds. A fork happens inside the timed span, as a command's batch would
// pay it. Prints one JSON line per measurement, then a table:
//
//   workers  threads img/s  processes img/s  threads/processes
//
// Exit status: 0 every image written in every measurement, 1 otherwise,
// 2 usage error.

#include "tarvel.h"

#include <dirent.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct shared_counters {
    std::atomic<long> next{0};
    std::atomic<long> written{0};
};
static_assert(std::atomic<long>::is_always_lock_free, "the counters are shared between processes");

// Takes files from the counter until none is left.
void work(const std::vector<std::string> &names, const std::string &in, const std::string &out, int q,
          shared_counters *c) {
    for (long i; (i = c->next.fetch_add(1)) < (long)names.size();) {
        std::string src = in + "/" + names[(size_t)i], dst = out + "/" + names[(size_t)i];
        if (tarvel_quality(src.c_str(), dst.c_str(), q)) c->written.fetch_add(1);
    }
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

struct measurement {
    double seconds = 0;
    long written = 0;
};

measurement run_threads(const std::vector<std::string> &names, const std::string &in, const std::string &out, int q,
                        int n) {
    shared_counters c;
    double t0 = now();
    std::vector<std::thread> pool;
    for (int w = 0; w < n; ++w) pool.emplace_back(work, std::cref(names), std::cref(in), std::cref(out), q, &c);
    for (auto &t : pool) t.join();
    return {now() - t0, c.written.load()};
}

measurement run_processes(const std::vector<std::string> &names, const std::string &in, const std::string &out, int q,
                          int n) {
    void *map = mmap(nullptr, sizeof(shared_counters), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (map == MAP_FAILED) return {0, -1};
    auto *c = new (map) shared_counters;
    fflush(stdout);
    double t0 = now();
    std::vector<pid_t> pids;
    for (int w = 0; w < n; ++w) {
        pid_t pid = fork();
        if (pid == 0) {
            work(names, in, out, q, c);
            _exit(0);
        }
        if (pid > 0) pids.push_back(pid);
    }
    for (pid_t pid : pids) waitpid(pid, nullptr, 0);
    measurement m{now() - t0, (long)pids.size() == n ? c->written.load() : -1};
    munmap(map, sizeof(shared_counters));
    return m;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    size_t k = v.size() / 2;
    return v.size() % 2 ? v[k] : (v[k - 1] + v[k]) / 2;
}

int usage() {
    fprintf(stderr, "usage: tarvel_bench_threads IN_DIR OUT_DIR [--quality Q] [--rounds R] [--workers 1,4,15]\n");
    return 2;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) return usage();
    std::string in = argv[1], out = argv[2];
    int q = 75, rounds = 3;
    std::vector<int> workers;
    for (int i = 3; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--quality"))
            q = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--rounds"))
            rounds = atoi(argv[i + 1]);
        else if (!strcmp(argv[i], "--workers"))
            for (char *s = argv[i + 1]; *s;) {
                workers.push_back((int)strtol(s, &s, 10));
                if (*s == ',')
                    ++s;
                else if (*s)
                    return usage();
            }
        else
            return usage();
    }
    if ((argc - 3) % 2 || q < 1 || q > 100 || rounds < 1) return usage();
    if (workers.empty()) {
        int cores = (int)std::thread::hardware_concurrency();
        workers = {1, 4, cores > 0 ? cores : 1};
    }
    for (int n : workers)
        if (n < 1) return usage();

    std::vector<std::string> names;
    if (DIR *d = opendir(in.c_str())) {
        while (dirent *e = readdir(d))
            if (tarvel_format_of_path(e->d_name) > 0) names.push_back(e->d_name);
        closedir(d);
    }
    if (names.empty()) return fprintf(stderr, "tarvel_bench_threads: no images in %s\n", in.c_str()), 1;
    std::sort(names.begin(), names.end());
    mkdir(out.c_str(), 0755);

    bool all_written = true;
    std::vector<std::vector<double>> t_threads(workers.size()), t_procs(workers.size());
    for (int r = 0; r < rounds; ++r)
        for (size_t k = 0; k < workers.size(); ++k)
            for (int order = 0; order < 2; ++order) {
                bool threads = (order == 0) == (r % 2 == 0);
                measurement m =
                    threads ? run_threads(names, in, out, q, workers[k]) : run_processes(names, in, out, q, workers[k]);
                (threads ? t_threads : t_procs)[k].push_back(m.seconds);
                all_written = all_written && m.written == (long)names.size();
                printf("{\"round\":%d,\"mode\":\"%s\",\"workers\":%d,\"images\":%zu,\"written\":%ld,\"seconds\":%.3f,"
                       "\"images_per_second\":%.2f}\n",
                       r, threads ? "threads" : "processes", workers[k], names.size(), m.written, m.seconds,
                       (double)names.size() / m.seconds);
                fflush(stdout);
            }
    printf("\n%zu images, quality %d, median of %d rounds\n", names.size(), q, rounds);
    printf("workers  threads img/s  processes img/s  threads/processes\n");
    for (size_t k = 0; k < workers.size(); ++k) {
        double it = (double)names.size() / median(t_threads[k]), ip = (double)names.size() / median(t_procs[k]);
        printf("%7d  %13.2f  %15.2f  %17.3f\n", workers[k], it, ip, it / ip);
    }
    if (!all_written) fprintf(stderr, "tarvel_bench_threads: some images were not written\n");
    return all_written ? 0 : 1;
}
