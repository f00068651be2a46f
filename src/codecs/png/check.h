// The structural check of a whole PNG, made before any pixel buffer exists:
// its chunks (lengths, CRCs, order, IHDR's fields) and its compressed image
// data, walked through without producing it. A file that passes holds
// exactly the image data its header implies; one that fails is refused at a
// cost proportional to its size, never to the size it claims.
#ifndef TARVEL_PNG_CHECK_H
#define TARVEL_PNG_CHECK_H

#include <cstddef>
#include <cstdint>

// Null when the file is whole (or its signature is not PNG's, which the
// decoder refuses in its own words), otherwise why not, as a short text:
// "truncated", "invalid chunk checksum", "chunks out of order", "unknown
// critical chunk", "invalid IHDR", "missing palette", "corrupt image
// data", "image data too short", "image data too long".
const char *png_structure_problem(const unsigned char *data, int64_t size);

// Walks one whole zlib stream (header, deflate blocks, Adler-32 present)
// without producing its output: every Huffman symbol is decoded and every
// match distance checked against the bytes produced so far. Sets *produced
// to the length the stream inflates to (when it is fully walked) and
// returns null, or returns the problem: "truncated" when the data ends
// first, "corrupt image data" for anything else. Stops early, with
// "image data too long", once the output would pass `limit` bytes.
const char *zlib_walk(const unsigned char *data, size_t size, uint64_t limit, uint64_t *produced);

// The bytes the image data of a PNG of that header inflates to: one filter
// byte and the packed samples of each row, of each interlace pass. 0 for a
// header PNG does not allow; saturates at UINT64_MAX.
uint64_t png_image_data_size(uint32_t width, uint32_t height, int depth, int colour_type, int interlace);

#endif
