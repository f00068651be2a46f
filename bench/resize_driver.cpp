// tarvel_resize_driver: a picture fitted to a width in process, the way a
// host calls the library, for the comparison with sharp's resize (which
// bench/palette.py times in process too, on one thread):
//
//   tarvel_resize_driver IN OUT WIDTH QUALITY RUNS [THREADS]
//
// prints {"best":0.123,"median":0.130} - the wall time of tarvel_compress
// alone (no process start), best and median of RUNS calls. OUT's extension
// picks the format: .jpg for the whole job, .bmp for decoding and resizing
// with next to no encoding.

#include "tarvel.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

int main(int argc, char **argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: tarvel_resize_driver IN OUT WIDTH QUALITY RUNS [THREADS]\n");
        return 2;
    }
    tarvel_options o;
    tarvel_options_init(&o);
    o.operation = TARVEL_OP_QUALITY;
    o.max_width = atoi(argv[3]);
    o.quality = atoi(argv[4]);
    o.threads = argc > 6 ? atoi(argv[6]) : 1;
    const int runs = std::max(1, atoi(argv[5]));
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
        tarvel_result r;
        const auto start = std::chrono::steady_clock::now();
        if (!tarvel_compress(argv[1], argv[2], &o, &r)) {
            fprintf(stderr, "%s\n", tarvel_last_error());
            return 1;
        }
        t.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(t.begin(), t.end());
    printf("{\"best\":%.4f,\"median\":%.4f}\n", t[0], t[t.size() / 2]);
    return 0;
}
