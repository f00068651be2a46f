// The parts of the tarvel command, by role:
//   options.cpp  the command line: the option table, sizes, usage errors
//   report.cpp   what the user reads: result lines, JSON lines, error lines
//   single.cpp   one file through the library, or a standard stream
//   batch.cpp    the files of a batch and its output directories
//   pool.cpp     the worker processes a batch runs its files in
//   main.cpp     the wiring
#ifndef TARVEL_CLI_H
#define TARVEL_CLI_H

#include "tarvel.h"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvel_cli {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

// ---------------------------------------------------------------------------
// options.cpp
// ---------------------------------------------------------------------------

// The commands, as bits, so that one row of the option table can name every
// command that takes it.
enum Command : unsigned {
    kQuality = 1u << 0,
    kTarget = 1u << 1,
    kLossless = 1u << 2,
    kBatch = 1u << 3,
    kSingleFile = kQuality | kTarget | kLossless,
    kEveryCommand = kSingleFile | kBatch,
};

// What the command line asked for.
struct Settings {
    Command command = kQuality;
    std::string in, out;            // batch: the directories; otherwise the one IN and OUT
    std::vector<std::string> files; // a one-file command's words: IN OUT, or the inputs of -d
    std::string out_dir;            // -d
    int quality = 75;
    bool quality_given = false; // -q was on the command line
    int size = 0;               // target: the byte budget
    int jobs = 0;               // batch: worker processes; one file: its threads; 0 for one per core
    bool json = false;
    bool never_larger = false;
    bool recursive = false;
    std::string to; // batch --to: the extension every output gets instead of its input's
    bool in_place = false;
    bool list_only = false;
    bool no_clobber = false;
    bool skip_newer = false;
    bool keep_time = false;
    bool quiet = false;
    bool verbose = false;
    bool palette = false;              // --palette
    int max_width = 0, max_height = 0; // --fit, --width, --height (0: no bound)
    // batch --look, --distance, --formats: the smallest file that looks like
    // its input (any of the three asks for it; the level defaults to high).
    bool look = false;
    int look_level = TARVEL_LOOK_HIGH;
    double look_distance = 0; // > 0: the bound itself
    unsigned look_formats = 0;
};

// "jpeg,webp" to TARVEL_FORMAT_BIT()s; "" on success, else why not.
std::string parse_formats(const std::string &list, unsigned *bits);

// Parses a byte budget ("150K", "1.5M", "2000"); on failure *why says what
// is wrong.
std::optional<int> parse_size(const std::string &text, std::string *why);

// Reads the command line into *settings. Returns -1 when there is work to
// do, else the exit status once help, the version or a usage error has been
// printed.
int parse_command_line(int argc, char **argv, Settings *settings);

// The library's options for what the command line asked.
tarvel_options library_options(const Settings &settings);

// ---------------------------------------------------------------------------
// report.cpp
// ---------------------------------------------------------------------------

// Picks the arrow and minus sign the terminal's character set can show.
void choose_charset();
const char *arrow();
std::string human_bytes(int64_t n);
std::string change_text(int64_t in, int64_t out);

// "LABEL  1.2 kB -> 800 B  (-33.3 %)", with ", input kept" when kept; with
// verbose, what was chosen follows: format, quality or scale, dimensions.
std::string result_line(const std::string &label, const tarvel_result &result, bool kept, bool verbose);
// "LABEL  skipped (output exists)".
std::string skipped_line(const std::string &label, const std::string &why);
// The library's JSON record of a result.
std::string result_json(const tarvel_result &result);
// A file name as a JSON string, every byte recoverable.
std::string json_string(const std::string &s);
// A batch file's --json line: its name, then its record or its error.
std::string json_line(const std::string &name, bool ok, const std::string &text);
// The --json line of a file skipped, with its name in front when name is set.
std::string json_skipped(const std::string *name, const std::string &why);
// The library's error text, or a stand-in naming the file when it left none.
std::string error_text(const std::string &path);
// "tarvel: TEXT" on standard error.
void print_error(const std::string &text);

// ---------------------------------------------------------------------------
// single.cpp
// ---------------------------------------------------------------------------

// What to do with each file: the library's options, and the command's own
// rules about which outputs to leave alone.
struct Job {
    tarvel_options options;
    bool no_clobber = false; // an output that exists is left alone
    bool skip_newer = false; // an output not older than its input is left alone
    bool keep_time = false;  // the output gets the input's modification time
};

struct Outcome {
    bool ok = false;
    bool skipped = false; // nothing was done; text says why
    std::string text;     // the error text on failure, the reason for a skip
    tarvel_result result{};
};

// Whether a result line says ", input kept": never-larger chose the input.
bool kept_by_never_larger(const Job &job, const tarvel_result &result);
// One operation from path to path; a failure leaves OUT as it was.
Outcome run_one(const Job &job, const std::string &in, const std::string &out);
// "" when OUT's extension names a format written, else the usage text.
std::string check_output_name(const std::string &out);
// The one-file commands: IN OUT (either may be - for a standard stream),
// or every input into -d DIR.
int run_files(const Settings &settings, const Job &job);

// ---------------------------------------------------------------------------
// batch.cpp and pool.cpp
// ---------------------------------------------------------------------------

struct BatchFile {
    std::string name; // path relative to IN_DIR
    std::string in_path, out_path;
    bool done = false;
    bool ok = false;
    bool skipped = false;
    std::string text; // the error text on failure, the reason for a skip
    tarvel_result result{};
};

int run_batch(const Settings &settings, const Job &job);
// The work a file is likely to take: the bytes of its decoded pixels when
// its header tells them (PNG's IHDR, a JPEG frame header), else its size.
int64_t work_estimate(const std::string &path, int64_t size);
// Makes an output directory (one level); "" when it stands afterwards, else
// "cannot make output dir DIR (reason)".
std::string make_dir(const std::string &dir);

int cpu_count();
// Runs every file not yet done in up to jobs worker processes, prints a
// line per file in name order and the summary; returns the exit status.
int run_pool(std::vector<BatchFile> files, const Job &job, int jobs, const Settings &settings);

} // namespace tarvel_cli

#endif
