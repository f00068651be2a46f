// Many threads calling the library at once, each on its own files: every
// thread must read back its own statistics and error texts. Built and run in
// every configuration; the ThreadSanitizer build is where races show.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tarvel_testing.h"
#include "testimg.h"

using testimg::temp_dir;

namespace {

constexpr int kThreads = 16;
constexpr int kRounds = 50;

struct worker_result {
    std::vector<std::string> problems;
    void check(bool ok, const std::string &what) {
        if (!ok && problems.size() < 5) problems.push_back(what);
    }
};

// One thread's rounds: quality to JPEG, lossless to PNG, a target size to
// JPEG, and a failing call whose text must name this thread's file.
void run_worker(int id, const std::string &in, const std::string &dir, worker_result *r) {
    const int64_t in_size = testimg::size_of(in);
    const std::string jpg = dir + "/q.jpg", png = dir + "/l.png", tgt = dir + "/t.jpg";
    const std::string missing = dir + "/missing-" + std::to_string(id) + ".png";
    for (int round = 0; round < kRounds; ++round) {
        r->check(tarvel_quality(in.c_str(), jpg.c_str(), 40 + id) == 1, "quality: " + tt::last_error());
        r->check(tt::stats() == tt::record(in_size, testimg::size_of(jpg)), "quality stats " + tt::stats());

        r->check(tarvel_lossless(in.c_str(), png.c_str()) == 1, "lossless: " + tt::last_error());
        r->check(tt::stats() == tt::record(in_size, testimg::size_of(png)), "lossless stats " + tt::stats());

        r->check(tarvel_target_size(in.c_str(), tgt.c_str(), 100000) == 1, "target: " + tt::last_error());
        r->check(tt::stats() == tt::record(in_size, testimg::size_of(tgt)), "target stats " + tt::stats());
        const std::string kept = tt::stats();

        r->check(tarvel_quality(missing.c_str(), jpg.c_str(), 50) == 0, "missing input succeeded");
        r->check(tt::last_error().find(missing) != std::string::npos, "foreign error text: " + tt::last_error());
        r->check(tt::stats() == kept, "a failure changed the statistics: " + tt::stats());
    }
}

TEST(Threads, EachThreadSeesItsOwnTextsAndStatistics) {
    std::vector<std::unique_ptr<temp_dir>> dirs;
    std::vector<std::string> inputs;
    for (int t = 0; t < kThreads; ++t) {
        dirs.push_back(std::make_unique<temp_dir>());
        // Sizes differ per thread, so a record read from another thread
        // cannot pass for this thread's.
        std::string in = *dirs.back() / "in.png";
        testimg::write_png(in, testimg::noise(20 + t, 12 + 2 * t, (uint32_t)t + 1, t % 2 == 1), 4);
        inputs.push_back(in);
    }
    std::vector<worker_result> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) threads.emplace_back(run_worker, t, inputs[t], dirs[t]->path(), &results[t]);
    for (auto &th : threads) th.join();
    for (int t = 0; t < kThreads; ++t)
        for (const auto &p : results[t].problems) ADD_FAILURE() << "thread " << t << ": " << p;
}

TEST(Threads, InitResetsOnlyTheCallingThread) {
    temp_dir dir;
    std::string seeded = tt::seed_stats(dir);
    ASSERT_NE(seeded, "{}");
    std::thread([] {
        EXPECT_EQ(tt::stats(), "{}"); // a new thread starts with its own, empty pair
        EXPECT_EQ(tt::last_error(), "");
        tarvel_quality("/nonexistent/in.png", "/nonexistent/out.png", 50);
        EXPECT_NE(tt::last_error(), "");
        tarvel_init();
        EXPECT_EQ(tt::last_error(), "");
    }).join();
    EXPECT_EQ(tt::stats(), seeded);
}

} // namespace
