// BMP: the palette check made before stb_image decodes a file, and the
// 24-bit BMP writer.

#include <cstdint>
#include <cstdio>

#include "internal.h"
// stb_image's BMP decoder takes the colours of a 1-, 4- or 8-bit file from a
// palette on its stack, of which it fills only the entries the file holds:
// a pixel index past them, or any index when the pixel offset points into
// the header (a negative palette size to the decoder), would copy stale
// stack bytes of this process into the output. Mirroring the decoder's
// reading, this finds such files before they are decoded: true when every
// index the decoder will read names an entry it filled. Bytes past the end
// of the file read as 0 to the decoder, as here.
bool bmp_palette_covers(const unsigned char *b, int64_t size) {
    auto byte = [&](int64_t at) -> unsigned { return at < size ? b[at] : 0; };
    auto le16 = [&](int64_t at) -> uint32_t { return byte(at) | byte(at + 1) << 8; };
    auto le32 = [&](int64_t at) -> uint32_t { return le16(at) | le16(at + 2) << 16; };
    int64_t offset = (int32_t)le32(10), header = le32(14);
    int64_t width, height, bpp;
    if (header == 12) {
        width = le16(18), height = (int16_t)le16(20), bpp = le16(24);
    } else if (header == 40 || header == 56 || header == 108 || header == 124) {
        width = le32(18), height = (int32_t)le32(22), bpp = le16(28);
        // The decoder reads the compression as a signed int and refuses 1 to
        // 3 (below 16 bits) and 4 and above, so it decodes 0 and negatives.
        if ((int32_t)le32(30) > 0) return true;
    } else {
        return true; // refused by the decoder
    }
    if (offset < 0 || width <= 0) return true;         // refused by the decoder, or no pixels
    if (bpp != 1 && bpp != 4 && bpp != 8) return true; // no palette, or refused by the decoder
    int64_t entries = header == 12 ? (offset - 14 - 24) / 3 : (offset - 14 - header) >> 2;
    if (entries > 256 || entries == 0) return true; // refused by the decoder
    if (entries < 0) return false;
    if (entries >= (int64_t)1 << bpp) return true;
    int64_t row_bytes = (width * bpp + 7) / 8;
    int64_t stride = row_bytes + ((-row_bytes) & 3);
    if (height < 0) height = -height;
    for (int64_t y = 0; y < height && offset + y * stride < size; ++y) {
        const int64_t row = offset + y * stride;
        for (int64_t x = 0; x < width; ++x) {
            int64_t at = row + x * bpp / 8;
            if (at >= size) break;
            unsigned v = bpp == 8 ? b[at] : bpp == 4 ? (b[at] >> (x % 2 ? 0 : 4)) & 15 : (b[at] >> (7 - x % 8)) & 1;
            if (v >= entries) return false;
        }
    }
    return true;
}

// Writes image to output_path as a 24-bit BMP composited on white.
// Returns 1, or 0 after recording why.
int encode_bmp(const char *output_path, const rgba_image *image) {
    byte_ptr rgb(alloc_rgb(image));
    if (!rgb) return set_err("out of memory"), 0;
    int n = image->width * image->height;
    if (n > 0) composite_on_white(image, rgb.get(), n);
    FILE *f = fopen(output_path, "wb");
    if (!f) return set_err("bmp encode failed: %s", output_path), 0;
    checked_file out{f, true};
    int ok = stb_write_bmp(checked_write, &out, image->width, image->height, rgb.get());
    rgb.reset();
    if (!close_checked(f, out.ok) || !ok) return set_err("bmp encode failed: %s", output_path), 0;
    return 1;
}

int decode_bmp(const char *input_path, const unsigned char *data, int64_t size, rgba_image *image) {
    // The BMP decoder makes a height positive with abs(), which overflows for
    // INT32_MIN (undefined behaviour); it would refuse the size next anyway.
    if (size >= 26) {
        const unsigned char *b = data;
        uint32_t header = b[14] | b[15] << 8 | b[16] << 16 | (uint32_t)b[17] << 24;
        uint32_t height = b[22] | b[23] << 8 | b[24] << 16 | (uint32_t)b[25] << 24;
        if (header != 12 && height == 0x80000000u) return set_err("cannot decode %s (%s)", input_path, "too large"), 0;
    }
    if (!bmp_palette_covers(data, size))
        return set_err("cannot decode %s (%s)", input_path, "BMP palette index out of range"), 0;
    return stb_decode(input_path, data, size, image);
}
