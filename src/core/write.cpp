// Putting an encoded file at its path whole or not at all.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "core/errors.h"
#include "core/io.h"

// The system's reason for an errno value ("No space left on device").
static const char *reason(int err, char *buf, size_t size) { return strerror_r(err, buf, size); }

static void set_io_err(const char *what, const char *output_path, int err) {
    char buf[128];
    set_err("%s %s (%s)", what, output_path, reason(err, buf, sizeof buf));
}

bool same_file(const char *a, const char *b) {
    struct stat sa, sb;
    if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Where a write to path lands: path itself, or, when path is a symbolic
// link, the end of its chain of links (relative links read from the link's
// own directory), so that the link stays and what it points to is
// replaced. Returns 0 with the path in out, or an errno value.
static int resolve_links(const char *path, char *out, size_t size) {
    if (strlen(path) >= size) return ENAMETOOLONG;
    strcpy(out, path);
    for (int hops = 0;; ++hops) {
        struct stat st;
        if (lstat(out, &st) != 0 || !S_ISLNK(st.st_mode)) return 0;
        if (hops == 40) return ELOOP;
        char link[PATH_MAX];
        ssize_t n = readlink(out, link, sizeof link);
        if (n < 0) return errno;
        if ((size_t)n >= sizeof link) return ENAMETOOLONG;
        link[n] = '\0';
        const char *slash = strrchr(out, '/');
        size_t dir = link[0] == '/' || !slash ? 0 : (size_t)(slash - out) + 1;
        if (dir + (size_t)n >= size) return ENAMETOOLONG;
        memmove(out + dir, link, (size_t)n + 1);
    }
}

// Creates a new file named .tarvel-<pid>-XXXXXX (the writer's process id,
// six random letters and digits) in the directory of target, with O_EXCL
// so that it is this call's own. The process id lets a later run tell a
// temporary file whose writer died (remove_stale_temps). Mode 0666 before
// the umask, as fopen gives. Returns the descriptor with the name in tmp,
// or -1 with errno set.
static int create_temp(const char *target, char *tmp, size_t size) {
    const char *slash = strrchr(target, '/');
    size_t dir = slash ? (size_t)(slash - target) + 1 : 0;
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    char prefix[40];
    const int prefix_len = snprintf(prefix, sizeof prefix, ".tarvel-%ld-", (long)getpid());
    if (dir + (size_t)prefix_len + 7 > size) return errno = ENAMETOOLONG, -1;
    memcpy(tmp, target, dir);
    for (int attempt = 0; attempt < 100; ++attempt) {
        uint64_t r = 0;
        if (getrandom(&r, sizeof r, GRND_NONBLOCK) != (ssize_t)sizeof r) {
            struct timespec ts;
            clock_gettime(CLOCK_MONOTONIC, &ts);
            r = (uint64_t)ts.tv_nsec * 0x9E3779B97F4A7C15ull ^ (uint64_t)getpid() << 32 ^ (uint64_t)attempt;
        }
        char *p = tmp + dir;
        memcpy(p, prefix, (size_t)prefix_len);
        for (int i = 0; i < 6; ++i, r /= 62) p[prefix_len + i] = letters[r % 62];
        p[prefix_len + 6] = '\0';
        int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}

long temp_writer(const char *name) {
    if (strncmp(name, ".tarvel-", 8) != 0) return 0;
    long pid = 0;
    const char *p = name + 8;
    for (; *p >= '0' && *p <= '9'; ++p) {
        pid = pid * 10 + (*p - '0');
        if (pid > 1L << 30) return 0;
    }
    if (p == name + 8 || (*p != '-' && *p != '.' && *p != '\0')) return 0;
    return pid;
}

int remove_stale_temps(const char *dir) {
    DIR *d = opendir(dir);
    if (!d) return 0;
    int removed = 0;
    const int fd = dirfd(d);
    while (struct dirent *e = readdir(d)) {
        const long pid = temp_writer(e->d_name);
        // A writer that is gone: no process of that id (a process that has
        // the id again keeps the file, which errs on the safe side).
        if (pid <= 0 || kill((pid_t)pid, 0) == 0 || errno != ESRCH) continue;
        struct stat st;
        if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
            continue;
        if (unlinkat(fd, e->d_name, 0) == 0) ++removed;
    }
    closedir(d);
    return removed;
}

// Writes all of data to fd; 0, or the errno value of the write that failed.
static int write_all(int fd, const unsigned char *data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size < ((size_t)1 << 30) ? size : (size_t)1 << 30);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return ENOSPC;
        data += n;
        size -= (size_t)n;
    }
    return 0;
}

// The file is written next to its destination and renamed over it only
// once complete and closed without error, so that a reader (or a crash, or
// a full disk) never sees part of it, and a failure leaves whatever stood
// at the path as it was. A file that is replaced keeps its permission bits
// (and, where the caller may, its owner), and is flushed to disk before the
// rename so that a power cut cannot leave an empty file where it stood.
// Two writers of one path each leave a whole file; the last rename wins.
int64_t write_output(const char *output_path, const unsigned char *data, size_t size) {
    struct stat old;
    bool replacing = stat(output_path, &old) == 0;
    // A FIFO would block the caller, and a directory or a device is not a
    // file to replace: refused before anything is opened.
    if (replacing && !S_ISREG(old.st_mode)) return set_err("cannot write %s (not a regular file)", output_path), -1;

    char target[PATH_MAX], tmp[PATH_MAX];
    int err = resolve_links(output_path, target, sizeof target);
    if (err) return set_io_err("cannot write", output_path, err), -1;
    int fd = create_temp(target, tmp, sizeof tmp);
    if (fd < 0) return set_io_err("cannot write", output_path, errno), -1;

    const char *what = "short write";
    err = 0;
    if (replacing) {
        if (old.st_uid != geteuid() || old.st_gid != getegid()) (void)!fchown(fd, old.st_uid, old.st_gid);
        if (fchmod(fd, old.st_mode & 07777) != 0) err = errno, what = "cannot write";
    }
    if (!err) err = write_all(fd, data, size);
    if (!err && replacing && fsync(fd) != 0) err = errno;
    if (close(fd) != 0 && !err && errno != EINTR) err = errno;
    if (!err && rename(tmp, target) != 0) err = errno, what = "cannot write";
    if (err) {
        unlink(tmp);
        return set_io_err(what, output_path, err), -1;
    }
    return (int64_t)size;
}
