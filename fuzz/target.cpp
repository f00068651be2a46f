// Fuzz harness: the whole road of tarvel_target_size to JPEG (quality
// search), PNG and BMP (scale ladder), with a small budget taken from the
// input's last two bytes (-8 ... 4087 bytes, so the budget check is reached).
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    harness::input in(data, size);
    if (!in.run) return 0;
    int budget = size >= 2 ? (int)((data[size - 2] << 8 | data[size - 1]) % 4096) - 8 : 100;
    static const struct {
        const char *name;
        verify::kind kind;
    } outputs[] = {{"t.jpg", verify::kind::jpeg}, {"t.png", verify::kind::png}, {"t.bmp", verify::kind::bmp}};
    for (const auto &o : outputs) {
        std::string out = harness::path_of(o.name);
        tarvel_init();
        int r = tarvel_target_size(in.path.c_str(), out.c_str(), budget);
        harness::check_result_and_text("target_size", r);
        if (r == 0) {
            harness::check_failure_text("target_size", in);
            harness::stats st = harness::read_stats();
            long best = 0;
            const char *e = tarvel_last_error();
            bool missed = sscanf(e, "target_size: could not get output <= %*d bytes (best: %ld)", &best) == 1;
            if (budget <= 0 && strcmp(e, "target_size: target_bytes must be > 0") != 0)
                harness::fail("budget %d gave: %s", budget, e);
            if (missed && best > 0 && best <= budget) harness::fail("best %ld fits the budget %d: %s", best, budget, e);
            if (missed && best > 0 && !st.present) harness::fail("missed budget without statistics: %s", e);
            // Only a missed budget may leave a record, and then exactly the
            // input size and the best size named in the text.
            if (st.present && (!missed || st.input_size != (int64_t)in.size || st.output_size != best))
                harness::fail("target_size failed with statistics %s and text %s", tarvel_stats(), e);
            continue;
        }
        int64_t written = harness::disk_size(out);
        if (written > budget)
            harness::fail("target_size returned 1 for %ld bytes over a %d budget", (long)written, budget);
        const verify::image &src = in.decoded_image();
        std::vector<std::pair<int, int>> sizes{{src.width, src.height}};
        if (o.kind != verify::kind::jpeg)
            for (int scale : {80, 60, 40, 20})
                sizes.push_back({scaled_side(src.width, scale / 100.0), scaled_side(src.height, scale / 100.0)});
        harness::check_written("target_size", in, out, o.kind, sizes);
    }
    return 0;
}
