// The look command (see look.h).

#include "look.h"

#include "cli.h"

#include "tarvel.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs one search for the smallest output that still looks like its input. look_main binds the
// command line's words to a look_args, lets CLI11 parse and check them, and hands the struct to
// run_look. run_look makes the remaining checks, turns the fields into library options and calls
// tarvel_compress once. What is printed afterwards comes from the result record that call fills,
// either as a JSON line or as text.
struct look_args {
    std::string in, out;
    std::string level = "high";
    std::vector<double> distance;     // at most one
    std::vector<std::string> formats; // at most one: "jpeg,webp,avif"; none: OUT's extension names the format
    bool json = false;
    bool never_larger = false;
    int jobs = 0; // 0: the number of cores
};

constexpr int kOk = 0, kFailed = 1, kUsage = 2;

// TARVEL_LOOK_HIGH, _MEDIUM, _LOW by name.
const char *const kLevels[] = {"high", "medium", "low"};

// The options keep references to the fields of a, so a must still exist when the app parses. A
// field whose option is not given keeps its default.
void describe(CLI::App *c, look_args &a) {
    c->add_option("IN", a.in, "input image")->required()->type_name("FILE");
    c->add_option("OUT", a.out, "output file; its extension names the format (see --formats)")
        ->required()
        ->type_name("FILE");
    c->add_option("--level", a.level, "how close to IN: high (default), medium or low")
        ->type_name("LEVEL")
        ->check(CLI::IsMember({"high", "medium", "low"}));
    c->add_option("--distance", a.distance, "the bound on the perceptual distance itself, instead of a level")
        ->type_name("D")
        ->check(CLI::Range(0.01, 100.0))
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    c->add_option("--formats", a.formats, "formats to choose among, e.g. jpeg,webp,avif: the smallest wins")
        ->type_name("LIST")
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    c->add_flag("--json", a.json, "print the result record as one JSON line, with the file written");
    // The range starts at 1, so a jobs of 0 can only mean that -j was not given.
    c->add_option("-j,--jobs", a.jobs, "the threads it may use (default: the number of cores)")
        ->type_name("N")
        ->check(CLI::Range(1, 4096));
    c->add_flag("--never-larger", a.never_larger,
                "when IN's format is allowed and the output would not be smaller, or misses the bound, write IN's "
                "bytes");
    c->footer("The distance is on a butteraugli-like scale. The levels keep pictures within butteraugli\n"
              "high 1.5, medium 3.0, low 4.5 (the library's distance 1.2, 2.4 and 3.4). Each candidate\n"
              "quality is encoded, decoded and measured in memory; the smallest file within the bound is\n"
              "written (when none is, the closest one no larger than IN, and the line says how close it came).\n"
              "With --formats, OUT's extension is replaced by the winner's name unless it already names it\n"
              "(photo.jpg may become photo.webp); the line names the file written.");
}

// Usage errors return before tarvel_compress is called, so they leave OUT untouched.
int run_look(const look_args &a) {
    tarvel_options o;
    tarvel_options_init(&o);
    o.operation = TARVEL_OP_TARGET_LOOK;
    o.never_larger = a.never_larger;
    // Every core, as the other commands of one file: the encoders' own
    // threads, and the formats searched side by side.
    o.threads = a.jobs > 0 ? a.jobs : tarvel_cli::cpu_count();
    // Must come before element 0 is read below: "--distance 1 --distance 2" leaves two values, and
    // taking the first would silently ignore the second.
    for (auto [count, name] :
         {std::pair<size_t, const char *>{a.distance.size(), "--distance"}, {a.formats.size(), "--formats"}})
        if (count > 1) {
            fprintf(stderr, "tarvel: %s was given %zu times; give it once\n", name, count);
            return kUsage;
        }
    // The index is the level passed on: "medium" matches at 1. describe admits only these three
    // names, so one matches; a new level needs an entry in both places and a higher bound here.
    for (int i = 0; i < 3; i++)
        if (a.level == kLevels[i]) o.look_level = i;
    if (!a.distance.empty()) o.look_distance = a.distance[0];
    if (!a.formats.empty()) {
        // Returns the reason for a refusal, or an empty string. "jpeg,webp" sets two bits;
        // "jpeg,,webp" is refused for its empty name.
        std::string why = tarvel_cli::parse_formats(a.formats[0], &o.look_formats);
        if (!why.empty()) {
            fprintf(stderr, "tarvel: --formats: %s\n", why.c_str());
            return kUsage;
        }
    } else if (tarvel_format_of_path(a.out.c_str()) < 0) {
        // Checked only without --formats, where the extension alone has to name the format.
        fprintf(stderr, "tarvel: OUT's extension is not a format tarvel writes\n");
        return kUsage;
    }
    tarvel_result r;
    memset(&r, 0, sizeof r);
    // Set after the memset, which would clear it, and before the call that receives the record.
    r.size = sizeof r;
    if (!tarvel_compress(a.in.c_str(), a.out.c_str(), &o, &r)) {
        fprintf(stderr, "tarvel: %s\n", tarvel_last_error());
        return kFailed;
    }
    const std::string written = r.output_path;
    if (a.json) {
        char line[1024];
        tarvel_result_json(&r, line, sizeof line);
        // The record's own opening brace is skipped with line + 1, so {"a":1} is printed as
        // {"output":"x.webp","a":1}.
        printf("{\"output\":%s,%s\n", tarvel_cli::json_string(written).c_str(), line + 1);
    } else {
        // The other commands' line, with the file written named (format
        // choice may have changed its extension) and what was reached.
        const char *name = tarvel_format_name(r.format);
        std::string line =
            tarvel_cli::result_line(a.in + " " + tarvel_cli::arrow() + " " + written, r, r.input_kept != 0, false);
        printf("%s  %s", line.c_str(), name ? name : "?");
        // A negative quality is left off the line; 0 is still printed.
        if (r.quality >= 0) printf(", quality %d", r.quality);
        // A missed bound is on the line already, with the distance reached.
        if (!r.look_missed) printf(", distance %.3f", r.distance);
        printf("\n");
    }
    return kOk;
}

} // namespace

int look_main(int argc, char **argv) {
    CLI::App app{"tarvel look - write the smallest OUT that looks like IN", "tarvel look"};
    app.failure_message([](const CLI::App *, const CLI::Error &e) {
        return std::string("tarvel: ") + e.what() + "\nRun with --help for more information.\n";
    });
    look_args a;
    describe(&app, a);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError &e) {
        // A request for --help arrives here too: exit prints the help and returns 0. CLI11's
        // various error codes all become 2.
        int rc = app.exit(e);
        return rc == 0 ? kOk : kUsage;
    }
    return run_look(a);
}
