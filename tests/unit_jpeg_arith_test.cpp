// White-box units of the walk over arithmetic-coded scans: its decoding
// judged block by block against libjpeg's coefficients, real files of many
// kinds walked to the last byte of their data, and the cut and renumbered
// files it must refuse.
#include <gtest/gtest.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "codecs/jpeg/arith.h"
#include "codecs/jpeg/check.h"
#include "fixtures.h"
#include "testimg.h"

using testimg::bytes;

namespace {

// Gives, for each position in coding order, the index in a row-major 8x8 block, which is how
// libjpeg stores coefficients. Entry 2 is 8: the third coefficient coded sits in row 1, column 0.
const int zigzag[64] = {0,  1,  8,  16, 9,  2,  3,  10, 17, 24, 32, 25, 18, 11, 4,  5,  12, 19, 26, 33, 40, 48,
                        41, 34, 27, 20, 13, 6,  7,  14, 21, 28, 35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23,
                        30, 37, 44, 51, 58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63};

// The manager has to stay the first member: libjpeg hands back only a pointer to it, and the error
// handler casts that pointer to the whole struct to reach the jump buffer.
struct jpeg_error {
    jpeg_error_mgr mgr;
    jmp_buf jump;
};

// libjpeg's coefficients of every block, and the blocks the walk reported
// that differ from them.
struct comparison {
    // Both pointers are borrowed from the decompressor of walk_beside_libjpeg, which has to
    // outlive every callback.
    jpeg_decompress_struct *d = nullptr;
    jvirt_barray_ptr *arrays = nullptr;
    long blocks = 0, differing = 0;
    std::string first;
};

// Called by the walk for a block it decoded, with the coefficients in zigzag order. Only blocks
// the component owns are counted, so the total can be held against libjpeg's dimensions. With 2x2
// luma sampling a picture 33 pixels wide has 5 luma block columns, but its 3 MCUs code 6, so
// column 5 is passed over.
void compare_block(void *ctx, int component, int64_t row, int64_t col, const int *coef) {
    auto *c = (comparison *)ctx;
    const jpeg_component_info &info = c->d->comp_info[component];
    // Blocks of an interleaved scan's right and bottom edge past the
    // component's own are coded but not kept.
    if (row >= info.height_in_blocks || col >= info.width_in_blocks) return;
    // Asks for one block row; FALSE says that it is only read.
    JBLOCKARRAY rows =
        c->d->mem->access_virt_barray((j_common_ptr)c->d, c->arrays[component], (JDIMENSION)row, 1, FALSE);
    ++c->blocks;
    for (int k = 0; k < 64; ++k)
        if (rows[0][col][zigzag[k]] != coef[k]) {
            // Only the first differing block is described, and the break below counts a block once
            // however many of its coefficients differ.
            if (c->differing++ == 0)
                c->first = "component " + std::to_string(component) + " block " + std::to_string(row) + "," +
                           std::to_string(col) + " coefficient " + std::to_string(k) + ": libjpeg " +
                           std::to_string(rows[0][col][zigzag[k]]) + ", walk " + std::to_string(coef[k]);
            break;
        }
}

// Red falls from left to right and green from top to bottom. At x = 80 of 160 red is 255 - 127 =
// 128; as x stays below w, it never drops under 1.
testimg::rgba falling(int w, int h) {
    return testimg::make(w, h, [&](int x, int y) {
        const auto v = (unsigned char)(255 - 255 * x / w);
        return testimg::px{v, (unsigned char)(255 - 255 * y / h), (unsigned char)(v / 2), 255};
    });
}
// Cells of 6x10 pixels alternate between 20 and 230, with blue inverted. Since 6 and 10 do not
// divide into the 8-pixel block grid, edges also fall inside blocks.
testimg::rgba stripes(int w, int h) {
    return testimg::make(w, h, [](int x, int y) {
        const unsigned char v = ((x / 6 + y / 10) & 1) ? 230 : 20;
        return testimg::px{v, v, (unsigned char)(255 - v), 255};
    });
}

struct picture {
    const char *name;
    testimg::rgba image;
};
// The sizes mix sides of whole blocks (96x80) with sides that end inside one (100x60, 33x17), so
// that padded edge blocks are walked too.
std::vector<picture> pictures() {
    return {
        {"flat", testimg::solid(96, 80, {128, 128, 128, 255})},
        {"gradient", testimg::gradient(120, 72)},
        {"falling gradient", falling(160, 96)},
        {"stripes", stripes(100, 60)},
        {"noise", testimg::noise(72, 56, 7)},
        {"pattern", fx::pattern(33, 17)},
    };
}

struct coding {
    const char *name;
    testimg::jpeg_options options;
};
// The third option, progressive, stays false in each row because the comparison is for sequential
// files. The conditioning rows give a restart interval of 0 only to reach the fields after it.
const coding codings[] = {
    {"grey", {75, 1, false, false, true}},
    {"colour 4:2:0", {75, 3, false, false, true}},
    {"colour, quality 100", {100, 3, false, false, true}},
    {"colour, quality 5", {5, 3, false, false, true}},
    {"a scan per component", {75, 3, false, true, true}},
    {"a restart every 3 MCUs", {75, 3, false, false, true, 3}},
    {"grey, a restart every MCU", {90, 1, false, false, true, 1}},
    {"conditioning L 2, U 6, Kx 20", {75, 3, false, false, true, 0, 2, 6, 20}},
    {"conditioning L 0, U 0, Kx 1", {75, 3, false, false, true, 0, 0, 0, 1}},
};

// Walks a sequential file beside libjpeg's reading of its coefficients.
void walk_beside_libjpeg(const bytes &file) {
    jpeg_decompress_struct d;
    jpeg_error err;
    d.err = jpeg_std_error(&err.mgr);
    // libjpeg does not expect error_exit to return, and its default handler ends the process; the
    // jump turns a refusal into a failed test instead.
    err.mgr.error_exit = [](j_common_ptr ci) { longjmp(((jpeg_error *)ci->err)->jump, 1); };
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&d);
        FAIL() << "libjpeg refused the file";
    }
    jpeg_create_decompress(&d);
    jpeg_mem_src(&d, file.data(), (unsigned long)file.size());
    jpeg_read_header(&d, TRUE);
    // A Huffman-coded file would leave the arithmetic decoder untested.
    ASSERT_TRUE(d.arith_code);
    comparison cmp;
    cmp.d = &d;
    // The arrays belong to the decompressor and vanish with it.
    cmp.arrays = jpeg_read_coefficients(&d);
    // Without this total, a walk that reported too few blocks, or none, would still show no
    // differences.
    long expected = 0;
    for (int i = 0; i < d.num_components; ++i)
        expected += (long)d.comp_info[i].width_in_blocks * d.comp_info[i].height_in_blocks;
    jpeg_arith_walk walk;
    walk.on_block = compare_block;
    walk.on_block_ctx = &cmp;
    const char *problem = jpeg_structure_problem(file.data(), (int64_t)file.size(), &walk);
    // This has to wait until the walk is over, because compare_block reads the arrays through d.
    // The counts and the text in cmp remain valid afterwards.
    jpeg_destroy_decompress(&d);
    EXPECT_EQ(problem, nullptr) << problem;
    EXPECT_EQ(cmp.blocks, expected);
    EXPECT_EQ(cmp.differing, 0) << cmp.first;
    EXPECT_EQ(walk.stats.unread_bytes, 0);
}

// Six pictures in nine codings make 54 files.
TEST(ArithWalk, SequentialCoefficientsAreLibjpegs) {
    for (const picture &p : pictures())
        for (const coding &c : codings) {
            SCOPED_TRACE(std::string(p.name) + ", " + c.name);
            walk_beside_libjpeg(testimg::encode_jpeg(p.image, c.options));
        }
}

// Progressive files are walked without coefficients: a decoder out of step
// with the coder would leave data unread or read far past its end.
TEST(ArithWalk, RealFilesAreWalkedToTheLastByte) {
    for (const picture &p : pictures())
        for (int channels : {1, 3})
            for (bool progressive : {false, true})
                for (int quality : {5, 75, 100}) {
                    SCOPED_TRACE(std::string(p.name) + (channels == 1 ? ", grey" : ", colour") +
                                 (progressive ? ", progressive, quality " : ", sequential, quality ") +
                                 std::to_string(quality));
                    const bytes file = testimg::encode_jpeg(p.image, {quality, channels, progressive, false, true});
                    jpeg_arith_walk walk;
                    const char *problem = jpeg_structure_problem(file.data(), (int64_t)file.size(), &walk);
                    EXPECT_EQ(problem, nullptr) << problem;
                    // Shows that the walk really decoded something, as an idle one could also
                    // report no problem.
                    EXPECT_GT(walk.stats.decisions, 0);
                    EXPECT_EQ(walk.stats.unread_bytes, 0);
                    // Progressive refinement scans may be left out for want of history room, which
                    // would make the other checks hollow.
                    EXPECT_EQ(walk.stats.skipped_scans, 0);
                }
}

// The entropy-coded data of a file's last scan: [start, end).
void last_scan(const bytes &j, size_t *start, size_t *end) {
    size_t sos = 0;
    // The last match wins. Entropy-coded data cannot imitate the marker, since an FF byte in it is
    // followed by a stuffed 00. The segment length includes its own two bytes, so a length of 12
    // puts the data at sos + 14; the end leaves out the closing EOI.
    for (size_t i = 2; i + 3 < j.size(); ++i)
        if (j[i] == 0xFF && j[i + 1] == 0xDA) sos = i;
    *start = sos + 2 + (size_t)(j[sos + 2] << 8 | j[sos + 3]);
    *end = j.size() - 2;
}

// Keeps everything before the last scan's data and the given share of that data: 0.5 of 1000 bytes
// keeps 500. A trailing FF is dropped, as the cut may have parted it from its second byte.
bytes cut_last_scan(const bytes &j, double share) {
    size_t start, end;
    last_scan(j, &start, &end);
    bytes b(j.begin(), j.begin() + (long)(start + (size_t)((double)(end - start) * share)));
    while (b.back() == 0xFF) b.pop_back();
    // A fresh EOI keeps the marker structure whole, so only decoding can notice the cut.
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

// The n-th restart marker of the file (from 0) changed to `to`, or removed
// with to == 0.
bytes restart_changed(bytes j, int n, int to) {
    size_t start, end;
    last_scan(j, &start, &end);
    // The countdown runs only when a restart marker matched, as it stands last in the condition.
    // With n = 2 the markers see 2, 1 and 0, and the third is changed.
    for (size_t i = start; i + 1 < end; ++i)
        if (j[i] == 0xFF && j[i + 1] >= 0xD0 && j[i + 1] <= 0xD7 && n-- == 0) {
            if (to)
                j[i + 1] = (unsigned char)to;
            else
                j.erase(j.begin() + (long)i, j.begin() + (long)i + 2);
            return j;
        }
    // With n or fewer markers in the last scan, the file comes back unchanged.
    return j;
}

const char *walk_problem(const bytes &file) {
    jpeg_arith_walk walk;
    return jpeg_structure_problem(file.data(), (int64_t)file.size(), &walk);
}

TEST(ArithWalk, CutScansAndBrokenRestartsAreRefused) {
    const testimg::rgba busy = testimg::noise(256, 192, 3);
    const bytes seq = testimg::encode_jpeg(busy, {75, 3, false, false, true});
    const bytes grey = testimg::encode_jpeg(busy, {75, 1, false, false, true});
    const bytes prog = testimg::encode_jpeg(busy, {75, 3, true, false, true});
    const bytes rst = testimg::encode_jpeg(busy, {75, 3, false, false, true, 4});
    // A made-up remainder is either too dear or, sooner, a code no encoder
    // writes (a block's coefficients running past the last).
    const char *const made_up = "scan data cut short|bad arithmetic code";
    // The expected problem may list alternatives separated by bars.
    struct row {
        const char *what;
        bytes file;
        const char *problem;
    } rows[] = {
        {"sequential, cut at 50 %", cut_last_scan(seq, 0.5), made_up},
        {"sequential, cut at 90 %", cut_last_scan(seq, 0.9), made_up},
        {"grey, cut at 20 %", cut_last_scan(grey, 0.2), made_up},
        {"progressive, last scan cut at 50 %", cut_last_scan(prog, 0.5), made_up},
        {"restarts, cut at 50 %", cut_last_scan(rst, 0.5), "restart marker missing or out of order"},
        {"restarts, the third marker removed", restart_changed(rst, 2, 0), "restart marker missing or out of order"},
        {"restarts, the first marker numbered 2", restart_changed(rst, 0, 0xD2),
         "restart marker missing or out of order"},
        {"a restart marker where the frame has no restarts",
         [&] {
             bytes b = seq;
             // Goes just before the closing EOI, after all the scan data.
             b.insert(b.end() - 2, {0xFF, 0xD0});
             return b;
         }(),
         "restart marker missing or out of order"},
        {"a small busy file given a frame 40 times its size",
         fx::jpeg_with_size(testimg::encode_jpeg(testimg::noise(64, 64, 5), {75, 3, false, false, true}), 2560, 2560),
         made_up},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const char *problem = walk_problem(r.file);
        ASSERT_NE(problem, nullptr);
        // Bars around both strings make the search match a whole alternative, not a piece of one.
        const std::string allowed = std::string("|") + r.problem + "|";
        EXPECT_NE(allowed.find(std::string("|") + problem + "|"), std::string::npos) << problem;
        // The markers alone see nothing wrong.
        EXPECT_EQ(jpeg_structure_problem(r.file.data(), (int64_t)r.file.size()), nullptr);
    }
    // The unedited files pass, so the refusals above come from the edits.
    for (const bytes *whole : {&seq, &grey, &prog, &rst}) EXPECT_EQ(walk_problem(*whole), nullptr);
}

// With no room for history, even the cut file is accepted, because the cut lies in a scan that is
// skipped. With the default limit the same file is refused.
TEST(ArithWalk, RefinementScansWithoutRoomForTheirHistoryAreLeftOut) {
    const bytes prog = testimg::encode_jpeg(testimg::noise(128, 96, 4), {75, 3, true, false, true});
    const bytes cut = cut_last_scan(prog, 0.5);
    for (const bytes *file : {&prog, &cut}) {
        jpeg_arith_walk walk;
        walk.history_limit = 0;
        EXPECT_EQ(jpeg_structure_problem(file->data(), (int64_t)file->size(), &walk), nullptr);
        EXPECT_GT(walk.stats.skipped_scans, 0);
    }
    jpeg_arith_walk walk;
    EXPECT_STREQ(jpeg_structure_problem(cut.data(), (int64_t)cut.size(), &walk), "scan data cut short");
}

} // namespace
