// The one funnel for failures: every failure reaches the host as one line
// of text, recorded per thread by set_err. Steps that fail record the
// line once, where the reason is known, and return 0 (or -1 for sizes);
// callers pass the failure up without writing over it.
#ifndef TARVEL_CORE_ERRORS_H
#define TARVEL_CORE_ERRORS_H

#include <cstddef>
#include <cstdint>

// The statistics format prints 64-bit sizes with %ld.
static_assert(sizeof(long) == 8, "tarvel expects an LP64 platform");

extern thread_local char s_err[512];
extern thread_local char s_stats[256];
// Records one line of error text (control characters shown as '?').
// Returns the text.
__attribute__((format(printf, 1, 2))) const char *set_err(const char *fmt, ...);
// Empties the calling thread's error text: a call that succeeds leaves none.
void clear_err();
// "cannot decode <path> (out of memory)": the text of every allocation that
// fails while an input is read or decoded. Returns 0.
int fail_nomem(const char *path);
// A picture the options' pixel limit refuses, from its header before any
// pixel buffer: 1 when w x h is within max_pixels (0 = no limit), else 0
// with "cannot decode <path> (image too large)".
int check_pixels(const char *path, int64_t width, int64_t height, int64_t max_pixels);
// Records the legacy statistics record of tarvel_stats().
void stats_set(int64_t input_size, int64_t output_size);
// A decoder's reason shown as one printable line, never empty.
const char *printable_reason(const char *raw, char *buf, size_t size);

#endif
