/* Preloaded into the tarvel command by the tests: tarvel_quality aborts the
 * process for any input path containing "crash", so the tests can see how
 * the command copes with a worker that dies. Every other call goes to the
 * real library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

int tarvel_quality(const char *input_path, const char *output_path, int quality) {
    if (input_path && strstr(input_path, "crash")) abort();
    int (*real)(const char *, const char *, int) =
        (int (*)(const char *, const char *, int))dlsym(RTLD_NEXT, "tarvel_quality");
    return real ? real(input_path, output_path, quality) : 0;
}
