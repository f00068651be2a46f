// Fuzz harness: the whole road of tarvel_quality to PNG, JPEG and BMP, with a
// quality taken from the input's last byte (-20 ... 235, so both clamps are
// reached).
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    harness::input in(data, size);
    if (!in.run) return 0;
    // The last byte sets the quality: 0 gives -20, 70 gives 50, 255 gives 235. An empty input has
    // no last byte and uses 50.
    int quality = size ? (int)data[size - 1] - 20 : 50;
    // The library gets the raw quality; this clamped copy, 1 to 100, serves only to predict the
    // PNG size below.
    int q = quality > 100 ? 100 : quality < 1 ? 1 : quality;
    static const struct {
        const char *name;
        verify::kind kind;
    } outputs[] = {{"q.png", verify::kind::png}, {"q.jpg", verify::kind::jpeg}, {"q.bmp", verify::kind::bmp}};
    for (const auto &o : outputs) {
        std::string out = harness::path_of(o.name);
        tarvel_init();
        int r = tarvel_quality(in.path.c_str(), out.c_str(), quality);
        harness::check_result_and_text("quality", r);
        if (r == 0) {
            harness::check_failure_text("quality", in);
            if (harness::read_stats().present) harness::fail("quality failed but wrote statistics");
            continue;
        }
        if (*tarvel_last_error()) harness::fail("quality succeeded with an error text: %s", tarvel_last_error());
        const verify::image &src = in.decoded_image();
        int w = src.width, h = src.height;
        // Only a PNG below 100 may shrink. Both sides take the square root, so the area follows
        // the quality: q = 25 gives f = 0.5, a quarter of the pixels. JPEG and BMP must keep the
        // full size.
        if (o.kind == verify::kind::png && q < 100) {
            double f = std::sqrt(q / 100.0);
            w = scaled_side(src.width, f);
            h = scaled_side(src.height, f);
        }
        harness::check_written("quality", in, out, o.kind, {{w, h}});
    }
    return 0;
}
