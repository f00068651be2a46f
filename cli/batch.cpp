// The files of a batch and the directories they go into.

#include "cli.h"
#include "tarvel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>

namespace tarvel_cli {

namespace {

// Whether a batch takes an entry: the text after the last dot of its name
// names a format the library reads (whatever the entry is; one that is not
// a file fails when it is read).
bool read_by_name(const char *name) {
    const char *dot = strrchr(name, '.');
    int format = dot && dot[1] ? tarvel_format_from_name(dot + 1) : 0;
    if (format <= 0) return false;
    int formats[64];
    int n = tarvel_formats(formats, 64);
    for (int i = 0; i < n && i < 64; ++i)
        if (formats[i] == format) return true;
    return false;
}

// The files of a batch: at every level the entries read_by_name takes. With recursive, directories are
// entered instead, except symbolic links to them (no loops) and OUT_DIR when
// it lies inside IN_DIR (no compressing of earlier results). False when
// IN_DIR itself cannot be listed.
bool list_files(const std::string &in_root, const std::string &out_root, bool recursive, const std::string &to,
                bool any_extension, std::vector<BatchFile> *files) {
    struct stat out_st;
    bool have_out = stat(out_root.c_str(), &out_st) == 0;
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        std::string rel = pending.back();
        pending.pop_back();
        std::string path = rel.empty() ? in_root : in_root + "/" + rel;
        DIR *dir = opendir(path.c_str());
        if (!dir) {
            if (rel.empty()) return false;
            BatchFile f;
            f.name = rel;
            f.done = true;
            f.text = "batch: cannot open input dir " + path;
            files->push_back(std::move(f));
            continue;
        }
        while (struct dirent *e = readdir(dir)) {
            const char *name = e->d_name;
            if (!strcmp(name, ".") || !strcmp(name, "..")) continue;
            std::string child = rel.empty() ? std::string(name) : rel + "/" + name;
            if (recursive) {
                struct stat st;
                if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
                    if (!(have_out && st.st_dev == out_st.st_dev && st.st_ino == out_st.st_ino))
                        pending.push_back(child);
                    continue;
                }
            }
            if (!read_by_name(name)) continue;
            BatchFile f;
            f.name = child;
            f.in_path = in_root + "/" + child;
            f.out_path = out_root + "/" + (to.empty() ? child : child.substr(0, child.rfind('.') + 1) + to);
            // As in the library's classic batch, an entry whose joined path
            // passes 1023 bytes fails rather than being worked under another.
            if (f.in_path.size() >= 1024 || f.out_path.size() >= 1024) {
                f.done = true;
                f.text = "batch: path too long for " + f.name;
            }
            files->push_back(std::move(f));
        }
        closedir(dir);
    }
    std::sort(files->begin(), files->end(), [](const BatchFile &a, const BatchFile &b) { return a.name < b.name; });
    // With --to, inputs that differ only in their extension would write one
    // output: the first by name writes it, the others fail. A format chosen
    // per file (any_extension) may give any two of them one name.
    std::map<std::string, std::string> writer;
    for (auto &f : *files) {
        if (f.done) continue;
        const size_t slash = f.out_path.rfind('/'), dot = f.out_path.rfind('.');
        const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
        auto [at, fresh] = writer.emplace(any_extension && has_ext ? f.out_path.substr(0, dot) : f.out_path, f.name);
        if (fresh) continue;
        f.done = true;
        f.text = "batch: " + f.name + " would write " + (any_extension ? at->first + ".*" : f.out_path) + ", which " +
                 at->second + " writes";
    }
    return true;
}

// Below OUT_DIR, each directory that holds a file of the tree. Failures
// show up per file.
void make_sub_dirs(const std::string &out_root, const std::vector<BatchFile> &files) {
    std::set<std::string> made;
    for (const auto &f : files) {
        if (f.done) continue;
        for (size_t slash = f.name.find('/'); slash != std::string::npos; slash = f.name.find('/', slash + 1)) {
            std::string sub = f.name.substr(0, slash);
            if (made.insert(sub).second) mkdir((out_root + "/" + sub).c_str(), 0777);
        }
    }
}

int list_only(const std::vector<BatchFile> &files, bool json) {
    int rc = kExitOk;
    for (const auto &f : files) {
        if (json && f.done) {
            printf("%s\n", json_line(f.name, false, f.text).c_str());
        } else if (json) {
            // The work each file is likely to take, for a front-end that
            // hands the files out itself and starts the largest first.
            struct stat st;
            const int64_t work = stat(f.in_path.c_str(), &st) == 0 ? work_estimate(f.in_path, (int64_t)st.st_size) : 0;
            printf("%s\n", json_line(f.name, true, "{\"work\":" + std::to_string(work) + "}").c_str());
        } else if (!f.done) {
            printf("%s\n", f.name.c_str());
        }
        if (f.done) {
            fflush(stdout);
            print_error(f.text);
            rc = kExitFailed;
        }
    }
    return rc;
}

} // namespace

// Makes an output directory (one level, like the library's batch); "" when
// it is there as a directory afterwards, else the one line that ends the run
// before any file is tried.
std::string make_dir(const std::string &out_root) {
    if (mkdir(out_root.c_str(), 0777) == 0) return "";
    int why = errno;
    struct stat st;
    if (why == EEXIST && stat(out_root.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return "";
        why = ENOTDIR;
    }
    return "cannot make output dir " + out_root + " (" + strerror(why) + ")";
}

// Nothing is written, OUT_DIR included, until the listing has found an
// image and OUT_DIR stands as a directory.
int run_batch(const Settings &s, const Job &job) {
    if (tarvel_same_file(s.in.c_str(), s.out.c_str()) && !s.in_place) {
        print_error("batch: OUT_DIR is IN_DIR, so every original would be replaced; give --in-place to do that");
        return kExitUsage;
    }
    std::vector<BatchFile> files;
    if (!list_files(s.in, s.out, s.recursive, s.to, s.look_formats != 0, &files)) {
        print_error("batch: cannot open input dir " + s.in);
        return kExitFailed;
    }
    if (files.empty()) {
        print_error("batch: no images found in " + s.in);
        return kExitFailed;
    }
    if (s.list_only) return list_only(files, s.json);
    std::string why = make_dir(s.out);
    if (!why.empty()) {
        print_error("batch: " + why);
        return kExitFailed;
    }
    make_sub_dirs(s.out, files);
    return run_pool(std::move(files), job, s.jobs > 0 ? s.jobs : cpu_count(), s);
}

} // namespace tarvel_cli
