// Many threads calling the library at once, each on its own files: every
// thread must get what the same calls give when made one at a time, on one
// thread, down to the bytes written, and read back its own statistics and
// error texts. Built and run in every configuration; the ThreadSanitizer
// build is where races show.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tarvel_testing.h"
#include "testimg.h"

using testimg::temp_dir;

namespace {

constexpr int kThreads = 16;
constexpr int kRounds = 50;

// What one call left for its host to see.
struct outcome {
    int rc = 0;
    std::string error, stats;
    testimg::bytes written;
    bool operator==(const outcome &) const = default;
};

std::string describe(const outcome &o) {
    return "rc " + std::to_string(o.rc) + ", error \"" + o.error + "\", stats " + o.stats + ", " +
           std::to_string(o.written.size()) + " bytes written";
}

std::string difference(const outcome &got, const outcome &alone) {
    std::string d = describe(got) + "; alone it gave " + describe(alone);
    if (got.written.size() == alone.written.size())
        for (size_t i = 0; i < got.written.size(); ++i)
            if (got.written[i] != alone.written[i]) return d + "; the bytes differ from offset " + std::to_string(i);
    return d;
}

using call_fn = std::function<int(const char *in, const char *out)>;

struct call {
    std::string name;
    std::string in, out;
    call_fn fn;
};

outcome run(const call &c) {
    tarvel_init();
    outcome o;
    o.rc = c.fn(c.in.c_str(), c.out.c_str());
    o.error = tt::last_error();
    o.stats = tt::stats();
    o.written = testimg::read_file(c.out);
    return o;
}

// One thread's work: quality, lossless and target size on an image of its
// own (its own size and format), a missing input, and a damaged copy of its
// image, each output to its own path.
std::vector<call> calls_for(int id, const temp_dir &dir) {
    static const char *const formats[] = {".png", ".jpg", ".bmp"};
    const std::string ext = formats[id % 3];
    const std::string in = dir / ("in" + ext), damaged = dir / ("damaged" + ext);
    testimg::rgba image = testimg::noise(20 + 3 * id, 12 + 2 * id, (uint32_t)id + 1, ext == ".png" && id % 2 == 1);
    if (ext == ".png") testimg::write_png(in, image, 4);
    if (ext == ".jpg") testimg::write_jpeg(in, image, 92);
    if (ext == ".bmp") testimg::write_bmp(in, image);
    testimg::bytes whole = testimg::read_file(in);
    whole.resize(whole.size() / 2);
    testimg::write_file(damaged, whole);

    const int q = 40 + id;
    // A budget the search has to work for: what quality 50 gives, so the
    // trials start above it and come down.
    const std::string probe = dir / "probe.jpg";
    const int target = tarvel_quality(in.c_str(), probe.c_str(), 50) == 1 ? (int)testimg::size_of(probe) : 1;
    return {
        {"quality", in, dir / "q.jpg", [q](const char *i, const char *o) { return tarvel_quality(i, o, q); }},
        {"quality to png", in, dir / "q.png", [q](const char *i, const char *o) { return tarvel_quality(i, o, q); }},
        {"lossless", in, dir / ("l" + ext), [](const char *i, const char *o) { return tarvel_lossless(i, o); }},
        {"lossless to png", in, dir / "l.png", [](const char *i, const char *o) { return tarvel_lossless(i, o); }},
        {"target", in, dir / "t.jpg",
         [target](const char *i, const char *o) { return tarvel_target_size(i, o, target); }},
        {"missing input", dir / "missing.png", dir / "m.jpg",
         [](const char *i, const char *o) { return tarvel_quality(i, o, 50); }},
        {"damaged input", damaged, dir / "d.png", [](const char *i, const char *o) { return tarvel_lossless(i, o); }},
    };
}

struct worker_result {
    std::vector<std::string> problems;
};

void run_worker(const std::vector<call> *calls, const std::vector<outcome> *expected, worker_result *r) {
    for (int round = 0; round < kRounds && r->problems.size() < 5; ++round)
        for (size_t i = 0; i < calls->size(); ++i) {
            outcome got = run((*calls)[i]);
            if (!(got == (*expected)[i]))
                r->problems.push_back("round " + std::to_string(round) + ", " + (*calls)[i].name + ": " +
                                      difference(got, (*expected)[i]));
        }
}

TEST(Threads, EachThreadGetsWhatItsCallsGiveAlone) {
    std::vector<std::unique_ptr<temp_dir>> dirs;
    std::vector<std::vector<call>> calls;
    std::vector<std::vector<outcome>> expected(kThreads);
    for (int t = 0; t < kThreads; ++t) {
        dirs.push_back(std::make_unique<temp_dir>());
        calls.push_back(calls_for(t, *dirs.back()));
        // The baseline: the same calls, one at a time on this thread.
        for (const call &c : calls.back()) expected[t].push_back(run(c));
    }
    // The baselines themselves must be the real thing, not a row of
    // failures: the images go through, the bad inputs fail with their texts.
    for (int t = 0; t < kThreads; ++t) {
        const std::vector<outcome> &e = expected[t];
        for (size_t i = 0; i < 5; ++i)
            ASSERT_EQ(e[i].rc, 1) << "thread " << t << ", " << calls[t][i].name << ": " << e[i].error;
        EXPECT_EQ(e[0].stats, record::of(testimg::size_of(calls[t][0].in), (int64_t)e[0].written.size()));
        EXPECT_EQ(e[5].rc, 0);
        EXPECT_EQ(e[5].error.rfind("cannot read " + calls[t][5].in + " (", 0), 0u) << e[5].error;
        EXPECT_EQ(e[6].rc, 0);
        EXPECT_EQ(e[6].error.rfind("cannot decode " + calls[t][6].in + " (", 0), 0u) << e[6].error;
    }

    std::vector<worker_result> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(run_worker, &calls[t], &expected[t], &results[t]);
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t)
        for (const auto &p : results[t].problems) ADD_FAILURE() << "thread " << t << ": " << p;
}

// A failure leaves the statistics of the thread's last success, and neither
// touches another thread's pair.
TEST(Threads, FailuresKeepTheThreadsOwnStatistics) {
    temp_dir dir;
    std::string seeded = tt::seed_stats(dir);
    ASSERT_NE(seeded, "{}");
    std::thread([&dir] {
        EXPECT_EQ(tt::stats(), "{}"); // a new thread starts with its own, empty pair
        EXPECT_EQ(tt::last_error(), "");
        std::string kept = tt::seed_stats(dir);
        std::string missing = dir / "missing.png";
        EXPECT_EQ(tarvel_quality(missing.c_str(), (dir / "o.jpg").c_str(), 50), 0);
        EXPECT_EQ(tt::last_error(), "cannot read " + missing + " (No such file or directory)");
        EXPECT_EQ(tt::stats(), kept);
    }).join();
    EXPECT_EQ(tt::stats(), seeded);
    EXPECT_EQ(tt::last_error(), "");
}

TEST(Threads, InitAndCleanupResetOnlyTheCallingThread) {
    for (auto reset : {+[] { tarvel_init(); }, +[] { tarvel_cleanup(); }}) {
        temp_dir dir;
        std::string seeded = tt::seed_stats(dir);
        tarvel_quality("/nonexistent/in.png", "/nonexistent/out.png", 50);
        std::string error = tt::last_error();
        ASSERT_NE(error, "");
        std::thread([&dir, reset] {
            tt::seed_stats(dir);
            tarvel_quality("/nonexistent/other.png", "/nonexistent/out.png", 50);
            reset();
            EXPECT_EQ(tt::last_error(), "");
            EXPECT_EQ(tt::stats(), "{}");
        }).join();
        EXPECT_EQ(tt::stats(), seeded);
        EXPECT_EQ(tt::last_error(), error);
    }
}

// The first AVIF calls of the process, made on many threads at once (half
// of them writing AVIF, half reading a file avifenc made), share the one
// load of libavif that the first of them starts: each gets the file the
// same call makes alone afterwards.
TEST(Threads, FirstAvifCallsAtOnceShareOneLoad) {
    constexpr int n = 8;
    temp_dir dir;
    std::vector<std::string> in(n), out(n), alone(n);
    for (int i = 0; i < n; ++i) {
        const std::string png = dir / ("in" + std::to_string(i) + ".png");
        testimg::write_png(png, testimg::noise(24 + i, 16 + i, (uint32_t)i + 1, i % 4 == 0), 4);
        const bool reads = i % 2 == 1;
        in[i] = reads ? dir / ("in" + std::to_string(i) + ".avif") : png;
        if (reads) {
            ASSERT_EQ(std::system(("avifenc -s 9 " + png + " " + in[i] + " >/dev/null 2>&1").c_str()), 0);
        }
        const std::string ext = reads ? ".png" : ".avif";
        out[i] = dir / ("out" + std::to_string(i) + ext);
        alone[i] = dir / ("alone" + std::to_string(i) + ext);
    }
    auto compress = [](const std::string &from, const std::string &to) {
        tarvel_options o;
        tarvel_options_init(&o);
        o.quality = 50;
        tarvel_result r;
        return tarvel_compress(from.c_str(), to.c_str(), &o, &r);
    };
    std::latch start(n);
    std::vector<int> rc(n, -1);
    std::vector<std::string> errors(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            rc[i] = compress(in[i], out[i]);
            errors[i] = tt::last_error();
        });
    for (auto &t : threads) t.join();
    for (int i = 0; i < n; ++i) {
        ASSERT_EQ(rc[i], 1) << in[i] << ": " << errors[i];
        ASSERT_EQ(compress(in[i], alone[i]), 1) << tt::last_error();
        const testimg::bytes got = testimg::read_file(out[i]);
        EXPECT_GT(got.size(), 0u);
        EXPECT_TRUE(got == testimg::read_file(alone[i])) << out[i];
    }
}

} // namespace
