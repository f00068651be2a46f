// File-system faults: no call may report success for a file that was not
// written whole, and no failure may destroy what stood at the output path.
// Outputs to a missing folder, a full disk, a FIFO, a directory, a device
// and a symbolic link; an output equal to the input; two writers of one
// output; an input that changes while it is read; kill -9 of the command in
// the middle of a batch. The full disk and the changing input are made
// deterministic by interposing write() and open() in this test binary: the
// library's calls reach these definitions first.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <set>
#include <thread>

#include "fixtures.h"
#include "isolate.h"
#include "tarvel_testing.h"
#include "testimg.h"
#include "tarvel.h"
#include "verify.h"

namespace {

// Armed by a test: after the n-th open of `path` (1-based), `action` runs
// once. Every open of `path` is counted.
struct open_hook {
    std::string path;
    int after_open = 0;
    std::function<void()> action;
    int opens = 0;
} hook;

// Armed by a test: writes to descriptors above 2 take `space` more bytes in
// all, then fail with ENOSPC.
struct disk {
    bool full = false;
    size_t space = 0;
} g_disk;

} // namespace

extern "C" int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = (mode_t)va_arg(ap, int);
        va_end(ap);
    }
    static auto real = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open");
    int fd = real(path, flags, mode);
    if (!hook.path.empty() && hook.path == path && ++hook.opens == hook.after_open) {
        int saved = errno;
        hook.action();
        errno = saved;
    }
    return fd;
}

extern "C" ssize_t write(int fd, const void *buf, size_t n) {
    static auto real = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
    if (g_disk.full && fd > 2) {
        if (g_disk.space == 0) return errno = ENOSPC, -1;
        if (n > g_disk.space) n = g_disk.space;
        ssize_t r = real(fd, buf, n);
        if (r > 0) g_disk.space -= (size_t)r;
        return r;
    }
    return real(fd, buf, n);
}

namespace {

using op = std::function<int(const char *in, const char *out)>;

const struct {
    const char *name;
    op call;
} operations[] = {
    {"lossless", [](const char *i, const char *o) { return tarvel_lossless(i, o); }},
    {"quality", [](const char *i, const char *o) { return tarvel_quality(i, o, 75); }},
    {"target_size", [](const char *i, const char *o) { return tarvel_target_size(i, o, 1 << 30); }},
};

std::set<std::string> entries(const std::string &dir) {
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.insert(e->d_name);
        closedir(d);
    }
    return names;
}

verify::kind kind_of(const std::string &name) {
    std::string ext = name.substr(name.rfind('.') + 1);
    return ext == "png" ? verify::kind::png : ext == "jpg" ? verify::kind::jpeg : verify::kind::bmp;
}

TEST(FsFaults, OutputIntoAMissingFolder) {
    testimg::temp_dir dir;
    std::string small = dir / "small.png", large = dir / "large.png";
    testimg::write_file(small, fx::png(5, 4, 6));
    testimg::write_file(large, fx::png(300, 200, 6));
    for (const auto &o : operations)
        for (const std::string &in : {small, large})
            for (const char *ext : {".png", ".jpg", ".bmp"}) {
                std::string out = dir / "missing/out" + std::string(ext);
                SCOPED_TRACE(std::string(o.name) + " " + in + " -> " + out);
                tarvel_init();
                EXPECT_EQ(o.call(in.c_str(), out.c_str()), 0);
                EXPECT_EQ(std::string(tarvel_last_error()), "cannot write " + out + " (No such file or directory)");
                EXPECT_STREQ(tarvel_stats(), "{}");
            }
}

// A disk that fills up before the file is whole (at once, or after a few
// bytes, or after most of a large file): every operation and format fails
// with the system's reason, whatever stood at the output (another file, or
// the input itself) is intact, and no temporary file is left.
TEST(FsFaults, FullDiskKeepsWhatStoodThere) {
    testimg::temp_dir dir;
    const fx::bytes old = {'o', 'l', 'd', ' ', 'c', 'o', 'n', 't', 'e', 'n', 't'};
    const std::pair<const char *, fx::bytes> inputs[] = {
        {"s.png", fx::png(5, 4, 6)},
        {"l.png", fx::png(300, 200, 2)},
        {"l.jpg", fx::jpeg(400, 300)},
        {"s.bmp", fx::bmp24(5, 4)},
    };
    for (const auto &[name, bytes] : inputs)
        for (const char *ext : {"png", "jpg", "bmp"})
            for (const auto &o : operations)
                for (size_t space : {(size_t)0, (size_t)100, (size_t)20000})
                    for (bool in_place : {false, true}) {
                        std::string in = dir / name;
                        if (in_place && std::string(name).substr(2) != ext) continue;
                        std::string out = in_place ? in : dir / (std::string("out.") + ext);
                        SCOPED_TRACE(std::string(o.name) + " " + name + " -> " + ext + " space " +
                                     std::to_string(space) + (in_place ? " in place" : ""));
                        testimg::write_file(in, bytes);
                        if (!in_place) testimg::write_file(out, old);
                        const std::set<std::string> before = entries(dir.path());
                        tarvel_init();
                        g_disk = {true, space};
                        int r = o.call(in.c_str(), out.c_str());
                        g_disk = {};
                        if (r == 1) {
                            // The encoding fitted in the space left.
                            EXPECT_LT(testimg::size_of(out), (int64_t)space);
                            continue;
                        }
                        EXPECT_EQ(std::string(tarvel_last_error()),
                                  "short write " + out + " (No space left on device)");
                        EXPECT_STREQ(tarvel_stats(), "{}");
                        EXPECT_EQ(testimg::read_file(out), in_place ? bytes : old);
                        EXPECT_EQ(entries(dir.path()), before) << "a temporary file was left";
                    }
}

// Outputs that are not regular files are refused before anything is opened
// for writing (a FIFO without a reader would block the call for ever), and
// stay what they were.
TEST(FsFaults, NonRegularOutputsAreRefused) {
    testimg::temp_dir dir;
    std::string in = dir / "in.png", fifo = dir / "fifo.png", sub = dir / "sub.png";
    testimg::write_file(in, fx::png(20, 10, 6));
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    for (const std::string &out : {fifo, sub, std::string("/dev/null")})
        for (const auto &o : operations) {
            SCOPED_TRACE(std::string(o.name) + " -> " + out);
            tt::outcome got = tt::run_isolated([&] { return o.call(in.c_str(), out.c_str()); }, 10);
            ASSERT_TRUE(got.finished) << (got.timed_out ? "blocked" : "crashed");
            EXPECT_EQ(got.result, 0);
            EXPECT_EQ(got.text, "cannot write " + out + " (not a regular file)");
        }
    struct stat st;
    ASSERT_EQ(lstat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"in.png", "fifo.png", "sub.png"}));
    EXPECT_EQ(entries(sub), std::set<std::string>{});
}

// A symbolic link to a regular file (absolute, relative, a chain of two, or
// dangling) is replaced where it points; the link stays a link.
TEST(FsFaults, SymbolicLinkOutputIsReplacedWhereItPoints) {
    testimg::temp_dir dir;
    std::string in = dir / "in.png";
    testimg::write_file(in, fx::png(20, 10, 6));
    ASSERT_EQ(mkdir((dir / "real").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dir / "links").c_str(), 0755), 0);
    const struct {
        const char *link;
        const char *points_to; // as written in the link
        const char *target;    // the file that must receive the image
        bool exists;
    } cases[] = {
        {"links/abs.png", nullptr, "real/a.png", true},
        {"links/rel.png", "../real/b.png", "real/b.png", true},
        {"links/chain.png", "rel.png", "real/b.png", true},
        {"links/dangling.png", "../real/new.png", "real/new.png", false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.link);
        std::string link = dir / c.link, target = dir / c.target;
        if (c.exists) testimg::write_file(target, {'o', 'l', 'd'});
        std::string to = c.points_to ? c.points_to : target;
        ASSERT_EQ(symlink(to.c_str(), link.c_str()), 0);
        ASSERT_EQ(tarvel_lossless(in.c_str(), link.c_str()), 1) << tarvel_last_error();
        struct stat st;
        ASSERT_EQ(lstat(link.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
        verify::image img;
        std::string why;
        EXPECT_TRUE(verify::read_output(target, verify::kind::png, &img, &why)) << why;
        EXPECT_EQ(img.width, 20);
    }
    EXPECT_EQ(entries(dir / "real"), (std::set<std::string>{"a.png", "b.png", "new.png"}));
}

// A new output gets 0666 less the umask; a replaced one keeps its bits.
TEST(FsFaults, Permissions) {
    testimg::temp_dir dir;
    std::string in = dir / "in.png", fresh = dir / "fresh.png", kept = dir / "kept.png";
    testimg::write_file(in, fx::png(8, 8, 6));
    testimg::write_file(kept, {'x'});
    ASSERT_EQ(chmod(kept.c_str(), 0604), 0);
    mode_t old_mask = umask(027);
    int r1 = tarvel_lossless(in.c_str(), fresh.c_str());
    int r2 = tarvel_lossless(in.c_str(), kept.c_str());
    umask(old_mask);
    ASSERT_EQ(r1, 1) << tarvel_last_error();
    ASSERT_EQ(r2, 1) << tarvel_last_error();
    struct stat st;
    ASSERT_EQ(stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    ASSERT_EQ(stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_GT(st.st_size, 1);
}

TEST(FsFaults, OutputEqualToInput) {
    testimg::temp_dir dir;
    for (const auto &o : operations)
        for (const char *name : {"a.png", "a.jpg", "a.bmp"}) {
            SCOPED_TRACE(std::string(o.name) + " " + name);
            std::string path = dir / name;
            fx::bytes file = name[2] == 'p'   ? fx::png(40, 30, 6)
                             : name[2] == 'j' ? fx::jpeg(40, 30)
                                              : fx::bmp24(40, 30);
            testimg::write_file(path, file);
            tarvel_init();
            ASSERT_EQ(o.call(path.c_str(), path.c_str()), 1) << tarvel_last_error();
            verify::image img;
            std::string why;
            EXPECT_TRUE(verify::read_output(path, kind_of(name), &img, &why)) << why;
            std::string want = "{\"input_size\":" + std::to_string(file.size()) +
                               ",\"output_size\":" + std::to_string(testimg::size_of(path)) + ",";
            EXPECT_EQ(std::string(tarvel_stats()).rfind(want, 0), 0u) << tarvel_stats();
        }
}

// A budget that cannot be met, with the input as the output (by the same
// name or another name of the same file): the input is left as it was.
// Into another path the last trial is written, as always.
TEST(FsFaults, InPlaceTargetMissLeavesTheInput) {
    testimg::temp_dir dir;
    for (const char *name : {"a.png", "a.jpg", "a.bmp"}) {
        SCOPED_TRACE(name);
        std::string path = dir / name, alias = dir / (std::string("alias-") + name),
                    other = dir / (std::string("o-") + name);
        fx::bytes file = name[2] == 'p' ? fx::png(40, 30, 6) : name[2] == 'j' ? fx::jpeg(40, 30) : fx::bmp24(40, 30);
        testimg::write_file(path, file);
        ASSERT_EQ(link(path.c_str(), alias.c_str()), 0);
        for (const std::string &out : {path, alias}) {
            EXPECT_EQ(tarvel_target_size(path.c_str(), out.c_str(), 10), 0);
            EXPECT_EQ(
                std::string(tarvel_last_error()).rfind("target_size: could not get output <= 10 bytes (best: ", 0), 0u)
                << tarvel_last_error();
            EXPECT_EQ(testimg::read_file(path), file);
        }
        EXPECT_EQ(tarvel_target_size(path.c_str(), other.c_str(), 10), 0);
        verify::image img;
        std::string why;
        EXPECT_TRUE(verify::read_output(other, kind_of(name), &img, &why)) << why;
        EXPECT_LT(testimg::size_of(other), (int64_t)file.size());
    }
}

// The input is opened once per call; one that shrinks or vanishes once
// opened cannot give two answers: a failure naming it and nothing written,
// or the image as it was read.
TEST(FsFaults, InputIsReadOnce) {
    testimg::temp_dir dir;
    std::string in = dir / "in.png", out = dir / "out.png";
    fx::bytes file = fx::png(40, 30, 6);
    for (const auto &o : operations) {
        SCOPED_TRACE(o.name);
        testimg::write_file(in, file);
        hook = {in, 0, nullptr};
        ASSERT_EQ(o.call(in.c_str(), out.c_str()), 1) << tarvel_last_error();
        EXPECT_EQ(hook.opens, 1);
        hook = {};
    }
    const struct {
        const char *what;
        std::function<void()> action;
        int result;
    } changes[] = {
        {"shrinks to half", [&] { (void)truncate(in.c_str(), (off_t)file.size() / 2); }, 0},
        {"shrinks to nothing", [&] { (void)truncate(in.c_str(), 0); }, 0},
        {"vanishes", [&] { unlink(in.c_str()); }, 1},
    };
    for (const auto &c : changes)
        for (const auto &o : operations) {
            SCOPED_TRACE(std::string(o.name) + ": the input " + c.what + " once opened");
            testimg::write_file(in, file);
            remove(out.c_str());
            hook = {in, 1, c.action};
            tarvel_init();
            int r = o.call(in.c_str(), out.c_str());
            hook = {};
            EXPECT_EQ(r, c.result);
            if (c.result == 0) {
                // Shrunk before its size was taken, the file is what was read.
                std::string text = tarvel_last_error();
                EXPECT_TRUE(text.rfind("cannot read " + in + " (", 0) == 0 ||
                            text.rfind("cannot decode " + in + " (", 0) == 0)
                    << text;
                EXPECT_EQ(testimg::size_of(out), -1) << "an output was written";
            } else {
                EXPECT_EQ(std::string(tarvel_stats()).rfind("{\"input_size\":" + std::to_string(file.size()) + ",", 0),
                          0u);
            }
        }
}

// Two processes writing one output over and over, each from its own input:
// the file is always one of the two whole images, and each process's
// statistics give the size of the file it wrote.
TEST(FsFaults, TwoWritersOfOneOutput) {
    testimg::temp_dir dir;
    std::string a = dir / "a.png", b = dir / "b.png", out = dir / "out.png";
    testimg::write_file(a, fx::png(64, 48, 6));
    testimg::write_file(b, fx::png(30, 90, 2));
    int64_t size_a = 0, size_b = 0;
    ASSERT_EQ(tarvel_lossless(a.c_str(), out.c_str()), 1);
    size_a = testimg::size_of(out);
    ASSERT_EQ(tarvel_lossless(b.c_str(), out.c_str()), 1);
    size_b = testimg::size_of(out);
    ASSERT_NE(size_a, size_b);
    pid_t pids[2];
    for (int w = 0; w < 2; ++w) {
        pids[w] = fork();
        ASSERT_GE(pids[w], 0);
        if (pids[w] == 0) {
            const std::string &in = w ? b : a;
            std::string want = "\"output_size\":" + std::to_string(w ? size_b : size_a) + ",";
            for (int i = 0; i < 40; ++i)
                if (tarvel_lossless(in.c_str(), out.c_str()) != 1 ||
                    std::string(tarvel_stats()).find(want) == std::string::npos)
                    _exit(1);
            _exit(0);
        }
    }
    // Meanwhile the output is read: it is always whole.
    int bad = 0;
    for (int i = 0; i < 200; ++i) {
        int64_t s = testimg::size_of(out);
        if (s != size_a && s != size_b) ++bad;
    }
    for (pid_t pid : pids) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer saw a failure or foreign statistics";
    }
    EXPECT_EQ(bad, 0);
    verify::image img;
    std::string why;
    EXPECT_TRUE(verify::read_output(out, verify::kind::png, &img, &why)) << why;
    EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"a.png", "b.png", "out.png"}));
}

// kill -9 of the command in the middle of a batch: every file under an
// image name in the output folder is a whole image (what is left of an
// unfinished file is a temporary name that is not an image name).
TEST(FsFaults, KilledBatchLeavesNoPartialImage) {
    testimg::temp_dir dir;
    std::string src = dir / "src", dst = dir / "dst";
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    const int n = 24;
    for (int i = 0; i < n; ++i) {
        const char *ext = i % 3 == 0 ? "png" : i % 3 == 1 ? "jpg" : "bmp";
        std::string name = src + "/" + std::to_string(i) + "." + ext;
        testimg::write_file(name, i % 3 == 0   ? fx::png(600, 400, 6)
                                  : i % 3 == 1 ? fx::jpeg(900, 700)
                                               : fx::bmp24(700, 500));
    }
    for (int delay_ms : {40, 120, 300}) {
        SCOPED_TRACE("killed after " + std::to_string(delay_ms) + " ms");
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int null = ::open("/dev/null", O_WRONLY);
            dup2(null, 1);
            dup2(null, 2);
            execl(TARVEL_CLI, TARVEL_CLI, "batch", src.c_str(), dst.c_str(), "-q", "90", (char *)nullptr);
            _exit(127);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        const std::set<std::string> left = entries(dst);
        printf("killed after %d ms: %zu entries in the output folder\n", delay_ms, left.size());
        for (const std::string &name : left) {
            if (name.rfind(".tarvel-", 0) == 0) continue;
            SCOPED_TRACE(name);
            verify::image img;
            std::string why;
            EXPECT_TRUE(verify::read_output(dst + "/" + name, kind_of(name), &img, &why)) << why;
        }
    }
}

// A writer killed while it writes (here by SIGXFSZ, once its file passes
// 4 kB) leaves its temporary file, named with its process id; the next
// batch or directory run over that output folder removes it, and leaves
// the temporary files of live writers and other names alone.
TEST(FsFaults, TempFilesOfDeadWritersAreSweptByTheNextRun) {
    testimg::temp_dir dir;
    const std::string src = dir / "src", dst = dir / "dst";
    ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
    testimg::write_file(src + "/a.png", fx::png(600, 400, 6));
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "tarvel_batch" : "tarvel_compress_dir");
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            struct rlimit limit = {4096, 4096};
            setrlimit(RLIMIT_FSIZE, &limit);
            signal(SIGXFSZ, SIG_DFL);
            tarvel_lossless((src + "/a.png").c_str(), (dst + "/a.png").c_str());
            _exit(0);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
        const std::string dead = ".tarvel-" + std::to_string((long)pid) + "-";
        int left = 0;
        for (const std::string &name : entries(dst)) left += name.rfind(dead, 0) == 0 && name.size() == dead.size() + 6;
        ASSERT_EQ(left, 1) << "the killed writer's temporary file, named with its pid";
        const std::string live = ".tarvel-" + std::to_string((long)getpid()) + "-abcdef";
        testimg::write_file(dst + "/" + live, {1});
        testimg::write_file(dst + "/.tarvel-notapid", {1});
        if (run == 0) {
            EXPECT_EQ(tarvel_batch(src.c_str(), dst.c_str(), 80), 1) << tt::last_error();
        } else {
            EXPECT_EQ(tarvel_compress_dir(src.c_str(), dst.c_str(), nullptr, 0, 0, nullptr, nullptr), 1)
                << tt::last_error();
        }
        const std::set<std::string> after = entries(dst);
        for (const std::string &name : after) EXPECT_NE(name.rfind(dead, 0), 0u) << name;
        EXPECT_TRUE(after.count(live)) << "a live writer's file stays";
        EXPECT_TRUE(after.count(".tarvel-notapid"));
        EXPECT_TRUE(after.count("a.png"));
        remove((dst + "/" + live).c_str());
    }
}

} // namespace
