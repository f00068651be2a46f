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
        // JPEG to JPEG rewrites the coefficients: not a pixel changes, and
        // the file keeps the input's orientation, so that it shows as the
        // upright input does.
        const bool rewrite = in.format == 1 && k == verify::kind::jpeg;
        if (!rewrite) {
            harness::check_written("lossless", in, out, k, {{src.width, src.height}});
        } else {
            // A damaged input (stray bytes a decoder warns about) keeps its
            // own coding, damage included: its output is read as the library
            // reads inputs, not by the strict reader of written files.
            harness::stats st = harness::read_stats();
            if (!st.present || st.input_size != (int64_t)in.size || st.output_size != harness::disk_size(out))
                harness::fail("lossless: statistics %s after a JPEG rewrite of %zu bytes", tarvel_stats(), in.size);
            std::vector<unsigned char> bytes = verify::read_file(out);
            verify::image got;
            bool ok = verify::decode_input(bytes.data(), bytes.size(), &got);
            if (ok) verify::orient(&got, verify::input_orientation(bytes.data(), bytes.size()));
            if (!ok || got.rgba != src.rgba || got.width != src.width)
                harness::fail("lossless JPEG to JPEG changed the pixels of %s", out.c_str());
        }
    }
    return 0;
}
