// tarvel_bench_driver: runs one library operation the way a host would and
// reports what bench/run needs to know about it as one JSON line on stdout:
//
//   tarvel_bench_driver lossless IN OUT
//   tarvel_bench_driver quality  IN OUT Q
//   tarvel_bench_driver target   IN OUT BYTES
//   tarvel_bench_driver batch    IN_DIR OUT_DIR Q JOBS
//   tarvel_bench_driver selfcheck DIR
//
//   {"ok":1,"seconds":0.412,"writes":2,"png_encodes":0,"output_size":1234,
//    "maxrss_kb":5120,"stats":{...},"error":""}
//
// seconds   wall time of the library call alone (no process start, no exit)
// writes    files the library put at a path (each is a temporary file
//           renamed over its output once whole): one per operation that
//           writes; target searches encode and measure their trials in
//           memory
// png_encodes  PNG compressions made in memory, counted at the deflate call:
//           six trials at the fast level per candidate layout, then the
//           winner at level 12
//
// Both counters come from interposing rename and libdeflate_zlib_compress:
// the library reaches both through its PLT, so the definitions below, in the
// executable, are the ones it calls.
//
// batch forks JOBS worker processes that split the directory listing between
// them and call tarvel_quality per file; it stands in for the tarvel
// command's batch when that command is not built.
//
// selfcheck writes a small BMP into DIR and checks the counters against
// what the library must do for it; it is the CTest smoke test.
//
// Exit status: 0 the operation succeeded, 1 it failed (the JSON line is still
// printed; a missed byte budget is such a failure), 2 usage error.

#include "tarvel.h"

#include <dirent.h>
#include <dlfcn.h>
#include <strings.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

namespace {

std::atomic<long> g_writes{0};
std::atomic<long> g_png_encodes{0};
bool g_deflate_seen = false;

double now_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

long maxrss_kb() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

int64_t size_of(const char *path) {
    struct stat st;
    return stat(path, &st) == 0 ? (int64_t)st.st_size : -1;
}

// JSON string body: the library's texts are one line of printable bytes, but
// paths may hold anything.
std::string json_escape(const char *s) {
    std::string out;
    for (; *s; ++s) {
        unsigned char c = (unsigned char)*s;
        if (c == '"' || c == '\\') {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20) {
            char buf[8];
            snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        } else {
            out += (char)c;
        }
    }
    return out;
}

void print_record(int ok, double seconds, int64_t output_size) {
    const char *stats = tarvel_stats();
    printf("{\"ok\":%d,\"seconds\":%.6f,\"writes\":%ld,\"png_encodes\":%ld,\"output_size\":%lld,"
           "\"maxrss_kb\":%ld,\"stats\":%s,\"error\":\"%s\"}\n",
           ok, seconds, g_writes.load(), g_deflate_seen ? g_png_encodes.load() : -1L, (long long)output_size,
           maxrss_kb(), stats[0] ? stats : "{}", json_escape(tarvel_last_error()).c_str());
}

bool parse_int(const char *text, int *value) {
    errno = 0;
    char *end = nullptr;
    long v = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
    *value = (int)v;
    return true;
}

bool has_image_extension(const char *name) {
    const char *dot = strrchr(name, '.');
    if (!dot) return false;
    return strcasecmp(dot, ".jpg") == 0 || strcasecmp(dot, ".jpeg") == 0 || strcasecmp(dot, ".png") == 0 ||
           strcasecmp(dot, ".bmp") == 0;
}

// Compresses every image of in_dir into out_dir at quality q in `jobs`
// forked processes, file i going to worker i % jobs. Returns the number of
// images written, or -1 when a worker could not be started or nothing was
// written.
int run_batch(const char *in_dir, const char *out_dir, int q, int jobs) {
    std::vector<std::string> names;
    DIR *d = opendir(in_dir);
    if (!d) return -1;
    while (dirent *e = readdir(d))
        if (e->d_name[0] != '.' && has_image_extension(e->d_name)) names.push_back(e->d_name);
    closedir(d);
    mkdir(out_dir, 0755);
    if (jobs < 1) jobs = 1;
    std::vector<pid_t> pids;
    for (int w = 0; w < jobs; ++w) {
        pid_t pid = fork();
        if (pid < 0) return -1;
        if (pid == 0) {
            int done = 0;
            for (size_t i = (size_t)w; i < names.size(); i += (size_t)jobs) {
                std::string in = std::string(in_dir) + "/" + names[i];
                std::string out = std::string(out_dir) + "/" + names[i];
                done += tarvel_quality(in.c_str(), out.c_str(), q) ? 1 : 0;
            }
            _exit(done > 255 ? 255 : done);
        }
        pids.push_back(pid);
    }
    int written = 0;
    for (pid_t pid : pids) {
        int status = 0;
        if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) written += WEXITSTATUS(status);
    }
    return written > 0 ? written : -1;
}

// A w x h 24-bit BMP (bottom-up rows padded to 4 bytes) with a pattern that
// neither compresses to nothing nor is grey.
bool write_test_bmp(const char *path, int w, int h) {
    int stride = (w * 3 + 3) & ~3;
    uint32_t data_size = (uint32_t)(stride * h);
    unsigned char header[54] = {'B', 'M'};
    auto put32 = [&](int at, uint32_t v) {
        for (int i = 0; i < 4; ++i) header[at + i] = (unsigned char)(v >> (8 * i));
    };
    put32(2, 54 + data_size);
    put32(10, 54);
    put32(14, 40);
    put32(18, (uint32_t)w);
    put32(22, (uint32_t)h);
    header[26] = 1;
    header[28] = 24;
    put32(34, data_size);
    FILE *f = fopen(path, "wb");
    if (!f) return false;
    bool ok = fwrite(header, 1, sizeof header, f) == sizeof header;
    std::vector<unsigned char> row((size_t)stride, 0);
    for (int y = 0; y < h && ok; ++y) {
        for (int x = 0; x < w; ++x) {
            row[(size_t)x * 3 + 0] = (unsigned char)(x * 7 + y * 3);
            row[(size_t)x * 3 + 1] = (unsigned char)(x * x + y);
            row[(size_t)x * 3 + 2] = (unsigned char)((x ^ y) * 5);
        }
        ok = fwrite(row.data(), 1, row.size(), f) == row.size();
    }
    return fclose(f) == 0 && ok;
}

// Checks the counters bench/run relies on against operations whose number of
// file writes and encodings is fixed by the library's behaviour.
int selfcheck(const char *dir) {
    std::string in = std::string(dir) + "/selfcheck.bmp";
    std::string png = std::string(dir) + "/selfcheck.png";
    std::string jpg = std::string(dir) + "/selfcheck.jpg";
    mkdir(dir, 0755);
    if (!write_test_bmp(in.c_str(), 48, 32)) return fprintf(stderr, "selfcheck: cannot write %s\n", in.c_str()), 1;
    int failures = 0;
    auto expect = [&](bool cond, const char *what, long got) {
        if (!cond) {
            fprintf(stderr, "selfcheck: %s (got %ld)\n", what, got);
            ++failures;
        }
    };

    // Opaque colour of many colours: one candidate layout (RGB), its trials
    // and the winner's final compression, one file written.
    g_writes = 0, g_png_encodes = 0;
    int ok = tarvel_lossless(in.c_str(), png.c_str());
    expect(ok == 1, "lossless to PNG succeeds", ok);
    expect(g_writes == 1, "lossless to PNG writes one file", g_writes);
    if (g_deflate_seen) expect(g_png_encodes >= 2, "lossless to PNG makes trials and one final", g_png_encodes);

    // A budget far above the quality-50 file: probe 50 stops the search and
    // is the one file written.
    g_writes = 0;
    ok = tarvel_target_size(in.c_str(), jpg.c_str(), 1 << 30);
    expect(ok == 1, "target with a large budget succeeds", ok);
    expect(g_writes == 1, "target with a large budget writes one file", g_writes);

    // A budget of one byte: probes 50, 25, 12, 6, 3, 1 in memory, the last
    // one written.
    g_writes = 0;
    ok = tarvel_target_size(in.c_str(), jpg.c_str(), 1);
    expect(ok == 0, "target with a 1-byte budget fails", ok);
    expect(g_writes == 1, "target with a 1-byte budget writes its last probe", g_writes);

    // The PNG ladder with a 1-byte budget: five scales, the last written.
    // Each scale makes its six trials per layout; the budget passed down
    // spares the final pass of every scale but the last.
    g_writes = 0, g_png_encodes = 0;
    ok = tarvel_target_size(in.c_str(), png.c_str(), 1);
    expect(ok == 0, "PNG target with a 1-byte budget fails", ok);
    expect(g_writes == 1, "PNG target with a 1-byte budget writes its last scale", g_writes);
    if (g_deflate_seen) expect(g_png_encodes >= 5, "PNG ladder searches each of its five scales", g_png_encodes);

    // The batch stand-in: two workers over two images write both.
    std::string bdir = std::string(dir) + "/batch-in", odir = std::string(dir) + "/batch-out";
    mkdir(bdir.c_str(), 0755);
    bool made = write_test_bmp((bdir + "/a.bmp").c_str(), 20, 10) && write_test_bmp((bdir + "/b.bmp").c_str(), 10, 20);
    expect(made, "batch inputs written", 0);
    int n = run_batch(bdir.c_str(), odir.c_str(), 75, 2);
    expect(n == 2, "batch with two workers writes both images", n);
    expect(size_of((odir + "/a.bmp").c_str()) > 0 && size_of((odir + "/b.bmp").c_str()) > 0, "batch outputs exist", n);

    if (failures == 0)
        printf("selfcheck: counters agree%s\n", g_deflate_seen ? "" : " (no deflate counter in this build)");
    return failures == 0 ? 0 : 1;
}

int usage() {
    fprintf(stderr, "usage: tarvel_bench_driver lossless IN OUT | quality IN OUT Q | target IN OUT BYTES |\n"
                    "                           batch IN_DIR OUT_DIR Q JOBS | selfcheck DIR\n");
    return 2;
}

} // namespace

// Counting wrappers over the C library's and libdeflate's own definitions.
extern "C" int rename(const char *from, const char *to) {
    using rename_fn = int (*)(const char *, const char *);
    static rename_fn real = (rename_fn)dlsym(RTLD_NEXT, "rename");
    if (!real) {
        errno = ENOSYS;
        return -1;
    }
    ++g_writes;
    return real(from, to);
}

// One call per PNG encoding: the library hands each encoding's filtered rows
// to libdeflate in one piece.
extern "C" size_t libdeflate_zlib_compress(void *compressor, const void *in, size_t in_nbytes, void *out,
                                           size_t out_nbytes_avail) {
    using compress_fn = size_t (*)(void *, const void *, size_t, void *, size_t);
    static compress_fn real = (compress_fn)dlsym(RTLD_NEXT, "libdeflate_zlib_compress");
    if (!real) return 0;
    ++g_png_encodes;
    return real(compressor, in, in_nbytes, out, out_nbytes_avail);
}

int main(int argc, char **argv) {
    if (argc < 2) return usage();
    // The deflate counter means something only where the library uses libdeflate.
    g_deflate_seen = dlsym(RTLD_DEFAULT, "libdeflate_alloc_compressor") != nullptr;
    std::string op = argv[1];
    int value = 0, jobs = 0;
    int ok = 0;
    const char *out = nullptr;
    double t0 = 0, t1 = 0;
    if (op == "selfcheck" && argc == 3) return selfcheck(argv[2]);
    if (op == "lossless" && argc == 4) {
        out = argv[3];
        t0 = now_seconds();
        ok = tarvel_lossless(argv[2], out);
        t1 = now_seconds();
    } else if (op == "quality" && argc == 5 && parse_int(argv[4], &value)) {
        out = argv[3];
        t0 = now_seconds();
        ok = tarvel_quality(argv[2], out, value);
        t1 = now_seconds();
    } else if (op == "target" && argc == 5 && parse_int(argv[4], &value)) {
        out = argv[3];
        t0 = now_seconds();
        ok = tarvel_target_size(argv[2], out, value);
        t1 = now_seconds();
    } else if (op == "batch" && argc == 6 && parse_int(argv[4], &value) && parse_int(argv[5], &jobs)) {
        t0 = now_seconds();
        int n = run_batch(argv[2], argv[3], value, jobs);
        t1 = now_seconds();
        printf("{\"ok\":%d,\"seconds\":%.6f,\"images\":%d}\n", n > 0 ? 1 : 0, t1 - t0, n);
        return n > 0 ? 0 : 1;
    } else {
        return usage();
    }
    print_record(ok, t1 - t0, size_of(out));
    return ok ? 0 : 1;
}
