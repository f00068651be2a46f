// JPEG through libjpeg: the marker walk and checks, the decoder, the
// encoder, the lossless rewrite. Private to the JPEG codec (and the
// white-box tests).
#ifndef TARVEL_CODEC_JPEG_H
#define TARVEL_CODEC_JPEG_H

#include <cstddef>
#include <cstdint>

#include "core/types.h"

// A walk over the markers of a JPEG file held in memory. fn sees every
// segment in file order, SOI first; returning 0 from it stops the walk.
struct jpeg_segment {
    int marker;                // the byte after 0xFF: 0xD8 SOI, 0xC0 SOF0, 0xDA SOS, 0xE1 APP1 ...
    const unsigned char *data; // the payload after the length field; null for SOI, EOI, RSTn, TEM
    int64_t size;              // bytes of payload
    int64_t offset;            // where the marker's 0xFF stands in the file
    int64_t entropy_size;      // SOS: bytes of entropy-coded data after the header (restarts included)
};
typedef int jpeg_segment_fn(void *ctx, const jpeg_segment *segment);
enum {
    JPEG_WALK_EOI,       // reached the EOI marker
    JPEG_WALK_TRUNCATED, // the file ends inside a segment or a scan, or before EOI
    JPEG_WALK_CORRUPT,   // not SOI first, a second SOI, or a length field below 2
    JPEG_WALK_STOPPED,   // fn returned 0
};
int jpeg_walk(const unsigned char *data, int64_t size, jpeg_segment_fn *fn, void *ctx);
// The width and height of the first frame header: true when one is found.
bool jpeg_frame_size(const unsigned char *data, int64_t size, int64_t *width, int64_t *height);
// The structural checks of a JPEG before decoding (codecs/jpeg/check.h):
// 1, or 0 after recording "cannot decode <path> (<reason>)".
int check_jpeg(const char *input_path, const unsigned char *data, int64_t size);
// The same with the arithmetic-coded scans walked, which costs a pass over
// their decisions, after the bound on the pixels an arithmetic-coded frame
// may claim per byte of its data: made once the picture's size is allowed,
// unless damaged data is to be decoded leniently.
int check_jpeg_scans(const char *input_path, const unsigned char *data, int64_t size);

// lenient: data the decoder reports as corrupt is decoded as well as it
// can be; otherwise it is refused, in libjpeg's words. fit_width,
// fit_height > 0 (either): the picture is to be shrunk into that box
// (sides as stored); a shrink by 2 or more is then begun by libjpeg's DCT
// scaling, down to a size that still covers the box, and meta (when not
// null) receives the stored size.
int decode_jpeg(const char *input_path, const unsigned char *data, int64_t size, rgba_image *image,
                bool lenient = false, int fit_width = 0, int fit_height = 0, image_meta *meta = nullptr);

// ---- jpeg.cpp
// The pixels a JPEG is encoded from: an opaque picture's own RGBA bytes
// (components 4, alpha skipped), or RGB bytes composited on white (3, held
// in rgb); and whether every pixel is grey, which gives a one-component
// file.
struct jpeg_source {
    int width = 0;
    int height = 0;
    const unsigned char *pixels = nullptr;
    int components = 3;
    byte_ptr rgb;
    bool grey = false;
};
unsigned char *make_jpeg_rgb(const rgba_image *image);
// 1, or 0 when the RGB bytes cannot be allocated (no text recorded). The
// pixels are scanned on up to `threads` threads.
int make_jpeg_source(const rgba_image *image, jpeg_source *src, int threads = 1);
// Encodes src at quality (1-100) with the rate-distortion encoder (rdo.h)
// into out, replacing what it held, with meta's profile when its colour
// space is the file's, on up to `threads` threads (the same bytes at any
// count). 1, or 0 when libjpeg refused (no text recorded).
int encode_jpeg_mem(const jpeg_source *src, int quality, byte_buffer *out, const image_meta *meta = nullptr,
                    int threads = 1);
// Encodes image as a JPEG of the given quality, transparent pixels
// composited on white, with meta's profile when it fits. 1, or 0.
int encode_jpg(const rgba_image *image, int quality, const image_meta *meta, byte_buffer *out);
// Lossless JPEG to JPEG: the input's coefficients rewritten with optimized
// Huffman tables, or the input's bytes stripped of their metadata when that
// is not smaller; either way with the input's profile and an EXIF block
// holding its orientation alone. The codec row's rewrite.
int jpeg_rewrite(const char *input_path, const unsigned char *data, int64_t size, int metadata, bool lenient,
                 byte_buffer *out);

#endif
