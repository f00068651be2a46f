// File-system faults: no call may report success for a file that was not
// written whole. Outputs to a missing folder and to /dev/full (every format,
// small and large images, every operation), an output equal to the input,
// and inputs that shrink or vanish between the size probe and the read.
// The last two are made deterministic by interposing open() and fopen() in
// this test binary: the library's calls reach these definitions first.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>

#include "fixtures.h"
#include "isolate.h"
#include "tarvel_testing.h"
#include "tarvel.h"
#include "verify.h"

namespace {

// Armed by a test: before the n-th open of `path` (1-based, counting open
// and fopen alike), `action` runs once.
struct open_hook {
    std::string path;
    int before_open = 0;
    std::function<void()> action;
    int opens = 0;
} hook;

void on_open(const char *path) {
    if (hook.before_open == 0 || !path || hook.path != path) return;
    if (++hook.opens == hook.before_open) {
        hook.before_open = 0;
        hook.action();
    }
}

}  // namespace

extern "C" int open(const char *path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list ap;
        va_start(ap, flags);
        mode = (mode_t)va_arg(ap, int);
        va_end(ap);
    }
    on_open(path);
    static auto real = (int (*)(const char *, int, ...))dlsym(RTLD_NEXT, "open");
    return real(path, flags, mode);
}

extern "C" FILE *fopen(const char *path, const char *mode) {
    on_open(path);
    static auto real = (FILE * (*)(const char *, const char *)) dlsym(RTLD_NEXT, "fopen");
    return real(path, mode);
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
                EXPECT_NE(std::string(tarvel_last_error()), "");
                EXPECT_EQ(tt::error_text_problem(), "");
                EXPECT_STREQ(tarvel_stats(), "{}");
            }
}

TEST(FsFaults, DevFullInEveryOutputFormat) {
    // /dev/full takes no extension, so the input's format picks the writer:
    // one input per format, small and large.
    testimg::temp_dir dir;
    const std::pair<std::string, fx::bytes> inputs[] = {
        {"s.png", fx::png(5, 4, 6)},      {"l.png", fx::png(300, 200, 2)}, {"s.jpg", fx::jpeg(8, 8)},
        {"l.jpg", fx::jpeg(400, 300)},    {"s.bmp", fx::bmp24(5, 4)},      {"l.bmp", fx::bmp24(300, 200)},
    };
    for (const auto &[name, bytes] : inputs) {
        std::string in = dir / name;
        testimg::write_file(in, bytes);
        for (const auto &o : operations) {
            SCOPED_TRACE(std::string(o.name) + " " + name);
            tarvel_init();
            EXPECT_EQ(o.call(in.c_str(), "/dev/full"), 0) << "a write to /dev/full reported success";
            EXPECT_NE(std::string(tarvel_last_error()), "");
            EXPECT_STREQ(tarvel_stats(), "{}");
        }
    }
}

TEST(FsFaults, OutputEqualToInput) {
    testimg::temp_dir dir;
    for (const auto &o : operations)
        for (const char *name : {"a.png", "a.jpg", "a.bmp"}) {
            SCOPED_TRACE(std::string(o.name) + " " + name);
            std::string path = dir / name;
            fx::bytes file = name[2] == 'p' ? fx::png(40, 30, 6) : name[2] == 'j' ? fx::jpeg(40, 30) : fx::bmp24(40, 30);
            testimg::write_file(path, file);
            tarvel_init();
            ASSERT_EQ(o.call(path.c_str(), path.c_str()), 1) << tarvel_last_error();
            verify::image img;
            std::string why;
            verify::kind k = name[2] == 'p' ? verify::kind::png : name[2] == 'j' ? verify::kind::jpeg : verify::kind::bmp;
            EXPECT_TRUE(verify::read_output(path, k, &img, &why)) << why;
            EXPECT_EQ(tt::stats(), record::of((int64_t)file.size(), testimg::size_of(path)));
        }
}

TEST(FsFaults, InputChangingBetweenProbeAndRead) {
    // The loader opens the input twice: once for its size, once to read it.
    testimg::temp_dir dir;
    std::string in = dir / "in.png", out = dir / "out.png";
    fx::bytes file = fx::png(40, 30, 6);
    const struct {
        const char *what;
        std::function<void()> action;
    } changes[] = {
        {"shrinks to half", [&] { (void)truncate(in.c_str(), (off_t)file.size() / 2); }},
        {"shrinks to nothing", [&] { (void)truncate(in.c_str(), 0); }},
        {"vanishes", [&] { unlink(in.c_str()); }},
    };
    for (const auto &c : changes)
        for (const auto &o : operations) {
            SCOPED_TRACE(std::string(o.name) + ": the input " + c.what);
            testimg::write_file(in, file);
            remove(out.c_str());
            hook = {in, 2, c.action};
            tarvel_init();
            int r = o.call(in.c_str(), out.c_str());
            hook.before_open = 0;
            EXPECT_EQ(r, 0);
            EXPECT_EQ(std::string(tarvel_last_error()), "cannot read " + in);
            EXPECT_EQ(testimg::size_of(out), -1) << "an output was written";
        }

    // Vanishing after the load, before the operation's own size probe: the
    // image is written, the statistics are left alone.
    for (const auto &o : operations) {
        SCOPED_TRACE(std::string(o.name) + ": the input vanishes after the load");
        testimg::write_file(in, file);
        hook = {in, 3, [&] { unlink(in.c_str()); }};
        tarvel_init();
        int r = o.call(in.c_str(), out.c_str());
        hook.before_open = 0;
        EXPECT_EQ(r, 1) << tarvel_last_error();
        EXPECT_STREQ(tarvel_stats(), "{}");
        verify::image img;
        std::string why;
        EXPECT_TRUE(verify::read_output(out, verify::kind::png, &img, &why)) << why;
    }
}

}  // namespace
