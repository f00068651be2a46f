// The rate-distortion encoder's progressive files written by our own
// Huffman coder, each scan cut into shares of its rows that threads count
// and code side by side.
//
// The script is the encoder's (rdo.cpp, scan_script 1): the DC of every
// component together, then the luma's AC 1-5, the Cb's AC 1-63, the Cr's
// AC 1-63, the luma's AC 6-63 (grey: DC, AC 1-5, AC 6-63), spectral
// selection alone. The bytes are the ones libjpeg writes from the same
// coefficients with optimized tables (jpeg_write_coefficients, the JFIF
// header, the profile's APP2 segments): the same markers in the same
// order, each scan's tables made from its own symbols by the standard's
// procedure, the end-of-band runs cut where libjpeg cuts them. A share's
// run of empty bands carries into the next one's, so shares are counted
// first, the runs joined in order, and then each share is coded knowing the
// run it begins inside; the shares' bits are put together in order, with
// the byte stuffing done on the joined stream. Any split gives the same
// file, so the file is the same at any thread count.
#ifndef TARVEL_CODECS_JPEG_SCANS_H
#define TARVEL_CODECS_JPEG_SCANS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include <jpeglib.h>

// An AC scan's share counted by the caller as the writer would count it
// (the encoder's last quantizer pass does, for its estimate of the
// coding): the scan's symbols, the empty bands before the share's first
// coded coefficient, whether one was coded, and the run of empty bands
// left open at its end.
struct counted_share {
    const double *counts = nullptr; // 256, whole numbers
    int64_t lead = 0;
    bool coded = false;
    int tail = 0;
};

struct progressive_picture {
    int width = 0;
    int height = 0;
    int components = 3; // 1 or 3
    int sub = 2;        // the luma's sampling factor both ways: 1 or 2
    // Blocks of each component: held (the MCUs' padding included) and
    // covering the picture.
    int blocks_w[3] = {}, blocks_h[3] = {};
    int inside_w[3] = {}, inside_h[3] = {};
    // Each component's rows of quantized coefficients, natural order.
    JBLOCKARRAY rows[3] = {};
    // Table 0 the luma's, 1 the chroma's: steps 1 to 255, natural order.
    const unsigned short (*tables)[64] = nullptr;
    const unsigned char *icc = nullptr;
    size_t icc_size = 0;
    // Optional: each AC scan cut into counted_shares equal shares of its
    // component's rows (share k from rows * k / counted_shares), already
    // counted: counted[(s - 1) * counted_shares + k] for scan s of the
    // script. The writer then counts the DC scan alone.
    const counted_share *counted = nullptr;
    int counted_shares = 0;
};

// The file in *out (malloc'd, *size bytes), made on up to `threads`
// threads. 1, or 0 when memory ran out (nothing left to free).
int write_progressive(const progressive_picture &p, int threads, unsigned char **out, size_t *size);

#endif
