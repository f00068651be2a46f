/* Preloaded into the tarvel command by the tests: tarvel_compress aborts the
 * process for any input path containing "crash", so the tests can see how
 * the command copes with a worker that dies. With TARVEL_TEST_CALL_LOG set,
 * each call first appends "INPUT THREADS" to that file, so the tests can see
 * the order a batch starts its files in and the threads each may use.
 * Every other call goes to the real library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "tarvel.h"

int tarvel_compress(const char *input_path, const char *output_path, const tarvel_options *options,
                    tarvel_result *result) {
    if (input_path && strstr(input_path, "crash")) abort();
    const char *log = getenv("TARVEL_TEST_CALL_LOG");
    if (log && input_path && options) {
        char line[4200];
        const int n = snprintf(line, sizeof line, "%s %d\n", input_path, options->threads);
        const int fd = open(log, O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (fd >= 0 && n > 0 && (size_t)n < sizeof line) {
            if (write(fd, line, (size_t)n) != n) abort();
        }
        if (fd >= 0) close(fd);
    }
    int (*real)(const char *, const char *, const tarvel_options *, tarvel_result *) =
        (int (*)(const char *, const char *, const tarvel_options *, tarvel_result *))dlsym(RTLD_NEXT,
                                                                                            "tarvel_compress");
    return real ? real(input_path, output_path, options, result) : 0;
}
