// Fuzz harness: the whole road of tarvel_lossless, to PNG, JPEG, BMP and to
// a name without an extension (the input's own format).
#include "harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    harness::input in(data, size);
    if (!in.run) return 0;
    // Format 0: no extension, so the output takes the input's own format.
    static const struct {
        const char *name;
        int format;
    } outputs[] = {{"out.png", 2}, {"out.jpg", 1}, {"out.bmp", 3}, {"out", 0}};
    for (const auto &o : outputs) {
        std::string out = harness::path_of(o.name);
        tarvel_init();
        int r = tarvel_lossless(in.path.c_str(), out.c_str());
        harness::check_result_and_text("lossless", r);
        if (r == 0) {
            harness::check_failure_text("lossless", in);
            if (harness::read_stats().present) harness::fail("lossless failed but wrote statistics");
            continue;
        }
        if (*tarvel_last_error()) harness::fail("lossless succeeded with an error text: %s", tarvel_last_error());
        verify::kind k = harness::kind_of(o.format ? o.format : in.format);
        const verify::image &src = in.decoded_image();
        harness::check_written("lossless", in, out, k, {{src.width, src.height}});
        // JPEG to JPEG rewrites the coefficients: not a pixel changes.
        if (in.format == 1 && k == verify::kind::jpeg) {
            std::vector<unsigned char> bytes = verify::read_file(out);
            verify::image got;
            if (!verify::decode_input(bytes.data(), bytes.size(), &got) || got.rgba != src.rgba)
                harness::fail("lossless JPEG to JPEG changed the pixels of %s", out.c_str());
        }
    }
    return 0;
}
