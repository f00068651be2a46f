/* Runs tarvel_batch(IN_DIR, OUT_DIR, QUALITY) and prints its result and the
 * library's last-error text, one per line. */
#include <stdio.h>
#include <stdlib.h>

#include "tarvel.h"

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: %s IN_DIR OUT_DIR QUALITY\n", argv[0]);
        return 2;
    }
    int n = tarvel_batch(argv[1], argv[2], atoi(argv[3]));
    printf("%d\n%s\n", n, tarvel_last_error());
    return 0;
}
