// The target-look operation, driven through tarvel_compress and
// tarvel_compress_memory as a host calls them. Outputs are decoded by
// libjpeg and libpng (the test fixtures, not the library) and measured
// with the library's distance against the input picture: the one part of
// the library this test reaches inside, to check the bound on the file a
// host gets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "codecs/jpeg/rdo.h"
#include "failalloc.h"
#include "metric/distance.h"
#include "tarvel.h"
#include "testimg.h"

namespace {

using testimg::px;
using testimg::rgba;

// Photo-like: waves, edges and grain.
rgba textured(int w, int h) {
    return testimg::make(w, h, [](int x, int y) {
        uint32_t v = (uint32_t)(x * 73856093u) ^ (uint32_t)(y * 19349663u);
        v = (v ^ (v >> 13)) * 0x5bd1e995u;
        int grain = (int)((v >> 24) & 15) - 8;
        double wave = 60 * std::sin(x * 0.11) * std::cos(y * 0.07);
        int edge = ((x / 40 + y / 30) % 2) ? 40 : -40;
        auto clamp = [](double c) { return (unsigned char)(c < 0 ? 0 : c > 255 ? 255 : c); };
        return px{clamp(128 + wave + edge + grain), clamp(110 + wave * 0.5 - edge + grain), clamp(140 - wave + grain),
                  255};
    });
}

// A flat drawing of four colours: lossless PNG is small and exact.
rgba drawing(int w, int h) {
    return testimg::make(w, h, [](int x, int y) {
        if (x / 16 % 3 == 0) return px{200, 30, 30, 255};
        if (y / 12 % 2 == 0) return px{30, 30, 200, 255};
        return (x + y) % 40 < 20 ? px{250, 250, 250, 255} : px{0, 0, 0, 255};
    });
}

// Any written file decoded by the fixtures' libjpeg/libpng, as RGBA.
rgba decode(const std::string &path) {
    rgba out;
    testimg::decoded d = testimg::read_image(path);
    EXPECT_TRUE(d.ok) << path << ": " << d.error;
    if (!d.ok) return out;
    out.width = d.width;
    out.height = d.height;
    out.pixels.resize((size_t)d.width * d.height * 4);
    for (size_t i = 0; i < (size_t)d.width * d.height; i++)
        for (int c = 0; c < 4; c++) {
            int ch = d.channels;
            unsigned char v =
                c < 3 ? d.pixels[i * ch + (ch >= 3 ? c : 0)] : (ch == 4 || ch == 2 ? d.pixels[i * ch + ch - 1] : 255);
            out.pixels[i * 4 + c] = v;
        }
    return out;
}

rgba flattened_on_white(const rgba &p) {
    rgba out = p;
    for (size_t i = 0; i < out.pixels.size(); i += 4) {
        unsigned a = p.pixels[i + 3];
        for (int c = 0; c < 3; c++)
            out.pixels[i + c] = (unsigned char)((p.pixels[i + c] * a + 255 * (255 - a) + 127) / 255);
        out.pixels[i + 3] = 255;
    }
    return out;
}

// The library's distance of a file a host was given from the picture.
double measured(rgba reference, const std::string &path) {
    rgba file = decode(path);
    if (file.width != reference.width || file.height != reference.height) return NAN;
    distance_reference *ref = nullptr;
    rgba_image r{reference.width, reference.height, reference.pixels.data()};
    rgba_image f{file.width, file.height, file.pixels.data()};
    double d = NAN;
    if (distance_prepare(r, &ref) && !distance_measure(ref, f, &d)) d = NAN;
    distance_release(ref);
    return d;
}

struct look_run {
    bool ok = false;
    tarvel_result result{};
    std::string error;
};

look_run look(const std::string &in, const std::string &out, int level, double distance = 0, unsigned formats = 0,
              int threads = 1) {
    tarvel_options o;
    tarvel_options_init(&o);
    o.threads = threads;
    o.operation = TARVEL_OP_TARGET_LOOK;
    o.look_level = level;
    o.look_distance = distance;
    o.look_formats = formats;
    look_run r;
    r.result.size = sizeof r.result;
    r.ok = tarvel_compress(in.c_str(), out.c_str(), &o, &r.result) == 1;
    if (!r.ok) r.error = tarvel_last_error();
    return r;
}

const double kLevelBound[] = {1.2, 2.4, 3.4}; // tarvel.h's distances of the levels

// Every file written meets its bound by the distance measured on the
// decoded file, says the distance it reached, and a looser level never
// gives a larger file or a closer look.
TEST(TargetLook, OutputsMeetTheBoundAndLevelsAreMonotone) {
    struct {
        const char *name;
        rgba picture;
        const char *ext;
    } cases[] = {
        {"photo to jpeg", textured(256, 192), ".jpg"},
        {"drawing to jpeg", drawing(200, 150), ".jpg"},
        {"drawing to png", drawing(200, 150), ".png"},
    };
    testimg::temp_dir dir;
    for (auto &c : cases) {
        std::string in = dir / (std::string(c.name) + ".png");
        testimg::write_png(in, c.picture);
        int64_t previous_bytes = INT64_MAX;
        double previous_distance = -1;
        for (int level = TARVEL_LOOK_HIGH; level <= TARVEL_LOOK_LOW; level++) {
            std::string out = dir / (std::string(c.name) + testimg::numbered("-", level, c.ext));
            look_run r = look(in, out, level);
            ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
            double d = measured(c.picture, out);
            EXPECT_LE(d, kLevelBound[level]) << c.name << " level " << level;
            EXPECT_NEAR(r.result.distance, d, 1e-3) << c.name << " level " << level;
            EXPECT_EQ(r.result.output_bytes, testimg::size_of(out));
            EXPECT_GE(r.result.encodes, 1);
            EXPECT_LE(r.result.output_bytes, previous_bytes) << c.name << " level " << level;
            EXPECT_GE(d, previous_distance) << c.name << " level " << level;
            previous_bytes = r.result.output_bytes;
            previous_distance = d;
        }
    }
}

// AVIF, whose quality is first probed with a much faster encoder: every
// file written (decoded by avifdec) meets its level's bound, a looser level
// never gives a larger file, and the file is the real encoder's own at the
// quality the record gives (what a fixed-quality call writes there), not
// one of the quick probes.
TEST(TargetLook, AvifProbedQuickIsTheRealEncodersFile) {
    struct {
        const char *name;
        rgba picture;
    } cases[] = {
        {"waves", testimg::make(192, 128,
                                [](int x, int y) {
                                    const double wave = 50 * std::sin(x * 0.09) * std::cos(y * 0.06);
                                    const int edge = ((x / 48 + y / 32) % 2) ? 30 : -30;
                                    const auto v = (unsigned char)(120 + wave + edge);
                                    return px{v, (unsigned char)(v * 3 / 4 + 20), (unsigned char)(v / 2 + 50), 255};
                                })},
        {"gradient",
         testimg::make(
             160, 120,
             [](int x, int y) {
                 return px{(unsigned char)(40 + x), (unsigned char)(60 + y), (unsigned char)(200 - (x + y) / 2), 255};
             })},
    };
    testimg::temp_dir dir;
    for (auto &c : cases) {
        std::string in = dir / (std::string(c.name) + ".png");
        testimg::write_png(in, c.picture);
        int64_t previous_bytes = INT64_MAX;
        for (int level = TARVEL_LOOK_HIGH; level <= TARVEL_LOOK_LOW; level++) {
            std::string out = dir / (std::string(c.name) + testimg::numbered("-", level, ".avif"));
            look_run r = look(in, out, level);
            ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
            ASSERT_EQ(r.result.format, TARVEL_FORMAT_AVIF);
            EXPECT_EQ(r.result.look_missed, 0) << c.name << " level " << level;
            std::string png = out + ".png";
            std::string cmd = "avifdec -d 8 '" + out + "' '" + png + "' >/dev/null 2>&1";
            ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
            const double d = measured(c.picture, png);
            EXPECT_LE(d, kLevelBound[level]) << c.name << " level " << level;
            EXPECT_LE(r.result.output_bytes, previous_bytes) << c.name << " level " << level;
            previous_bytes = r.result.output_bytes;

            tarvel_options o;
            tarvel_options_init(&o);
            o.quality = r.result.quality;
            std::string fixed = dir / (std::string(c.name) + testimg::numbered("-fixed", level, ".avif"));
            tarvel_result q{};
            q.size = sizeof q;
            ASSERT_EQ(tarvel_compress(in.c_str(), fixed.c_str(), &o, &q), 1) << tarvel_last_error();
            EXPECT_EQ(testimg::read_file(fixed), testimg::read_file(out)) << c.name << " level " << level;
        }
    }
}

// A bound set by number, on a transparent picture for JPEG (which holds
// no alpha: it is judged against the picture on white), and one no
// quality reaches (the closest file is written and says so).
TEST(TargetLook, DistanceByNumber) {
    testimg::temp_dir dir;
    rgba photo = textured(192, 128);
    rgba clear = photo;
    for (int y = 0; y < clear.height; y++)
        for (int x = 0; x < clear.width; x++) clear.at(x, y)[3] = (unsigned char)(x * 255 / (clear.width - 1));
    struct {
        const char *name;
        rgba picture;
        rgba judged_against;
        double bound;
        bool reachable;
        double agreement; // between the record and this test's measure (its flattening rounds its own way)
    } cases[] = {
        {"photo 3.0", photo, photo, 3.0, true, 1e-3},
        {"photo 1.5", photo, photo, 1.5, true, 1e-3},
        {"transparent 2.0", clear, flattened_on_white(clear), 2.0, true, 0.1},
        {"photo 0.05", photo, photo, 0.05, false, 1e-3},
    };
    for (auto &c : cases) {
        std::string in = dir / (std::string(c.name) + ".png"), out = dir / (std::string(c.name) + ".jpg");
        testimg::write_png(in, c.picture);
        look_run r = look(in, out, TARVEL_LOOK_HIGH, c.bound);
        ASSERT_TRUE(r.ok) << c.name << ": " << r.error;
        double d = measured(c.judged_against, out);
        EXPECT_NEAR(r.result.distance, d, c.agreement) << c.name;
        if (c.reachable) {
            // The library's own measure meets the bound; this test's, which
            // flattens transparency its own way, within their agreement.
            EXPECT_LE(r.result.distance, c.bound) << c.name;
            EXPECT_LE(d, c.bound + c.agreement) << c.name;
            EXPECT_GE(r.result.quality, 1);
            EXPECT_LT(r.result.quality, 100) << c.name;
        } else {
            EXPECT_GT(d, c.bound) << c.name;
            EXPECT_GE(r.result.quality, 95) << c.name << ": the closest is near the top";
        }
    }
}

// With several formats allowed, the file written is the smallest of the
// single-format results that meet the bound, under the winner's extension.
TEST(TargetLook, FormatChoicePicksTheSmallest) {
    testimg::temp_dir dir;
    const unsigned both = TARVEL_FORMAT_BIT(TARVEL_FORMAT_JPEG) | TARVEL_FORMAT_BIT(TARVEL_FORMAT_PNG);
    struct {
        const char *name;
        rgba picture;
        int expected; // the format the single runs say is smaller
    } cases[] = {
        {"photo", textured(256, 192), TARVEL_FORMAT_JPEG},
        {"drawing", drawing(256, 192), TARVEL_FORMAT_PNG},
    };
    for (auto &c : cases) {
        std::string in = dir / (std::string(c.name) + ".png");
        testimg::write_png(in, c.picture);
        look_run jpeg = look(in, dir / (std::string(c.name) + "-alone.jpg"), TARVEL_LOOK_HIGH);
        look_run png = look(in, dir / (std::string(c.name) + "-alone.png"), TARVEL_LOOK_HIGH);
        ASSERT_TRUE(jpeg.ok && png.ok) << jpeg.error << png.error;
        const bool jpeg_smaller =
            jpeg.result.distance <= kLevelBound[TARVEL_LOOK_HIGH] && jpeg.result.output_bytes < png.result.output_bytes;
        ASSERT_EQ(jpeg_smaller ? TARVEL_FORMAT_JPEG : TARVEL_FORMAT_PNG, c.expected) << c.name << ": fixture";

        std::string asked = dir / (std::string(c.name) + "-chosen.jpg");
        look_run chosen = look(in, asked, TARVEL_LOOK_HIGH, 0, both);
        ASSERT_TRUE(chosen.ok) << chosen.error;
        EXPECT_EQ(chosen.result.format, c.expected) << c.name;
        std::string written = c.expected == TARVEL_FORMAT_JPEG ? asked : dir / (std::string(c.name) + "-chosen.png");
        EXPECT_TRUE(testimg::exists(written)) << written;
        if (written != asked) {
            EXPECT_FALSE(testimg::exists(asked)) << asked;
        }
        EXPECT_EQ(testimg::format_of(written), c.expected == TARVEL_FORMAT_JPEG ? "jpeg" : "png");
        EXPECT_EQ(chosen.result.output_bytes, std::min(jpeg.result.output_bytes, png.result.output_bytes));
        EXPECT_LE(measured(c.picture, written), kLevelBound[TARVEL_LOOK_HIGH]);
        EXPECT_EQ(chosen.result.encodes, jpeg.result.encodes + png.result.encodes);
        EXPECT_EQ(std::string(chosen.result.output_path), written) << c.name;
        EXPECT_EQ(chosen.result.look_missed, 0) << c.name;
    }
}

// The search takes the JPEG qualities of one table quality for one file
// and probes one of them: every quality writes the file of the qualities
// that share its table quality, and qualities of different table
// qualities differ, on a photo and on a flat drawing.
TEST(TargetLook, JpegQualitiesOfOneTableWriteOneFile) {
    testimg::temp_dir dir;
    for (const rgba &picture : {textured(96, 64), drawing(96, 64)}) {
        const std::string in = dir / "in.png";
        testimg::write_png(in, picture);
        testimg::bytes previous;
        int shared = 0;
        for (int q = 1; q <= 100; q++) {
            tarvel_options o;
            tarvel_options_init(&o);
            o.quality = q;
            const std::string out = dir / testimg::numbered("q", q, ".jpg");
            ASSERT_EQ(tarvel_compress(in.c_str(), out.c_str(), &o, nullptr), 1) << tarvel_last_error();
            testimg::bytes file = testimg::read_file(out);
            if (q > 1 && jpeg_rdo_table_quality(q) == jpeg_rdo_table_quality(q - 1)) {
                EXPECT_EQ(file, previous) << "quality " << q;
                shared++;
            } else if (q > 1) {
                EXPECT_NE(file, previous) << "quality " << q;
            }
            previous = std::move(file);
        }
        EXPECT_GT(shared, 0);
    }
}

// The JPEG search, wherever it starts, ends near the smallest file any
// fixed quality writes within the bound: every table quality is encoded
// and measured here, and the search's file, within its bound, is no more
// than a step of one quality larger than the smallest of those (the
// search ends when a bracket of one quality is left or its two files are
// within 2 %). Bounds from 0.8 to 4.5 put the answer from near the top of
// the qualities to the bottom, on both sides of every level.
TEST(TargetLook, JpegSearchEndsNearTheSmallestFileWithinTheBound) {
    testimg::temp_dir dir;
    const struct {
        const char *name;
        rgba picture;
    } pictures[] = {{"photo", textured(128, 96)}, {"smooth photo", testimg::smooth_chroma_photo(160, 120, 7)}};
    for (const auto &p : pictures) {
        const std::string in = dir / (std::string(p.name) + ".png");
        testimg::write_png(in, p.picture);
        // Every file the fixed qualities write, with its distance.
        std::vector<std::pair<int64_t, double>> ladder;
        for (int q = 1; q <= 100; q++) {
            if (q > 1 && jpeg_rdo_table_quality(q) == jpeg_rdo_table_quality(q - 1)) continue;
            tarvel_options o;
            tarvel_options_init(&o);
            o.quality = q;
            const std::string out = dir / testimg::numbered("q", q, ".jpg");
            ASSERT_EQ(tarvel_compress(in.c_str(), out.c_str(), &o, nullptr), 1) << tarvel_last_error();
            ladder.emplace_back(testimg::size_of(out), measured(p.picture, out));
        }
        int reached = 0;
        for (double bound : {0.8, 1.2, 1.6, 2.4, 3.0, 3.4, 4.5}) {
            int64_t smallest = 0;
            for (auto &[bytes, d] : ladder)
                if (d <= bound && (smallest == 0 || bytes < smallest)) smallest = bytes;
            if (smallest == 0) continue; // beyond this picture's reach at any quality
            reached++;
            const std::string out = dir / (std::string(p.name) + "-look.jpg");
            look_run r = look(in, out, TARVEL_LOOK_HIGH, bound);
            ASSERT_TRUE(r.ok) << p.name << " " << bound << ": " << r.error;
            EXPECT_LE(measured(p.picture, out), bound) << p.name << " " << bound;
            EXPECT_GE(r.result.output_bytes, smallest) << p.name << " " << bound;
            // One quality step more, from the fixed qualities' own files.
            int64_t step_up = smallest;
            for (size_t i = 0; i + 1 < ladder.size(); i++)
                if (ladder[i].first == smallest) step_up = std::max(ladder[i + 1].first, smallest);
            EXPECT_LE(r.result.output_bytes, std::max<int64_t>(step_up, (int64_t)(smallest * 1.02) + 1))
                << p.name << " " << bound << ": " << r.result.encodes << " encodes, quality " << r.result.quality;
        }
        EXPECT_GE(reached, 6) << p.name << ": the bounds should span this picture's qualities";
    }
}

// A WebP or AVIF file a host was given, decoded by dwebp or avifdec, and
// measured as measured() does.
double measured_any(const rgba &reference, const std::string &path) {
    const std::string kind = testimg::format_of(path);
    if (kind != "webp" && kind != "avif") return measured(reference, path);
    const std::string png = path + ".png";
    const std::string cmd = (kind == "webp" ? "dwebp -quiet '" + path + "' -o '" : "avifdec -d 8 '" + path + "' '") +
                            png + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return NAN;
    return measured(reference, png);
}

// With JPEG, WebP and AVIF allowed, each format's search is told the
// size it has to beat and gives up once it cannot: the file chosen meets
// the bound, is no larger than the file any format writes alone within
// it, and no more encodes were spent than the three alone take; fewer
// where a format searched after the winner loses by far (AVIF on the
// photo and on a fine dither of eight colours, where WebP wins).
TEST(TargetLook, ChoiceAmongLossyFormatsIsNoLargerThanAnyAlone) {
    struct {
        const char *name;
        rgba picture;
        int level;
        bool loser_follows; // a format searched after the winner (JPEG, WebP, AVIF) loses by far
    } cases[] = {
        {"photo", textured(256, 192), TARVEL_LOOK_MEDIUM, true},
        {"photo", textured(256, 192), TARVEL_LOOK_LOW, true},
        {"gradient",
         testimg::make(320, 240,
                       [](int x, int y) {
                           return px{(unsigned char)(40 + x / 2), (unsigned char)(60 + y / 2),
                                     (unsigned char)(200 - (x + y) / 4), 255};
                       }),
         TARVEL_LOOK_MEDIUM, false},
        {"dither",
         testimg::make(192, 144,
                       [](int x, int y) {
                           uint32_t v = (uint32_t)(x * 73856093u) ^ (uint32_t)(y * 19349663u);
                           v = (v ^ (v >> 13)) * 0x5bd1e995u;
                           return px{(unsigned char)((v >> 24) & 0xc0), (unsigned char)((v >> 16) & 0xc0),
                                     (unsigned char)((v >> 8) & 0xc0), 255};
                       }),
         TARVEL_LOOK_HIGH, true},
    };
    const unsigned all = TARVEL_FORMAT_BIT(TARVEL_FORMAT_JPEG) | TARVEL_FORMAT_BIT(TARVEL_FORMAT_WEBP) |
                         TARVEL_FORMAT_BIT(TARVEL_FORMAT_AVIF);
    testimg::temp_dir dir;
    for (auto &c : cases) {
        const std::string name = std::string(c.name) + testimg::numbered("-", c.level, "");
        const std::string in = dir / (name + ".png");
        testimg::write_png(in, c.picture);
        int alone_encodes = 0;
        int64_t alone_smallest = INT64_MAX;
        for (const char *ext : {".jpg", ".webp", ".avif"}) {
            look_run r = look(in, dir / (name + "-alone" + ext), c.level);
            ASSERT_TRUE(r.ok) << name << ext << ": " << r.error;
            alone_encodes += r.result.encodes;
            if (!r.result.look_missed && r.result.output_bytes < alone_smallest) alone_smallest = r.result.output_bytes;
        }
        ASSERT_LT(alone_smallest, INT64_MAX) << name << ": fixture";
        look_run chosen = look(in, dir / (name + "-chosen.jpg"), c.level, 0, all);
        ASSERT_TRUE(chosen.ok) << name << ": " << chosen.error;
        EXPECT_EQ(chosen.result.look_missed, 0) << name;
        EXPECT_LE(chosen.result.output_bytes, alone_smallest) << name;
        EXPECT_LE(measured_any(c.picture, chosen.result.output_path), kLevelBound[c.level]) << name;
        if (c.loser_follows)
            EXPECT_LT(chosen.result.encodes, alone_encodes) << name;
        else
            EXPECT_LE(chosen.result.encodes, alone_encodes) << name;
        // On threads the searches after JPEG's run side by side and may
        // probe ahead: never a larger file than any format alone on as
        // many threads.
        int64_t alone_smallest_on_threads = INT64_MAX;
        for (const char *ext : {".jpg", ".webp", ".avif"}) {
            look_run r = look(in, dir / (name + "-alone-t4" + ext), c.level, 0, 0, 4);
            ASSERT_TRUE(r.ok) << name << ext << ": " << r.error;
            if (!r.result.look_missed && r.result.output_bytes < alone_smallest_on_threads)
                alone_smallest_on_threads = r.result.output_bytes;
        }
        look_run threaded = look(in, dir / (name + "-chosen-t4.jpg"), c.level, 0, all, 4);
        ASSERT_TRUE(threaded.ok) << name << ": " << threaded.error;
        EXPECT_EQ(threaded.result.look_missed, 0) << name;
        EXPECT_LE(threaded.result.output_bytes, alone_smallest_on_threads) << name;
        EXPECT_LE(measured_any(c.picture, threaded.result.output_path), kLevelBound[c.level]) << name;
    }
}

// With threads the formats after JPEG are searched side by side, each
// told JPEG's size to beat alone, as on one thread, and where the threads
// allow two probes for each, a search whose first probe is high up probes
// 100 ahead: any number of threads writes the file of one thread, in as
// many encodes and the probes at 100 it did not take. The one difference
// is libaom's: on more than one thread it encodes by rows, slightly other
// bytes, so an AVIF on one thread may differ from an AVIF on several.
TEST(TargetLook, ChoiceOnThreadsWritesTheFilesOfOneThread) {
    struct {
        const char *name;
        rgba picture;
        int level;
        double distance; // 0: the level's
    } cases[] = {
        {"photo", textured(256, 192), TARVEL_LOOK_MEDIUM, 0},
        {"photo", textured(256, 192), TARVEL_LOOK_HIGH, 0},
        {"photo", textured(256, 192), TARVEL_LOOK_HIGH, 0.4}, // every first probe misses far: 100 is taken
        {"gradient", testimg::gradient(320, 240), TARVEL_LOOK_MEDIUM, 0},
        {"edges", testimg::coloured_edges(192, 144), TARVEL_LOOK_LOW, 0},
    };
    const unsigned all = TARVEL_FORMAT_BIT(TARVEL_FORMAT_JPEG) | TARVEL_FORMAT_BIT(TARVEL_FORMAT_WEBP) |
                         TARVEL_FORMAT_BIT(TARVEL_FORMAT_AVIF);
    testimg::temp_dir dir;
    int n = 0;
    for (auto &c : cases) {
        const std::string name = std::string(c.name) + testimg::numbered("-", n++, "");
        const std::string in = dir / (name + ".png");
        testimg::write_png(in, c.picture);
        look_run runs[4];
        testimg::bytes files[4];
        const int threads[] = {1, 2, 4, 8}; // probes ahead from 4 on
        for (int i = 0; i < 4; i++) {
            runs[i] = look(in, dir / (name + testimg::numbered("-t", threads[i], ".jpg")), c.level, c.distance, all,
                           threads[i]);
            ASSERT_TRUE(runs[i].ok) << name << ": " << runs[i].error;
            const double bound = c.distance > 0 ? c.distance : kLevelBound[c.level];
            EXPECT_EQ(runs[i].result.look_missed, c.distance > 0 ? 1 : 0) << name;
            if (c.distance == 0) {
                EXPECT_LE(measured_any(c.picture, runs[i].result.output_path), bound) << name;
            }
            files[i] = testimg::read_file(runs[i].result.output_path);
        }
        for (int i = 2; i < 4; i++) {
            EXPECT_EQ(runs[i].result.format, runs[1].result.format) << name;
            EXPECT_TRUE(files[i] == files[1]) << name;
        }
        EXPECT_EQ(runs[2].result.encodes, runs[3].result.encodes) << name;
        // WebP's search and AVIF's quick one: at most one probe at 100 left unused each.
        EXPECT_GE(runs[3].result.encodes, runs[1].result.encodes) << name;
        EXPECT_LE(runs[3].result.encodes, runs[1].result.encodes + 2) << name;
        if (runs[0].result.format != TARVEL_FORMAT_AVIF && runs[1].result.format != TARVEL_FORMAT_AVIF) {
            EXPECT_EQ(runs[0].result.format, runs[1].result.format) << name;
            EXPECT_EQ(runs[0].result.encodes, runs[1].result.encodes) << name;
            EXPECT_TRUE(files[0] == files[1]) << name;
        }
    }
}

// A bound no format meets, on pictures whose PNGs are larger than the
// files written and that JPEG comes closer to than AVIF (grain, and thin
// stripes of red and blue, which 4:2:0 blurs): the file written is the
// closest any format writes alone, and since JPEG came closer than the
// quick AVIF encoder at quality 100 (where both AVIF encoders come near
// the picture alike), the real encoder is not run at all: fewer encodes
// than the formats alone take.
TEST(TargetLook, UnreachableBoundSpendsNoEncodeThatCannotComeCloser) {
    struct {
        const char *name;
        rgba picture;
    } cases[] = {
        {"photo", textured(192, 144)},
        {"stripes", testimg::make(160, 120,
                                  [](int x, int y) {
                                      uint32_t v = (uint32_t)(x * 73856093u) ^ (uint32_t)(y * 19349663u);
                                      v = (v ^ (v >> 13)) * 0x5bd1e995u;
                                      const auto g = (unsigned char)((v >> 24) & 31);
                                      return (x / 3 + y / 5) % 2 ? px{(unsigned char)(220 + g / 4), g, 40, 255}
                                                                 : px{g, 60, (unsigned char)(200 + g / 2), 255};
                                  })},
    };
    const unsigned both = TARVEL_FORMAT_BIT(TARVEL_FORMAT_JPEG) | TARVEL_FORMAT_BIT(TARVEL_FORMAT_AVIF);
    constexpr double bound = 0.01;
    testimg::temp_dir dir;
    for (auto &c : cases) {
        const std::string in = dir / (std::string(c.name) + ".png");
        testimg::write_png(in, c.picture);
        look_run jpeg = look(in, dir / (std::string(c.name) + "-alone.jpg"), 0, bound);
        look_run avif = look(in, dir / (std::string(c.name) + "-alone.avif"), 0, bound);
        ASSERT_TRUE(jpeg.ok && avif.ok) << c.name << ": " << jpeg.error << avif.error;
        ASSERT_TRUE(jpeg.result.look_missed && avif.result.look_missed) << c.name << ": fixture";
        ASSERT_LT(std::max(jpeg.result.output_bytes, avif.result.output_bytes), jpeg.result.input_bytes)
            << c.name << ": fixture";
        ASSERT_LT(jpeg.result.distance, avif.result.distance) << c.name << ": fixture";

        look_run chosen = look(in, dir / (std::string(c.name) + "-chosen.jpg"), 0, bound, both);
        ASSERT_TRUE(chosen.ok) << c.name << ": " << chosen.error;
        EXPECT_EQ(chosen.result.look_missed, 1) << c.name;
        const double closest = std::min(jpeg.result.distance, avif.result.distance);
        EXPECT_NEAR(chosen.result.distance, closest, 1e-9) << c.name;
        EXPECT_NEAR(measured_any(c.picture, chosen.result.output_path), chosen.result.distance, 1e-3) << c.name;
        EXPECT_LT(chosen.result.encodes, jpeg.result.encodes + avif.result.encodes) << c.name;
    }
}

// A bound no candidate meets: what is written is never larger than the
// input while some candidate is not (the search goes down the qualities to
// find one), the record says the bound was missed, and with never_larger
// an input whose format is allowed is kept, at distance 0.
TEST(TargetLook, MissedBoundsNeverGrowTheFile) {
    testimg::temp_dir dir;
    // Fine dither of four greys: the PNG is small, and every JPEG near the
    // top qualities is larger.
    const rgba dither = testimg::make(96, 96, [](int x, int y) {
        uint32_t v = (uint32_t)(x * 73856093u) ^ (uint32_t)(y * 19349663u);
        v = (v ^ (v >> 13)) * 0x5bd1e995u;
        const unsigned char g = (unsigned char)(((v >> 24) & 3) * 85);
        return px{g, g, g, 255};
    });
    const std::string png = dir / "dither.png", jpg = dir / "dither.jpg";
    testimg::write_png(png, dither, 3);
    testimg::write_jpeg(jpg, dither, 95);
    const unsigned jpeg = TARVEL_FORMAT_BIT(TARVEL_FORMAT_JPEG);
    struct {
        const char *name;
        const std::string &in;
        bool never_larger;
        bool kept;
    } cases[] = {
        {"png into jpeg", png, false, false},
        {"png into jpeg, never larger", png, true, false},
        {"jpeg into jpeg, never larger", jpg, true, true},
    };
    for (auto &c : cases) {
        tarvel_options o;
        tarvel_options_init(&o);
        o.operation = TARVEL_OP_TARGET_LOOK;
        o.look_distance = 0.02;
        o.look_formats = jpeg;
        o.never_larger = c.never_larger;
        tarvel_result r{};
        r.size = sizeof r;
        const std::string asked = dir / (std::string(c.name) + ".jpg");
        ASSERT_EQ(tarvel_compress(c.in.c_str(), asked.c_str(), &o, &r), 1) << c.name << ": " << tarvel_last_error();
        EXPECT_EQ(std::string(r.output_path), asked) << c.name;
        EXPECT_EQ(testimg::size_of(asked), r.output_bytes) << c.name;
        EXPECT_LE(r.output_bytes, r.input_bytes) << c.name;
        char json[1024];
        tarvel_result_json(&r, json, sizeof json);
        const std::string line = json;
        if (c.kept) {
            EXPECT_EQ(testimg::read_file(asked), testimg::read_file(c.in)) << c.name;
            EXPECT_EQ(r.input_kept, 1);
            EXPECT_EQ(r.look_missed, 0);
            EXPECT_EQ(r.distance, 0);
            EXPECT_NE(line.find("\"look_missed\":false"), std::string::npos) << line;
        } else {
            EXPECT_EQ(testimg::format_of(asked), "jpeg") << c.name;
            EXPECT_EQ(r.look_missed, 1) << c.name;
            const double d = measured(dither, asked);
            EXPECT_GT(d, o.look_distance) << c.name;
            EXPECT_NEAR(d, r.distance, 1e-3) << c.name;
            EXPECT_NE(line.find("\"look_missed\":true"), std::string::npos) << line;
        }
    }
    // The fixture's premise: the closest JPEG of all, at quality 100, is
    // larger than the PNG.
    tarvel_options o;
    tarvel_options_init(&o);
    o.quality = 100;
    tarvel_result q{};
    q.size = sizeof q;
    const std::string top = dir / "top.jpg";
    ASSERT_EQ(tarvel_compress(png.c_str(), top.c_str(), &o, &q), 1) << tarvel_last_error();
    EXPECT_GT(q.output_bytes, q.input_bytes);
}

TEST(TargetLook, RefusesBadOptions) {
    testimg::temp_dir dir;
    std::string in = dir / "in.png";
    testimg::write_png(in, textured(32, 32));
    struct {
        const char *name;
        int level;
        double distance;
        unsigned formats;
        const char *error;
    } cases[] = {
        {"level", 7, 0, 0, "target_look: unknown look_level 7"},
        {"negative distance", 0, -1, 0, "target_look: look_distance must be 0 .. 100"},
        {"nan distance", 0, NAN, 0, "target_look: look_distance must be 0 .. 100"},
        {"unknown format", 0, 0, 1u << 30, "target_look: look_formats holds a format this library does not write"},
    };
    for (auto &c : cases) {
        std::string out = dir / (std::string(c.name) + ".jpg");
        look_run r = look(in, out, c.level, c.distance, c.formats);
        EXPECT_FALSE(r.ok) << c.name;
        EXPECT_EQ(r.error, c.error) << c.name;
        EXPECT_FALSE(testimg::exists(out)) << c.name;
    }
}

// From memory, with a choice: the bytes are the winner's format, and the
// record's JSON line carries the distance and the encodes.
TEST(TargetLook, InMemoryReportsTheWinner) {
    testimg::temp_dir dir;
    std::string in = dir / "in.png";
    rgba picture = drawing(120, 90);
    testimg::write_png(in, picture);
    testimg::bytes input = testimg::read_file(in);
    tarvel_options o;
    tarvel_options_init(&o);
    o.operation = TARVEL_OP_TARGET_LOOK;
    o.look_formats = TARVEL_FORMAT_BIT(TARVEL_FORMAT_JPEG) | TARVEL_FORMAT_BIT(TARVEL_FORMAT_PNG);
    tarvel_result r{};
    void *out = nullptr;
    size_t size = 0;
    ASSERT_TRUE(tarvel_compress_memory(input.data(), input.size(), &out, &size, &o, &r)) << tarvel_last_error();
    EXPECT_EQ(tarvel_sniff(out, size), r.format);
    testimg::write_file(dir / "made", testimg::bytes((unsigned char *)out, (unsigned char *)out + size));
    tarvel_free(out);
    EXPECT_LE(measured(picture, dir / "made"), kLevelBound[TARVEL_LOOK_HIGH]);
    char line[1024];
    tarvel_result_json(&r, line, sizeof line);
    EXPECT_NE(std::string(line).find(",\"distance\":"), std::string::npos) << line;
    EXPECT_NE(std::string(line).find(",\"encodes\":"), std::string::npos) << line;
}

// Memory running out anywhere in the search fails the call with a line of
// text and no output (and, under the sanitizers, no leak).
TEST(TargetLook, AllocationFailureFailsTheCall) {
    testimg::temp_dir dir;
    std::string in = dir / "in.png";
    testimg::write_png(in, textured(64, 48));
    testimg::bytes input = testimg::read_file(in);
    tarvel_options o;
    tarvel_options_init(&o);
    o.operation = TARVEL_OP_TARGET_LOOK;
    o.look_formats = TARVEL_FORMAT_BIT(TARVEL_FORMAT_JPEG) | TARVEL_FORMAT_BIT(TARVEL_FORMAT_PNG);
    failalloc::guard guard;
    failalloc::reset();
    void *out = nullptr;
    size_t size = 0;
    ASSERT_TRUE(tarvel_compress_memory(input.data(), input.size(), &out, &size, &o, nullptr));
    tarvel_free(out);
    const long calls = failalloc::calls();
    const long step = calls > 80 ? calls / 80 : 1;
    for (long n = 1; n <= calls; n += step) {
        failalloc::reset();
        failalloc::fail_nth(n);
        out = nullptr;
        int ok = tarvel_compress_memory(input.data(), input.size(), &out, &size, &o, nullptr);
        failalloc::reset();
        if (ok) {
            EXPECT_NE(out, nullptr);
            tarvel_free(out);
        } else {
            EXPECT_EQ(out, nullptr) << "allocation " << n;
            EXPECT_STRNE(tarvel_last_error(), "") << "allocation " << n;
        }
    }
}

// On two threads WebP's search after JPEG's probes 100 beside its first
// probe at the high level: an allocation failing on the calling thread,
// in whichever of the two probes it took, fails the call with the reason,
// or the call writes a file within the bound. (libavif aborts when an
// allocation fails, so AVIF is left out.)
TEST(TargetLook, AllocationFailureOnThreadsFailsTheCall) {
    testimg::temp_dir dir;
    const rgba picture = textured(64, 48);
    std::string in = dir / "in.png";
    testimg::write_png(in, picture);
    testimg::bytes input = testimg::read_file(in);
    tarvel_options o;
    tarvel_options_init(&o);
    o.operation = TARVEL_OP_TARGET_LOOK;
    o.look_formats = TARVEL_FORMAT_BIT(TARVEL_FORMAT_JPEG) | TARVEL_FORMAT_BIT(TARVEL_FORMAT_WEBP);
    o.threads = 2;
    failalloc::guard guard;
    failalloc::reset();
    failalloc::this_thread_only();
    void *out = nullptr;
    size_t size = 0;
    ASSERT_TRUE(tarvel_compress_memory(input.data(), input.size(), &out, &size, &o, nullptr));
    tarvel_free(out);
    const long calls = failalloc::calls();
    const long step = calls > 80 ? calls / 80 : 1;
    int failed = 0;
    for (long n = 1; n <= calls; n += step) {
        failalloc::reset();
        failalloc::this_thread_only();
        failalloc::fail_nth(n);
        out = nullptr;
        tarvel_result result{};
        result.size = sizeof result;
        int ok = tarvel_compress_memory(input.data(), input.size(), &out, &size, &o, &result);
        failalloc::reset();
        if (ok) {
            ASSERT_NE(out, nullptr);
            EXPECT_EQ(result.look_missed, 0) << "allocation " << n;
            tarvel_free(out);
        } else {
            failed++;
            EXPECT_EQ(out, nullptr) << "allocation " << n;
            EXPECT_STRNE(tarvel_last_error(), "") << "allocation " << n;
        }
    }
    EXPECT_GT(failed, 0);
}

} // namespace
