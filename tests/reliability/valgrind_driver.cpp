// Calls every operation of the shared table once, for a run under
// valgrind (--leak-check=full --errors-for-leak-kinds=all): valgrind
// fails the run on any memory error or leak, this program on a result
// other than the expected one.
#include <cstdio>

#include "every_call.h"
#include "tarvel.h"

int main() {
    testimg::temp_dir dir;
    int wrong = 0;
    std::vector<rel::call> calls = rel::every_call(dir);
    for (const auto &c : calls) {
        int r = c.run();
        if (r != c.expect) {
            fprintf(stderr, "%s returned %d, expected %d (%s)\n", c.name.c_str(), r, c.expect, tarvel_last_error());
            ++wrong;
        }
    }
    printf("valgrind driver: %zu calls, %d with a wrong result\n", calls.size(), wrong);
    return wrong ? 1 : 0;
}
