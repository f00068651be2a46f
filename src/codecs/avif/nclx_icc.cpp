// An ICC profile (version 4, display class, matrix and tone curves) made
// from the colour primaries and transfer characteristics an AVIF file gives
// as code points instead of a profile, so that a wide-gamut picture keeps
// its colours in a format that carries only profiles (PNG, JPEG, WebP).
//
// The colorants are the primaries' RGB to XYZ matrix for their white,
// adapted to the D50 of the profile connection space by the Bradford
// transform (kept in the chad tag); the curve is a parametric one (type 3:
// a power segment above a linear one near black).

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codecs/avif/avif.h"

namespace {

struct chromaticities {
    double rx, ry, gx, gy, bx, by, wx, wy;
};

// ITU-T H.273 colour primaries this maker knows (all with a D65 white).
bool primaries_of(int code, chromaticities *c) {
    switch (code) {
    case 9: // BT.2020 and BT.2100
        *c = {0.708, 0.292, 0.170, 0.797, 0.131, 0.046, 0.3127, 0.3290};
        return true;
    case 12: // SMPTE EG 432-1: Display P3
        *c = {0.680, 0.320, 0.265, 0.690, 0.150, 0.060, 0.3127, 0.3290};
        return true;
    default:
        return false;
    }
}

// The parametric curve (type 3) of a transfer: linear = (a v + b)^g for
// v >= d, c v below.
struct para {
    double g, a, b, c, d;
};

bool transfer_of(int code, para *p) {
    switch (code) {
    case 2:  // unspecified: taken as sRGB, as decoders show it
    case 13: // sRGB
        *p = {2.4, 1 / 1.055, 0.055 / 1.055, 1 / 12.92, 0.04045};
        return true;
    case 1: // BT.709 and the curves defined as the same
    case 6:
    case 14:
    case 15:
        *p = {1 / 0.45, 1 / 1.099, 0.099 / 1.099, 1 / 4.5, 0.081};
        return true;
    case 4: // gamma 2.2
        *p = {2.2, 1, 0, 0, 0};
        return true;
    case 5: // gamma 2.8
        *p = {2.8, 1, 0, 0, 0};
        return true;
    case 8: // linear
        *p = {1, 1, 0, 0, 0};
        return true;
    default:
        return false;
    }
}

using mat3 = double[3][3];

void multiply(const mat3 a, const mat3 b, mat3 out) {
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) out[i][j] = a[i][0] * b[0][j] + a[i][1] * b[1][j] + a[i][2] * b[2][j];
}

bool invert(const mat3 m, mat3 out) {
    const double det = m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                       m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                       m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    if (std::fabs(det) < 1e-12) return false;
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            const int r0 = (j + 1) % 3, r1 = (j + 2) % 3, c0 = (i + 1) % 3, c1 = (i + 2) % 3;
            out[i][j] = (m[r0][c0] * m[r1][c1] - m[r0][c1] * m[r1][c0]) / det;
        }
    return true;
}

// The primaries' RGB to XYZ matrix, adapted to D50, and the adaptation.
bool colorants(const chromaticities &c, mat3 rgb_to_xyz50, mat3 adapt) {
    const double x[3] = {c.rx, c.gx, c.bx}, y[3] = {c.ry, c.gy, c.by};
    mat3 p;
    for (int k = 0; k < 3; ++k) p[0][k] = x[k] / y[k], p[1][k] = 1, p[2][k] = (1 - x[k] - y[k]) / y[k];
    mat3 pi;
    if (!invert(p, pi)) return false;
    const double white[3] = {c.wx / c.wy, 1, (1 - c.wx - c.wy) / c.wy};
    double s[3];
    for (int i = 0; i < 3; ++i) s[i] = pi[i][0] * white[0] + pi[i][1] * white[1] + pi[i][2] * white[2];
    mat3 m;
    for (int i = 0; i < 3; ++i)
        for (int k = 0; k < 3; ++k) m[i][k] = p[i][k] * s[k];
    // Bradford: cone responses of both whites, scaled one to the other.
    const mat3 bradford = {{0.8951, 0.2664, -0.1614}, {-0.7502, 1.7135, 0.0367}, {0.0389, -0.0685, 1.0296}};
    mat3 bi;
    if (!invert(bradford, bi)) return false;
    const double d50[3] = {0.9642, 1.0, 0.8249};
    double cone_src[3], cone_dst[3];
    for (int i = 0; i < 3; ++i) {
        cone_src[i] = bradford[i][0] * white[0] + bradford[i][1] * white[1] + bradford[i][2] * white[2];
        cone_dst[i] = bradford[i][0] * d50[0] + bradford[i][1] * d50[1] + bradford[i][2] * d50[2];
    }
    mat3 scale = {}, t;
    for (int i = 0; i < 3; ++i) scale[i][i] = cone_dst[i] / cone_src[i];
    multiply(scale, bradford, t);
    multiply(bi, t, adapt);
    multiply(adapt, m, rgb_to_xyz50);
    return true;
}

struct writer {
    unsigned char *p;
    size_t at = 0;
    void u32(uint32_t v) {
        p[at] = (unsigned char)(v >> 24), p[at + 1] = (unsigned char)(v >> 16);
        p[at + 2] = (unsigned char)(v >> 8), p[at + 3] = (unsigned char)v;
        at += 4;
    }
    void u16(unsigned v) {
        p[at] = (unsigned char)(v >> 8), p[at + 1] = (unsigned char)v;
        at += 2;
    }
    void sig(const char *s) { memcpy(p + at, s, 4), at += 4; }
    void s15(double v) { u32((uint32_t)(int32_t)std::lround(v * 65536.0)); }
    void pad() {
        while (at % 4) p[at++] = 0;
    }
};

// A multi-localised Unicode tag of one English text (ASCII).
size_t mluc_size(const char *text) { return 28 + 2 * strlen(text); }
void mluc(writer &w, const char *text) {
    w.sig("mluc");
    w.u32(0);
    w.u32(1);
    w.u32(12);
    w.sig("enUS");
    w.u32((uint32_t)(2 * strlen(text)));
    w.u32(28);
    for (const char *c = text; *c; ++c) w.u16((unsigned char)*c);
}

} // namespace

int avif_nclx_icc(int primaries, int transfer, byte_ptr *icc, size_t *size) {
    chromaticities c;
    para curve;
    if (!primaries_of(primaries, &c) || !transfer_of(transfer, &curve)) return 1;
    mat3 m, adapt;
    if (!colorants(c, m, adapt)) return 1;
    const char *description =
        primaries == 9 ? "BT.2020 (from AVIF colour code points)" : "Display P3 (from AVIF colour code points)";
    const char *copyright = "No copyright, use freely";

    // Tags: desc, cprt, wtpt, chad, rXYZ, gXYZ, bXYZ, and one curve shared
    // by rTRC, gTRC and bTRC.
    const int tags = 10;
    const size_t desc = mluc_size(description), cprt = mluc_size(copyright);
    const size_t xyz = 20, chad = 8 + 36, trc = 12 + 5 * 4;
    auto padded = [](size_t n) { return (n + 3) / 4 * 4; };
    const size_t table = 4 + 12 * (size_t)tags;
    const size_t total = 128 + table + padded(desc) + padded(cprt) + 4 * xyz + chad + trc;
    byte_ptr out((unsigned char *)calloc(1, total));
    if (!out) return 0;
    writer w{out.get()};

    // Header.
    w.u32((uint32_t)total);
    w.u32(0);          // preferred CMM
    w.u32(0x04300000); // version 4.3
    w.sig("mntr");
    w.sig("RGB ");
    w.sig("XYZ ");
    w.at = 36;
    w.sig("acsp");
    w.at = 68;
    w.s15(0.9642), w.s15(1.0), w.s15(0.8249); // the illuminant of the connection space
    w.at = 128;

    // Tag table, then the tags in the same order.
    w.u32((uint32_t)tags);
    size_t at = 128 + table;
    const size_t trc_at = 128 + table + padded(desc) + padded(cprt) + 4 * xyz + chad;
    struct entry {
        const char *sig;
        size_t offset, size;
    };
    entry entries[tags];
    int n = 0;
    entries[n++] = {"desc", at, desc}, at += padded(desc);
    entries[n++] = {"cprt", at, cprt}, at += padded(cprt);
    entries[n++] = {"wtpt", at, xyz}, at += xyz;
    entries[n++] = {"chad", at, chad}, at += chad;
    for (const char *s : {"rXYZ", "gXYZ", "bXYZ"}) entries[n++] = {s, at, xyz}, at += xyz;
    for (const char *s : {"rTRC", "gTRC", "bTRC"}) entries[n++] = {s, trc_at, trc};
    for (const entry &e : entries) {
        w.sig(e.sig);
        w.u32((uint32_t)e.offset);
        w.u32((uint32_t)e.size);
    }
    mluc(w, description);
    w.pad();
    mluc(w, copyright);
    w.pad();
    w.sig("XYZ "), w.u32(0), w.s15(0.9642), w.s15(1.0), w.s15(0.8249);
    w.sig("sf32"), w.u32(0);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) w.s15(adapt[i][j]);
    for (int k = 0; k < 3; ++k) w.sig("XYZ "), w.u32(0), w.s15(m[0][k]), w.s15(m[1][k]), w.s15(m[2][k]);
    w.sig("para"), w.u32(0), w.u16(3), w.u16(0);
    w.s15(curve.g), w.s15(curve.a), w.s15(curve.b), w.s15(curve.c), w.s15(curve.d);
    if (w.at != total) return 1; // cannot happen: the sizes above add up
    *icc = std::move(out);
    *size = total;
    return 1;
}
