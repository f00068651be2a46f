// The eight functions run on the caller's thread alone, on every path that
// has threads when the options ask for them: this executable defines
// pthread_create, so every thread the library (or libstdc++ on its behalf)
// starts is counted here before the real one starts it. The options API
// with threads asked for is the check that the count sees them at all.

#include "support/testimg.h"
#include "tarvel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <dlfcn.h>
#include <pthread.h>
#include <string>

namespace {

std::atomic<int> threads_started{0};

} // namespace

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg) {
    using real_create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static const real_create real = (real_create)dlsym(RTLD_NEXT, "pthread_create");
    threads_started.fetch_add(1);
    return real ? real(thread, attr, start, arg) : EAGAIN;
}

namespace {

// Large enough for the JPEG encoder's bands, the resize's rows and the
// PNG search's estimates side by side.
testimg::rgba busy_picture() {
    return testimg::make(1000, 800, [](int x, int y) {
        const unsigned v = (unsigned)(x * 7 + y * 13) ^ (unsigned)(x * y);
        return testimg::px{(unsigned char)(x / 6), (unsigned char)(v >> 3), (unsigned char)((x + y) / 11),
                           (unsigned char)(200 + (v & 31))};
    });
}

struct fixtures {
    testimg::temp_dir dir;
    std::string png, jpeg420, jpeg422, progressive;
    fixtures()
        : png(dir / "in.png"), jpeg420(dir / "in420.jpg"), jpeg422(dir / "in422.jpg"), progressive(dir / "p.jpg") {
        const testimg::rgba pic = busy_picture();
        testimg::write_png(png, pic);
        testimg::jpeg_options j;
        testimg::write_file(jpeg420, testimg::encode_jpeg(pic, j));
        j.luma_v = 1;
        testimg::write_file(jpeg422, testimg::encode_jpeg(pic, j));
        j.progressive = true;
        testimg::write_file(progressive, testimg::encode_jpeg(pic, j));
    }
};

TEST(NoThreads, TheEightFunctionsStartNone) {
    fixtures f;
    struct call {
        const char *name;
        int (*run)(const fixtures &f, const std::string &out);
        const char *out;
    };
    const call calls[] = {
        {"lossless PNG",
         [](const fixtures &f, const std::string &o) { return tarvel_lossless(f.png.c_str(), o.c_str()); }, "a.png"},
        {"quality PNG",
         [](const fixtures &f, const std::string &o) { return tarvel_quality(f.png.c_str(), o.c_str(), 75); }, "b.png"},
        {"PNG to JPEG",
         [](const fixtures &f, const std::string &o) { return tarvel_quality(f.png.c_str(), o.c_str(), 75); }, "c.jpg"},
        {"4:2:0 JPEG",
         [](const fixtures &f, const std::string &o) { return tarvel_quality(f.jpeg420.c_str(), o.c_str(), 75); },
         "d.jpg"},
        {"4:2:2 JPEG",
         [](const fixtures &f, const std::string &o) { return tarvel_quality(f.jpeg422.c_str(), o.c_str(), 75); },
         "e.jpg"},
        {"progressive JPEG",
         [](const fixtures &f, const std::string &o) { return tarvel_quality(f.progressive.c_str(), o.c_str(), 92); },
         "f.jpg"},
        {"lossless JPEG",
         [](const fixtures &f, const std::string &o) { return tarvel_lossless(f.progressive.c_str(), o.c_str()); },
         "g.jpg"},
        {"target size",
         [](const fixtures &f, const std::string &o) { return tarvel_target_size(f.png.c_str(), o.c_str(), 150000); },
         "h.jpg"},
        {"WebP", [](const fixtures &f, const std::string &o) { return tarvel_quality(f.png.c_str(), o.c_str(), 75); },
         "i.webp"},
        {"AVIF",
         [](const fixtures &f, const std::string &o) { return tarvel_quality(f.jpeg420.c_str(), o.c_str(), 60); },
         "j.avif"},
    };
    for (const call &c : calls) {
        SCOPED_TRACE(c.name);
        threads_started = 0;
        EXPECT_EQ(c.run(f, f.dir / c.out), 1) << tarvel_last_error();
        EXPECT_EQ(threads_started.load(), 0);
    }
    testimg::temp_dir batch_out;
    threads_started = 0;
    EXPECT_GE(tarvel_batch(f.dir.path().c_str(), batch_out.path().c_str(), 75), 0) << tarvel_last_error();
    EXPECT_EQ(threads_started.load(), 0);
}

// The same kinds of work through the options API with threads asked for:
// the count sees the threads the library starts.
TEST(NoThreads, ThreadsAskedForAreCounted) {
    fixtures f;
    struct job {
        const char *name;
        const std::string *in;
        const char *out;
        int operation, quality, max_width;
    };
    const job jobs[] = {
        {"lossless PNG", &f.png, "a.png", TARVEL_OP_LOSSLESS, 0, 0},
        {"4:2:2 JPEG", &f.jpeg422, "b.jpg", TARVEL_OP_QUALITY, 75, 0},
        {"JPEG shrunk", &f.jpeg420, "c.jpg", TARVEL_OP_QUALITY, 80, 700},
    };
    for (const job &j : jobs) {
        SCOPED_TRACE(j.name);
        tarvel_options o;
        ASSERT_EQ(tarvel_options_init(&o), 1);
        o.operation = j.operation;
        if (j.quality) o.quality = j.quality;
        o.max_width = j.max_width;
        o.threads = 4;
        threads_started = 0;
        EXPECT_EQ(tarvel_compress(j.in->c_str(), (f.dir / j.out).c_str(), &o, nullptr), 1) << tarvel_last_error();
        EXPECT_GT(threads_started.load(), 0);
    }
}

} // namespace
