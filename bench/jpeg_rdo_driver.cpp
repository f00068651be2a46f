// tarvel_jpeg_rdo: the rate-distortion JPEG encoder alone, for
// bench/jpeg_rdo.py. Reads a binary PGM or PPM, writes a JPEG:
//
//   tarvel_jpeg_rdo IN.pnm OUT.jpg QUALITY [sub=auto|420|444]
//       [progressive=auto|0|1] [trellis=0|1] [lambda=F] [chroma=F]
//       [passes=N] [script=0|1] [lg=F] [cg=F] [dc=F] [flat=F] [dering=F]
//
// (the fields of jpeg_rdo_options, rdo.h)
//
// Prints one line: the bytes written and the encoder's own seconds.

#include "codecs/jpeg/rdo.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

// The file mapped whole, as cjpeg reads its input a few rows at a time
// without a zeroed copy of the picture; pixels points past the header.
struct mapped_pnm {
    void *base = MAP_FAILED;
    size_t size = 0;
    ~mapped_pnm() {
        if (base != MAP_FAILED) munmap(base, size);
    }
};

static bool read_pnm(const char *path, mapped_pnm *m, const unsigned char **pixels, int *w, int *h, int *comps) {
    int fd = open(path, O_RDONLY);
    if (fd < 0) return false;
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && st.st_size > 16;
    if (ok) {
        m->size = (size_t)st.st_size;
        m->base = mmap(nullptr, m->size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
        ok = m->base != MAP_FAILED;
    }
    close(fd);
    if (!ok) return false;
    const char *p = (const char *)m->base;
    char magic[3] = {};
    int maxval = 0, used = 0;
    ok = sscanf(p, "%2s %d %d %d%n", magic, w, h, &maxval, &used) == 4 && maxval == 255 &&
         (!strcmp(magic, "P5") || !strcmp(magic, "P6"));
    if (!ok) return false;
    *comps = magic[1] == '5' ? 1 : 3;
    size_t start = (size_t)used + 1;
    *pixels = (const unsigned char *)p + start;
    return start + (size_t)*w * *h * *comps <= m->size;
}

// Serves both sub and progressive: "420" and "1" mean yes, and any other text but "auto", such as
// "444" or "0", means no.
static jpeg_rdo_choice choice(const char *v) {
    if (!strcmp(v, "auto")) return jpeg_rdo_choice::automatic;
    return (!strcmp(v, "1") || !strcmp(v, "420")) ? jpeg_rdo_choice::yes : jpeg_rdo_choice::no;
}

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s IN.pnm OUT.jpg QUALITY [key=value...]\n", argv[0]);
        return 2;
    }
    mapped_pnm file;
    jpeg_rdo_input in;
    if (!read_pnm(argv[1], &file, &in.pixels, &in.width, &in.height, &in.components)) {
        fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    jpeg_rdo_options opt;
    for (int i = 4; i < argc; ++i) {
        const char *eq = strchr(argv[i], '=');
        if (!eq) return 2;
        std::string key(argv[i], eq - argv[i]);
        const char *v = eq + 1;
        if (key == "sub")
            opt.subsample = choice(v);
        else if (key == "progressive")
            opt.progressive = choice(v);
        else if (key == "trellis")
            opt.trellis = atoi(v) != 0;
        else if (key == "lambda")
            opt.lambda = (float)atof(v);
        else if (key == "chroma")
            opt.chroma_lambda = (float)atof(v);
        else if (key == "passes")
            opt.trellis_passes = atoi(v);
        else if (key == "script")
            opt.scan_script = atoi(v);
        else if (key == "lg")
            opt.luma_gamma = (float)atof(v);
        else if (key == "cg")
            opt.chroma_gamma = (float)atof(v);
        else if (key == "dc")
            opt.dc_scale = (float)atof(v);
        else if (key == "flat")
            opt.flat_weight = (float)atof(v);
        else if (key == "dering")
            opt.dering = (float)atof(v);
        else
            return 2;
    }
    byte_buffer out;
    auto t0 = std::chrono::steady_clock::now();
    int ok = jpeg_rdo_encode_with(in, atoi(argv[3]), opt, &out);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (!ok) {
        fprintf(stderr, "encoding failed\n");
        return 1;
    }
    FILE *f = fopen(argv[2], "wb");
    if (!f || fwrite(out.data.get(), 1, (size_t)out.size, f) != (size_t)out.size || fclose(f) != 0) return 1;
    printf("%lld %.4f\n", (long long)out.size, s);
    return 0;
}
