// The JPEG structural check: one walk over the markers (jpeg_walk), each
// segment parsed as the decoder will parse it, before the decoder runs.
//
// What the decoder would refuse anyway once it reaches a segment is refused
// here first, so that a file whose fault lies after its scans (a table with
// an index out of range before EOI, say) is refused before its whole image
// has been decoded. Huffman tables may be missing: the decoder then uses
// the standard ones, as motion-JPEG frames need.
//
// Arithmetic-coded scans have no pixels-per-byte bound of the Huffman kind.
// The coder adapts until an all-zero block costs a tiny fraction of a bit,
// and libjpeg drops the trailing zero bytes of the code: `cjpeg -arithmetic`
// writes a flat grey picture in 3 bytes of coded data at every size
// measured, 1024 x 1024 to 22000 x 22000 (125-byte files). Their bound
// (check.h) is looser and leaves the first 16 Mpx free, so that it refuses
// only flat pictures and vertical gradients past 4096 x 4096; it is part of
// the default strictness, like the walk of their scans (codecs/jpeg/arith.h)
// that finds most cut ones (check_jpeg_scans). Decoding leniently lifts
// both: such a claim is then the host's to limit (decode_options::max_pixels),
// as for a PNG whose data inflates to gigabytes.

#include "codecs/jpeg/check.h"

#include <climits>
#include <cstring>

#include "codecs/jpeg/arith.h"
#include "codecs/jpeg/jpeg.h"
#include "core/errors.h"

namespace {

int64_t be16(const unsigned char *p) { return (int64_t)p[0] << 8 | p[1]; }

// Encoders write about ten scans; a file with more is refused (as
// libjpeg-turbo's own fuzzers refuse them) before a decoder walks every
// block once per scan.
constexpr int max_jpeg_scans = 500;

struct component {
    int id, h, v, tq;
};

struct jpeg_census {
    const char *problem = nullptr;
    bool frame = false;       // a frame header was seen
    bool huffman = false;     // its scans are Huffman-coded
    bool progressive = false; // its scans are progressive
    int64_t width = 0, height = 0;
    int components = 0;
    component comp[4] = {};
    bool quant[4] = {};
    int scans = 0;
    int64_t entropy = 0; // bytes of entropy-coded data in all scans
    // When not null, the arithmetic-coded scans of a sequential or
    // progressive frame are walked decision by decision.
    jpeg_arith_walk *arith = nullptr;
    bool walk_arith = false; // the frame is one the walk knows
};

bool stop(jpeg_census *c, const char *problem) {
    c->problem = problem;
    return false;
}

bool is_frame(int m) { return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC; }

bool read_frame(jpeg_census *c, const jpeg_segment *seg) {
    const unsigned char *d = seg->data;
    if (c->frame) return stop(c, "more than one frame");
    if (seg->size < 6) return stop(c, "invalid frame header");
    const int n = d[5];
    if (n < 1 || n > 4 || seg->size != 6 + 3 * (int64_t)n) return stop(c, "invalid frame header");
    c->frame = true;
    c->huffman = seg->marker <= 0xC7;
    c->progressive = seg->marker == 0xC2 || seg->marker == 0xCA;
    c->height = be16(d + 1);
    c->width = be16(d + 3);
    c->components = n;
    c->walk_arith = c->arith && (seg->marker == 0xC9 || seg->marker == 0xCA);
    if (c->arith) {
        jpeg_arith_frame &f = c->arith->frame;
        f.width = c->width, f.height = c->height, f.components = n, f.progressive = c->progressive;
        for (int i = 0; i < n; ++i) f.h[i] = d[7 + 3 * i] >> 4, f.v[i] = d[7 + 3 * i] & 15;
    }
    int max_h = 1, max_v = 1;
    for (int i = 0; i < n; ++i) {
        const unsigned char *p = d + 6 + 3 * i;
        component &k = c->comp[i];
        k = component{p[0], p[1] >> 4, p[1] & 15, p[2]};
        if (k.h < 1 || k.h > 4 || k.v < 1 || k.v > 4 || k.tq > 3) return stop(c, "invalid frame header");
        if (k.h > max_h) max_h = k.h;
        if (k.v > max_v) max_v = k.v;
    }
    // The decoder scales every component up by a whole factor, or not at all.
    for (int i = 0; n > 1 && i < n; ++i)
        if (max_h % c->comp[i].h != 0 || max_v % c->comp[i].v != 0) return stop(c, "fractional sampling");
    return true;
}

bool read_dqt(jpeg_census *c, const jpeg_segment *seg) {
    for (int64_t at = 0; at < seg->size;) {
        const int precision = seg->data[at] >> 4, index = seg->data[at] & 15;
        if (precision > 1 || index > 3) return stop(c, "invalid quantization table");
        at += 1 + 64 * (precision + 1);
        if (at > seg->size) return stop(c, "invalid quantization table");
        c->quant[index] = true;
    }
    return true; // an empty segment defines nothing, as the decoder reads it
}

bool read_dht(jpeg_census *c, const jpeg_segment *seg) {
    for (int64_t at = 0; at < seg->size;) {
        if (seg->size - at < 17) return stop(c, "invalid Huffman table");
        const int kind = seg->data[at] >> 4, index = seg->data[at] & 15;
        if (kind > 1 || index > 3) return stop(c, "invalid Huffman table");
        int symbols = 0;
        for (int i = 1; i <= 16; ++i) symbols += seg->data[at + i];
        if (symbols > 256) return stop(c, "invalid Huffman table");
        at += 17 + symbols;
        if (at > seg->size) return stop(c, "invalid Huffman table");
    }
    return true;
}

bool read_dac(jpeg_census *c, const jpeg_segment *seg) {
    if (seg->size % 2 != 0) return stop(c, "invalid arithmetic coding table");
    for (int64_t at = 0; at < seg->size; at += 2) {
        const int kind = seg->data[at] >> 4, index = seg->data[at] & 15, value = seg->data[at + 1];
        if (kind > 1 || index > 3) return stop(c, "invalid arithmetic coding table");
        // DC: the lower bound (low nibble) not above the upper; AC: 1 to 63.
        if (kind == 0 ? (value & 15) > (value >> 4) : value < 1 || value > 63)
            return stop(c, "invalid arithmetic coding table");
        if (c->arith && kind == 0) c->arith->dc_lower[index] = value & 15, c->arith->dc_upper[index] = value >> 4;
        if (c->arith && kind == 1) c->arith->ac_kx[index] = value;
    }
    return true;
}

bool read_scan(jpeg_census *c, const jpeg_segment *seg) {
    const unsigned char *d = seg->data;
    if (!c->frame) return stop(c, "scan before the frame header");
    if (seg->size < 1) return stop(c, "invalid scan header");
    const int n = d[0];
    if (n < 1 || n > 4 || seg->size != 4 + 2 * (int64_t)n) return stop(c, "invalid scan header");
    bool used[4] = {};
    int blocks = 0;
    jpeg_arith_scan scan;
    scan.n = n;
    for (int i = 0; i < n; ++i) {
        const int id = d[1 + 2 * i], dc = d[2 + 2 * i] >> 4, ac = d[2 + 2 * i] & 15;
        int k = 0;
        while (k < c->components && (c->comp[k].id != id || used[k])) ++k;
        if (k == c->components) return stop(c, "scan of a component not in the frame");
        used[k] = true;
        if (dc > 3 || ac > 3) return stop(c, "invalid scan header");
        scan.comp[i] = k, scan.dc_table[i] = dc, scan.ac_table[i] = ac;
        if (!c->quant[c->comp[k].tq]) return stop(c, "undefined quantization table");
        blocks += c->comp[k].h * c->comp[k].v;
    }
    // An interleaved scan's unit is at most 10 blocks.
    if (n > 1 && blocks > 10) return stop(c, "invalid scan header");
    const int ss = d[1 + 2 * n], se = d[2 + 2 * n], ah = d[3 + 2 * n] >> 4, al = d[3 + 2 * n] & 15;
    if (c->progressive) {
        const bool dc_band = ss == 0;
        if (dc_band ? se != 0 : ss > se || se > 63 || n != 1) return stop(c, "invalid progressive scan");
        if ((ah != 0 && al != ah - 1) || al > 13) return stop(c, "invalid progressive scan");
    }
    c->entropy += seg->entropy_size;
    if (++c->scans > max_jpeg_scans) return stop(c, "too many scans");
    if (c->walk_arith) {
        scan.ss = ss, scan.se = se, scan.ah = ah, scan.al = al;
        if (const char *problem = jpeg_arith_walk_scan(c->arith, scan, d + seg->size, seg->entropy_size))
            return stop(c, problem);
    }
    return true;
}

int read_segment(void *ctx, const jpeg_segment *seg) {
    auto *c = (jpeg_census *)ctx;
    const int m = seg->marker;
    if (is_frame(m)) return read_frame(c, seg);
    switch (m) {
    case 0xDB:
        return read_dqt(c, seg);
    case 0xC4:
        return read_dht(c, seg);
    case 0xCC:
        return read_dac(c, seg);
    case 0xDA:
        return read_scan(c, seg);
    case 0xDD:
        if (seg->size != 2) return stop(c, "invalid restart interval");
        if (c->arith) c->arith->restart = be16(seg->data);
        return 1;
    default:
        return 1;
    }
}

struct census_end {
    jpeg_census c;
    int end;
};

census_end take_census(const unsigned char *data, int64_t size, jpeg_arith_walk *arith) {
    census_end r;
    r.c.arith = arith;
    r.end = jpeg_walk(data, size, read_segment, &r.c);
    return r;
}

const char *judge_census(const jpeg_census &c, int end) {
    if (c.frame && c.width * c.height * 4 > INT_MAX) return "image too large";
    if (c.problem) return c.problem;
    if (end == JPEG_WALK_TRUNCATED) return "truncated";
    // A file whose markers are broken is left to the decoder's own reason,
    // but the data seen up to there still bounds what it may claim.
    if (end == JPEG_WALK_CORRUPT && c.scans == 0) return nullptr;
    if (c.frame && c.huffman && c.width * c.height > jpeg_huffman_pixels_per_byte * c.entropy) return "truncated";
    return nullptr;
}

// The bound below (check.h) on what an arithmetic-coded frame may claim.
const char *arith_density_problem(const jpeg_census &c) {
    const int64_t pixels = c.width * c.height;
    if (c.frame && !c.huffman && pixels > jpeg_arith_free_pixels && pixels > jpeg_arith_pixels_per_byte * c.entropy)
        return "image too large for its data";
    return nullptr;
}

} // namespace

const char *jpeg_structure_problem(const unsigned char *data, int64_t size, jpeg_arith_walk *arith) {
    const census_end r = take_census(data, size, arith);
    return judge_census(r.c, r.end);
}

// Refuses a JPEG that is not whole or not well formed, from its markers
// alone, before a decoder allocates anything. 1 when the decoder may have
// it, 0 after recording why.
int check_jpeg(const char *input_path, const unsigned char *data, int64_t size) {
    if (const char *problem = jpeg_structure_problem(data, size))
        return set_err("cannot decode %s (%s)", input_path, problem), 0;
    return 1;
}

int check_jpeg_scans(const char *input_path, const unsigned char *data, int64_t size) {
    // The markers and the bound first: the walk of a claim past the bound
    // would cost seconds. Only arithmetic-coded scans are walked, so a
    // Huffman-coded file is judged by the markers alone.
    const census_end r = take_census(data, size, nullptr);
    const char *problem = judge_census(r.c, r.end);
    if (!problem) problem = arith_density_problem(r.c);
    if (!problem && r.c.frame && !r.c.huffman) {
        jpeg_arith_walk walk;
        problem = jpeg_structure_problem(data, size, &walk);
    }
    if (problem) return set_err("cannot decode %s (%s)", input_path, problem), 0;
    return 1;
}
