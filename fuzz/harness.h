// Shared part of the fuzz harnesses. Each harness writes the fuzzer's bytes to
// a file, runs whole operations on it through the public API, and aborts on
// anything a host must never see:
//   - a result other than 0 or 1;
//   - an error text longer than 511 bytes or spread over several lines, or a
//     failure without a text, or a text that is not one of the library's;
//   - a statistics record that is neither "{}" nor exactly the record of its
//     own two sizes, or one that disagrees with the files;
//   - a success whose output does not decode with an independent decoder, or
//     has other dimensions or (PNG, BMP) other pixels than the input implies.
// The same code is built twice: with libFuzzer (fuzz/run) and, with
// replay_main.cpp, as a CTest test that replays the seeds and every fixture
// under fuzz/regressions/.
#ifndef TARVEL_FUZZ_HARNESS_H
#define TARVEL_FUZZ_HARNESS_H

#include "internal.h" // scaled_side: the size rule the harnesses expect
#include "record.h"
#include "tarvel.h"
#include "verify.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace harness {

// Inputs whose header declares more pixels than this are not run: they are
// slow to encode six times over, and the hostile-input tests measure the
// large cases one by one.
constexpr int64_t max_pixels = 1 << 18;

[[noreturn]] __attribute__((format(printf, 1, 2))) inline void fail(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    fputs("tarvel harness: ", stderr);
    vfprintf(stderr, fmt, ap);
    fputc('\n', stderr);
    va_end(ap);
    abort();
}

// The folder that holds the input and output files, removed at exit.
inline std::string &workdir_name() {
    static std::string dir;
    return dir;
}

inline void remove_workdir() {
    const std::string &dir = workdir_name();
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) unlink((dir + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(dir.c_str());
}

inline const std::string &workdir() {
    std::string &dir = workdir_name();
    if (dir.empty()) {
        char tmpl[] = "/tmp/tarvel-fuzz-XXXXXX";
        if (!mkdtemp(tmpl)) fail("cannot make a work directory");
        dir = tmpl;
        atexit(remove_workdir);
    }
    return dir;
}

inline std::string path_of(const char *name) { return workdir() + "/" + name; }

inline int64_t disk_size(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? (int64_t)st.st_size : -1;
}

// The fuzzer's bytes as an input file, with what the decoder makes of them.
struct input {
    std::string path;
    size_t size = 0;
    bool run = false; // false: refused before any call (too many pixels)
    int format = 0;   // what the leading bytes say: 1 JPEG, 2 PNG, 3 BMP, 0 none
    bool decoded_ok = false;
    verify::image decoded; // filled lazily by decoded_image()
    const uint8_t *data = nullptr;

    input(const uint8_t *bytes, size_t n) : path(path_of("input")), size(n), data(bytes) {
        int w = 0, h = 0;
        // The decoder's header probe reports a top-down BMP's height negative.
        if (verify::input_info(bytes, n, &w, &h) && (int64_t)w * (h < 0 ? -(int64_t)h : h) > max_pixels) return;
        FILE *f = fopen(path.c_str(), "wb");
        if (!f) fail("cannot write %s", path.c_str());
        if (n && fwrite(bytes, 1, n, f) != n) fail("short write of %s", path.c_str());
        if (fclose(f) != 0) fail("cannot close %s", path.c_str());
        if (n >= 2 && bytes[0] == 0xFF && bytes[1] == 0xD8)
            format = 1;
        else if (n >= 8 && bytes[0] == 0x89 && bytes[1] == 'P' && bytes[2] == 'N' && bytes[3] == 'G')
            format = 2;
        else if (n >= 2 && bytes[0] == 'B' && bytes[1] == 'M')
            format = 3;
        run = true;
    }

    const verify::image &decoded_image() {
        if (!decoded_ok) {
            if (!verify::decode_input(data, size, &decoded))
                fail("the library decoded an input that its decoders refuse");
            // The library turns the picture upright by its EXIF orientation.
            verify::orient(&decoded, verify::input_orientation(data, size));
            decoded_ok = true;
        }
        return decoded;
    }
};

// The statistics record, checked to be "{}" or exactly the record that its
// own input_size and output_size produce.
struct stats {
    bool present = false;
    int64_t input_size = 0;
    int64_t output_size = 0;
};

inline stats read_stats() {
    record::parsed p = record::parse(tarvel_stats());
    if (!p.problem.empty()) fail("%s", p.problem.c_str());
    stats st;
    st.present = !p.empty;
    st.input_size = p.input_size;
    st.output_size = p.output_size;
    return st;
}

inline bool starts_with(const char *s, const std::string &prefix) {
    return strncmp(s, prefix.c_str(), prefix.size()) == 0;
}

// Result and error text of any call: 0 or 1; one line of at most 511 bytes.
inline void check_result_and_text(const char *op, int result) {
    if (result != 0 && result != 1) fail("%s returned %d", op, result);
    const char *e = tarvel_last_error();
    if (!e) fail("tarvel_last_error returned NULL");
    size_t n = strnlen(e, 1024);
    if (n > 511) fail("%s: error text of %zu bytes", op, n);
    if (memchr(e, '\n', n) || memchr(e, '\r', n)) fail("%s: error text spans lines: %s", op, e);
}

// A failure's text is the loader's, naming the input, or the operation's own.
inline void check_failure_text(const char *op, const input &in) {
    const char *e = tarvel_last_error();
    if (!*e) fail("%s failed without an error text", op);
    if (starts_with(e, std::string(op) + ": ")) return;
    if (std::string(e).rfind("cannot read " + in.path + " (", 0) == 0) return;
    if (strcmp(e, ("unsupported image format: " + in.path).c_str()) == 0) return;
    std::string decode = "cannot decode " + in.path + " (";
    if (starts_with(e, decode) && strlen(e) > decode.size() + 1 && e[strlen(e) - 1] == ')') return;
    fail("%s: unexpected error text: %s", op, e);
}

// src sampled nearest-neighbour at the top-left of each cell to w x h, then,
// for formats without alpha, composited on white.
inline verify::image expected_pixels(const verify::image &src, int w, int h, bool on_white) {
    verify::image out;
    out.width = w;
    out.height = h;
    out.rgba.resize((size_t)w * h * 4);
    for (int y = 0; y < h; ++y) {
        int64_t sy = (int64_t)y * src.height / h;
        for (int x = 0; x < w; ++x) {
            int64_t sx = (int64_t)x * src.width / w;
            const unsigned char *p = &src.rgba[(size_t)(sy * src.width + sx) * 4];
            unsigned char *q = &out.rgba[((size_t)y * w + x) * 4];
            if (on_white) {
                for (int c = 0; c < 3; ++c) q[c] = (unsigned char)((p[c] * p[3] + 255 * (255 - p[3])) / 255);
                q[3] = 255;
            } else {
                memcpy(q, p, 4);
            }
        }
    }
    return out;
}

inline verify::kind kind_of(int format) {
    return format == 1 ? verify::kind::jpeg : format == 3 ? verify::kind::bmp : verify::kind::png;
}

inline const char *kind_name(verify::kind k) {
    return k == verify::kind::png ? "PNG" : k == verify::kind::jpeg ? "JPEG" : "BMP";
}

// A success: the output decodes, the record holds the two file sizes, and
// the pixels are what the input and the chosen size imply (JPEG: size only).
// sizes lists the dimensions the operation may have written.
inline void check_written(const char *op, input &in, const std::string &out_path, verify::kind k,
                          const std::vector<std::pair<int, int>> &sizes) {
    verify::image got;
    std::string why;
    // Lossless PNG to PNG may write the input's own bytes when no encoding
    // is smaller: the pixels are the input's by definition.
    if (k == verify::kind::png && in.format == 2 &&
        verify::read_file(out_path) == std::vector<unsigned char>(in.data, in.data + in.size)) {
        stats st = read_stats();
        if (!st.present || st.input_size != (int64_t)in.size || st.output_size != (int64_t)in.size)
            fail("%s: statistics %s after writing the input's %zu bytes", op, tarvel_stats(), in.size);
        return;
    }
    if (!verify::read_output(out_path, k, &got, &why))
        fail("%s returned 1 but %s is no valid %s: %s", op, out_path.c_str(), kind_name(k), why.c_str());
    stats st = read_stats();
    int64_t on_disk = disk_size(out_path);
    if (!st.present || st.input_size != (int64_t)in.size || st.output_size != on_disk)
        fail("%s: statistics %s after writing %ld bytes from %zu", op, tarvel_stats(), (long)on_disk, in.size);
    const verify::image &src = in.decoded_image();
    bool size_ok = false;
    for (auto [w, h] : sizes) size_ok |= (w == got.width && h == got.height);
    if (!size_ok) fail("%s wrote %dx%d from a %dx%d input", op, got.width, got.height, src.width, src.height);
    if (k == verify::kind::jpeg) return;
    verify::image want = expected_pixels(src, got.width, got.height, k == verify::kind::bmp);
    if (want.rgba != got.rgba) fail("%s: the pixels of %s differ from the input's", op, out_path.c_str());
}

} // namespace harness

#endif
