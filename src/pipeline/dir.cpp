// Directory runs of the options API: every image of a directory (or of a
// tree), each through the pipeline into the same relative path under the
// output directory.

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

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
    if (name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2]))) return false;
    const char *dot = strrchr(name, '.');
    return dot && dot != name && dot[1] && codec_of_extension(dot + 1);
}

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
};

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
        tarvel_result result{};
        bool missed = false;
        int ok = 0;
        if (!fits)
            set_err("batch: path too long for %s", name);
        else
            ok = run_path(*run->r, in_path, out_path, &result, &missed);
        ok ? ++run->done : ++run->failed;
        if (run->fn) run->fn(run->context, fits ? rel_path : name, ok, ok ? &result : nullptr, ok ? nullptr : s_err);
    }
    return 1;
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
    if (run.done == 0 && run.failed == 0) return set_err("batch: no images found in %s", input_dir), 0;
    if (run.done > 0) clear_err();
    return run.done;
}
