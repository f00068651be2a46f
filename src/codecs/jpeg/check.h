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

// An arithmetic-coded frame has no such floor: an empty block costs a
// tiny fraction of a bit, and a flat picture is 3 bytes of coded data at
// any size. Real pictures with detail across as well as down keep within
// 4 720 pixels a byte of coded data (a horizontal gradient of 8192 x 8192;
// photos within 2 236); only flat pictures and gradients whose rows are
// flat go past it. So, at the default strictness, a frame of more than
// jpeg_arith_free_pixels may claim at most jpeg_arith_pixels_per_byte per
// byte of its coded data: flat pictures and gradients with flat rows past
// 4096 x 4096 may be refused (without restart markers, which cost bytes),
// a picture with detail across it is not.
constexpr int64_t jpeg_arith_pixels_per_byte = 65536;
constexpr int64_t jpeg_arith_free_pixels = 4096 * 4096;

#endif
