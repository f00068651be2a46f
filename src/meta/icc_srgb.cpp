// The profile is read in place: a 128-byte header, a tag table of
// (signature, offset, size) triples, and tag data addressed from the start
// of the profile. Every offset and size is checked against the profile's
// length before anything is read through it.
#include "meta/icc_srgb.h"

#include <cmath>
#include <cstdint>

namespace {

constexpr size_t header_size = 128;
constexpr size_t tag_entry_size = 12;

constexpr uint32_t sig(char a, char b, char c, char d) {
    return (uint32_t)(unsigned char)a << 24 | (uint32_t)(unsigned char)b << 16 | (uint32_t)(unsigned char)c << 8 |
           (uint32_t)(unsigned char)d;
}

uint32_t be32(const unsigned char *p) {
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
}
unsigned be16(const unsigned char *p) { return (unsigned)p[0] << 8 | p[1]; }

// s15Fixed16Number.
double s15f16(const unsigned char *p) { return (double)(int32_t)be32(p) / 65536.0; }

struct span {
    const unsigned char *data = nullptr;
    size_t size = 0;
};

// The data of the tag with signature `want`, or an empty span when the tag
// is missing or points outside the profile.
span find_tag(const unsigned char *icc, size_t size, uint32_t want) {
    uint32_t count = be32(icc + header_size);
    const unsigned char *entry = icc + header_size + 4;
    for (uint32_t i = 0; i < count; i++, entry += tag_entry_size) {
        if (be32(entry) != want) continue;
        uint32_t offset = be32(entry + 4), length = be32(entry + 8);
        if (offset < header_size || offset > size || length > size - offset) return {};
        return {icc + offset, length};
    }
    return {};
}

struct xyz {
    double x, y, z;
};

bool read_xyz(span tag, xyz &out) {
    if (tag.size < 20 || be32(tag.data) != sig('X', 'Y', 'Z', ' ')) return false;
    out = {s15f16(tag.data + 8), s15f16(tag.data + 12), s15f16(tag.data + 16)};
    return true;
}

bool near(const xyz &a, const xyz &b, double tolerance) {
    return std::fabs(a.x - b.x) <= tolerance && std::fabs(a.y - b.y) <= tolerance && std::fabs(a.z - b.z) <= tolerance;
}

// Profiles compute the D50 adaptation of sRGB's primaries in slightly
// different ways and round to 16 fractional bits; the spread among real
// sRGB profiles is a few 1e-4. Other RGB spaces (wide-gamut, Display P3,
// ProPhoto) sit at least 0.05 away in some coordinate.
constexpr double colorant_tolerance = 0.003;
constexpr xyz srgb_red = {0.4361, 0.2225, 0.0139};
constexpr xyz srgb_green = {0.3851, 0.7169, 0.0971};
constexpr xyz srgb_blue = {0.1431, 0.0606, 0.7141};
// Version 4 profiles give D50 as the media white; older ones often give
// sRGB's own D65.
constexpr double white_tolerance = 0.005;
constexpr xyz d50 = {0.9642, 1.0, 0.8249};
constexpr xyz d65 = {0.9505, 1.0, 1.0890};

double srgb_to_linear(double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); }

// A tone curve, evaluated at a point of [0, 1]. Either a table of 16-bit
// samples (none: identity; one: a gamma in u8Fixed8) or a parametric
// function of one of the five kinds a profile may name.
struct curve {
    bool parametric = false;
    const unsigned char *table = nullptr;
    uint32_t entries = 0;
    unsigned kind = 0;
    double p[7] = {};

    double at(double x) const {
        if (!parametric) {
            if (entries == 0) return x;
            if (entries == 1) return std::pow(x, be16(table) / 256.0);
            double pos = x * (entries - 1);
            uint32_t i = (uint32_t)pos;
            if (i >= entries - 1) return be16(table + 2 * (entries - 1)) / 65535.0;
            double a = be16(table + 2 * i) / 65535.0, b = be16(table + 2 * i + 2) / 65535.0;
            return a + (b - a) * (pos - i);
        }
        double g = p[0], a = p[1], b = p[2], c = p[3], d = p[4], e = p[5], f = p[6];
        auto power = [g](double v) { return v > 0 ? std::pow(v, g) : 0.0; };
        switch (kind) {
        case 0:
            return power(x);
        case 1:
            return x >= -b / a ? power(a * x + b) : 0.0;
        case 2:
            return x >= -b / a ? power(a * x + b) + c : c;
        case 3:
            return x >= d ? power(a * x + b) : c * x;
        default:
            return x >= d ? power(a * x + b) + e : c * x + f;
        }
    }
};

bool read_curve(span tag, curve &out) {
    if (tag.size < 12) return false;
    uint32_t type = be32(tag.data);
    if (type == sig('c', 'u', 'r', 'v')) {
        uint32_t entries = be32(tag.data + 8);
        if (entries > (tag.size - 12) / 2) return false;
        out.parametric = false;
        out.entries = entries;
        out.table = tag.data + 12;
        return true;
    }
    if (type == sig('p', 'a', 'r', 'a')) {
        static constexpr unsigned params_of_kind[] = {1, 3, 4, 5, 7};
        unsigned kind = be16(tag.data + 8);
        if (kind > 4 || tag.size < 12 + 4 * (size_t)params_of_kind[kind]) return false;
        out.parametric = true;
        out.kind = kind;
        for (unsigned i = 0; i < params_of_kind[kind]; i++) out.p[i] = s15f16(tag.data + 12 + 4 * i);
        // Kinds 1 and 2 divide by a; a curve with a == 0 is not sRGB's.
        if ((kind == 1 || kind == 2) && out.p[1] == 0) return false;
        return true;
    }
    return false;
}

// The curve against sRGB's at evenly spread points, in linear light. A plain
// gamma of 2.2, the nearest look-alike, is off by more than 0.004 around
// mid-grey; real sRGB tables and rounded parameters stay within 1e-4.
bool is_srgb_curve(const curve &c) {
    constexpr int points = 256;
    constexpr double tolerance = 0.0015;
    for (int i = 0; i <= points; i++) {
        double x = (double)i / points;
        double y = c.at(x);
        if (!std::isfinite(y) || std::fabs(y - srgb_to_linear(x)) > tolerance) return false;
    }
    return true;
}

} // namespace

bool icc_describes_srgb(const unsigned char *icc, size_t size) {
    if (icc == nullptr || size < header_size + 4) return false;
    uint32_t declared = be32(icc);
    if (declared < header_size + 4 || declared > size) return false;
    size = declared;
    if (be32(icc + 36) != sig('a', 'c', 's', 'p') || be32(icc + 12) != sig('m', 'n', 't', 'r') ||
        be32(icc + 16) != sig('R', 'G', 'B', ' ') || be32(icc + 20) != sig('X', 'Y', 'Z', ' '))
        return false;
    uint32_t tags = be32(icc + header_size);
    if (tags > (size - header_size - 4) / tag_entry_size) return false;

    xyz red, green, blue, white;
    if (!read_xyz(find_tag(icc, size, sig('r', 'X', 'Y', 'Z')), red) ||
        !read_xyz(find_tag(icc, size, sig('g', 'X', 'Y', 'Z')), green) ||
        !read_xyz(find_tag(icc, size, sig('b', 'X', 'Y', 'Z')), blue) ||
        !read_xyz(find_tag(icc, size, sig('w', 't', 'p', 't')), white))
        return false;
    if (!near(red, srgb_red, colorant_tolerance) || !near(green, srgb_green, colorant_tolerance) ||
        !near(blue, srgb_blue, colorant_tolerance))
        return false;
    if (!near(white, d50, white_tolerance) && !near(white, d65, white_tolerance)) return false;

    static constexpr uint32_t curves[] = {sig('r', 'T', 'R', 'C'), sig('g', 'T', 'R', 'C'), sig('b', 'T', 'R', 'C')};
    for (uint32_t trc : curves) {
        curve c;
        if (!read_curve(find_tag(icc, size, trc), c) || !is_srgb_curve(c)) return false;
    }
    return true;
}
