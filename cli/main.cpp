// tarvel: the command-line front end of libtarvel.
//
//   tarvel quality  IN OUT [-q N]            compress at a quality
//   tarvel target   IN OUT --size SIZE       fit a byte budget
//   tarvel lossless IN OUT                   re-encode at full quality
//   tarvel quality|target|lossless -d DIR IN...   many inputs into DIR
//   tarvel batch    IN_DIR OUT_DIR [-r] [-q N] [-j N] [--in-place] [--list]
//   tarvel look     IN OUT [--level L] [--distance D] [--formats LIST]   the smallest OUT that looks like IN
//
// IN or OUT may be - (standard input or output). Every command also takes
// --never-larger, -n, --skip-newer, --keep-time, --quiet, -v and --json.
//
// Options and files may come in any order. Every file goes through the
// library's tarvel_compress (or tarvel_compress_memory for a standard
// stream), which owns never-larger, the output that is its own input and the
// safe replacement of OUT; batch runs its files in forked worker processes
// (pool.cpp). The parts are listed in cli.h.
//
// Exit status: 0 success, 1 an operation failed, 2 usage error.

#include "cli.h"
#include "look.h"

#include <locale.h>
#include <signal.h>
#include <string.h>

using namespace tarvel_cli;

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN); // a worker that died must not take the parent with it
    // Only the character set comes from the environment: numbers keep the
    // C locale's decimal point in every line and record.
    setlocale(LC_CTYPE, "");
    choose_charset();

    // look parses its own words (look.cpp).
    if (argc > 1 && strcmp(argv[1], "look") == 0) return look_main(argc - 1, argv + 1);

    Settings s;
    int rc = parse_command_line(argc, argv, &s);
    if (rc >= 0) return rc;

    Job job;
    job.options = library_options(s);
    job.no_clobber = s.no_clobber;
    job.skip_newer = s.skip_newer;
    job.keep_time = s.keep_time;
    return s.command == kBatch ? run_batch(s, job) : run_files(s, job);
}
