// Orientation and colour profiles as a host sees them: inputs tagged by
// exiftool, outputs compared with ImageMagick's -auto-orient of the same
// file and profiles read back by exiftool, byte for byte.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "fixtures.h"
#include "tarvel_testing.h"

using testimg::bytes;
using testimg::temp_dir;
using tt::last_error;

namespace {

// ---- tools

std::string q(const std::string &s) { return "'" + s + "'"; }

int run(const std::string &cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

bytes output_of(const std::string &cmd) {
    bytes out;
    FILE *p = popen((cmd + " 2>/dev/null").c_str(), "r");
    if (!p) return out;
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
    pclose(p);
    return out;
}

void set_orientation(const std::string &path, int orientation) {
    ASSERT_EQ(run(std::string(TARVEL_EXIFTOOL) +
                  " -q -overwrite_original -Orientation#=" + std::to_string(orientation) + " " + q(path)),
              0);
}

void set_profile(const std::string &path, const std::string &icc) {
    ASSERT_EQ(run(std::string(TARVEL_EXIFTOOL) + " -q -overwrite_original '-icc_profile<=" + icc + "' " + q(path)), 0);
}

// The embedded profile as exiftool extracts it (empty when there is none).
bytes profile_of(const std::string &path) {
    return output_of(std::string(TARVEL_EXIFTOOL) + " -b -icc_profile " + q(path));
}

// The orientation tag exiftool finds, "" when there is none.
std::string orientation_tag(const std::string &path) {
    bytes b = output_of(std::string(TARVEL_EXIFTOOL) + " -s3 -n -Orientation " + q(path));
    std::string s(b.begin(), b.end());
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// RGB pixels of a picture.
struct rgb {
    int width = 0, height = 0;
    bytes pixels;
    bool operator==(const rgb &o) const = default;
};
void PrintTo(const rgb &r, std::ostream *os) { *os << r.width << "x" << r.height; }

rgb rgb_of(const testimg::decoded &d) {
    rgb r;
    if (!d.ok) return r;
    r.width = d.width, r.height = d.height;
    for (size_t i = 0; i < (size_t)d.width * d.height; ++i)
        for (int c = 0; c < 3; ++c) r.pixels.push_back(d.pixels[i * d.channels + (d.channels >= 3 ? c : 0)]);
    return r;
}

// How ImageMagick shows a file: -auto-orient, optionally after setting the
// orientation by name (its PNG reader does not take it from eXIf).
rgb magick_upright(const temp_dir &dir, const std::string &path, const char *orient = nullptr) {
    std::string ref = dir / "magick-ref.png";
    std::string cmd = std::string(TARVEL_CONVERT) + " " + q(path);
    if (orient) cmd += std::string(" -orient ") + orient;
    EXPECT_EQ(run(cmd + " -auto-orient PNG24:" + q(ref)), 0);
    return rgb_of(testimg::read_png(ref));
}

rgb decode(const std::string &path) {
    std::string m = tt::magic(path);
    if (m == "png") return rgb_of(testimg::read_png(path));
    if (m == "jpeg") return rgb_of(testimg::read_jpeg(path));
    if (m == "bmp") return rgb_of(testimg::read_bmp(path));
    return {};
}

const char *const orientation_names[9] = {"",        "TopLeft",  "TopRight",    "BottomRight", "BottomLeft",
                                          "LeftTop", "RightTop", "RightBottom", "LeftBottom"};

// An asymmetric picture, sides unequal, in flat 8 x 8 blocks of grey that
// every JPEG decoder reproduces alike (no chroma to upsample).
testimg::rgba picture() {
    return testimg::make(48, 32, [](int x, int y) {
        int bx = x / 8, by = y / 8;
        unsigned char v = (unsigned char)(bx * 37 + by * 11 + (bx == 0 && by == 0 ? 80 : 0));
        return testimg::px{v, v, v, 255};
    });
}

// ---- the modes a picture goes through

struct mode {
    const char *name;
    const char *out_ext;
    int (*call)(const char *in, const char *out);
};

const mode pixel_exact_modes[] = {
    {"quality 100 to PNG", ".png", [](const char *i, const char *o) { return tarvel_quality(i, o, 100); }},
    {"lossless to PNG", ".png", [](const char *i, const char *o) { return tarvel_lossless(i, o); }},
    {"target to PNG", ".png", [](const char *i, const char *o) { return tarvel_target_size(i, o, 1 << 24); }},
};

const mode other_modes[] = {
    {"quality 90 to JPEG", ".jpg", [](const char *i, const char *o) { return tarvel_quality(i, o, 90); }},
    {"target to JPEG", ".jpg", [](const char *i, const char *o) { return tarvel_target_size(i, o, 1 << 24); }},
    {"quality to BMP", ".bmp", [](const char *i, const char *o) { return tarvel_quality(i, o, 90); }},
};

// ---- orientation

class Orientation : public ::testing::TestWithParam<int> {};

TEST_P(Orientation, JpegInputComesOutUpright) {
    const int o = GetParam();
    temp_dir dir;
    std::string in = dir / "in.jpg";
    testimg::write_jpeg(in, picture(), 95);
    set_orientation(in, o);
    ASSERT_EQ(orientation_tag(in), std::to_string(o));
    rgb want = magick_upright(dir, in);
    ASSERT_EQ(want.width, o >= 5 ? 32 : 48);

    for (const mode &m : pixel_exact_modes) {
        SCOPED_TRACE(m.name);
        std::string out = dir / (std::string("out") + m.out_ext);
        ASSERT_EQ(m.call(in.c_str(), out.c_str()), 1) << last_error();
        EXPECT_EQ(decode(out), want);
    }
    for (const mode &m : other_modes) {
        SCOPED_TRACE(m.name);
        std::string out = dir / (std::string("out") + m.out_ext);
        ASSERT_EQ(m.call(in.c_str(), out.c_str()), 1) << last_error();
        rgb got = decode(out);
        EXPECT_EQ(got.width, want.width);
        EXPECT_EQ(got.height, want.height);
        EXPECT_EQ(orientation_tag(out), "") << "the output carries no orientation";
    }

    // Lossless JPEG to JPEG keeps the stored pixels and says how to show
    // them: a minimal EXIF block with the input's orientation.
    std::string same = dir / "same.jpg";
    ASSERT_EQ(tarvel_lossless(in.c_str(), same.c_str()), 1) << last_error();
    EXPECT_EQ(decode(same), decode(in));
    EXPECT_EQ(orientation_tag(same), o == 1 ? "" : std::to_string(o));
    EXPECT_EQ(magick_upright(dir, same), want);

    // Batch mode goes through quality mode: the same upright picture.
    std::string in_dir = dir / "in", out_dir = dir / "out";
    ASSERT_EQ(run("mkdir " + q(in_dir) + " && cp " + q(in) + " " + q(in_dir + "/a.jpg")), 0);
    ASSERT_EQ(tarvel_batch(in_dir.c_str(), out_dir.c_str(), 90), 1) << last_error();
    rgb batch = decode(out_dir + "/a.jpg");
    EXPECT_EQ(batch.width, want.width);
    EXPECT_EQ(batch.height, want.height);
}

TEST_P(Orientation, PngWithExifComesOutUpright) {
    const int o = GetParam();
    temp_dir dir;
    std::string in = dir / "in.png";
    testimg::write_png(in, testimg::noise(20, 12, 7), 3);
    set_orientation(in, o);
    ASSERT_EQ(orientation_tag(in), std::to_string(o));
    rgb want = magick_upright(dir, in, orientation_names[o]);
    ASSERT_EQ(want.width, o >= 5 ? 12 : 20);

    for (const mode &m : pixel_exact_modes) {
        SCOPED_TRACE(m.name);
        std::string out = dir / (std::string("out") + m.out_ext);
        ASSERT_EQ(m.call(in.c_str(), out.c_str()), 1) << last_error();
        EXPECT_EQ(decode(out), want);
        EXPECT_EQ(orientation_tag(out), "") << "the output carries no orientation";
    }
    // Shrunk by quality mode: the sides of the upright picture, scaled.
    std::string small = dir / "small.png";
    ASSERT_EQ(tarvel_quality(in.c_str(), small.c_str(), 25), 1) << last_error();
    rgb got = decode(small);
    EXPECT_EQ(got.width, want.width / 2);
    EXPECT_EQ(got.height, want.height / 2);
}

INSTANTIATE_TEST_SUITE_P(AllEight, Orientation, ::testing::Range(1, 9));

// ---- colour profiles

const char *const srgb_icc = "/usr/share/color/icc/sRGB.icc";
const char *const adobe_icc = "/usr/share/color/icc/compatibleWithAdobeRGB1998.icc";
const char *const lab_icc = "/usr/share/color/icc/ITULab.icc"; // data colour space Lab

// An RGB profile too large for one JPEG segment: an Adobe RGB one with
// 300000 bytes of padding after its tags, the size in its header to match.
std::string large_rgb_profile(const temp_dir &dir) {
    bytes p = testimg::read_file(adobe_icc);
    p.resize(p.size() + 300000, 0x5A);
    for (int k = 0; k < 4; ++k) p[k] = (unsigned char)(p.size() >> (24 - 8 * k));
    std::string path = dir / "large.icc";
    testimg::write_file(path, p);
    return path;
}

std::string make_input(const temp_dir &dir, const std::string &ext, const testimg::rgba &image) {
    std::string in = dir / ("in" + ext);
    if (ext == ".jpg")
        testimg::write_jpeg(in, image, 90);
    else
        testimg::write_png(in, image, 3);
    return in;
}

// Profiles other than sRGB survive every mode byte for byte; an sRGB one
// (which changes nothing a decoder shows) is dropped.
TEST(Profile, SurvivesEveryJpegAndPngPairByteForByte) {
    temp_dir profiles;
    const std::string large = large_rgb_profile(profiles);
    struct row {
        const char *in_ext, *out_ext;
    } rows[] = {{".jpg", ".jpg"}, {".jpg", ".png"}, {".png", ".jpg"}, {".png", ".png"}};
    const mode modes[] = {pixel_exact_modes[0], pixel_exact_modes[1], pixel_exact_modes[2], other_modes[0],
                          other_modes[1]};
    for (const std::string &icc : {std::string(srgb_icc), std::string(adobe_icc), large}) {
        const bytes given = testimg::read_file(icc);
        ASSERT_FALSE(given.empty()) << icc;
        const bytes want = icc == srgb_icc ? bytes{} : given;
        for (const row &r : rows) {
            SCOPED_TRACE(icc + " " + r.in_ext + " -> " + r.out_ext);
            temp_dir dir;
            std::string in = make_input(dir, r.in_ext, picture());
            set_profile(in, icc);
            ASSERT_EQ(profile_of(in), given);

            std::string out = dir / (std::string("out") + r.out_ext);
            for (const mode &m : modes) {
                SCOPED_TRACE(m.name);
                ASSERT_EQ(m.call(in.c_str(), out.c_str()), 1) << last_error();
                EXPECT_EQ(profile_of(out), want);
                // ImageMagick (libjpeg, libpng) finds the same profile.
                if (&m == &modes[0]) {
                    EXPECT_EQ(output_of(std::string(TARVEL_CONVERT) + " " + q(out) + " icc:-"), want);
                }
                // The profile counts in the output size.
                EXPECT_EQ(tt::stats(), record::of(testimg::size_of(in), testimg::size_of(out)));
            }
        }
    }
}

// A grey picture keeps an RGB profile: it is written in colour.
TEST(Profile, GreyPictureKeepsAnRgbProfile) {
    for (const char *ext : {".jpg", ".png"}) {
        SCOPED_TRACE(ext);
        temp_dir dir;
        testimg::rgba grey = testimg::make(16, 8, [](int x, int y) {
            unsigned char v = (unsigned char)(x * 16 + y);
            return testimg::px{v, v, v, 255};
        });
        std::string in = make_input(dir, ".png", grey), out = dir / (std::string("out") + ext);
        set_profile(in, adobe_icc);
        ASSERT_EQ(tarvel_lossless(in.c_str(), out.c_str()), 1) << last_error();
        EXPECT_EQ(profile_of(out), testimg::read_file(adobe_icc));
        EXPECT_EQ(output_of(std::string(TARVEL_CONVERT) + " " + q(out) + " icc:-"), testimg::read_file(adobe_icc));
    }
}

// A profile that does not describe RGB data does not go with the RGB
// output (decoders refuse the pairing); the picture is still written.
TEST(Profile, NonRgbProfileIsLeftOut) {
    for (const char *ext : {".jpg", ".png"}) {
        SCOPED_TRACE(ext);
        temp_dir dir;
        std::string in = make_input(dir, ".jpg", picture()), out = dir / (std::string("out") + ext);
        set_profile(in, lab_icc);
        ASSERT_EQ(profile_of(in), testimg::read_file(lab_icc));
        ASSERT_EQ(tarvel_quality(in.c_str(), out.c_str(), 100), 1) << last_error();
        EXPECT_TRUE(profile_of(out).empty());
        EXPECT_EQ(decode(out).width, 48);
    }
}

// ---- broken blocks

// The JPEG's segments before the scan, each from its marker to its end.
std::vector<bytes> segments_of(const bytes &jpeg, size_t *scan_at) {
    std::vector<bytes> out;
    size_t at = 2;
    while (at + 4 <= jpeg.size() && jpeg[at + 1] != 0xDA) {
        size_t len = (size_t)jpeg[at + 2] << 8 | jpeg[at + 3];
        out.emplace_back(jpeg.begin() + (long)at, jpeg.begin() + (long)(at + 2 + len));
        at += 2 + len;
    }
    *scan_at = at;
    return out;
}
bytes join(const std::vector<bytes> &segments, const bytes &jpeg, size_t scan_at) {
    bytes out = {0xFF, 0xD8};
    for (const bytes &s : segments) out.insert(out.end(), s.begin(), s.end());
    out.insert(out.end(), jpeg.begin() + (long)scan_at, jpeg.end());
    return out;
}
bool is_app(const bytes &s, unsigned char marker, const char *id) {
    return s[1] == marker && s.size() > 4 + strlen(id) && memcmp(s.data() + 4, id, strlen(id)) == 0;
}

TEST(BrokenMetadata, IsIgnored) {
    temp_dir dir;
    std::string base = dir / "base.jpg";
    testimg::write_jpeg(base, picture(), 90);
    set_orientation(base, 6);
    set_profile(base, large_rgb_profile(dir));
    const bytes file = testimg::read_file(base);
    size_t scan_at = 0;
    const std::vector<bytes> segs = segments_of(file, &scan_at);

    using edit = std::function<void(std::vector<bytes> &)>;
    auto each_app = [](unsigned char marker, const char *id, const std::function<void(bytes &)> &f) {
        return [=](std::vector<bytes> &v) {
            for (bytes &s : v)
                if (is_app(s, marker, id)) f(s);
        };
    };
    struct row {
        const char *what;
        edit change;
        int width;    // 32 when the orientation is still read
        bool profile; // the profile still read
    } rows[] = {
        {"intact", [](auto &) {}, 32, true},
        // The IFD offset of the TIFF header (after "Exif\0\0") far past the block.
        {"EXIF IFD offset out of bounds", each_app(0xE1, "Exif", [](bytes &s) { s[14] = s[15] = 0x7F; }), 48, true},
        {"EXIF byte order unknown", each_app(0xE1, "Exif", [](bytes &s) { s[10] = s[11] = 'Q'; }), 48, true},
        {"EXIF cut to its header",
         each_app(0xE1, "Exif",
                  [](bytes &s) {
                      s.resize(14);
                      s[2] = 0, s[3] = 12;
                  }),
         48, true},
        {"an ICC segment missing",
         [](auto &v) {
             for (size_t i = 0; i < v.size(); ++i)
                 if (is_app(v[i], 0xE2, "ICC_PROFILE") && v[i][16] == 3) {
                     v.erase(v.begin() + (long)i);
                     break;
                 }
         },
         32, false},
        {"ICC segments counting one more", each_app(0xE2, "ICC_PROFILE", [](bytes &s) { s[17] = 8; }), 32, false},
        {"ICC declared size wrong",
         each_app(0xE2, "ICC_PROFILE",
                  [](bytes &s) {
                      if (s[16] == 1) s[18 + 3] ^= 1;
                  }),
         32, false},
        {"ICC signature wrong",
         each_app(0xE2, "ICC_PROFILE",
                  [](bytes &s) {
                      if (s[16] == 1) s[18 + 36] = 'X';
                  }),
         32, false},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        std::vector<bytes> v = segs;
        r.change(v);
        std::string in = dir / "in.jpg", out = dir / "out.png";
        testimg::write_file(in, join(v, file, scan_at));
        ASSERT_EQ(tarvel_lossless(in.c_str(), out.c_str()), 1) << last_error();
        EXPECT_EQ(last_error(), "");
        rgb got = decode(out);
        EXPECT_EQ(got.width, r.width);
        EXPECT_EQ(profile_of(out).empty(), !r.profile);
    }
}

TEST(BrokenMetadata, PngProfileThatDoesNotInflateIsIgnored) {
    temp_dir dir;
    std::string in = dir / "in.png", out = dir / "out.png";
    testimg::write_png(in, picture(), 3);
    set_profile(in, srgb_icc);
    bytes b = testimg::read_file(in);
    // Corrupt the zlib checksum of the iCCP data and mend the chunk's CRC, so
    // that the chunk is sound and its profile is not.
    size_t at = 8;
    bool found = false;
    while (at + 12 <= b.size()) {
        size_t len = (size_t)b[at] << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
        if (memcmp(&b[at + 4], "iCCP", 4) == 0) {
            b[at + 8 + len - 1] ^= 0xFF;
            fx::png_mend_crc(b, at);
            found = true;
            break;
        }
        at += 12 + len;
    }
    ASSERT_TRUE(found);
    testimg::write_file(in, b);
    ASSERT_EQ(tarvel_lossless(in.c_str(), out.c_str()), 1) << last_error();
    EXPECT_EQ(decode(out), decode(in));
    EXPECT_TRUE(profile_of(out).empty());
}

// A budget just below the best file, with a profile of 300 kB (in a JPEG
// stored as it is, in a PNG compressed): the search counts the profile, so
// the file it writes fits, profile included.
TEST(Profile, CountsInTheTargetBudget) {
    temp_dir profiles;
    const std::string large = large_rgb_profile(profiles);
    const bytes want = testimg::read_file(large);
    for (const char *out_ext : {".jpg", ".png"}) {
        SCOPED_TRACE(out_ext);
        temp_dir dir;
        std::string in = make_input(dir, ".png", testimg::noise(64, 48, 3));
        set_profile(in, large);
        std::string full = dir / (std::string("full") + out_ext), out = dir / (std::string("out") + out_ext);
        // What the picture takes at full size and quality, profile included.
        ASSERT_EQ(tarvel_quality(in.c_str(), full.c_str(), 100), 1) << last_error();
        const int64_t top = testimg::size_of(full);
        // Room for the profile and less than the best picture: a lower
        // quality (JPEG) or a smaller side (PNG) has to be found.
        const int budget = (int)(top - 200);
        ASSERT_EQ(tarvel_target_size(in.c_str(), out.c_str(), budget), 1) << last_error();
        EXPECT_LE(testimg::size_of(out), budget);
        EXPECT_EQ(profile_of(out), want);
        EXPECT_EQ(tt::stats(), record::of(testimg::size_of(in), testimg::size_of(out)));
        // A budget nothing meets is missed; the last trial written carries
        // the profile, and the best size reported counts it.
        ASSERT_EQ(tarvel_target_size(in.c_str(), out.c_str(), 100), 0);
        EXPECT_EQ(profile_of(out), want);
        EXPECT_EQ(last_error(), "target_size: could not get output <= 100 bytes (best: " +
                                    std::to_string(testimg::size_of(out)) + ")");
        EXPECT_EQ(tt::stats(), record::of(testimg::size_of(in), testimg::size_of(out)));
    }
}

// ---- what is dropped

// Camera EXIF, GPS, XMP and comments are left behind in every mode,
// including the two that may keep the input's own coding (lossless JPEG
// to JPEG, and lossless PNG to PNG when no encoding is smaller).
TEST(DroppedMetadata, CameraGpsXmpAndCommentsGo) {
    const std::string tags = " -q -overwrite_original -Make=Cam -GPSLatitude=12.5 -GPSLatitudeRef=N"
                             " -XMP-dc:Title=secret ";
    auto found = [](const std::string &path) {
        bytes b = output_of(std::string(TARVEL_EXIFTOOL) + " -s3 -Make -GPSLatitude -Title -Comment " + q(path));
        return std::string(b.begin(), b.end());
    };
    struct row {
        const char *what, *in_ext, *out_ext;
        int (*call)(const char *, const char *);
    } rows[] = {
        {"lossless JPEG to JPEG", ".jpg", ".jpg", [](const char *i, const char *o) { return tarvel_lossless(i, o); }},
        {"quality JPEG to JPEG", ".jpg", ".jpg", [](const char *i, const char *o) { return tarvel_quality(i, o, 80); }},
        {"lossless PNG to PNG", ".png", ".png", [](const char *i, const char *o) { return tarvel_lossless(i, o); }},
        {"quality PNG to JPEG", ".png", ".jpg", [](const char *i, const char *o) { return tarvel_quality(i, o, 80); }},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        temp_dir dir;
        std::string in = make_input(dir, r.in_ext, picture()), out = dir / (std::string("out") + r.out_ext);
        const bool jpeg_in = std::string(r.in_ext) == ".jpg";
        ASSERT_EQ(
            run(std::string(TARVEL_EXIFTOOL) + tags + (jpeg_in ? "-Comment=hello " : "-PNG:Comment=hello ") + q(in)),
            0);
        set_profile(in, adobe_icc);
        ASSERT_NE(found(in), "");
        ASSERT_EQ(r.call(in.c_str(), out.c_str()), 1) << last_error();
        EXPECT_EQ(found(out), "");
        EXPECT_EQ(profile_of(out), testimg::read_file(adobe_icc));
        EXPECT_EQ(decode(out).width, 48);
    }
}

// An input that is already tarvel's smallest PNG: lossless keeps its own
// coding (no encoding is smaller) but not the text chunks added to it, and
// the statistics count the file written.
TEST(DroppedMetadata, LosslessPngFallbackIsStripped) {
    temp_dir dir;
    std::string first = dir / "first.png", in = dir / "in.png", out = dir / "out.png";
    testimg::write_png(first, testimg::noise(30, 20, 5), 3);
    ASSERT_EQ(tarvel_lossless(first.c_str(), in.c_str()), 1) << last_error();
    const bytes plain = testimg::read_file(in);
    ASSERT_EQ(run(std::string(TARVEL_EXIFTOOL) + " -q -overwrite_original -PNG:Comment=hello -Make=Cam " + q(in)), 0);
    ASSERT_GT(testimg::size_of(in), (int64_t)plain.size());
    ASSERT_EQ(tarvel_lossless(in.c_str(), out.c_str()), 1) << last_error();
    EXPECT_EQ(testimg::read_file(out), plain);
    EXPECT_EQ(tt::stats(), record::of(testimg::size_of(in), (int64_t)plain.size()));
}

// A PNG eXIf chunk that cannot be read means orientation 1.
TEST(BrokenMetadata, PngExifIsIgnored) {
    temp_dir dir;
    std::string base = dir / "base.png";
    testimg::write_png(base, picture(), 3);
    set_orientation(base, 6);
    const bytes file = testimg::read_file(base);
    size_t exif_at = 0;
    for (size_t at = 8; at + 12 <= file.size();) {
        size_t len = (size_t)file[at] << 24 | file[at + 1] << 16 | file[at + 2] << 8 | file[at + 3];
        if (memcmp(&file[at + 4], "eXIf", 4) == 0) exif_at = at;
        at += 12 + len;
    }
    ASSERT_NE(exif_at, 0u);
    auto mend_crc = fx::png_mend_crc;
    struct row {
        const char *what;
        std::function<void(bytes &)> change;
        int width;
    } rows[] = {
        {"intact", [](bytes &) {}, 32},
        {"chunk CRC wrong", [&](bytes &b) { b[exif_at + 8] ^= 1; }, 48},
        {"IFD offset out of bounds",
         [&](bytes &b) {
             b[exif_at + 8 + 4] = b[exif_at + 8 + 5] = 0x7F;
             mend_crc(b, exif_at);
         },
         48},
        {"byte order unknown",
         [&](bytes &b) {
             b[exif_at + 8] = b[exif_at + 9] = 'Q';
             mend_crc(b, exif_at);
         },
         48},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        bytes b = file;
        r.change(b);
        std::string in = dir / "in.png", out = dir / "out.png";
        testimg::write_file(in, b);
        ASSERT_EQ(tarvel_quality(in.c_str(), out.c_str(), 100), 1) << last_error();
        EXPECT_EQ(last_error(), "");
        EXPECT_EQ(decode(out).width, r.width);
    }
}

} // namespace
