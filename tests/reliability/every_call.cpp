/*
 * Builds a table of library calls, each with a name, a closure that makes the call and the exact
 * return value it should give. The fixture files are written into the caller's directory first,
 * then the closures that refer to them are collected; no closure is run here. The table goes from
 * conversions that work, through damaged inputs, unwritable outputs and bad arguments, to batches
 * and finally init and cleanup. Many entries share an output path, so a later call may find or
 * replace what an earlier one wrote.
 */
#include "every_call.h"

#include <sys/stat.h>

#include "fixtures.h"
#include "tarvel.h"

namespace rel {

// The closures hold paths, not file contents, so the files in dir must still exist when the calls
// are made.
std::vector<call> every_call(const testimg::temp_dir &dir) {
    auto p = [&](const char *name) { return dir / name; };
    testimg::write_file(p("rgba.png"), fx::png(21, 13, 6));
    testimg::write_file(p("grey.png"), fx::png(16, 9, 0));
    testimg::write_file(p("grey-alpha.png"), fx::png(16, 9, 4));
    testimg::write_file(p("rgb.png"), fx::png(16, 9, 2));
    testimg::write_file(p("palette.png"), fx::png_indexed(4, 2, {1, 2, 3, 4, 5, 6}, {0, 0, 1, 0, 1, 0, 1, 1, 5, 0}));
    testimg::write_file(p("photo.jpg"), fx::jpeg(32, 24));
    testimg::write_file(p("progressive.jpg"), fx::jpeg(33, 17, 3, true));
    testimg::write_file(p("image.bmp"), fx::bmp24(15, 10));
    fx::bytes png = fx::png(21, 13, 6);
    testimg::write_file(p("cut.png"), fx::bytes(png.begin(), png.begin() + (long)png.size() / 2));
    fx::bytes jpg = fx::jpeg(32, 24);
    testimg::write_file(p("cut.jpg"), fx::bytes(jpg.begin(), jpg.begin() + (long)jpg.size() / 3));
    testimg::write_file(p("empty.png"), {});
    testimg::write_file(p("one.png"), {0x89});
    testimg::write_file(p("anim.gif"), {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0, 0, 0});
    // 30000 x 30000 would be 900 million pixels; the calls on this file are expected to return 0.
    testimg::write_file(p("huge.png"), fx::png_declaring(30000, 30000));
    // A directory with an image's name: the path exists and its extension fits, yet it cannot be
    // read as a file.
    mkdir(p("dir.png").c_str(), 0755);
    mkdir(p("batch-in").c_str(), 0755);
    testimg::write_file(p("batch-in/a.png"), fx::png(12, 12, 6));
    testimg::write_file(p("batch-in/b.jpg"), fx::jpeg(16, 16, 1));
    testimg::write_file(p("batch-in/bad.bmp"), {'B', 'M', 0, 0});
    mkdir(p("batch-bad").c_str(), 0755);
    testimg::write_file(p("batch-bad/x.png"), {1, 2, 3});
    mkdir(p("batch-none").c_str(), 0755);
    testimg::write_file(p("batch-none/notes.txt"), {'h', 'i'});

    std::vector<call> calls;
    // expect is compared with the raw result, so it is 1 or 0 for single files but a count or -1
    // for batches.
    auto add = [&](std::string name, std::function<int()> f, int expect) { calls.push_back({name, f, expect}); };
    static const char *const inputs[] = {"rgba.png",    "grey.png",  "grey-alpha.png",  "rgb.png",
                                         "palette.png", "photo.jpg", "progressive.jpg", "image.bmp"};
    static const char *const exts[] = {"png", "jpg", "bmp"};
    // 8 inputs times 3 output formats times 4 calls gives 96 entries.
    for (const char *in : inputs)
        for (const char *ext : exts) {
            std::string src = p(in), out = dir / (std::string("out-") + in + "." + ext);
            // The copies made by [=] are needed because src and out end with each pass of the
            // loop, long before the call is made. c_str() is taken inside the closure, so it
            // points into its own copy.
            add(
                std::string("lossless ") + in + " -> " + ext, [=] { return tarvel_lossless(src.c_str(), out.c_str()); },
                1);
            add(
                std::string("quality 40 ") + in + " -> " + ext,
                [=] { return tarvel_quality(src.c_str(), out.c_str(), 40); }, 1);
            add(
                std::string("target 100000 ") + in + " -> " + ext,
                [=] { return tarvel_target_size(src.c_str(), out.c_str(), 100000); }, 1);
            // 40 bytes is less than a BMP's 54 header bytes alone, so even the smallest scale
            // cannot fit and the result is 0.
            add(
                std::string("target 40 (missed) ") + in + " -> " + ext,
                [=] { return tarvel_target_size(src.c_str(), out.c_str(), 40); }, 0);
        }
    // The parent folders of nowhere are never created, so writing there, or reading it as a batch
    // folder, has to fail.
    std::string rgba = p("rgba.png"), out = p("out.png"), nowhere = p("no/such/dir/out");
    // The coefficient rewrite refuses a cut JPEG as the decoder does.
    std::string cut_jpg = p("cut.jpg"), cut_out = p("cut-out.jpg");
    // The loop below sends cut.jpg to out.png; only this entry asks for JPEG to JPEG.
    add(
        "JPEG rewrite of a cut JPEG", [=] { return tarvel_lossless(cut_jpg.c_str(), cut_out.c_str()); }, 0);
    // missing.png is deliberately not among the files written above.
    for (const char *bad :
         {"cut.png", "cut.jpg", "empty.png", "one.png", "anim.gif", "huge.png", "dir.png", "missing.png"}) {
        std::string in = p(bad);
        add(
            std::string("lossless of ") + bad, [=] { return tarvel_lossless(in.c_str(), out.c_str()); }, 0);
        add(
            std::string("quality of ") + bad, [=] { return tarvel_quality(in.c_str(), out.c_str(), 50); }, 0);
        add(
            std::string("target of ") + bad, [=] { return tarvel_target_size(in.c_str(), out.c_str(), 500); }, 0);
    }
    for (const char *ext : exts) {
        std::string o = nowhere + "." + ext;
        add(
            std::string("lossless into a missing folder .") + ext,
            [=] { return tarvel_lossless(rgba.c_str(), o.c_str()); }, 0);
        add(
            std::string("quality into a missing folder .") + ext,
            [=] { return tarvel_quality(rgba.c_str(), o.c_str(), 50); }, 0);
        add(
            std::string("target into a missing folder .") + ext,
            [=] { return tarvel_target_size(rgba.c_str(), o.c_str(), 5000); }, 0);
    }
    add(
        "lossless NULL", [] { return tarvel_lossless(nullptr, "x.png"); }, 0);
    // The input is valid here, so the null output alone must cause the failure.
    add(
        "quality NULL", [=] { return tarvel_quality(rgba.c_str(), nullptr, 50); }, 0);
    add(
        "target NULL", [] { return tarvel_target_size(nullptr, nullptr, 10); }, 0);
    add(
        "target budget 0", [=] { return tarvel_target_size(rgba.c_str(), out.c_str(), 0); }, 0);
    std::string bin = p("batch-in"), bout = p("batch-out"), bbad = p("batch-bad"), bnone = p("batch-none");
    // a.png and b.jpg succeed and bad.bmp, four bytes long, does not, so the result is 2: one bad
    // file does not stop the batch. The output folder is not created by this function.
    add(
        "batch of 3, one bad", [=] { return tarvel_batch(bin.c_str(), bout.c_str(), 60); }, 2);
    add(
        "batch of bad images only", [=] { return tarvel_batch(bbad.c_str(), bout.c_str(), 60); }, -1);
    // A folder with only notes.txt gives 0, while one whose images all fail gives -1, so having
    // nothing to do is not an error.
    add(
        "batch without images", [=] { return tarvel_batch(bnone.c_str(), bout.c_str(), 60); }, 0);
    add(
        "batch of a missing folder", [=] { return tarvel_batch(nowhere.c_str(), bout.c_str(), 60); }, -1);
    add(
        "batch NULL", [] { return tarvel_batch(nullptr, nullptr, 60); }, -1);
    add(
        "init", [] { return tarvel_init(); }, 1);
    // The constant 1 gives the closure the int result the table needs. Cleanup stands last because
    // it clears the calling thread's error and statistics.
    add(
        "cleanup",
        [] {
            tarvel_cleanup();
            return 1;
        },
        1);
    return calls;
}

} // namespace rel
