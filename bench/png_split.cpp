// The PNG writer with threads: decodes one input, encodes it losslessly
// with the given threads and prints one JSON line of wall seconds, CPU
// seconds and bytes. Links the library's objects, to time the writer alone.
// The decoded picture is the library's own, as in a lossless call through
// the public API, which gives it back as the final pass goes; with `keep`
// it stays whole, as for an encoder that is asked again (a size target's
// ladder), where the pass keeps within its memory budget beside it.
//
//   tarvel_png_split IN THREADS [OUT] [keep]
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"

namespace {

double wall() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec * 1e-9;
}

double cpu() {
    rusage u;
    getrusage(RUSAGE_SELF, &u);
    return (double)u.ru_utime.tv_sec + (double)u.ru_stime.tv_sec +
           1e-6 * (double)(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: tarvel_png_split IN THREADS [OUT] [keep]\n");
        return 2;
    }
    const int threads = atoi(argv[2]);
    rgba_image image{0, 0, nullptr};
    image_guard guard{image};
    int format = 0;
    if (!load_rgba(argv[1], &image, &format)) {
        fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    byte_buffer file;
    const double w0 = wall(), c0 = cpu();
    const bool keep = argc > 4 && strcmp(argv[4], "keep") == 0;
    const int ok = encode_png(&image, 0, &file, !keep, nullptr, threads);
    const double w1 = wall(), c1 = cpu();
    if (ok && argc > 3) {
        FILE *f = fopen(argv[3], "wb");
        if (!f || fwrite(file.data.get(), 1, (size_t)file.size, f) != (size_t)file.size) return 1;
        if (f) fclose(f);
    }
    printf("{\"ok\":%d,\"kept\":%d,\"threads\":%d,\"wall\":%.3f,\"cpu\":%.3f,\"bytes\":%lld}\n", ok, keep ? 1 : 0,
           threads, w1 - w0, c1 - c0, (long long)file.size);
    return ok ? 0 : 1;
}
