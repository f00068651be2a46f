// The structural check of a whole JPEG, made before a decoder allocates
// anything: every marker segment through EOI well formed, the tables'
// indices in range and their lengths consistent, the frame and scan headers
// consistent with each other, and the claimed size bounded by the data.
#ifndef TARVEL_JPEG_CHECK_H
#define TARVEL_JPEG_CHECK_H

#include <cstdint>

// Null when the file may go to the decoder, otherwise why not, as a short
// text ("truncated", "too many scans", "image too large", "invalid
// quantization table", ...). A file whose markers cannot be followed at
// all, before any scan, is left to the decoder's own reason (null).
// arith: when not null, the arithmetic-coded scans of the frame are walked
// too (codecs/jpeg/arith.h), with this state; their faults are refused
// ("scan data cut short", "restart marker missing or out of order", ...).
struct jpeg_arith_walk;
const char *jpeg_structure_problem(const unsigned char *data, int64_t size, jpeg_arith_walk *arith = nullptr);

// Every 8 x 8 block of a Huffman-coded scan costs at least one bit: a
// Huffman-coded frame of more pixels than this per byte of entropy-coded
// data cannot be whole.
constexpr int64_t jpeg_huffman_pixels_per_byte = 512;

#endif
