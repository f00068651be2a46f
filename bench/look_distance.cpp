// The library's perceptual distance from the command line, for fitting its
// weights and timing it: raw RGBA files of one size, the reference first.
//
//   tarvel_look_distance W H REF.rgba CAND.rgba...
//
// Prints one line a candidate: the distance, then the pooled values it
// weighs. The time to prepare the reference and per measure goes to stderr.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "metric/distance.h"

static bool load(const char *path, size_t size, std::vector<unsigned char> &out) {
    FILE *f = fopen(path, "rb");
    if (!f) return false;
    out.resize(size);
    bool ok = fread(out.data(), 1, size, f) == size;
    fclose(f);
    return ok;
}

int main(int argc, char **argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: %s W H REF.rgba CAND.rgba...\n", argv[0]);
        return 2;
    }
    int w = atoi(argv[1]), h = atoi(argv[2]);
    size_t size = (size_t)w * h * 4;
    std::vector<unsigned char> ref_pixels, cand_pixels;
    if (w <= 0 || h <= 0 || !load(argv[3], size, ref_pixels)) {
        fprintf(stderr, "cannot read %s\n", argv[3]);
        return 1;
    }
    using clock = std::chrono::steady_clock;
    rgba_image ref{w, h, ref_pixels.data()};
    // The pooled values come from a reference with every channel; the
    // times are those of the library's own path (distance_prepare and
    // distance_measure), which leaves out what the weights do not use.
    distance_reference *prepared = nullptr, *fast = nullptr;
    if (!distance_prepare_every(ref, &prepared)) return 1;
    auto t0 = clock::now();
    if (!distance_prepare(ref, &fast)) return 1;
    double prepare_ms = std::chrono::duration<double, std::milli>(clock::now() - t0).count();
    double measure_ms = 0;
    for (int i = 4; i < argc; i++) {
        if (!load(argv[i], size, cand_pixels)) {
            fprintf(stderr, "cannot read %s\n", argv[i]);
            distance_release(prepared);
            distance_release(fast);
            return 1;
        }
        rgba_image cand{w, h, cand_pixels.data()};
        double f[DISTANCE_FEATURES], d = 0;
        if (!distance_features(prepared, cand, f)) return 1;
        auto t1 = clock::now();
        if (!distance_measure(fast, cand, &d)) return 1;
        measure_ms += std::chrono::duration<double, std::milli>(clock::now() - t1).count();
        printf("%.6f", d);
        for (double v : f) printf(" %.7g", v);
        printf("\n");
    }
    fprintf(stderr, "prepare_ms %.3f measure_ms %.3f megapixels %.4f\n", prepare_ms, measure_ms / (argc - 4),
            (double)w * h / 1e6);
    distance_release(prepared);
    distance_release(fast);
    return 0;
}
