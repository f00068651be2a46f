// Files made in memory, byte by byte where a test needs control over every
// field: well-formed and hostile PNG (chunks written by hand, zlib streams
// by zlib), BMP (by hand) and JPEG (libjpeg, plus hand-made scans for the
// decoder's worst cases). testimg::write_file puts them on disk.
#ifndef TARVEL_TEST_FIXTURES_H
#define TARVEL_TEST_FIXTURES_H

#include <cstdint>
#include <string>
#include <vector>

#include "testimg.h"

namespace fx {

using testimg::bytes;

// A pattern of w x h RGBA pixels with colour, grey runs and a few
// transparent pixels, so every writer and layout has something to do.
testimg::rgba pattern(int w, int h);

// One PNG chunk: length, type, data and the CRC of type and data.
bytes png_chunk(const char *type, const bytes &data);
// Recomputes the CRC of the chunk that starts at `at` in a PNG file, after a
// test changed the chunk's data.
void png_mend_crc(bytes &png, size_t at);

// PNG from raw scanlines (each row: filter byte 0, then the samples).
bytes png_raw(uint32_t w, uint32_t h, int depth, int colour_type, const bytes &scanlines, int interlace = 0);
// 8-bit palette PNG (colour type 3) with the given PLTE entries (RGB triples).
bytes png_indexed(uint32_t w, uint32_t h, const bytes &plte, const bytes &scanlines);
// 8-bit PNG of the pattern in colour type 0, 2, 4 or 6.
bytes png(int w, int h, int colour_type = 6);
// A PNG whose IHDR declares w x h but whose one IDAT holds a single short row.
bytes png_declaring(uint32_t w, uint32_t h);
// An 8-bit grey PNG of w x h zero pixels: a few hundred KB that inflate to w*h bytes.
bytes png_deflate_bomb(uint32_t w, uint32_t h);

// BMP with a 40-byte header. bpp 24: rows of the pattern; bpp 1/4/8: the
// palette (BGRA quads) and the given packed indices per row.
bytes bmp24(int w, int h, bool top_down = false);
bytes bmp_indexed(int w, int h, int bpp, const bytes &palette, const bytes &index_rows);
// A 24-bit BMP header declaring w x h (height as given, may be negative)
// followed by `data` pixel bytes.
bytes bmp_declaring(int32_t w, int32_t h, size_t data);

// JPEG of the pattern through libjpeg: 1 or 3 components, baseline or progressive.
bytes jpeg(int w, int h, int components = 3, bool progressive = false, int quality = 85);
// A sequential 3-component JPEG cut after its first scan (component 1 of
// three scans, one per component), then ended: two planes are never coded.
bytes jpeg_first_scan_only(int w, int h);
// A progressive grey JPEG of w x h (multiples of 8) whose `scans` AC scans
// each cover every block with a few bytes of end-of-band runs: the decoder
// walks every block once per scan.
bytes jpeg_scan_bomb(int w, int h, int scans);
// A grey JPEG of a flat w x h picture, coded by hand in as few bits as
// Huffman coding allows: one-bit codes for a zero DC difference and for the
// end of block (baseline, 2 bits a block), or a DC scan of one bit a block
// and an AC scan of end-of-band runs (progressive). Every block is there:
// decoders read it whole and without a warning.
bytes jpeg_flat(int w, int h, bool progressive);
// The file with `segment` put just before its final EOI marker.
bytes jpeg_before_eoi(bytes jpeg, const bytes &segment);
// The fixture with its frame header's height and width replaced.
bytes jpeg_with_size(bytes jpeg, uint16_t w, uint16_t h);

// Offsets where a file's headers end: PNG signature + IHDR, BMP file and
// info header, JPEG everything before the first scan's data.
size_t header_length(const bytes &file);

} // namespace fx

#endif
