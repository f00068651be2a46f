// What a host sees after a call, for the tests that drive the shared
// library through its public header.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "record.h"
#include "tarvel.h"
#include "testimg.h"

namespace tt {

inline std::string last_error() { return tarvel_last_error(); }
inline std::string stats() { return tarvel_stats(); }

// "jpeg", "png", "bmp" from a file's first bytes, "none" for anything else
// (including a missing file).
inline std::string magic(const std::string &path) { return testimg::format_of(path); }

// "" when the error text is one line of at most 511 bytes, else what is wrong.
inline std::string error_text_problem() {
    const char *e = tarvel_last_error();
    if (!e) return "tarvel_last_error() is NULL";
    size_t n = strnlen(e, 1024);
    if (n > 511) return "error text of " + std::to_string(n) + " bytes";
    if (memchr(e, '\n', n) || memchr(e, '\r', n)) return std::string("error text spans lines: ") + e;
    return "";
}

// "" when the statistics record is "{}" or exactly the record of its own
// two sizes, else what is wrong.
inline std::string stats_problem() { return record::parse(tarvel_stats()).problem; }

// Puts a known record into the statistics buffer by a successful lossless
// conversion of a tiny image, so tests can see that a failure leaves it.
inline std::string seed_stats(const testimg::temp_dir &dir) {
    std::string in = dir / "seed-in.bmp", out = dir / "seed-out.bmp";
    testimg::write_bmp(in, testimg::solid(3, 2, {9, 8, 7, 255}));
    if (tarvel_lossless(in.c_str(), out.c_str()) != 1) return "seed failed";
    return tarvel_stats();
}

} // namespace tt
