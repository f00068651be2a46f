/* Preloaded into the tarvel command by the tests: tarvel_compress aborts the
 * process for any input path containing "crash", so the tests can see how
 * the command copes with a worker that dies. Every other call goes to the
 * real library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <string.h>

#include "tarvel.h"

int tarvel_compress(const char *input_path, const char *output_path, const tarvel_options *options,
                    tarvel_result *result) {
    if (input_path && strstr(input_path, "crash")) abort();
    int (*real)(const char *, const char *, const tarvel_options *, tarvel_result *) =
        (int (*)(const char *, const char *, const tarvel_options *, tarvel_result *))dlsym(RTLD_NEXT,
                                                                                            "tarvel_compress");
    return real ? real(input_path, output_path, options, result) : 0;
}
