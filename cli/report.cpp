// What the user reads: result lines, the --json lines of a batch and the
// error lines, in the words the README shows.

#include "cli.h"
#include "tarvel.h"

#include <langinfo.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace tarvel_cli {

namespace {

// Whether the terminal's character set can show U+2192 and U+2212; ASCII
// stand-ins otherwise. Set once, by choose_charset, from the locale's codeset.
bool g_utf8 = false;

const char *minus() { return g_utf8 ? "\u2212" : "-"; }

} // namespace

void choose_charset() { g_utf8 = strcmp(nl_langinfo(CODESET), "UTF-8") == 0; }

const char *arrow() { return g_utf8 ? "\u2192" : "->"; }

// "812 B", "1.4 kB", "2.0 MB", "3.1 GB": powers of 1000, like SIZE's K/M/G.
std::string human_bytes(int64_t n) {
    if (n < 0) {
        std::string positive = human_bytes(-n);
        positive.insert(positive.begin(), '-');
        return positive;
    }
    if (n < 1000) return std::to_string(n) + " B";
    static const char *names[] = {"kB", "MB", "GB", "TB", "PB", "EB"};
    double v = (double)n / 1000.0;
    int u = 0;
    // Move up a unit when rounding to one decimal would show 1000.0.
    while (u < 5 && std::round(v * 10.0) >= 10000.0) {
        v /= 1000.0;
        ++u;
    }
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f %s", v, names[u]);
    return buf;
}

// "−31.2 %" for a smaller output, "+12.0 %" for a larger one, "0.0 %" for
// no change at this precision.
std::string change_text(int64_t in, int64_t out) {
    if (in <= 0) return "n/a";
    double pct = (double)(out - in) * 100.0 / (double)in;
    char buf[32];
    snprintf(buf, sizeof buf, "%.1f %%", std::fabs(pct));
    std::string s = buf;
    if (s == "0.0 %") return s;
    return (pct < 0 ? minus() : "+") + s;
}

// A file name as the plain output shows it: control characters (a line
// feed would split the line) as '?'.
static std::string plain_name(std::string name) {
    for (char &c : name)
        if ((unsigned char)c < 0x20 || c == 0x7F) c = '?';
    return name;
}

std::string result_line(const std::string &label, const tarvel_result &r, bool kept, bool verbose) {
    std::string line = plain_name(label) + "  " + human_bytes(r.input_bytes) + " " + arrow() + " " +
                       human_bytes(r.output_bytes) + "  (" + change_text(r.input_bytes, r.output_bytes) +
                       (kept ? ", input kept" : "") + ")";
    const char *times = g_utf8 ? "\u00d7" : "x";
    const bool resized = r.output_width > 0 && r.input_width > 0 &&
                         (r.output_width != r.input_width || r.output_height != r.input_height);
    // A picture whose dimensions changed (a fit, or the PNG quality rule)
    // says so on every line.
    if (resized)
        line += "  " + std::to_string(r.input_width) + times + std::to_string(r.input_height) + " " + arrow() + " " +
                std::to_string(r.output_width) + times + std::to_string(r.output_height);
    // A look whose bound no candidate met says how close it came.
    if (r.encodes > 0 && r.look_missed) {
        char text[64];
        snprintf(text, sizeof text, "  above the bound, the closest reached: distance %.3f", r.distance);
        line += text;
    }
    if (!verbose) return line;
    const char *format = tarvel_format_name(r.format);
    line += std::string("  ") + (format ? format : "?");
    if (r.input_kept) {
        line += ", the input's bytes";
    } else {
        if (r.quality >= 0) line += ", quality " + std::to_string(r.quality);
        if (r.scale != 100) line += ", scale " + std::to_string(r.scale) + " %";
    }
    if (r.encodes > 0 && !r.look_missed) {
        char text[48];
        snprintf(text, sizeof text, ", distance %.3f", r.distance);
        line += text;
    }
    // The dimensions, unless the plain line already gave them.
    if (!resized) line += ", " + std::to_string(r.input_width) + "x" + std::to_string(r.input_height);
    return line;
}

std::string result_json(const tarvel_result &r) {
    char small[512];
    int n = tarvel_result_json(&r, small, sizeof small);
    if (n < 0) return "{}";
    if ((size_t)n < sizeof small) return small;
    std::string big((size_t)n + 1, '\0');
    tarvel_result_json(&r, big.data(), big.size());
    big.resize((size_t)n);
    return big;
}

std::string skipped_line(const std::string &label, const std::string &why) { return label + "  skipped (" + why + ")"; }

// A JSON string for a file name. Bytes that are not UTF-8 become \udcXX,
// the escape Python's json module and os.fsencode turn back into the very
// same byte, so every name can be matched with the file it belongs to.
std::string json_string(const std::string &s) {
    std::string r = "\"";
    char buf[8];
    size_t i = 0;
    while (i < s.size()) {
        unsigned char c = (unsigned char)s[i];
        if (c == '"' || c == '\\') {
            r += '\\';
            r += (char)c;
            ++i;
        } else if (c < 0x20) {
            snprintf(buf, sizeof buf, "\\u%04x", c);
            r += buf;
            ++i;
        } else if (c < 0x80) {
            r += (char)c;
            ++i;
        } else {
            // Length of a well-formed UTF-8 sequence starting here, or 0.
            size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
            bool good = n > 0 && i + n <= s.size();
            for (size_t k = 1; good && k < n; ++k) good = ((unsigned char)s[i + k] & 0xC0) == 0x80;
            if (good && n == 3) {
                unsigned char d = (unsigned char)s[i + 1];
                good = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d >= 0xA0); // overlong, surrogate
            }
            if (good && n == 4) {
                unsigned char d = (unsigned char)s[i + 1];
                good = !(c == 0xF0 && d < 0x90) && !(c == 0xF4 && d >= 0x90); // overlong, past U+10FFFF
            }
            if (good) {
                r.append(s, i, n);
                i += n;
            } else {
                snprintf(buf, sizeof buf, "\\udc%02x", c);
                r += buf;
                ++i;
            }
        }
    }
    return r + "\"";
}

// The --json line of a batch file: the library's record with the file's
// name in front, or the file's name and its error.
std::string json_line(const std::string &name, bool ok, const std::string &text) {
    std::string head = "{\"file\":" + json_string(name);
    if (!ok) return head + ",\"error\":" + json_string(text) + "}";
    if (text.size() < 2 || text.front() != '{' || text == "{}") return head + "}";
    return head + "," + text.substr(1);
}

std::string json_skipped(const std::string *name, const std::string &why) {
    std::string head = name ? "{\"file\":" + json_string(*name) + "," : "{";
    return head + "\"skipped\":" + json_string(why) + "}";
}

// The error line for a failed call: the library's text, or a stand-in when
// the library left none.
std::string error_text(const std::string &path) {
    const char *e = tarvel_last_error();
    if (e && *e) return e;
    return "failed for " + path + " (no reason given)";
}

void print_error(const std::string &text) { fprintf(stderr, "tarvel: %s\n", text.c_str()); }

} // namespace tarvel_cli
