// The eight original functions, as thin wrappers over the pipeline: their
// texts, their statistics record and their rules are those they always
// had.

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <cstring>
#include <memory>

#include "codecs/codec.h"
#include "core/errors.h"
#include "core/io.h"
#include "pipeline/pipeline.h"
#include "tarvel.h"

namespace {

// Runs a request path to path with the classic record: the sizes on
// success, and on a missed budget the input's and the best reached.
int run_classic(const job_request &r, const char *input_path, const char *output_path) {
    tarvel_result result{};
    bool missed = false;
    if (run_path(r, input_path, output_path, &result, &missed)) {
        stats_set(result.input_bytes, result.output_bytes);
        return 1;
    }
    if (missed && result.output_bytes > 0 && result.input_bytes > 0) stats_set(result.input_bytes, result.output_bytes);
    return 0;
}

// True for the directory entries tarvel_batch takes: every name whose text
// after the last dot names one of the four classic formats (jpg, jpeg,
// png, bmp) in any letter case, whatever the entry is.
bool classic_image_name(const char *name) {
    const char *ext = path_extension(name, true);
    const codec *c = ext ? codec_of_extension(ext) : nullptr;
    return c && c->classic;
}

struct dir_closer {
    void operator()(DIR *d) const { closedir(d); }
};

} // namespace

extern "C" TARVEL_API int tarvel_quality(const char *input_path, const char *output_path, int quality) {
    if (!input_path || !output_path) return set_err("quality: NULL input/output"), 0;
    job_request r;
    r.quality = clamp_quality(quality);
    return run_classic(r, input_path, output_path);
}

extern "C" TARVEL_API int tarvel_lossless(const char *input_path, const char *output_path) {
    if (!input_path || !output_path) return set_err("lossless: NULL input/output"), 0;
    job_request r;
    r.op = "lossless";
    r.operation = TARVEL_OP_LOSSLESS;
    r.quality = 100;
    return run_classic(r, input_path, output_path);
}

extern "C" TARVEL_API int tarvel_target_size(const char *input_path, const char *output_path, int target_bytes) {
    if (!input_path || !output_path) return set_err("target_size: NULL input/output"), 0;
    if (target_bytes <= 0) return set_err("target_size: target_bytes must be > 0"), 0;
    job_request r;
    r.op = "target_size";
    r.operation = TARVEL_OP_TARGET_SIZE;
    r.target_bytes = target_bytes;
    return run_classic(r, input_path, output_path);
}

extern "C" TARVEL_API int tarvel_batch(const char *input_dir, const char *output_dir, int quality) {
    if (!input_dir || !output_dir) return set_err("batch: NULL input/output dir"), -1;
    int q = clamp_quality(quality);
    std::unique_ptr<DIR, dir_closer> dir(opendir(input_dir));
    if (!dir) return set_err("batch: cannot open input dir %s", input_dir), -1;
    // An existing directory is fine; one that cannot be made shows up as
    // failed writes below.
    mkdir(output_dir, 0755);
    // What writers killed before their rename left behind.
    remove_stale_temps(output_dir);

    int done = 0, failed = 0;
    char in_path[1024];
    char out_path[1024];
    while (struct dirent *entry = readdir(dir.get())) {
        const char *name = entry->d_name;
        if (!classic_image_name(name)) continue;
        int in_len = snprintf(in_path, sizeof in_path, "%s/%s", input_dir, name);
        int out_len = snprintf(out_path, sizeof out_path, "%s/%s", output_dir, name);
        if (in_len < 0 || out_len < 0 || in_len >= (int)sizeof in_path || out_len >= (int)sizeof out_path) {
            // Never process an image under a shortened path.
            set_err("batch: path too long for %s", name);
            ++failed;
            continue;
        }
        if (tarvel_quality(in_path, out_path, q))
            ++done;
        else
            ++failed;
    }
    dir.reset();

    if (done == 0 && failed == 0) return set_err("batch: no images found in %s", input_dir), 0;
    if (done == 0) return -1;
    return done;
}
