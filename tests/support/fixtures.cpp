/*
 * Builds PNG, BMP and JPEG test files byte by byte in memory, from well-formed pictures to headers
 * that promise more than the data holds and tiny streams that expand enormously. The
 * picture-carrying fixtures take their pixels from one fixed pattern, so a call with the same
 * arguments starts from the same image. PNG bytes pass through the zlib and chunk helpers, BMP
 * bytes through a single header writer, and JPEGs are either encoded elsewhere and then cut or
 * patched, or written marker by marker. Failures surface as std::runtime_error instead of a
 * half-built file.
 */
#include "fixtures.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include <zlib.h>

namespace fx {

namespace {

void put32be(bytes &b, uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b.push_back((unsigned char)(v >> s));
}
void put16le(bytes &b, uint32_t v) {
    b.push_back((unsigned char)v);
    b.push_back((unsigned char)(v >> 8));
}
void put32le(bytes &b, uint32_t v) {
    put16le(b, v & 0xFFFF);
    put16le(b, v >> 16);
}

// The start offset is taken after the length is written, because a PNG CRC covers the type and the
// data but not the length field.
void chunk(bytes &png, const char *type, const bytes &data) {
    put32be(png, (uint32_t)data.size());
    size_t start = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    uLong crc = crc32(0, png.data() + start, (uInt)(png.size() - start));
    put32be(png, (uint32_t)crc);
}

// compressBound gives the worst-case size to allocate; compress2 then overwrites n with the real
// length, and the buffer is cut down to it.
bytes zlib_of(const bytes &raw) {
    uLongf n = compressBound((uLong)raw.size());
    bytes out(n);
    if (compress2(out.data(), &n, raw.data(), (uLong)raw.size(), 9) != Z_OK) throw std::runtime_error("compress2");
    out.resize(n);
    return out;
}

// Takes IDAT content that is already compressed and never compares it with w and h, which is what
// lets callers declare one size and deliver another. PLTE has to stand before IDAT, and is left
// out when empty.
bytes png_with_idat(uint32_t w, uint32_t h, int depth, int colour_type, int interlace, const bytes &idat,
                    const bytes &plte = {}) {
    bytes png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    bytes ihdr;
    put32be(ihdr, w);
    put32be(ihdr, h);
    ihdr.insert(ihdr.end(), {(unsigned char)depth, (unsigned char)colour_type, 0, 0, (unsigned char)interlace});
    chunk(png, "IHDR", ihdr);
    if (!plte.empty()) chunk(png, "PLTE", plte);
    chunk(png, "IDAT", idat);
    chunk(png, "IEND", {});
    return png;
}

} // namespace

bytes png_chunk(const char *type, const bytes &data) {
    bytes c;
    chunk(c, type, data);
    return c;
}

// Recomputes the checksum of the chunk whose length field starts at `at`, after a test has edited
// its type or data. The length is read from the file itself, so it must still be right. For IHDR
// at 8 with length 13, the CRC covers 17 bytes from offset 12 and is stored at 29 to 32.
void png_mend_crc(bytes &png, size_t at) {
    const size_t len = (size_t)png[at] << 24 | png[at + 1] << 16 | png[at + 2] << 8 | png[at + 3];
    const uint32_t crc = (uint32_t)crc32(0, png.data() + at + 4, (uInt)(4 + len));
    for (int k = 0; k < 4; ++k) png[at + 8 + len + k] = (unsigned char)(crc >> (24 - 8 * k));
}

// Channels wrap modulo 256. Alpha is 255 except where (x + 2y) is a multiple of 7: pixel (0,0)
// gets alpha 0, and (7,0) gets 280 - 256 = 24.
testimg::rgba pattern(int w, int h) {
    return testimg::make(w, h, [](int x, int y) {
        return testimg::px{(unsigned char)(x * 37 + y * 3), (unsigned char)(y * 59 + x), (unsigned char)((x ^ y) * 23),
                           (x + 2 * y) % 7 == 0 ? (unsigned char)(x * 40) : (unsigned char)255};
    });
}

// The scanlines are compressed as given, so each row must already begin with its filter byte.
bytes png_raw(uint32_t w, uint32_t h, int depth, int colour_type, const bytes &scanlines, int interlace) {
    return png_with_idat(w, h, depth, colour_type, interlace, zlib_of(scanlines));
}

bytes png_indexed(uint32_t w, uint32_t h, const bytes &plte, const bytes &scanlines) {
    return png_with_idat(w, h, 8, 3, 0, zlib_of(scanlines), plte);
}

bytes png(int w, int h, int colour_type) {
    // Indexed by PNG colour type: 0, 2, 4 and 6 give 1, 3, 2 and 4 samples per pixel.
    static const int channels[] = {1, 0, 3, 0, 2, 0, 4};
    int c = channels[colour_type];
    bytes px = pattern(w, h).pixels, raw;
    for (int y = 0; y < h; ++y) {
        raw.push_back(0);
        for (int x = 0; x < w; ++x) {
            const unsigned char *p = &px[((size_t)y * w + x) * 4];
            if (c == 1) raw.push_back(p[0]);
            if (c == 2) raw.insert(raw.end(), {p[0], p[3]});
            if (c >= 3) raw.insert(raw.end(), p, p + c);
        }
    }
    return png_raw((uint32_t)w, (uint32_t)h, 8, colour_type, raw);
}

// Whatever size is declared, the data is a single row of 16 RGBA pixels: 1 filter byte plus 64
// sample bytes.
bytes png_declaring(uint32_t w, uint32_t h) {
    bytes row(1 + 4 * 16, 0x7F);
    row[0] = 0;
    return png_raw(w, h, 8, 6, row);
}

bytes png_deflate_bomb(uint32_t w, uint32_t h) {
    // Deflate the zero scanlines in pieces, so the test never holds them whole.
    z_stream z;
    memset(&z, 0, sizeof z);
    if (deflateInit(&z, 9) != Z_OK) throw std::runtime_error("deflateInit");
    // A row is one filter byte plus w grey samples, all zero, so the same 64-row buffer can be fed
    // again for every batch.
    bytes rows((size_t)(w + 1) * 64, 0), idat, out(1 << 16);
    for (uint32_t y = 0; y < h; y += 64) {
        uint32_t n = h - y < 64 ? h - y : 64;
        z.next_in = rows.data();
        z.avail_in = (uInt)((size_t)(w + 1) * n);
        // Only the batch that reaches h ends the stream. With h = 100, the first 64 rows go in
        // without a flush and the last 36 with Z_FINISH.
        int flush = y + n >= h ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = out.data();
            z.avail_out = (uInt)out.size();
            deflate(&z, flush);
            // A completely filled output buffer may mean that deflate holds more, so the loop
            // drains it until some room is left over.
            idat.insert(idat.end(), out.data(), out.data() + (out.size() - z.avail_out));
        } while (z.avail_out == 0 || (flush == Z_FINISH && z.avail_in != 0));
    }
    deflateEnd(&z);
    return png_with_idat(w, h, 8, 0, 0, idat);
}

static bytes bmp_file(int32_t w, int32_t h, int bpp, const bytes &palette, const bytes &data) {
    bytes b = {'B', 'M'};
    // Pixel data starts after the 14-byte file header, the 40-byte info header and the palette,
    // whose entries take 4 bytes each: two entries give 54 + 8 = 62.
    uint32_t offset = 14 + 40 + (uint32_t)palette.size();
    put32le(b, offset + (uint32_t)data.size());
    put32le(b, 0);
    put32le(b, offset);
    put32le(b, 40);
    put32le(b, (uint32_t)w);
    // A negative height keeps its two's complement bits through the cast; BMP reads that as rows
    // stored top to bottom.
    put32le(b, (uint32_t)h);
    put16le(b, 1);
    put16le(b, (uint32_t)bpp);
    put32le(b, 0);
    put32le(b, (uint32_t)data.size());
    put32le(b, 2835);
    put32le(b, 2835);
    put32le(b, (uint32_t)(palette.size() / 4));
    put32le(b, 0);
    b.insert(b.end(), palette.begin(), palette.end());
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

bytes bmp24(int w, int h, bool top_down) {
    bytes px = pattern(w, h).pixels, data;
    // BMP rows are padded to a multiple of 4 bytes: w = 7 needs 21 bytes and gets a stride of 24.
    size_t stride = ((size_t)w * 3 + 3) & ~(size_t)3;
    for (int r = 0; r < h; ++r) {
        int y = top_down ? r : h - 1 - r;
        size_t start = data.size();
        for (int x = 0; x < w; ++x) {
            const unsigned char *p = &px[((size_t)y * w + x) * 4];
            data.insert(data.end(), {p[2], p[1], p[0]});
        }
        data.resize(start + stride, 0);
    }
    return bmp_file(w, top_down ? -h : h, 24, {}, data);
}

// The rows must come already packed, padded and in file order; indices are not checked against the
// palette, so a test can point past it.
bytes bmp_indexed(int w, int h, int bpp, const bytes &palette, const bytes &index_rows) {
    return bmp_file(w, h, bpp, palette, index_rows);
}

bytes bmp_declaring(int32_t w, int32_t h, size_t data) { return bmp_file(w, h, 24, {}, bytes(data, 0x40)); }

bytes jpeg(int w, int h, int components, bool progressive, int quality) {
    return testimg::encode_jpeg(pattern(w, h), {quality, components, progressive});
}

bytes jpeg_first_scan_only(int w, int h) {
    bytes j = testimg::encode_jpeg(pattern(w, h), {90, 3, false, true});
    // The search starts behind the first scan's header. Entropy data stuffs a zero after each
    // 0xFF, so FF DA cannot occur inside it and the match is the next scan. The frame header still
    // lists all three components.
    size_t first = header_length(j);
    for (size_t i = first; i + 1 < j.size(); ++i)
        if (j[i] == 0xFF && j[i + 1] == 0xDA) {
            j.resize(i);
            j.insert(j.end(), {0xFF, 0xD9});
            return j;
        }
    throw std::runtime_error("no second scan");
}

// Every scan repeats the same few bytes but makes a decoder pass over all blocks again, so work
// grows with scans times blocks while the file stays small. Only AC coefficients 1 to 63 are
// scanned; no DC scan is written.
bytes jpeg_scan_bomb(int w, int h, int scans) {
    // Room reserved up front: growing a two-byte vector here makes GCC 12 at
    // -O3 report false overflows.
    bytes j;
    j.reserve(256);
    j.insert(j.end(), {0xFF, 0xD8});
    // One quantisation table of ones.
    j.insert(j.end(), {0xFF, 0xDB, 0x00, 0x43, 0x00});
    j.insert(j.end(), 64, 1);
    // Progressive frame, one 8-bit component.
    j.insert(j.end(), {0xFF, 0xC2, 0x00, 0x0B, 0x08, (unsigned char)(h >> 8), (unsigned char)h, (unsigned char)(w >> 8),
                       (unsigned char)w, 0x01, 0x01, 0x11, 0x00});
    // AC table 0 with a single 1-bit code for 0xE0: an end-of-band run of
    // 2^14 plus 14 more bits, so one 15-bit symbol skips 32767 blocks.
    j.insert(j.end(), {0xFF, 0xC4, 0x00, 0x14, 0x10, 0x01});
    j.insert(j.end(), 15, 0);
    j.push_back(0xE0);
    // The entropy data of one scan, bytes stuffed after every 0xFF.
    const long blocks = (long)((w + 7) / 8) * ((h + 7) / 8);
    bytes data;
    uint32_t acc = 0;
    int bits = 0;
    auto put_bits = [&](uint32_t v, int n) {
        // Fewer than 8 bits are pending between calls, so adding 15 fits easily in 32; bits
        // already written out simply shift off the top.
        acc = (acc << n) | v;
        bits += n;
        while (bits >= 8) {
            unsigned char b = (unsigned char)(acc >> (bits - 8));
            data.push_back(b);
            if (b == 0xFF) data.push_back(0);
            bits -= 8;
        }
    };
    // The last run may reach past the final block. For 40000 blocks, two symbols make 30 bits,
    // which after padding and stuffing become 7F FE FF 00 FF 00.
    for (long covered = 0; covered < blocks; covered += 32767) put_bits(0x3FFF, 15); // '0' then 14 ones
    if (bits) put_bits((1u << (8 - bits)) - 1, 8 - bits);
    for (int s = 0; s < scans; ++s) {
        j.insert(j.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x01, 0x3F, 0x00});
        j.insert(j.end(), data.begin(), data.end());
    }
    j.insert(j.end(), {0xFF, 0xD9});
    return j;
}

// Writes a picture in which every coefficient is zero, at close to the smallest size the format
// allows.
bytes jpeg_flat(int w, int h, bool progressive) {
    bytes j;
    j.reserve(256);
    j.insert(j.end(), {0xFF, 0xD8, 0xFF, 0xDB, 0x00, 0x43, 0x00});
    j.insert(j.end(), 64, 1);
    j.insert(j.end(), {0xFF, (unsigned char)(progressive ? 0xC2 : 0xC0), 0x00, 0x0B, 0x08, (unsigned char)(h >> 8),
                       (unsigned char)h, (unsigned char)(w >> 8), (unsigned char)w, 0x01, 0x01, 0x11, 0x00});
    // DC table 0: one 1-bit code for a zero difference; AC table 0: one
    // 1-bit code, for the end of block (baseline) or for an end-of-band run
    // of 2^14 and 14 more bits (progressive).
    j.insert(j.end(), {0xFF, 0xC4, 0x00, 0x14, 0x00, 0x01});
    j.insert(j.end(), 15, 0);
    j.push_back(0x00);
    j.insert(j.end(), {0xFF, 0xC4, 0x00, 0x14, 0x10, 0x01});
    j.insert(j.end(), 15, 0);
    j.push_back(progressive ? 0xE0 : 0x00);
    const size_t blocks = (size_t)((w + 7) / 8) * (size_t)((h + 7) / 8);
    auto zero_bits = [&](size_t n) {
        // n zero bits, then one bits to the byte's end (no 0xFF can arise).
        j.insert(j.end(), n / 8, 0);
        if (n % 8) j.push_back((unsigned char)((1u << (8 - n % 8)) - 1));
    };
    if (!progressive) {
        j.insert(j.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00});
        // Each baseline block costs two zero bits, one for the DC difference and one for the end
        // of block. A 24x16 image has 6 blocks, so 12 bits: 00 0F.
        zero_bits(2 * blocks);
    } else {
        j.insert(j.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00});
        // Progressive mode splits the work: one bit per block in this DC scan, then a separate AC
        // scan made of end-of-band runs.
        zero_bits(blocks);
        j.insert(j.end(), {0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x01, 0x3F, 0x00});
        bytes runs;
        uint32_t acc = 0;
        int bits = 0;
        for (size_t covered = 0; covered < blocks; covered += 32767) {
            acc = (acc << 15) | 0x3FFF; // '0' then 14 ones
            bits += 15;
            while (bits >= 8) {
                unsigned char b = (unsigned char)(acc >> (bits - 8));
                runs.push_back(b);
                if (b == 0xFF) runs.push_back(0);
                bits -= 8;
            }
        }
        if (bits) {
            // Fills the last byte with one bits, which can turn it into 0xFF, so it needs stuffing
            // too. A single symbol gives 7F, then FF 00.
            unsigned char b = (unsigned char)((acc << (8 - bits)) | ((1u << (8 - bits)) - 1));
            runs.push_back(b);
            if (b == 0xFF) runs.push_back(0);
        }
        j.insert(j.end(), runs.begin(), runs.end());
    }
    j.insert(j.end(), {0xFF, 0xD9});
    return j;
}

// The segment goes in unchanged, so it must bring its own marker and length. The file is taken by
// value, leaving the caller's copy as it was.
bytes jpeg_before_eoi(bytes j, const bytes &segment) {
    if (j.size() < 4 || j[j.size() - 2] != 0xFF || j.back() != 0xD9) throw std::runtime_error("no final EOI");
    j.insert(j.end() - 2, segment.begin(), segment.end());
    return j;
}

// Rewrites only the size in the first frame header found; the scans still code the old dimensions.
// After the marker come 2 length bytes and 1 precision byte, which puts height at +5 and width at
// +7.
bytes jpeg_with_size(bytes j, uint16_t w, uint16_t h) {
    for (size_t i = 2; i + 9 < j.size(); ++i)
        if (j[i] == 0xFF &&
            (j[i + 1] == 0xC0 || j[i + 1] == 0xC1 || j[i + 1] == 0xC2 || j[i + 1] == 0xC9 || j[i + 1] == 0xCA)) {
            j[i + 5] = (unsigned char)(h >> 8);
            j[i + 6] = (unsigned char)h;
            j[i + 7] = (unsigned char)(w >> 8);
            j[i + 8] = (unsigned char)w;
            return j;
        }
    throw std::runtime_error("no frame header");
}

// Returns where the headers end: 33 for PNG (8 signature bytes plus the 25-byte IHDR chunk), 14
// plus the info header for BMP, without its palette, and the first entropy byte for JPEG. When
// nothing matches, the whole length is returned.
size_t header_length(const bytes &f) {
    if (f.size() >= 8 && f[0] == 0x89) return 33;
    if (f.size() >= 18 && f[0] == 'B') return 14 + (f[14] | f[15] << 8);
    for (size_t i = 2; i + 3 < f.size(); ++i)
        if (f[i] == 0xFF && f[i + 1] == 0xDA) return i + 2 + (f[i + 2] << 8 | f[i + 3]);
    return f.size();
}

} // namespace fx
