// One file through the library: the operation, and the temporary file and
// rename that --never-larger and an output that is its own input need.

#include "cli.h"
#include "image_name.h"
#include "tarvel.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tarvel_cli {

using tarvel_names::format_from_path;

namespace {

const char *op_name(Op op) {
    switch (op) {
    case Op::Quality:
        return "quality";
    case Op::Target:
        return "target_size";
    case Op::Lossless:
        return "lossless";
    }
    return "?";
}

int call_library(const Job &job, const char *in, const char *out) {
    switch (job.op) {
    case Op::Quality:
        return tarvel_quality(in, out, job.arg);
    case Op::Target:
        return tarvel_target_size(in, out, job.arg);
    case Op::Lossless:
        return tarvel_lossless(in, out);
    }
    return 0;
}

// The format of a file by its leading bytes, FMT_NONE when unreadable or
// none of the three.
int sniff_format(const std::string &path) {
    unsigned char b[4] = {0, 0, 0, 0};
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return tarvel_names::FMT_NONE;
    ssize_t n = read(fd, b, sizeof b);
    close(fd);
    if (n >= 3 && b[0] == 0xFF && b[1] == 0xD8 && b[2] == 0xFF) return tarvel_names::FMT_JPEG;
    if (n >= 4 && b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G') return tarvel_names::FMT_PNG;
    if (n >= 2 && b[0] == 'B' && b[1] == 'M') return tarvel_names::FMT_BMP;
    return tarvel_names::FMT_NONE;
}

} // namespace

bool same_file(const std::string &a, const std::string &b) {
    struct stat sa, sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// The temporary name an output is written under before it is renamed into
// place: beside it, hidden, and unique to the process. It keeps the output's
// extension (or its lack of one), so the library picks the same format.
std::string temp_name(const std::string &out, pid_t pid) {
    size_t slash = out.rfind('/');
    std::string dir = slash == std::string::npos ? "" : out.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? out : out.substr(slash + 1);
    std::string prefix = ".tarvel-" + std::to_string((long)pid);
    if (base.size() <= 200) return dir + prefix + "-" + base;
    size_t dot = base.rfind('.');
    return dir + prefix + (dot == std::string::npos || base.size() - dot > 16 ? "" : base.substr(dot));
}

namespace {

std::string replace_all(std::string text, const std::string &from, const std::string &to) {
    if (from.empty()) return text;
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

// Writes the bytes of in to out through tmp and a rename; "" on success,
// else the reason.
std::string copy_file(const std::string &in, const std::string &out, const std::string &tmp) {
    std::string fail;
    int src = open(in.c_str(), O_RDONLY | O_CLOEXEC);
    if (src < 0) return "cannot read " + in;
    int dst = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (dst < 0) {
        fail = "cannot write " + out + " (" + strerror(errno) + ")";
        close(src);
        return fail;
    }
    char buf[1 << 16];
    for (;;) {
        ssize_t n = read(src, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            fail = "cannot read " + in;
            break;
        }
        if (n == 0) break;
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(dst, buf + done, (size_t)(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                fail = "cannot write " + out + " (" + strerror(errno) + ")";
                break;
            }
            done += w;
        }
        if (!fail.empty()) break;
    }
    close(src);
    if (close(dst) != 0 && fail.empty()) fail = "cannot write " + out + " (" + strerror(errno) + ")";
    if (fail.empty() && rename(tmp.c_str(), out.c_str()) != 0)
        fail = "cannot write " + out + " (" + strerror(errno) + ")";
    if (!fail.empty()) unlink(tmp.c_str());
    return fail;
}

// One operation on one file. The library writes OUT itself, except with
// --never-larger or when OUT is IN: then it writes a temporary file beside
// OUT, and OUT becomes either that file or, when it is not smaller than IN
// and has IN's format, a copy of IN. A failure leaves OUT as it was.
Outcome compress_one(const Job &job, const std::string &in, const std::string &out) {
    Outcome o;
    tarvel_init(); // no record or text left over from an earlier call
    bool same = same_file(in, out);
    if (!job.never_larger && !same) {
        o.ok = call_library(job, in.c_str(), out.c_str()) != 0;
        o.text = o.ok ? std::string(tarvel_stats()) : error_text(op_name(job.op), in);
        return o;
    }
    std::string tmp = temp_name(out, getpid());
    if (!call_library(job, in.c_str(), tmp.c_str())) {
        o.text = replace_all(error_text(op_name(job.op), in), tmp, out);
        unlink(tmp.c_str());
        return o;
    }
    o.text = tarvel_stats();
    int64_t n_in = 0, n_out = 0;
    bool sized = parse_stats(o.text.c_str(), &n_in, &n_out);
    int in_format = sniff_format(in);
    if (job.never_larger && sized && n_out >= n_in && in_format != tarvel_names::FMT_NONE &&
        format_from_path(out.c_str(), in_format) == in_format) {
        unlink(tmp.c_str());
        if (!same) {
            std::string why = copy_file(in, out, tmp);
            if (!why.empty()) {
                o.text = why;
                return o;
            }
        }
        o.ok = o.kept = true;
        o.text = unchanged_record(n_in);
        return o;
    }
    if (rename(tmp.c_str(), out.c_str()) != 0) {
        o.text = "cannot write " + out + " (" + strerror(errno) + ")";
        unlink(tmp.c_str());
        return o;
    }
    o.ok = true;
    return o;
}

// Why OUT is to be left alone, or "".
std::string skip_reason(const Job &job, const std::string &in, const std::string &out) {
    struct stat so, si;
    if (!(job.no_clobber || job.skip_newer) || stat(out.c_str(), &so) != 0) return "";
    if (job.no_clobber) return "output exists";
    if (stat(in.c_str(), &si) != 0) return ""; // the operation says why
    bool newer = so.st_mtim.tv_sec > si.st_mtim.tv_sec ||
                 (so.st_mtim.tv_sec == si.st_mtim.tv_sec && so.st_mtim.tv_nsec >= si.st_mtim.tv_nsec);
    return newer ? "output is up to date" : "";
}

} // namespace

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
    o = compress_one(job, in, out);
    if (o.ok && timed) {
        const struct timespec times[2] = {si.st_atim, si.st_mtim};
        if (utimensat(AT_FDCWD, out.c_str(), times, 0) != 0) {
            o.ok = false;
            o.text = "cannot set the time of " + out + " (" + strerror(errno) + ")";
        }
    }
    return o;
}

// The command's own rule for OUT, stricter than the library's: an extension
// must name one of the formats written. "" when OUT is fine; a name with no
// extension keeps the input's format, as in the library.
std::string check_output_name(const std::string &out) {
    size_t slash = out.rfind('/');
    std::string base = slash == std::string::npos ? out : out.substr(slash + 1);
    size_t dot = base.rfind('.');
    if (dot == std::string::npos || dot == 0) return "";
    if (format_from_path(base.c_str(), tarvel_names::FMT_NONE) != tarvel_names::FMT_NONE) return "";
    return "OUT's extension '" + base.substr(dot) +
           "' is not a format tarvel writes: use .jpg, .jpeg, .png or .bmp (a name with no extension keeps the "
           "input's format)";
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
        if (!o.ok) {
            fflush(stdout);
            print_error(o.text);
            rc = kExitFailed;
        } else if (s.quiet) {
        } else if (o.skipped) {
            printf("%s\n", s.json ? json_skipped(s.out_dir.empty() ? nullptr : &in, o.text).c_str()
                                  : skipped_line(in, o.text).c_str());
        } else if (s.json) {
            printf("%s\n", s.out_dir.empty() ? o.text.c_str() : json_line(in, true, o.text).c_str());
        } else {
            printf("%s\n", result_line(in, o.text.c_str(), o.kept).c_str());
        }
    }
    return rc;
}

} // namespace tarvel_cli
