// BMP: the palette check made before stb_image decodes a file, and the
// 24-bit BMP writer.

#include <climits>
#include <cstdlib>
#include <cstdint>
#include <cstdio>

#include "codecs/bmp/bmp.h"
#include "codecs/codec.h"
#include "core/errors.h"
#include "pixels/pixels.h"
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

// Encodes image as a 24-bit BMP composited on white, in memory. With
// release_pixels the picture is freed once its RGB copy is made, before the
// file's bytes grow beside it.
int encode_bmp(rgba_image *image, byte_buffer *out, bool release_pixels) {
    byte_ptr rgb(alloc_rgb(image));
    if (!rgb) return 0;
    int n = image->width * image->height;
    if (n > 0) composite_on_white(image, rgb.get(), n);
    if (release_pixels) {
        free(image->pixels);
        image->pixels = nullptr;
    }
    byte_buffer buf;
    int ok = stb_write_bmp(append_to_buffer, &buf, image->width, image->height, rgb.get());
    if (!ok || !buf.ok || buf.size == 0) return 0;
    *out = std::move(buf);
    return 1;
}

// A BMP whose pixel rows, as the decoder reads them, reach past the end of
// the file cannot hold its pixels (the decoder would make the rest up as
// zeros, for a header of 54 bytes gigabytes of them): refused as truncated
// before anything is decoded, as is a file cut inside its header. The rows
// start at the pixel offset (never inside the headers) and each takes its
// bits rounded up to 4 bytes. Compressed files are left to the decoder,
// which refuses them. Returns 1 when the decoder may have it, else 0 after
// recording why.
int check_bmp(const char *input_path, const unsigned char *b, int64_t size) {
    auto le16 = [&](int64_t at) -> uint32_t { return b[at] | b[at + 1] << 8; };
    auto le32 = [&](int64_t at) -> uint32_t { return le16(at) | le16(at + 2) << 16; };
    if (size < 18) return set_err("cannot decode %s (%s)", input_path, "truncated"), 0;
    const int64_t header = le32(14);
    if (header != 12 && header != 40 && header != 56 && header != 108 && header != 124)
        return 1; // refused by the decoder
    if (size < 14 + header) return set_err("cannot decode %s (%s)", input_path, "truncated"), 0;
    int64_t width, height, bpp;
    if (header == 12) {
        width = le16(18), height = le16(20), bpp = le16(24);
    } else {
        // The decoder takes the compression as a signed int: it decodes 0 and
        // below as plain rows, 3 as bit fields, and refuses the rest.
        const int32_t compression = (int32_t)le32(30);
        if (compression > 0 && compression != 3) return 1;
        width = (int32_t)le32(18), height = (int32_t)le32(22), bpp = le16(28);
        if (height < 0) height = -height;
    }
    if (width <= 0 || height == 0) return 1; // no pixels, or refused: the decoder's text says so
    // Both sides are below 2^31 here, so the quotient cannot overflow.
    if (width > (int64_t)INT_MAX / 4 / height)
        return set_err("cannot decode %s (%s)", input_path, "image too large"), 0;
    if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 16 && bpp != 24 && bpp != 32) return 1;
    int64_t start = (int64_t)le32(10);
    if (start < 14 + header) start = 14 + header;
    const int64_t stride = (width * bpp + 31) / 32 * 4;
    if (start > size || height > (size - start) / stride)
        return set_err("cannot decode %s (%s)", input_path, "truncated"), 0;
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
    if (!check_bmp(input_path, data, size)) return 0;
    if (!bmp_palette_covers(data, size))
        return set_err("cannot decode %s (%s)", input_path, "BMP palette index out of range"), 0;
    return stb_decode(input_path, data, size, image);
}

// ---------------------------------------------------------------- the row

namespace {

bool sniff(const unsigned char *b, int64_t size) { return size >= 2 && b[0] == 'B' && b[1] == 'M'; }

int decode(const char *path, const unsigned char *data, int64_t size, const decode_options &o, rgba_image *image,
           image_meta *) {
    if (size >= 26) {
        const int32_t w = (int32_t)((uint32_t)data[18] | (uint32_t)data[19] << 8 | (uint32_t)data[20] << 16 |
                                    (uint32_t)data[21] << 24);
        const int32_t h = (int32_t)((uint32_t)data[22] | (uint32_t)data[23] << 8 | (uint32_t)data[24] << 16 |
                                    (uint32_t)data[25] << 24);
        if (!check_pixels(path, std::abs((int64_t)w), std::abs((int64_t)h), o.max_pixels)) return 0;
    }
    return decode_bmp(path, data, size, image);
}

int encode(rgba_image *image, const encode_options &o, byte_buffer *out) {
    return encode_bmp(image, out, o.release_pixels);
}

const char *const extensions[] = {"bmp", nullptr};

} // namespace

// 24-bit BMP: no alpha (composited on white), no profile; every 8-bit RGB
// pixel comes back exactly.
extern const codec bmp_codec = {
    TARVEL_FORMAT_BMP, "bmp",   extensions, CAP_EXACT, QUALITY_NONE, true, sniff, decode, encode,
    nullptr,           nullptr, nullptr,    nullptr,   nullptr,
};
