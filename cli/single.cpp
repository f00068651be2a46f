// One file through the library: path to path with tarvel_compress, or a
// standard stream through tarvel_compress_memory; and the command's own
// rules about outputs to leave alone (-n, --skip-newer) and times
// (--keep-time). Never-larger, an output that is its own input and the safe
// replacement of OUT are the library's.

#include "cli.h"
#include "tarvel.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace tarvel_cli {

namespace {

// The names OUT may be written under: OUT itself, or with --formats each
// allowed format's (an extension that names the winner is kept, any other
// becomes the winner's name, as the library renames).
std::vector<std::string> possible_outputs(const Job &job, const std::string &out) {
    const unsigned formats = job.options.look_formats;
    if (!formats || out == "-") return {out};
    const size_t slash = out.rfind('/');
    const size_t base = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = out.rfind('.');
    if (dot == std::string::npos || dot <= base) dot = std::string::npos; // ".hidden" has no extension
    const int named = dot == std::string::npos ? 0 : tarvel_format_from_name(out.c_str() + dot + 1);
    std::vector<std::string> names;
    for (int f = 0; f < 32; ++f) {
        if (!(formats & TARVEL_FORMAT_BIT(f)) || !tarvel_format_name(f)) continue;
        names.push_back(f == named ? out : out.substr(0, dot) + "." + tarvel_format_name(f));
    }
    return names;
}

// Why OUT is to be left alone, or "": with --formats, when any name it may
// be written under is.
std::string skip_reason(const Job &job, const std::string &in, const std::string &out) {
    if (!(job.no_clobber || job.skip_newer) || out == "-") return "";
    struct stat si;
    const bool have_input = stat(in.c_str(), &si) == 0;
    for (const std::string &name : possible_outputs(job, out)) {
        struct stat so;
        if (stat(name.c_str(), &so) != 0) continue;
        if (job.no_clobber) return "output exists";
        if (!have_input) return ""; // the operation says why
        bool newer = so.st_mtim.tv_sec > si.st_mtim.tv_sec ||
                     (so.st_mtim.tv_sec == si.st_mtim.tv_sec && so.st_mtim.tv_nsec >= si.st_mtim.tv_nsec);
        if (newer) return "output is up to date";
    }
    return "";
}

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); !from.empty() && at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Reads all of fd; false with errno set on a read error.
bool read_all(int fd, std::string *data) {
    char buf[1 << 16];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        data->append(buf, (size_t)n);
    }
}

bool write_all(int fd, const void *data, size_t n) {
    auto *p = static_cast<const char *>(data);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        n -= (size_t)w;
    }
    return true;
}

struct fd_closer {
    int fd;
    ~fd_closer() {
        if (fd >= 0) close(fd);
    }
};

struct block_freer {
    void operator()(void *p) const { tarvel_free(p); }
};

// The one-file commands with - for IN or OUT. Standard output takes the
// bytes of tarvel_compress_memory, in the input's format; the result line,
// asked for with -v or --json, then goes to standard error. Standard input
// into a named OUT goes through an anonymous file, so that OUT is written
// by the library's own safe replacement.
int run_stream(const Settings &s, const Job &job) {
    const bool to_stdout = s.out == "-";
    const std::string label = s.in == "-" ? "standard input" : s.in;
    if (to_stdout && isatty(STDOUT_FILENO) == 1) {
        print_error("will not write image bytes to a terminal; redirect standard output or name OUT");
        return kExitUsage;
    }
    Outcome o;
    if (!to_stdout) {
        // Standard input into a file.
        fd_closer mem{memfd_create("tarvel-input", MFD_CLOEXEC)};
        std::string data;
        if (mem.fd < 0 || !read_all(STDIN_FILENO, &data) || !write_all(mem.fd, data.data(), data.size())) {
            print_error("cannot read standard input (" + std::string(strerror(errno)) + ")");
            return kExitFailed;
        }
        std::string path = "/proc/self/fd/" + std::to_string(mem.fd);
        o = run_one(job, path, s.out);
        if (!o.ok) {
            print_error(replace_all(o.text, path, label));
            return kExitFailed;
        }
    } else {
        std::string data;
        fd_closer file{s.in == "-" ? -1 : open(s.in.c_str(), O_RDONLY | O_CLOEXEC)};
        if (s.in != "-" && file.fd < 0) {
            print_error("cannot read " + s.in + " (" + strerror(errno) + ")");
            return kExitFailed;
        }
        if (!read_all(s.in == "-" ? STDIN_FILENO : file.fd, &data)) {
            print_error("cannot read " + label + " (" + strerror(errno) + ")");
            return kExitFailed;
        }
        void *block = nullptr;
        size_t size = 0;
        o.result.size = sizeof o.result;
        if (!tarvel_compress_memory(data.data(), data.size(), &block, &size, &job.options, &o.result)) {
            print_error(replace_all(error_text(label), "<memory>", label));
            return kExitFailed;
        }
        std::unique_ptr<void, block_freer> owned(block);
        if (!write_all(STDOUT_FILENO, block, size)) {
            print_error("cannot write standard output (" + std::string(strerror(errno)) + ")");
            return kExitFailed;
        }
    }
    FILE *lines = to_stdout ? stderr : stdout;
    if (s.quiet || (to_stdout && !s.json && !s.verbose)) return kExitOk;
    if (o.skipped)
        fprintf(lines, "%s\n", s.json ? json_skipped(nullptr, o.text).c_str() : skipped_line(s.in, o.text).c_str());
    else if (s.json)
        fprintf(lines, "%s\n", result_json(o.result).c_str());
    else
        fprintf(lines, "%s\n", result_line(s.in, o.result, kept_by_never_larger(job, o.result), s.verbose).c_str());
    return kExitOk;
}

} // namespace

bool kept_by_never_larger(const Job &job, const tarvel_result &result) {
    return job.options.never_larger && result.input_kept;
}

Outcome run_one(const Job &job, const std::string &in, const std::string &out) {
    Outcome o;
    std::string skip = skip_reason(job, in, out);
    if (!skip.empty()) {
        o.ok = o.skipped = true;
        o.text = skip;
        return o;
    }
    // The input's times are read before the output, which may be the input,
    // replaces it.
    struct stat si;
    bool timed = job.keep_time && stat(in.c_str(), &si) == 0;
    o.result.size = sizeof o.result;
    if (!tarvel_compress(in.c_str(), out.c_str(), &job.options, &o.result)) {
        o.text = error_text(in);
        return o;
    }
    o.ok = true;
    if (timed) {
        const struct timespec times[2] = {si.st_atim, si.st_mtim};
        // The file written, which --formats may have renamed.
        const std::string written = o.result.output_path[0] ? o.result.output_path : out;
        if (utimensat(AT_FDCWD, written.c_str(), times, 0) != 0) {
            o.ok = false;
            o.text = "cannot set the time of " + written + " (" + strerror(errno) + ")";
        }
    }
    return o;
}

// The command's rule for OUT, stricter than the library's: an extension
// must name a format written. A name with no extension keeps the input's
// format.
std::string check_output_name(const std::string &out) {
    if (out == "-" || tarvel_format_of_path(out.c_str()) >= 0) return "";
    std::string base = out.substr(out.rfind('/') + 1);
    int formats[64];
    int n = tarvel_formats(formats, 64);
    std::vector<std::string> extensions;
    for (int i = 0; i < n && i < 64; ++i)
        for (int k = 0; const char *ext = tarvel_format_extension(formats[i], k); ++k)
            extensions.push_back(std::string(".") + ext);
    std::string names;
    for (size_t i = 0; i < extensions.size(); ++i)
        names += (i == 0 ? "" : i + 1 == extensions.size() ? " or " : ", ") + extensions[i];
    return "OUT's extension '" + base.substr(base.rfind('.')) + "' is not a format tarvel writes: use " + names +
           " (a name with no extension keeps the input's format)";
}

int run_files(const Settings &s, const Job &job) {
    std::vector<std::pair<std::string, std::string>> pairs;
    if (s.out_dir.empty()) {
        pairs.emplace_back(s.in, s.out);
    } else {
        for (const std::string &in : s.files) pairs.emplace_back(in, s.out_dir + "/" + in.substr(in.rfind('/') + 1));
    }
    for (const auto &[in, out] : pairs) {
        std::string bad_name = check_output_name(out);
        if (!bad_name.empty()) {
            print_error(bad_name);
            return kExitUsage;
        }
    }
    if (s.out_dir.empty() && (s.in == "-" || s.out == "-")) return run_stream(s, job);
    if (!s.out_dir.empty()) {
        std::string why = make_dir(s.out_dir);
        if (!why.empty()) {
            print_error(why);
            return kExitFailed;
        }
    }
    int rc = kExitOk;
    for (const auto &[in, out] : pairs) {
        Outcome o = run_one(job, in, out);
        const std::string *name = s.out_dir.empty() ? nullptr : &in;
        if (!o.ok) {
            fflush(stdout);
            print_error(o.text);
            rc = kExitFailed;
        } else if (s.quiet) {
        } else if (o.skipped) {
            printf("%s\n", s.json ? json_skipped(name, o.text).c_str() : skipped_line(in, o.text).c_str());
        } else if (s.json) {
            printf("%s\n", name ? json_line(in, true, result_json(o.result)).c_str() : result_json(o.result).c_str());
        } else {
            printf("%s\n", result_line(in, o.result, kept_by_never_larger(job, o.result), s.verbose).c_str());
        }
    }
    return rc;
}

} // namespace tarvel_cli
