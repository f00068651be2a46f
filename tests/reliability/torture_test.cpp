// Allocation-failure torture: every operation runs once on a small fixture
// to count its allocation calls, then once more for each call n, with the
// n-th allocation failing (and, in a second sweep, the n-th and all later
// ones). Every run must end honestly: a result the operation can return, a
// success only with a valid file, a failure only with a text (save quality
// mode's one silent case), one-line texts, a well-formed record, and the
// heap exactly as before the call (LeakSanitizer also checks at exit in the
// sanitizer build).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "failalloc.h"
#include "fixtures.h"
#include "isolate.h"
#include "tarvel_testing.h"
#include "tarvel.h"
#include "verify.h"

namespace {

struct operation {
    std::string name;
    std::function<int()> call;
    std::vector<std::pair<std::string, verify::kind>> outputs; // files a success leaves
    bool batch = false;
    bool may_fail_silently = false; // quality mode, PNG output below 100: the scaled copy
};

class Torture : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = new testimg::temp_dir;
        testimg::write_file(*dir_ / "rgba.png", fx::png(9, 7, 6));
        testimg::write_file(*dir_ / "grey.png", fx::png(8, 5, 0));
        testimg::write_file(*dir_ / "photo.jpg", fx::jpeg(16, 9));
        testimg::write_file(*dir_ / "image.bmp", fx::bmp24(7, 5));
        // Its walk keeps a bit for each coefficient, for the refinement scans.
        testimg::write_file(*dir_ / "arith.jpg",
                            testimg::encode_jpeg(testimg::noise(24, 16, 1), {75, 3, true, false, true}));
        testimg::write_file(*dir_ / "palette.png",
                            fx::png_indexed(4, 2, {1, 2, 3, 4, 5, 6}, {0, 0, 1, 0, 1, 0, 1, 1, 0, 0}));
        mkdir((*dir_ / "in").c_str(), 0755);
        testimg::write_file(*dir_ / "in/a.png", fx::png(6, 6, 2));
        testimg::write_file(*dir_ / "in/b.jpg", fx::jpeg(8, 8, 1));
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::string at(const std::string &name) { return *dir_ / name; }

    static std::vector<operation> operations() {
        auto c = [](const std::string &s) { return at(s); };
        using verify::kind;
        std::vector<operation> ops;
        auto add = [&](std::string name, std::function<int(const char *)> f, std::string out, kind k,
                       bool silent = false) {
            std::string path = c(out);
            ops.push_back({name, [f, path] { return f(path.c_str()); }, {{path, k}}, false, silent});
        };
        std::string rgba = c("rgba.png"), grey = c("grey.png"), jpg = c("photo.jpg"), bmp = c("image.bmp"),
                    pal = c("palette.png");
        add(
            "lossless png->png", [=](const char *o) { return tarvel_lossless(rgba.c_str(), o); }, "o1.png", kind::png);
        add(
            "lossless grey png->png", [=](const char *o) { return tarvel_lossless(grey.c_str(), o); }, "o2.png",
            kind::png);
        add(
            "lossless palette png->png", [=](const char *o) { return tarvel_lossless(pal.c_str(), o); }, "o3.png",
            kind::png);
        add(
            "lossless jpg->png", [=](const char *o) { return tarvel_lossless(jpg.c_str(), o); }, "o4.png", kind::png);
        std::string arith = c("arith.jpg");
        add(
            "lossless progressive arithmetic jpg->png",
            [=](const char *o) { return tarvel_lossless(arith.c_str(), o); }, "o4a.png", kind::png);
        add(
            "lossless png->jpg", [=](const char *o) { return tarvel_lossless(rgba.c_str(), o); }, "o5.jpg", kind::jpeg);
        add(
            "lossless bmp->bmp", [=](const char *o) { return tarvel_lossless(bmp.c_str(), o); }, "o6.bmp", kind::bmp);
        add(
            "quality png->png 50", [=](const char *o) { return tarvel_quality(rgba.c_str(), o, 50); }, "o7.png",
            kind::png, true);
        add(
            "quality jpg->jpg 70", [=](const char *o) { return tarvel_quality(jpg.c_str(), o, 70); }, "o8.jpg",
            kind::jpeg);
        add(
            "quality bmp->bmp", [=](const char *o) { return tarvel_quality(bmp.c_str(), o, 30); }, "o9.bmp", kind::bmp);
        add(
            "target png->jpg 700", [=](const char *o) { return tarvel_target_size(rgba.c_str(), o, 700); }, "t1.jpg",
            kind::jpeg);
        add(
            "target jpg->png 150", [=](const char *o) { return tarvel_target_size(jpg.c_str(), o, 150); }, "t2.png",
            kind::png);
        add(
            "target bmp->bmp 100", [=](const char *o) { return tarvel_target_size(bmp.c_str(), o, 100); }, "t3.bmp",
            kind::bmp);
        std::string in = c("in"), out = c("out");
        ops.push_back({"batch 60",
                       [=] { return tarvel_batch(in.c_str(), out.c_str(), 60); },
                       {{out + "/a.png", kind::png}, {out + "/b.jpg", kind::jpeg}},
                       true,
                       true});
        return ops;
    }

    static testimg::temp_dir *dir_;
};

testimg::temp_dir *Torture::dir_ = nullptr;

void clear_outputs(const operation &op) {
    for (const auto &o : op.outputs) remove(o.first.c_str());
}

// Runs op with allocation failures set up by arm(); returns "" or what went wrong.
std::string run_once(const operation &op, const std::function<void()> &arm, long *calls = nullptr) {
    clear_outputs(op);
    tarvel_init();
    size_t before = tt::heap_in_use();
    failalloc::reset();
    arm();
    int r = op.call();
    long n = failalloc::calls();
    failalloc::reset();
    size_t after = tt::heap_in_use();
    if (calls) *calls = n;
    std::string text = tarvel_last_error();
    std::string what = " (result " + std::to_string(r) + ", text \"" + text + "\")";
    if (after != before) return "heap grew by " + std::to_string((long)(after - before)) + " bytes" + what;
    std::string p = tt::error_text_problem();
    if (p.empty()) p = tt::stats_problem();
    if (!p.empty()) return p + what;
    int valid = 0;
    for (const auto &o : op.outputs) {
        if (testimg::size_of(o.first) < 0) continue;
        verify::image img;
        std::string why;
        if (verify::read_output(o.first, o.second, &img, &why))
            ++valid;
        else if (!op.batch && r == 1)
            return "success left an invalid " + o.first + ": " + why + what;
    }
    if (op.batch) {
        if (r < -1 || r > (int)op.outputs.size()) return "batch returned" + what;
        if (r > valid)
            return "batch counted " + std::to_string(r) + " but left " + std::to_string(valid) + " valid files" + what;
        if (r <= 0 && text.empty() && !op.may_fail_silently) return "batch failed without a text" + what;
        return "";
    }
    if (r != 0 && r != 1) return "bad result" + what;
    if (r == 1 && valid != 1) return "success without its file" + what;
    if (r == 0 && text.empty() && !op.may_fail_silently) return "failure without a text" + what;
    return "";
}

TEST_F(Torture, EveryAllocationFailureEndsHonestly) {
    for (const operation &op : operations()) {
        SCOPED_TRACE(op.name);
        op.call(); // warm-up: state the process makes once (stdio, the interposer's resolver)
        long total = 0;
        ASSERT_EQ(run_once(
                      op, [] {}, &total),
                  "");
        ASSERT_GT(total, 0);
        // Every call up to 400; past that (stb's own deflate makes thousands
        // of hash-chain growths of one kind) about 800 more at an even
        // stride, always with the last call.
        std::vector<long> points;
        long stride = total <= 1200 ? 1 : (total - 400 + 799) / 800;
        for (long n = 1; n <= total; n += n < 400 ? 1 : stride) points.push_back(n);
        if (points.back() != total) points.push_back(total);
        long tried = (long)points.size();
        for (long n : points) {
            std::string once = run_once(op, [n] { failalloc::fail_nth(n); });
            EXPECT_EQ(once, "") << "allocation " << n << " of " << total << " failing";
            std::string from = run_once(op, [n] { failalloc::fail_from_nth(n); });
            EXPECT_EQ(from, "") << "allocations " << n << ".. of " << total << " failing";
        }
        // Every run above also proved the call survived; a complete sweep
        // that never made the operation fail would test nothing.
        clear_outputs(op);
        failalloc::reset();
        failalloc::fail_from_nth(1);
        int r = op.call();
        failalloc::reset();
        EXPECT_NE(r, op.batch ? 2 : 1) << "failing every allocation still succeeded";
        printf("[ torture ] %-28s %4ld allocation calls, %4ld failure points tried x 2 sweeps\n", op.name.c_str(),
               total, tried);
    }
}

} // namespace
