// White-box units of the sRGB profile recogniser: real profiles from Debian's
// icc-profiles-free and Pillow's built-in sRGB, profiles assembled here to
// isolate each property (colorants, white, tone curves, class), and profiles
// cut short or pointing outside themselves.
#include "meta/icc_srgb.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "testimg.h"

namespace {

using bytes = std::vector<unsigned char>;

// Directory prefix that names are appended to directly, so the trailing slash is needed.
const std::string icc_dir = "/usr/share/color/icc/";

// Overwrites four existing bytes, high byte first as ICC files store numbers; the buffer must
// already reach at + 4, since nothing here grows it. append32 therefore resizes before it calls
// this.
void put32(bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = (unsigned char)(v >> (24 - 8 * i));
}
// Each of the three high bytes is widened before its shift: a byte promotes to int, and 0x80 or
// more shifted left by 24 would not fit one.
uint32_t get32(const bytes &b, size_t at) {
    return (uint32_t)b[at] << 24 | (uint32_t)b[at + 1] << 16 | (uint32_t)b[at + 2] << 8 | b[at + 3];
}
void append32(bytes &b, uint32_t v) {
    b.resize(b.size() + 4);
    put32(b, b.size() - 4, v);
}
void append16(bytes &b, unsigned v) {
    b.push_back((unsigned char)(v >> 8));
    b.push_back((unsigned char)v);
}
// ICC s15Fixed16: the value in steps of 1/65536, rounded to nearest, negatives in two's
// complement. The P3 red Z of -0.00105 becomes -69, stored as FF FF FF BB.
void append_fixed(bytes &b, double v) { append32(b, (uint32_t)(int32_t)std::lround(v * 65536.0)); }
void append_sig(bytes &b, const char *s) {
    for (int i = 0; i < 4; i++) b.push_back((unsigned char)s[i]);
}

// Always 20 bytes: signature, four reserved zero bytes, then X, Y and Z. The malformed-profile
// test relies on this when it declares such a tag to be 12 bytes, which leaves room for X alone.
bytes xyz_tag(double x, double y, double z) {
    bytes t;
    append_sig(t, "XYZ ");
    append32(t, 0);
    append_fixed(t, x);
    append_fixed(t, y);
    append_fixed(t, z);
    return t;
}

// Nothing ties the number of parameters to the kind, so the caller must pass what the kind calls
// for: one for kind 0, five for kind 3, seven for kind 4. That freedom also lets a test write a
// kind the format does not define.
bytes para_tag(unsigned kind, std::vector<double> params) {
    bytes t;
    append_sig(t, "para");
    append32(t, 0);
    append16(t, kind);
    append16(t, 0);
    for (double p : params) append_fixed(t, p);
    return t;
}

// The sRGB decoding curve, from an encoded value in 0..1 to linear light: a straight line near
// black, a power above it. For example, 0.5 gives about 0.214.
double srgb_linear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

// A sampled curve of `entries` points of f; one entry is a u8Fixed8 gamma.
template <class F> bytes curv_tag(uint32_t entries, F f) {
    bytes t;
    append_sig(t, "curv");
    append32(t, 0);
    // A count of 0 is a valid curve with no samples after it, which ICC reads as the identity; f
    // is then never called, so the "linear" case can pass any function.
    append32(t, entries);
    // Sample positions are i / (entries - 1), so the first falls on 0 and the last exactly on 1.
    // With a single entry that divisor would be zero, hence the separate case. 1024 entries make a
    // tag of 12 + 2048 = 2060 bytes.
    for (uint32_t i = 0; i < entries; i++)
        append16(t, (unsigned)std::lround(65535.0 * f(entries == 1 ? 0 : (double)i / (entries - 1))));
    return t;
}
// The single entry is the exponent in steps of 1/256, so it is slightly rounded: 2.2 is stored as
// 563, which reads back as about 2.199.
bytes gamma_tag(double gamma) {
    bytes t;
    append_sig(t, "curv");
    append32(t, 0);
    append32(t, 1);
    append16(t, (unsigned)std::lround(gamma * 256));
    return t;
}

// Kind 3 takes g, a, b, c, d and means (a*x + b)^g from d upwards and c*x below it. These are the
// constants of srgb_linear with its divisions turned into factors.
bytes srgb_para() { return para_tag(3, {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045}); }

struct tag {
    const char *signature;
    bytes data;
};

// A profile of the given class and colour space holding the tags in order,
// each at a 4-byte aligned offset.
bytes profile(const std::vector<tag> &tags, const char *device_class = "mntr", const char *space = "RGB ") {
    // The fixed 128-byte header; fields not set below stay zero.
    bytes b(128, 0);
    put32(b, 8, 0x04300000);
    for (int i = 0; i < 4; i++) {
        b[12 + i] = (unsigned char)device_class[i];
        b[16 + i] = (unsigned char)space[i];
        b[20 + i] = (unsigned char)"XYZ "[i];
        b[36 + i] = (unsigned char)"acsp"[i];
    }
    append32(b, (uint32_t)tags.size());
    // Kept as an index, not a pointer, because the buffer is reallocated as tag data is added. The
    // table begins at 132, after the header and the four-byte count; seven tags take 84 bytes, so
    // the first data lands at 216.
    size_t table = b.size();
    b.resize(table + 12 * tags.size());
    for (size_t i = 0; i < tags.size(); i++) {
        while (b.size() % 4) b.push_back(0);
        for (int k = 0; k < 4; k++) b[table + 12 * i + k] = (unsigned char)tags[i].signature[k];
        // Taken after the padding and before the data goes in, so the current length is exactly
        // where this tag will start. The size written next leaves the padding out.
        put32(b, table + 12 * i + 4, (uint32_t)b.size());
        put32(b, table + 12 * i + 8, (uint32_t)tags[i].data.size());
        b.insert(b.end(), tags[i].data.begin(), tags[i].data.end());
    }
    // The total is known only once the last tag is in. No padding follows that tag, so the profile
    // ends on its last data byte.
    put32(b, 0, (uint32_t)b.size());
    return b;
}

// X, Y, Z of each primary, already adapted to D50 as ICC requires. In every set below the three
// primaries add up to roughly the D50 white (for sRGB, X is 0.43607 + 0.38515 + 0.14307 =
// 0.96429), so the sets differ in their primaries and not in their white.
struct colorants {
    double r[3], g[3], b[3];
};
const colorants srgb_d50 = {{0.43607, 0.22249, 0.01392}, {0.38515, 0.71687, 0.09708}, {0.14307, 0.06061, 0.71410}};
const colorants p3_d50 = {{0.51512, 0.24120, -0.00105}, {0.29198, 0.69225, 0.04189}, {0.15710, 0.06657, 0.78407}};
const colorants prophoto_d50 = {{0.79767, 0.28804, 0.0}, {0.13519, 0.71188, 0.0}, {0.03135, 0.00009, 0.82521}};
const colorants adobe_d50 = {{0.60974, 0.31111, 0.01947}, {0.20528, 0.62567, 0.06087}, {0.14919, 0.06322, 0.74457}};

// Media whites for the wtpt tag. An sRGB profile is expected to be accepted with either D50 or D65
// there, and refused with illuminant A.
const double d50[3] = {0.9642, 1.0, 0.8249};
const double d65[3] = {0.9505, 1.0, 1.0890};
const double illuminant_a[3] = {1.0985, 1.0, 0.3558};

// The tag order is fixed because the malformed-profile test finds entries by position: rXYZ
// second, rTRC fifth. The white goes into wtpt only; the colorants are not adapted to it.
bytes rgb_profile(const colorants &c, const bytes &red_trc, const bytes &green_trc, const bytes &blue_trc,
                  const double *white = d50) {
    return profile({{"wtpt", xyz_tag(white[0], white[1], white[2])},
                    {"rXYZ", xyz_tag(c.r[0], c.r[1], c.r[2])},
                    {"gXYZ", xyz_tag(c.g[0], c.g[1], c.g[2])},
                    {"bXYZ", xyz_tag(c.b[0], c.b[1], c.b[2])},
                    {"rTRC", red_trc},
                    {"gTRC", green_trc},
                    {"bTRC", blue_trc}});
}
bytes rgb_profile(const colorants &c, const bytes &trc, const double *white = d50) {
    return rgb_profile(c, trc, trc, trc, white);
}

bool srgb(const bytes &b) { return icc_describes_srgb(b.data(), b.size()); }

// Pillow's built-in sRGB profile (its colour engine's own), made by Debian's
// python3 with python3-pil.
bytes pillow_srgb() {
    // The macro must expand to a string literal, as it is joined to the text after it. The command
    // passes through a shell, so the script sits in double quotes and uses single quotes inside.
    // Writing to stdout.buffer keeps the profile's bytes free of text encoding.
    FILE *p = popen(TARVEL_TEST_PYTHON3 " -c \"import sys; from PIL import ImageCms; "
                                        "sys.stdout.buffer.write(ImageCms.ImageCmsProfile("
                                        "ImageCms.createProfile('sRGB')).tobytes())\"",
                    "r");
    bytes out;
    // A failed start gives an empty result, as does a script that prints nothing; the caller's
    // size check turns both into a test failure.
    if (!p) return out;
    unsigned char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
    pclose(p);
    return out;
}

TEST(IccSrgb, RealProfiles) {
    struct row {
        std::string name;
        bool expected;
    } rows[] = {
        {"sRGB.icc", true},                        // version 2, 1024-entry tables, D65 media white
        {"compatibleWithAdobeRGB1998.icc", false}, // wider primaries, gamma 2.2
        {"LStar-RGB.icc", false},                  // wide primaries, L* curves
        {"Gray.icc", false},                       // one grey channel
        {"Gray-CIE_L.icc", false},
        {"ITULab.icc", false}, // Lab colour space
        {"CineonLog_M.icc", false},
    };
    for (const row &r : rows) {
        bytes b = testimg::read_file(icc_dir + r.name);
        ASSERT_FALSE(b.empty()) << "missing " << icc_dir + r.name << " (install icc-profiles-free)";
        EXPECT_EQ(srgb(b), r.expected) << r.name;
    }
    bytes pillow = pillow_srgb();
    // 128 bytes is the bare ICC header, so a usable profile has to be longer.
    ASSERT_GT(pillow.size(), 128u) << "Pillow's ImageCms could not make its sRGB profile";
    EXPECT_TRUE(srgb(pillow)) << "Pillow's built-in sRGB (version 4, para curves, D50 white)";
}

// Most refused rows change one property of an accepted profile, so a wrong answer points at the
// check concerned. Gamma 2.2 is a near miss: at 0.5 it gives 0.218 against 0.214 for sRGB, and
// only in the shadows do they part clearly, 0.0063 against 0.0100 at 0.1.
TEST(IccSrgb, AssembledProfiles) {
    bytes table = curv_tag(1024, srgb_linear);
    struct row {
        const char *what;
        bytes icc;
        bool expected;
    } rows[] = {
        {"sRGB, para curves, D50 white", rgb_profile(srgb_d50, srgb_para()), true},
        {"sRGB, 1024-entry tables, D65 white", rgb_profile(srgb_d50, table, d65), true},
        {"sRGB, 64-entry tables", rgb_profile(srgb_d50, curv_tag(64, srgb_linear)), true},
        {"sRGB, para kind 4 with zero offsets",
         rgb_profile(srgb_d50, para_tag(4, {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045, 0, 0})), true},
        {"sRGB primaries, gamma 2.2", rgb_profile(srgb_d50, gamma_tag(2.2)), false},
        {"sRGB primaries, para gamma 2.2", rgb_profile(srgb_d50, para_tag(0, {2.2})), false},
        {"sRGB primaries, linear", rgb_profile(srgb_d50, curv_tag(0, srgb_linear)), false},
        {"sRGB primaries, table of gamma 2.2",
         rgb_profile(srgb_d50, curv_tag(1024, [](double x) { return std::pow(x, 2.2); })), false},
        {"sRGB primaries, para with an offset",
         rgb_profile(srgb_d50, para_tag(4, {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045, 0.02, 0})), false},
        {"sRGB primaries, green curve differs", rgb_profile(srgb_d50, table, gamma_tag(2.2), table), false},
        {"sRGB primaries, blue curve differs", rgb_profile(srgb_d50, srgb_para(), srgb_para(), gamma_tag(2.4)), false},
        {"sRGB primaries, illuminant A white", rgb_profile(srgb_d50, srgb_para(), illuminant_a), false},
        {"Display P3-like, sRGB curves", rgb_profile(p3_d50, srgb_para()), false},
        {"ProPhoto-like, gamma 1.8", rgb_profile(prophoto_d50, gamma_tag(1.8)), false},
        {"ProPhoto primaries, sRGB curves", rgb_profile(prophoto_d50, srgb_para()), false},
        {"Adobe-RGB-like, sRGB curves", rgb_profile(adobe_d50, srgb_para()), false},
        {"sRGB tags in a CMYK output profile",
         profile({{"wtpt", xyz_tag(d50[0], d50[1], d50[2])},
                  {"rXYZ", xyz_tag(0.43607, 0.22249, 0.01392)},
                  {"gXYZ", xyz_tag(0.38515, 0.71687, 0.09708)},
                  {"bXYZ", xyz_tag(0.14307, 0.06061, 0.71410)},
                  {"rTRC", srgb_para()},
                  {"gTRC", srgb_para()},
                  {"bTRC", srgb_para()}},
                 "prtr", "CMYK"),
         false},
        {"sRGB tags in an input profile",
         profile({{"wtpt", xyz_tag(d50[0], d50[1], d50[2])},
                  {"rXYZ", xyz_tag(0.43607, 0.22249, 0.01392)},
                  {"gXYZ", xyz_tag(0.38515, 0.71687, 0.09708)},
                  {"bXYZ", xyz_tag(0.14307, 0.06061, 0.71410)},
                  {"rTRC", srgb_para()},
                  {"gTRC", srgb_para()},
                  {"bTRC", srgb_para()}},
                 "scnr"),
         false},
        {"no white point",
         profile({{"rXYZ", xyz_tag(0.43607, 0.22249, 0.01392)},
                  {"gXYZ", xyz_tag(0.38515, 0.71687, 0.09708)},
                  {"bXYZ", xyz_tag(0.14307, 0.06061, 0.71410)},
                  {"rTRC", srgb_para()},
                  {"gTRC", srgb_para()},
                  {"bTRC", srgb_para()}}),
         false},
        {"no blue curve",
         profile({{"wtpt", xyz_tag(d50[0], d50[1], d50[2])},
                  {"rXYZ", xyz_tag(0.43607, 0.22249, 0.01392)},
                  {"gXYZ", xyz_tag(0.38515, 0.71687, 0.09708)},
                  {"bXYZ", xyz_tag(0.14307, 0.06061, 0.71410)},
                  {"rTRC", srgb_para()},
                  {"gTRC", srgb_para()}}),
         false},
        {"para of an unknown kind", rgb_profile(srgb_d50, para_tag(5, {2.4, 1, 0, 0, 0, 0, 0})), false},
    };
    for (const row &r : rows) EXPECT_EQ(srgb(r.icc), r.expected) << r.what;
}

// Every way the table or a tag can reach outside the profile. Run under
// ASan, a read past the buffer fails the test even where the answer is
// right.
TEST(IccSrgb, MalformedProfilesAreRefusedInBounds) {
    // With 2060-byte curves this comes to 6476 bytes, the last of them in the blue curve. Dropping
    // even one byte therefore damages a required tag, which is why every prefix below must be
    // refused.
    const bytes good = rgb_profile(srgb_d50, curv_tag(1024, srgb_linear));
    ASSERT_TRUE(srgb(good));
    const size_t table = 132;                // the first tag entry
    const size_t trc_entry = table + 12 * 4; // rTRC, the fifth tag

    // Every prefix, copied to a buffer of exactly its length: once as cut
    // (the header still claims the whole size), once with the header's size
    // rewritten to the prefix, so the tag table is taken at its word.
    for (size_t n = 0; n < good.size(); n++) {
        bytes cut(good.begin(), good.begin() + (long)n);
        EXPECT_FALSE(srgb(cut)) << "cut at " << n;
        // The size field itself takes four bytes, so shorter prefixes have no room for it.
        if (n >= 4) {
            put32(cut, 0, (uint32_t)n);
            EXPECT_FALSE(srgb(cut)) << "cut at " << n << ", size rewritten";
        }
    }

    // Each row overwrites one 32-bit field. Several values are chosen to wrap in 32-bit sums:
    // offset 0xFFFFFFFF plus the curve's 2060 bytes gives 2059, and 0x7FFFFFFF entries of two
    // bytes plus the 12 before them gives 10, both of which would pass a bounds check done in 32
    // bits.
    struct row {
        const char *what;
        size_t at;
        uint32_t value;
    } rows[] = {
        {"declared size larger than the buffer", 0, (uint32_t)good.size() + 1},
        {"declared size smaller than the header", 0, 100},
        {"no profile signature", 36, 0x61637370u ^ 1},
        {"tag count past the end", 128, 0x10000000u},
        {"tag count of every entry", 128, 0xFFFFFFFFu},
        {"curve offset past the end", trc_entry + 4, (uint32_t)good.size()},
        {"curve offset into the header", trc_entry + 4, 16},
        {"curve size past the end", trc_entry + 8, 0xFFFFFFF0u},
        {"curve offset wrapping", trc_entry + 4, 0xFFFFFFFFu},
        {"curve entries beyond its tag", get32(good, trc_entry + 4) + 8, 0x7FFFFFFFu},
        {"colorant tag cut to 12 bytes", table + 12 + 8, 12},
    };
    for (const row &r : rows) {
        // A fresh copy for each row, so that only one field is wrong at a time.
        bytes bad = good;
        put32(bad, r.at, r.value);
        EXPECT_FALSE(srgb(bad)) << r.what;
    }
    EXPECT_FALSE(icc_describes_srgb(nullptr, 0));
    // A null pointer has to be refused for itself here, since a length of 4096 would pass a check
    // of the size alone.
    EXPECT_FALSE(icc_describes_srgb(nullptr, 4096));
}

} // namespace
