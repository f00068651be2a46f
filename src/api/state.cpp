// Library state: the error text and the statistics record, one pair per
// thread.

#include <cstdarg>
#include <cstdio>

#include "core/errors.h"
#include "tarvel.h"

// Each thread has its own pair: a thread reads what its own last call left.
thread_local char s_err[512];
thread_local char s_stats[256] = "{}";

// Records one line of error text, cut to 511 bytes. Callers pass a fixed
// format; what it quotes (a path with a line feed in a name, say) has its
// control characters shown as '?', so the text stays one line.
__attribute__((format(printf, 1, 2))) const char *set_err(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(s_err, sizeof s_err, fmt, ap);
    va_end(ap);
    for (char *c = s_err; *c; ++c)
        if ((unsigned char)*c < 0x20 || *c == 0x7f) *c = '?';
    return s_err;
}

void clear_err() { s_err[0] = '\0'; }

int check_pixels(const char *path, int64_t width, int64_t height, int64_t max_pixels) {
    if (max_pixels <= 0 || width * height <= max_pixels) return 1;
    return set_err("cannot decode %s (%s)", path, "image too large"), 0;
}

int fail_nomem(const char *path) { return set_err("cannot decode %s (%s)", path, "out of memory"), 0; }

// A decoder's reason can quote raw bytes of the file (the type of an unknown
// PNG chunk, NUL and line ends included): this keeps it one printable line,
// and never empty.
const char *printable_reason(const char *raw, char *buf, size_t size) {
    size_t n = 0;
    for (; raw && raw[n] && n < size - 1; ++n) {
        unsigned char c = (unsigned char)raw[n];
        buf[n] = (c < 0x20 || c >= 0x7f) ? '?' : (char)c;
    }
    buf[n] = '\0';
    return n ? buf : "unknown";
}

// Writes the statistics record of one operation.
void stats_set(int64_t input_size, int64_t output_size) {
    int64_t saved = input_size - output_size;
    double ratio = 0.0;
    if (input_size > 0) ratio = (double)saved * 100.0 / (double)input_size;
    snprintf(s_stats, sizeof s_stats, "{\"input_size\":%ld,\"output_size\":%ld,\"ratio\":%.2f,\"saved_bytes\":%ld}",
             (long)input_size, (long)output_size, ratio, (long)saved);
}

static void reset_state() {
    s_err[0] = '\0';
    snprintf(s_stats, sizeof s_stats, "{}");
}

extern "C" TARVEL_API int tarvel_init(void) {
    reset_state();
    return 1;
}

extern "C" TARVEL_API void tarvel_cleanup(void) { reset_state(); }

extern "C" TARVEL_API const char *tarvel_stats(void) { return s_stats; }

extern "C" TARVEL_API const char *tarvel_last_error(void) { return s_err; }
