// Directory runs of the options API: every image of a directory (or of a
// tree), each through the pipeline into the same relative path under the
// output directory. The tree is listed first; the images then run on the
// calling thread, or on as many threads as the options ask, the largest
// first.

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "codecs/codec.h"
#include "core/errors.h"
#include "core/io.h"
#include "pipeline/pipeline.h"
#include "tarvel.h"

namespace {

struct dir_closer {
    void operator()(DIR *d) const { closedir(d); }
};

// An entry is an image when its extension names a format the library
// reads.
bool image_name(const char *name) {
    const char *ext = path_extension(name, false);
    return ext && codec_of_extension(ext);
}

// One image of the run, its paths owned.
struct dir_entry {
    char *in = nullptr;
    char *out = nullptr;
    char *rel = nullptr; // the name the callback hears: the path below the top
    int64_t size = 0;    // of the input, to start the largest first
};

struct dir_run {
    const job_request *r;
    bool recursive;
    tarvel_dir_fn *fn;
    void *context;
    int done = 0;
    int failed = 0;
    dev_t out_dev = 0;
    ino_t out_ino = 0;
    bool out_known = false; // the output directory, never walked into
    dir_entry *entries = nullptr;
    size_t count = 0, capacity = 0;
    // Shared by the workers of a run on several threads.
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    std::atomic<size_t> next{0};
    char last_error[512] = "";

    ~dir_run() {
        for (size_t i = 0; i < count; ++i) {
            free(entries[i].in);
            free(entries[i].out);
            free(entries[i].rel);
        }
        free(entries);
    }
};

// Adds one image to the run; 0 after recording why when it cannot.
int add_entry(dir_run *run, const char *in, const char *out, const char *rel, int64_t size) {
    if (run->count == run->capacity) {
        const size_t grown = run->capacity ? run->capacity * 2 : 64;
        auto *p = (dir_entry *)realloc(run->entries, grown * sizeof(dir_entry));
        if (!p) return set_err("batch: out of memory listing %s", in), 0;
        run->entries = p;
        run->capacity = grown;
    }
    dir_entry &e = run->entries[run->count];
    e = dir_entry{strdup(in), strdup(out), strdup(rel), size};
    ++run->count;
    if (!e.in || !e.out || !e.rel) return set_err("batch: out of memory listing %s", in), 0;
    return 1;
}

// Makes dir (one level) unless it is there already; 1, or 0 after
// recording why.
int make_dir(const char *dir) {
    if (mkdir(dir, 0755) == 0 || errno == EEXIST) {
        struct stat st;
        if (stat(dir, &st) == 0 && S_ISDIR(st.st_mode)) return 1;
        return set_err("cannot write %s (not a directory)", dir), 0;
    }
    char buf[128];
    return set_err("cannot write %s (%s)", dir, strerror_r(errno, buf, sizeof buf)), 0;
}

// Makes the output directory of this level once it is first needed (an
// input with no image makes none); the top one is noted, so that the walk
// never descends into it.
int ensure_out(dir_run *run, const char *out_dir, const char *rel, bool *made) {
    if (*made) return 1;
    if (!make_dir(out_dir)) return 0;
    *made = true;
    // What writers killed before their rename left behind.
    remove_stale_temps(out_dir);
    struct stat st;
    if (!*rel && !run->out_known && stat(out_dir, &st) == 0) {
        run->out_dev = st.st_dev;
        run->out_ino = st.st_ino;
        run->out_known = true;
    }
    return 1;
}

// Runs every image of in_dir (rel: its path below the top, "" at the top)
// into out_dir. 0 only when the walk must stop.
int walk(dir_run *run, const char *in_dir, const char *out_dir, const char *rel) {
    std::unique_ptr<DIR, dir_closer> dir(opendir(in_dir));
    if (!dir) return set_err("cannot read %s (%s)", in_dir, strerror(errno)), 0;
    bool made = false;
    char in_path[4096], out_path[4096], rel_path[4096];
    while (struct dirent *entry = readdir(dir.get())) {
        const char *name = entry->d_name;
        if (!strcmp(name, ".") || !strcmp(name, "..")) continue;
        const int a = snprintf(in_path, sizeof in_path, "%s/%s", in_dir, name);
        const int b = snprintf(out_path, sizeof out_path, "%s/%s", out_dir, name);
        const int c = snprintf(rel_path, sizeof rel_path, "%s%s%s", rel, *rel ? "/" : "", name);
        const bool fits =
            a > 0 && b > 0 && c > 0 && a < (int)sizeof in_path && b < (int)sizeof out_path && c < (int)sizeof rel_path;
        struct stat st;
        if (run->recursive && fits && lstat(in_path, &st) == 0 && S_ISDIR(st.st_mode)) {
            // Never into the output's own tree.
            if (run->out_known && st.st_dev == run->out_dev && st.st_ino == run->out_ino) continue;
            if (!ensure_out(run, out_dir, rel, &made)) return 0;
            if (!walk(run, in_path, out_path, rel_path)) return 0;
            continue;
        }
        if (!image_name(name)) continue;
        if (!ensure_out(run, out_dir, rel, &made)) return 0;
        if (!fits) {
            // Never process an image under a shortened path.
            set_err("batch: path too long for %s", name);
            ++run->failed;
            if (run->fn) run->fn(run->context, name, 0, nullptr, s_err);
            continue;
        }
        struct stat fs;
        if (!add_entry(run, in_path, out_path, rel_path, stat(in_path, &fs) == 0 ? (int64_t)fs.st_size : 0)) return 0;
    }
    return 1;
}

// Runs one image and reports it; the lock keeps the counts, the last text
// and the host's callback to one worker at a time.
void run_entry(dir_run *run, const job_request &r, const dir_entry &e) {
    tarvel_result result{};
    bool missed = false;
    const int ok = run_path(r, e.in, e.out, &result, &missed);
    pthread_mutex_lock(&run->lock);
    ok ? ++run->done : ++run->failed;
    if (!ok) snprintf(run->last_error, sizeof run->last_error, "%s", s_err);
    if (run->fn) run->fn(run->context, e.rel, ok, ok ? &result : nullptr, ok ? nullptr : s_err);
    pthread_mutex_unlock(&run->lock);
}

// A worker of a run on several threads: takes the next image until none is
// left. Each image is encoded on its worker alone.
void *worker(void *arg) {
    auto *run = (dir_run *)arg;
    job_request r = *run->r;
    r.threads = 1;
    for (size_t i; (i = run->next.fetch_add(1)) < run->count;) run_entry(run, r, run->entries[i]);
    return nullptr;
}

int larger_first(const void *a, const void *b) {
    const int64_t x = ((const dir_entry *)a)->size, y = ((const dir_entry *)b)->size;
    return x < y ? 1 : x > y ? -1 : 0;
}

// Runs the listed images: in listing order on the calling thread, or, when
// the options ask for threads, the largest first on that many (the calling
// thread one of them), so that the last to finish is a small one.
void run_entries(dir_run *run) {
    const int threads = run->r->threads;
    if (threads <= 1 || run->count <= 1) {
        for (size_t i = 0; i < run->count; ++i) run_entry(run, *run->r, run->entries[i]);
        return;
    }
    qsort(run->entries, run->count, sizeof *run->entries, larger_first);
    const size_t extra = std::min((size_t)threads, run->count) - 1;
    pthread_t ids[64];
    size_t started = 0;
    // A thread that cannot be started leaves its share to the others.
    while (started < extra && started < 64 && pthread_create(&ids[started], nullptr, worker, run) == 0) ++started;
    worker(run);
    for (size_t i = 0; i < started; ++i) pthread_join(ids[i], nullptr);
}

} // namespace

extern "C" TARVEL_API int tarvel_compress_dir(const char *input_dir, const char *output_dir,
                                              const tarvel_options *options, int recursive, int in_place,
                                              tarvel_dir_fn *fn, void *context) {
    if (!input_dir || !output_dir) return set_err("compress_dir: NULL input/output dir"), -1;
    job_request r;
    if (!request_from_options(options, &r)) return -1;
    struct stat in_st;
    if (stat(input_dir, &in_st) != 0 || !S_ISDIR(in_st.st_mode))
        return set_err("cannot read %s (%s)", input_dir, errno ? strerror(errno) : "not a directory"), -1;
    if (same_file(input_dir, output_dir) && !in_place)
        return set_err("compress_dir: %s is the input directory; in_place is needed to replace its images", output_dir),
               -1;
    dir_run run{&r, recursive != 0, fn, context};
    struct stat out_st;
    if (!in_place && stat(output_dir, &out_st) == 0) {
        run.out_dev = out_st.st_dev;
        run.out_ino = out_st.st_ino;
        run.out_known = true;
    }
    if (!walk(&run, input_dir, output_dir, "")) return -1;
    run_entries(&run);
    if (run.done == 0 && run.failed == 0) return set_err("batch: no images found in %s", input_dir), 0;
    if (run.done > 0)
        clear_err();
    else if (run.last_error[0])
        set_err("%s", run.last_error);
    return run.done;
}
