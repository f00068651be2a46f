// tarvel: the command-line front end of libtarvel.
//
//   tarvel quality  IN OUT [-q N] [--never-larger]      compress at a quality
//   tarvel target   IN OUT --size SIZE [--never-larger] fit a byte budget
//   tarvel lossless IN OUT [--never-larger]             re-encode at full quality
//   tarvel batch    IN_DIR OUT_DIR [-r] [-q N] [-j N] [--never-larger] [--in-place] [--list]
//
// Options and files may come in any order. Every operation goes through the
// library's exported functions; batch runs its files in forked worker
// processes (pool.cpp). The parts are listed in cli.h.
//
// Exit status: 0 success, 1 an operation failed, 2 usage error.

#include "cli.h"

#include <locale.h>
#include <signal.h>

using namespace tarvel_cli;

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN); // a worker that died must not take the parent with it
    // Only the character set comes from the environment: numbers keep the
    // C locale's decimal point in every line and record.
    setlocale(LC_CTYPE, "");
    choose_charset();

    Settings s;
    int rc = parse_command_line(argc, argv, &s);
    if (rc >= 0) return rc;

    Job job;
    job.never_larger = s.never_larger;
    job.no_clobber = s.no_clobber;
    job.skip_newer = s.skip_newer;
    job.keep_time = s.keep_time;
    job.arg = s.quality;
    switch (s.command) {
    case kBatch:
        return run_batch(s, job);
    case kTarget:
        job.op = Op::Target;
        job.arg = s.size;
        break;
    case kLossless:
        job.op = Op::Lossless;
        break;
    default:
        job.op = Op::Quality;
        break;
    }
    return run_files(s, job);
}
