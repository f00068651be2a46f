// Resizing to fit: the dimensions a picture takes inside a bounding box,
// the filtered resize itself, and the DCT scale a JPEG decoder can apply
// on its own before the filter.
#ifndef TARVEL_PIXELS_RESIZE_H
#define TARVEL_PIXELS_RESIZE_H

#include <cstdint>

#include "core/types.h"

// A bounding box: max_width and max_height (0 for no bound on that side),
// and whether a picture smaller than the box is enlarged to meet it.
struct fit_box {
    int max_width = 0;
    int max_height = 0;
    bool upscale = false;
};

// The dimensions of a width x height picture fitted into box, aspect kept:
// the largest size within both bounds (each side at least 1), or the
// picture's own size when the box does not bound it or when it would grow
// and box.upscale is false. Returns true when the size differs from the
// picture's.
bool fit_dimensions(int width, int height, const fit_box &box, int *out_width, int *out_height);

// Resizes 8-bit RGBA src into a new width x height picture in dst with a
// Catmull-Rom cubic, filtered in linear light with alpha premultiplied, so
// that colours keep their brightness and transparent pixels lend no colour
// to their neighbours; each output sample is then kept within the range of
// the source samples under it, so that the cubic's sharpening leaves no
// halo along edges.
// dst receives the new block (the caller frees it). 1, or 0 for a size of 0
// or below, a 16-bit picture, or a failed allocation (dst then untouched).
// Records no error text. threads > 1: the rows are shared out among up to
// that many threads, counting the calling thread; every count gives the
// same pixels.
int resize_rgba(const rgba_image &src, int width, int height, rgba_image *dst, int threads = 1);

// resize_rgba done a band of output rows at a time, for a source whose
// rows arrive top to bottom: the pixels are resize_rgba's for an opaque
// source, whatever the bands. start builds the filter for src (whose block
// exists, its rows not yet all written; ring > 0: the block holds ring
// rows, source row y in row y % ring) for a width x height picture in
// about `bands` bands; then the bands are run in order, by one thread at a
// time, each once the source rows it reads, [rows_from(i),
// rows_needed(end(i))), are written and still held, and after run(i)
// row_for(y) holds output row y of band i (RGBA, width * 4 bytes) until the
// next run. start returns 0 when its memory cannot be had; the destructor
// frees it.
class band_resizer {
  public:
    band_resizer() = default;
    band_resizer(const band_resizer &) = delete;
    band_resizer &operator=(const band_resizer &) = delete;
    ~band_resizer();
    int start(const rgba_image &src, int ring, int width, int height, int bands);
    int bands() const { return count_; }
    // The output rows before band i's end.
    int end(int i) const;
    // The source rows [0, n) that the output rows before `end` read.
    int rows_needed(int end) const;
    // The first source row band i reads (the source's height past the
    // last band), and the most rows a band reads.
    int rows_from(int i) const;
    int span() const;
    // The rows of a ring that serves a source_height source resized to
    // height in `bands` bands, its reader 16 rows ahead of the bands; 0
    // when the whole source is no more.
    static int ring_rows(int source_height, int height, int bands);
    void run(int i);
    const unsigned char *source_row(int y) const;
    unsigned char *row_for(int y) const;

  private:
    void *resize_ = nullptr; // the resizer's state and samplers
    const rgba_image *src_ = nullptr;
    unsigned char *rows_ = nullptr; // the band's rows
    int ring_ = 0, width_ = 0, height_ = 0, count_ = 0, top_ = 0;
    int *spans_ = nullptr;
    uint32_t *scratch_ = nullptr;
};

// The libjpeg DCT scale (scale_num / scale_denom, denominator 8) for a
// width x height JPEG about to be resized to out_width x out_height: when
// the picture shrinks by 2 or more on both sides, the smallest of 1/8, 1/4
// and 1/2 whose decoded size (rounded up, as libjpeg does) still covers the
// output on both sides, so that the filter only ever shrinks; otherwise 8/8.
struct dct_scale {
    int num = 8;
    int denom = 8;
};
dct_scale jpeg_dct_scale(int width, int height, int out_width, int out_height);

#endif
