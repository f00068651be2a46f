// Small helpers shared by the black-box tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "tarvel.h"
#include "testimg.h"

namespace tt {

inline std::string last_error() { return tarvel_last_error(); }
inline std::string stats() { return tarvel_stats(); }

// "jpeg", "png", "bmp" from a file's first bytes, "none" for anything else
// (including a missing file).
inline std::string magic(const std::string &path) {
    testimg::bytes b = testimg::read_file(path);
    if (b.size() >= 2 && b[0] == 0xFF && b[1] == 0xD8) return "jpeg";
    if (b.size() >= 8 && b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G') return "png";
    if (b.size() >= 2 && b[0] == 'B' && b[1] == 'M') return "bmp";
    return "none";
}

// The statistics record a host expects for two file sizes.
inline std::string record(int64_t in, int64_t out) {
    char buf[256];
    double ratio = in > 0 ? (double)(in - out) * 100.0 / (double)in : 0.0;
    snprintf(buf, sizeof buf, "{\"input_size\":%lld,\"output_size\":%lld,\"ratio\":%.2f,\"saved_bytes\":%lld}",
             (long long)in, (long long)out, ratio, (long long)(in - out));
    return buf;
}

// Puts a known record into the statistics buffer by a successful lossless
// conversion of a tiny image, so tests can see that a failure leaves it.
inline std::string seed_stats(const testimg::temp_dir &dir) {
    std::string in = dir / "seed-in.bmp", out = dir / "seed-out.bmp";
    testimg::write_bmp(in, testimg::solid(3, 2, {9, 8, 7, 255}));
    if (tarvel_lossless(in.c_str(), out.c_str()) != 1) return "seed failed";
    return tarvel_stats();
}

}  // namespace tt
