// The statistics record as a host reads it: the one formatter and parser
// shared by the tests and the fuzz harnesses. Header-only, and free of
// gtest and of the library, so the libFuzzer build can include it too.
#ifndef TARVEL_TEST_RECORD_H
#define TARVEL_TEST_RECORD_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace record {

// The record the library writes for an input and an output of these sizes.
inline std::string of(int64_t in, int64_t out) {
    char buf[256];
    double ratio = in > 0 ? (double)(in - out) * 100.0 / (double)in : 0.0;
    snprintf(buf, sizeof buf, "{\"input_size\":%lld,\"output_size\":%lld,\"ratio\":%.2f,\"saved_bytes\":%lld}",
             (long long)in, (long long)out, ratio, (long long)(in - out));
    return buf;
}

// A record read back: "{}" (empty), or exactly the record of its own two
// sizes. Anything else leaves a problem.
struct parsed {
    bool empty = false;
    int64_t input_size = 0;
    int64_t output_size = 0;
    std::string problem; // "" when the record is well-formed
};

inline parsed parse(const char *s) {
    parsed p;
    if (!s) {
        p.problem = "statistics record is NULL";
        return p;
    }
    if (strcmp(s, "{}") == 0) {
        p.empty = true;
        return p;
    }
    long long in = 0, out = 0, saved = 0;
    double ratio = 0;
    int end = 0;
    if (sscanf(s, "{\"input_size\":%lld,\"output_size\":%lld,\"ratio\":%lf,\"saved_bytes\":%lld}%n", &in, &out, &ratio,
               &saved, &end) != 4 ||
        end == 0 || s[end] != '\0') {
        p.problem = std::string("malformed statistics record: ") + s;
        return p;
    }
    std::string want = of(in, out);
    if (want != s) {
        p.problem = std::string("statistics record ") + s + " should read " + want;
        return p;
    }
    p.input_size = in;
    p.output_size = out;
    return p;
}

} // namespace record

#endif
