// The command line: the commands, the option table, sizes, and the usage
// errors in the words the README shows.
//
// Adding an option: one row in kOptions below (names, value name or none for
// a flag, help, the commands that take it), and for an option with a value a
// check and a store function; the field it fills goes into Settings in cli.h,
// and an option of the library's passes on in library_options at the end.
// Every option with a value is read as one word (so options and files may
// come in any order), and one given twice is a usage error.

#include "cli.h"
#include "tarvel.h"

#include <CLI/CLI.hpp>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

namespace tarvel_cli {

// Parses a byte budget: digits with an optional fraction, then an optional
// unit. K/KB, M/MB and G/GB are powers of 1000; KiB, MiB and GiB powers of
// 1024; B or nothing means bytes (letter case is ignored). The result is
// rounded down to whole bytes and must lie in 1 .. INT_MAX, the range the
// library takes. On failure *why says what is wrong.
std::optional<int> parse_size(const std::string &text, std::string *why) {
    size_t i = 0;
    std::string whole, frac;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') whole += text[i++];
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') frac += text[i++];
    }
    if (whole.empty() && frac.empty()) {
        *why = "SIZE must start with a number, e.g. 150K or 1.5M (got '" + text + "')";
        return std::nullopt;
    }
    std::string unit;
    for (; i < text.size(); ++i) unit += (char)std::tolower((unsigned char)text[i]);
    static const struct {
        const char *name;
        long long factor;
    } units[] = {
        {"", 1},
        {"b", 1},
        {"k", 1000},
        {"kb", 1000},
        {"m", 1000 * 1000},
        {"mb", 1000 * 1000},
        {"g", 1000LL * 1000 * 1000},
        {"gb", 1000LL * 1000 * 1000},
        {"kib", 1024},
        {"mib", 1024 * 1024},
        {"gib", 1024LL * 1024 * 1024},
    };
    long long factor = 0;
    for (const auto &u : units)
        if (unit == u.name) factor = u.factor;
    if (factor == 0) {
        *why = "unknown unit '" + text.substr(text.size() - unit.size()) +
               "' in SIZE (use B, K, KB, M, MB, G, GB, KiB, MiB or GiB)";
        return std::nullopt;
    }

    // Exact arithmetic: whole * factor + frac * factor / 10^digits. Fraction
    // digits past the 18th change less than a byte and are dropped; a whole
    // part too long to be a budget stops growing once it is clearly too big.
    const unsigned __int128 limit = (unsigned __int128)INT_MAX;
    unsigned __int128 value = 0;
    bool huge = false;
    const unsigned __int128 cap = (unsigned __int128)100000000000000000000.0L; // 1e20, far past any budget
    for (char c : whole) {
        value = value * 10 + (unsigned)(c - '0');
        if (value > cap) {
            huge = true;
            break;
        }
    }
    value *= (unsigned __int128)factor;
    if (frac.size() > 18) frac.resize(18);
    if (!huge && !frac.empty()) {
        unsigned __int128 num = 0, den = 1;
        for (char c : frac) {
            num = num * 10 + (unsigned)(c - '0');
            den *= 10;
        }
        value += num * (unsigned __int128)factor / den;
    }
    if (value == 0) {
        *why = "SIZE must be at least 1 byte (got '" + text + "')";
        return std::nullopt;
    }
    if (value > limit) {
        std::string digits;
        for (unsigned __int128 v = value; v > 0; v /= 10) digits.insert(digits.begin(), (char)('0' + (int)(v % 10)));
        std::string bytes = huge ? "" : " (" + digits + " bytes)";
        *why =
            "SIZE '" + text + "'" + bytes + " is more than the largest budget, " + std::to_string(INT_MAX) + " bytes";
        return std::nullopt;
    }
    return (int)value;
}

namespace {

// A whole number within lo..hi, for CLI11: the text that says what is wrong,
// or "".
std::string check_whole(const std::string &s, long lo, long hi, const char *what) {
    size_t i = s.size() > 1 && (s[0] == '-' || s[0] == '+') ? 1 : 0;
    bool digits = i < s.size();
    for (size_t k = i; k < s.size(); ++k) digits = digits && s[k] >= '0' && s[k] <= '9';
    std::string range = std::to_string(lo) + " to " + std::to_string(hi);
    if (!digits) return "'" + s + "' is not a number; " + what + " is a whole number from " + range;
    errno = 0;
    long long v = strtoll(s.c_str(), nullptr, 10);
    if (errno == ERANGE || v < lo || v > hi) return s + " is out of range; " + what + " is " + range;
    return "";
}

std::string check_size(const std::string &s) {
    std::string why;
    return parse_size(s, &why) ? std::string() : why;
}

// One option. A flag has no value_name and sets a bool of Settings; an
// option with a value is checked by CLI11 as it is read (the text of check
// follows "--name: ") and put into Settings by store once the whole line is
// read.
struct OptionRow {
    const char *names;
    const char *value_name; // nullptr for a flag
    const char *help;
    unsigned commands; // the Command bits of the commands that take it
    bool Settings::*flag = nullptr;
    bool required = false;
    const char *needs = nullptr; // what the value is, for an option given with none
    std::string (*check)(const std::string &value) = nullptr;
    void (*store)(const std::string &value, Settings *settings) = nullptr;
};

// "WxH", "Wx" or "xH" (x or X), sides 1..100000: the bounds, 0 for a side
// left out.
bool parse_fit(const std::string &v, int *w, int *h) {
    size_t x = v.find_first_of("xX");
    if (x == std::string::npos || v.find_first_of("xX", x + 1) != std::string::npos) return false;
    auto side = [](const std::string &t, int *n) {
        if (t.empty()) return *n = 0, true;
        if (t.size() > 6 || t.find_first_not_of("0123456789") != std::string::npos) return false;
        *n = atoi(t.c_str());
        return *n >= 1 && *n <= 100000;
    };
    return side(v.substr(0, x), w) && side(v.substr(x + 1), h) && (*w || *h);
}

} // namespace

std::string parse_formats(const std::string &list, unsigned *bits) {
    *bits = 0;
    size_t start = 0;
    for (;;) {
        const size_t comma = list.find(',', start);
        const std::string name = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        const int format = name.empty() ? 0 : tarvel_format_from_name(name.c_str());
        if (format <= 0) return "'" + name + "' is not a format tarvel writes";
        *bits |= TARVEL_FORMAT_BIT(format);
        if (comma == std::string::npos) return "";
        start = comma + 1;
    }
}

namespace {

const OptionRow kOptions[] = {
    {.names = "-r,--recursive",
     .value_name = nullptr,
     .help = "walk the tree below IN_DIR and mirror it under OUT_DIR (symbolic links to directories are not "
             "followed)",
     .commands = kBatch,
     .flag = &Settings::recursive},
    {.names = "-q,--quality",
     .value_name = "N",
     .help = "1..100 (default 75): JPEG encoder quality; PNG output keeps about this per cent of the pixels; BMP "
             "ignores it",
     .commands = kQuality | kBatch,
     .needs = "a whole number from 1 to 100",
     .check = [](const std::string &v) { return check_whole(v, 1, 100, "QUALITY"); },
     .store =
         [](const std::string &v, Settings *s) {
             s->quality = atoi(v.c_str());
             s->quality_given = true;
         }},
    {.names = "-s,--size",
     .value_name = "SIZE",
     .help = "largest output size, e.g. 150000, 150K, 1.5M, 200KB (units below)",
     .commands = kTarget,
     .required = true,
     .needs = "a byte budget such as 150000, 150K or 1.5M",
     .check = check_size,
     .store =
         [](const std::string &v, Settings *s) {
             std::string why;
             s->size = parse_size(v, &why).value_or(0);
         }},
    {.names = "--to",
     .value_name = "FORMAT",
     .help = "convert every file to webp, avif, jpeg or png, each output named with that extension",
     .commands = kBatch,
     .needs = "webp, avif, jpeg or png",
     .check =
         [](const std::string &v) {
             return v == "webp" || v == "avif" || v == "jpeg" || v == "png"
                        ? std::string()
                        : "'" + v + "' is not one of webp, avif, jpeg and png";
         },
     .store = [](const std::string &v, Settings *s) { s->to = v; }},
    {.names = "--look",
     .value_name = "LEVEL",
     .help = "the smallest file that looks like its input: high (hard to tell apart), medium or low",
     .commands = kBatch,
     .needs = "high, medium or low",
     .check =
         [](const std::string &v) {
             return v == "high" || v == "medium" || v == "low" ? std::string()
                                                               : "'" + v + "' is not one of high, medium and low";
         },
     .store =
         [](const std::string &v, Settings *s) {
             s->look = true;
             s->look_level = v == "low" ? TARVEL_LOOK_LOW : v == "medium" ? TARVEL_LOOK_MEDIUM : TARVEL_LOOK_HIGH;
         }},
    {.names = "--distance",
     .value_name = "D",
     .help = "as --look, with the bound on the perceptual distance itself (0.01..100) instead of a level",
     .commands = kBatch,
     .needs = "a number from 0.01 to 100",
     .check =
         [](const std::string &v) {
             char *end = nullptr;
             errno = 0;
             const double d = strtod(v.c_str(), &end);
             return !v.empty() && end && *end == 0 && errno == 0 && d >= 0.01 && d <= 100
                        ? std::string()
                        : "DISTANCE must be a number from 0.01 to 100, got '" + v + "'";
         },
     .store =
         [](const std::string &v, Settings *s) {
             s->look = true;
             s->look_distance = strtod(v.c_str(), nullptr);
         }},
    {.names = "--formats",
     .value_name = "LIST",
     .help = "as --look, choosing among formats (e.g. jpeg,webp,avif): the smallest wins and each output "
             "takes the winner's extension",
     .commands = kBatch,
     .needs = "formats such as jpeg,webp,avif",
     .check =
         [](const std::string &v) {
             unsigned bits;
             return parse_formats(v, &bits);
         },
     .store =
         [](const std::string &v, Settings *s) {
             s->look = true;
             parse_formats(v, &s->look_formats);
         }},
    {.names = "-j,--jobs",
     .value_name = "N",
     .help = "batch: worker processes; one file: the threads it may use (default: the number of cores; "
             "fewer threads hold less memory)",
     .commands = kSingleFile | kBatch,
     .needs = "a whole number from 1 to 4096",
     .check = [](const std::string &v) { return check_whole(v, 1, 4096, "JOBS"); },
     .store = [](const std::string &v, Settings *s) { s->jobs = atoi(v.c_str()); }},
    {.names = "--palette",
     .value_name = nullptr,
     .help = "PNG output: the fewest colours (at most 256) that keep the picture within the quality, no "
             "shrinking; a picture that needs more stays truecolour",
     .commands = kQuality | kBatch,
     .flag = &Settings::palette},
    {.names = "--fit",
     .value_name = "WxH",
     .help = "fit the picture into WxH pixels (1920x1080, 1920x, x1080), aspect kept, never enlarged",
     .commands = kEveryCommand,
     .needs = "a size such as 1920x1080, 1920x or x1080",
     .check =
         [](const std::string &v) {
             int w, h;
             return parse_fit(v, &w, &h) ? std::string()
                                         : "FIT must be WxH, Wx or xH with sides 1..100000, got '" + v + "'";
         },
     .store = [](const std::string &v, Settings *s) { parse_fit(v, &s->max_width, &s->max_height); }},
    {.names = "--width",
     .value_name = "N",
     .help = "fit the picture to at most N pixels wide",
     .commands = kEveryCommand,
     .needs = "a whole number from 1 to 100000",
     .check = [](const std::string &v) { return check_whole(v, 1, 100000, "WIDTH"); },
     .store = [](const std::string &v, Settings *s) { s->max_width = atoi(v.c_str()); }},
    {.names = "--height",
     .value_name = "N",
     .help = "fit the picture to at most N pixels high",
     .commands = kEveryCommand,
     .needs = "a whole number from 1 to 100000",
     .check = [](const std::string &v) { return check_whole(v, 1, 100000, "HEIGHT"); },
     .store = [](const std::string &v, Settings *s) { s->max_height = atoi(v.c_str()); }},
    {.names = "--never-larger",
     .value_name = nullptr,
     .help = "when an output is not smaller than its input and has its format, write the input's bytes",
     .commands = kEveryCommand,
     .flag = &Settings::never_larger},
    {.names = "--in-place",
     .value_name = nullptr,
     .help = "allow OUT_DIR to be IN_DIR: each original is replaced, whole or not at all",
     .commands = kBatch,
     .flag = &Settings::in_place},
    {.names = "--list",
     .value_name = nullptr,
     .help = "print the files the batch would take (relative to IN_DIR), write nothing",
     .commands = kBatch,
     .flag = &Settings::list_only},
    {.names = "-d,--out-dir",
     .value_name = "DIR",
     .help = "write each input under its own name into DIR (made, one level, when missing); any number of inputs",
     .commands = kSingleFile,
     .needs = "a directory",
     .store = [](const std::string &v, Settings *s) { s->out_dir = v; }},
    {.names = "-n,--no-clobber",
     .value_name = nullptr,
     .help = "leave an output that exists as it is (the input is skipped)",
     .commands = kEveryCommand,
     .flag = &Settings::no_clobber},
    {.names = "--skip-newer",
     .value_name = nullptr,
     .help = "skip an input whose output exists and is not older than it (a nightly run redoes what changed)",
     .commands = kEveryCommand,
     .flag = &Settings::skip_newer},
    {.names = "--keep-time",
     .value_name = nullptr,
     .help = "give each output its input's modification time",
     .commands = kEveryCommand,
     .flag = &Settings::keep_time},
    {.names = "--quiet",
     .value_name = nullptr,
     .help = "print nothing but errors",
     .commands = kEveryCommand,
     .flag = &Settings::quiet},
    {.names = "-v,--verbose",
     .value_name = nullptr,
     .help = "say what was chosen: the output format, the quality or scale, the dimensions",
     .commands = kEveryCommand,
     .flag = &Settings::verbose},
    {.names = "--json",
     .value_name = nullptr,
     .help = "print the statistics record, one JSON line per file",
     .commands = kEveryCommand,
     .flag = &Settings::json},
};
constexpr size_t kOptionCount = sizeof kOptions / sizeof kOptions[0];

struct CommandRow {
    Command command;
    const char *name;
    const char *help;
    const char *in_name, *in_help, *out_name, *out_help, *file_type;
    const char *footer;
};

const char kInFile[] = "input image (JPEG, PNG, BMP, WebP or AVIF)";
const char kOutFile[] = "output file: .jpg/.jpeg, .png, .webp, .avif or .bmp, or no extension (input's format)";
const char kFiles[] =
    "IN, an input image (JPEG, PNG, BMP, WebP or AVIF), and OUT, the output file: .jpg/.jpeg, .png,\n"
    ".webp, .avif or .bmp, or no extension (the input's format); or, with -d DIR, any number of inputs";

const CommandRow kCommands[] = {
    {kQuality, "quality", "compress IN into OUT at a quality", "IN", kInFile, "OUT", kOutFile, "FILE", nullptr},
    {kTarget, "target", "write OUT at most SIZE bytes long", "IN", kInFile, "OUT", kOutFile, "FILE",
     "SIZE: bytes, or a number (fractions allowed) with a unit: K or KB = 1000 bytes, M or MB = 1000000,\n"
     "G or GB = 1000000000; KiB, MiB and GiB are powers of 1024; letter case is ignored. At most\n"
     "2147483647 bytes.\n"
     "JPEG output: a quality found by bisection whose file fits. PNG and BMP output: the image at 100,\n"
     "80, 60, 40 or 20 % of each side, the first that fits. Exit status 1 when nothing fits (OUT then\n"
     "holds the last trial, except with --never-larger, which leaves OUT as it was)."},
    {kLossless, "lossless", "re-encode IN into OUT at full quality, never shrinking", "IN", kInFile, "OUT", kOutFile,
     "FILE", nullptr},
    {kBatch, "batch", "compress every image file of IN_DIR into OUT_DIR", "IN_DIR",
     "directory whose .jpg/.jpeg/.png/.bmp entries are compressed", "OUT_DIR",
     "directory for the results, same names; created (one level) when missing", "DIR",
     "Prints one line per file in name order, then a summary; a progress bar when standard output\n"
     "is a terminal. With --json, each line is the file's statistics record with \"file\" (its path\n"
     "relative to IN_DIR) in front, or {\"file\":...,\"error\":...} for a file that failed.\n"
     "Exit status 1 when any file failed or no image was found (OUT_DIR is then not made), or when\n"
     "OUT_DIR cannot be made; 2 when OUT_DIR is IN_DIR without --in-place."},
};

int usage_error(const std::string &text) {
    fprintf(stderr, "tarvel: %s\nRun with --help for more information.\n", text.c_str());
    return kExitUsage;
}

// The long name of an option's CLI11 names ("-q,--quality" gives
// "--quality").
std::string long_name(const char *names) {
    std::string all = names;
    size_t at = all.find("--");
    return at == std::string::npos ? all : all.substr(at, all.find(',', at) - at);
}

// An option with a value written last, or followed by another option
// rather than its value: the usage text for the first such option, or "".
std::string missing_value(int argc, char **argv) {
    for (int i = 2; i < argc; ++i) {
        std::string word = argv[i];
        if (word == "--") break;
        for (const OptionRow &o : kOptions) {
            if (!o.value_name) continue;
            std::string names = std::string(",") + o.names + ",";
            if (word.size() < 2 || word[0] != '-' || names.find("," + word + ",") == std::string::npos) continue;
            const char *next = i + 1 < argc ? argv[i + 1] : nullptr;
            bool option_next = next && next[0] == '-' && next[1] != 0 && !isdigit((unsigned char)next[1]);
            if (!next || option_next) return long_name(o.names) + " needs a value: " + o.needs;
        }
    }
    return "";
}

// The files of a one-file command: IN and OUT, or with -d any number of
// inputs, each written under its own name into DIR.
int check_files(Settings *s) {
    if (!s->out_dir.empty()) {
        if (s->files.empty()) return usage_error("IN is required");
        std::set<std::string> names;
        for (const std::string &in : s->files) {
            std::string base = in.substr(in.rfind('/') + 1);
            if (in == "-") return usage_error("- (standard input) cannot be one of the inputs of -d");
            if (base.empty() || base == "." || base == "..")
                return usage_error("-d needs inputs that name files (got '" + in + "')");
            if (!names.insert(base).second)
                return usage_error("two inputs are named " + base + "; with -d each output takes its input's name");
        }
        return -1;
    }
    if (s->files.empty()) return usage_error("IN is required");
    if (s->files.size() == 1) return usage_error("OUT is required");
    if (s->files.size() > 2) {
        std::string extra;
        for (size_t i = 2; i < s->files.size(); ++i) extra += (i > 2 ? " " : "") + s->files[i];
        return usage_error(std::string("The following argument") + (s->files.size() > 3 ? "s were" : " was") +
                           " not expected: " + extra + " (many inputs need -d DIR)");
    }
    s->in = s->files[0];
    s->out = s->files[1];
    return -1;
}

} // namespace

int parse_command_line(int argc, char **argv, Settings *settings) {
    CLI::App app{"tarvel " TARVEL_VERSION_STRING " - make JPEG, PNG and BMP files smaller.\n"
                 "The output format follows OUT's extension (.jpg/.jpeg, .png, .bmp); a name with no extension\n"
                 "keeps the input's format.",
                 "tarvel"};
    app.set_version_flag("--version", "tarvel " TARVEL_VERSION_STRING);
    app.require_subcommand(1);
    app.footer("Exit status: 0 success, 1 an operation failed, 2 usage error.\n"
               "Run 'tarvel COMMAND --help' for the options of one command.");
    app.failure_message([](const CLI::App *, const CLI::Error &e) {
        return std::string("tarvel: ") + e.what() + "\nRun with --help for more information.\n";
    });

    Settings &s = *settings;
    // Each option with a value is bound to one word: a value given twice is
    // counted (TakeLast keeps every occurrence in count()) rather than
    // swallowing the words after it.
    std::string values[kOptionCount];
    struct Parsed {
        CLI::App *app;
        const CommandRow *row;
        CLI::Option *options[kOptionCount];
    };
    std::vector<Parsed> subs;
    for (const CommandRow &c : kCommands) {
        Parsed p{app.add_subcommand(c.name, c.help), &c, {}};
        if (c.command == kBatch) {
            p.app->add_option(c.in_name, s.in, c.in_help)->required()->type_name(c.file_type);
            p.app->add_option(c.out_name, s.out, c.out_help)->required()->type_name(c.file_type);
        } else {
            p.app->add_option("FILES", s.files, kFiles)->type_name("IN OUT | IN... -d DIR");
        }
        for (size_t i = 0; i < kOptionCount; ++i) {
            const OptionRow &o = kOptions[i];
            if (!(o.commands & c.command)) continue;
            if (!o.value_name) {
                p.options[i] = p.app->add_flag(o.names, s.*o.flag, o.help);
                continue;
            }
            auto check = o.check;
            CLI::Option *opt = p.app->add_option(o.names, values[i], o.help)
                                   ->type_name(o.value_name)
                                   ->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
            if (check) opt->check(CLI::Validator([check](std::string &v) { return check(v); }, ""));
            if (o.required) opt->required();
            p.options[i] = opt;
        }
        if (c.footer) p.app->footer(c.footer);
        subs.push_back(p);
    }

    // No words at all: the whole usage, as a usage error.
    if (argc < 2) {
        fprintf(stderr, "%s", app.help().c_str());
        return kExitUsage;
    }
    // A first word that is neither an option nor a command: name it.
    bool known = false;
    for (const CommandRow &c : kCommands) known = known || strcmp(c.name, argv[1]) == 0;
    if (argv[1][0] != '-' && !known) {
        std::string names;
        for (size_t i = 0; i < std::size(kCommands); ++i)
            names += std::string(i == 0 ? "" : i + 1 == std::size(kCommands) ? " and " : ", ") + kCommands[i].name;
        fprintf(stderr,
                "tarvel: unknown command '%s'; the commands are %s\n"
                "Run with --help for more information.\n",
                argv[1], names.c_str());
        return kExitUsage;
    }

    std::string missing = missing_value(argc, argv);
    if (!missing.empty()) return usage_error(missing);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ArgumentMismatch &e) {
        // An option with a value given last, or followed by another option.
        std::string what = e.what();
        for (const OptionRow &o : kOptions)
            if (o.value_name && what.rfind(long_name(o.names) + ":", 0) == 0)
                return usage_error(long_name(o.names) + " needs a value: " + o.needs);
        return usage_error(what);
    } catch (const CLI::ParseError &e) {
        int rc = app.exit(e);
        return rc == 0 ? kExitOk : kExitUsage;
    }

    for (const Parsed &p : subs) {
        if (!p.app->parsed()) continue;
        s.command = p.row->command;
        for (size_t i = 0; i < kOptionCount; ++i) {
            if (!p.options[i] || !kOptions[i].value_name) continue;
            size_t n = p.options[i]->count();
            if (n > 1)
                return usage_error(long_name(kOptions[i].names) + " was given " + std::to_string(n) +
                                   " times; give it once");
            if (n == 1) kOptions[i].store(values[i], &s);
        }
        if (s.command == kBatch) {
            if (s.look_formats && !s.to.empty())
                return usage_error("--formats names the outputs' formats itself; give it or --to, not both");
            if (s.look && s.palette) return usage_error("--palette does not go with --look, --distance or --formats");
            if (s.look && s.quality_given)
                return usage_error("-q does not go with --look, --distance or --formats: the look chooses the quality");
            return -1;
        }
        return check_files(&s);
    }
    return kExitUsage;
}

tarvel_options library_options(const Settings &s) {
    tarvel_options o;
    tarvel_options_init(&o);
    o.quality = s.quality;
    o.never_larger = s.never_larger;
    o.palette = s.palette;
    o.max_width = s.max_width;
    o.max_height = s.max_height;
    switch (s.command) {
    case kTarget:
        o.operation = TARVEL_OP_TARGET_SIZE;
        o.target_bytes = s.size;
        break;
    case kLossless:
        o.operation = TARVEL_OP_LOSSLESS;
        break;
    default:
        o.operation = TARVEL_OP_QUALITY;
        break;
    }
    if (s.look) {
        o.operation = TARVEL_OP_TARGET_LOOK;
        o.look_level = s.look_level;
        o.look_distance = s.look_distance;
        o.look_formats = s.look_formats;
    }
    // One file at a time may use every core, or the -j it was given; a
    // batch's workers start with one each (the pool hands out the cores
    // left over at the end).
    o.threads = s.command == kBatch ? 1 : s.jobs > 0 ? s.jobs : cpu_count();
    return o;
}

} // namespace tarvel_cli
