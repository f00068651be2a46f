/*
 * Turns encoded pictures into 8-bit RGBA so that a harness can compare what went into the library
 * with what came out. Input bytes are recognised by their leading bytes and decoded leniently;
 * their EXIF orientation is found by a separate scan and applied by a separate step, so a caller
 * wanting the upright picture decodes first and orients after. Written files take a stricter road,
 * where the caller names the format and the reader also checks the file's structure. Both JPEG
 * roads share one decoder, and libjpeg and libpng errors come back through longjmp.
 */
#include "verify.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

#include <spng.h>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#include <stb_image.h>

namespace verify {

// A file that cannot be opened and an empty one both give an empty vector, so callers must treat
// the two alike.
std::vector<unsigned char> read_file(const std::string &path) {
    std::vector<unsigned char> bytes;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return bytes;
    unsigned char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
    fclose(f);
    return bytes;
}

// Tests four of the eight signature bytes, so a file damaged in the other four still goes to
// libspng, not to the BMP decoder.
static bool is_png(const uint8_t *data, size_t size) {
    return size >= 8 && data[0] == 0x89 && data[1] == 'P' && data[2] == 'N' && data[3] == 'G';
}

// A PNG input as the library reads it: libspng, critical CRCs checked,
// ancillary chunks with bad CRCs dropped, zlib Adler-32 not checked, every
// chunk up to IEND read, 8-bit RGBA with tRNS applied.
static bool decode_png_input(const uint8_t *data, size_t size, image *out, int *width, int *height) {
    spng_ctx *ctx = spng_ctx_new(SPNG_CTX_IGNORE_ADLER32);
    if (!ctx) return false;
    spng_set_crc_action(ctx, SPNG_CRC_ERROR, SPNG_CRC_DISCARD);
    spng_ihdr ihdr{};
    size_t n = 0;
    bool ok = spng_set_png_buffer(ctx, data, size) == 0 && spng_get_ihdr(ctx, &ihdr) == 0;
    // width and height come as a pair: only width is tested for null.
    if (ok && width) *width = (int)ihdr.width, *height = (int)ihdr.height;
    if (ok && out) {
        // Caps the RGBA buffer at 2^31 - 1 bytes: 23170 x 23170 needs 2147395600 and passes, 23171
        // x 23171 does not.
        ok = (uint64_t)ihdr.width * ihdr.height * 4 <= 0x7fffffff &&
             spng_decoded_image_size(ctx, SPNG_FMT_RGBA8, &n) == 0;
        if (ok) {
            out->rgba.assign(n, 0);
            // The chunks after the image data are read only once the pixels are decoded. A failure
            // in either step returns false with out partly filled.
            ok = spng_decode_image(ctx, out->rgba.data(), n, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS) == 0 &&
                 spng_decode_chunks(ctx) == 0;
            out->width = (int)ihdr.width;
            out->height = (int)ihdr.height;
        }
    }
    spng_ctx_free(ctx);
    return ok;
}

// mgr must stay the first member: libjpeg hands back only a pointer to it, and the callbacks cast
// that to the whole struct.
struct jpeg_failure {
    jpeg_error_mgr mgr;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit never return. The text is formatted before the jump, while
// cinfo still holds the error's code and parameters.
static void jpeg_fail(j_common_ptr cinfo) {
    auto *f = (jpeg_failure *)cinfo->err;
    (*cinfo->err->format_message)(cinfo, f->message);
    longjmp(f->jump, 1);
}

// Warnings (a corrupt entropy segment, a premature end) count as failures:
// a file tarvel wrote has none.
static void jpeg_warn(j_common_ptr cinfo, int level) {
    // libjpeg passes -1 for a warning and 0 or more for trace messages, which are ignored.
    if (level < 0) jpeg_fail(cinfo);
}

static bool is_jpeg(const uint8_t *data, size_t size) { return size >= 2 && data[0] == 0xFF && data[1] == 0xD8; }

// An input JPEG as the library reads it: libjpeg to RGBA, Adobe CMYK and
// YCCK converted (inks inverted unless the Adobe marker is there), warnings
// passed over except a premature end, at most 500 scans.
struct jpeg_input {
    // cinfo points into err and progress while decoding, so the struct must stay in place until
    // the decompressor is destroyed.
    jpeg_decompress_struct cinfo;
    jpeg_failure err;
    jpeg_progress_mgr progress;
};

static void input_warn(j_common_ptr cinfo, int level) {
    if (level < 0 && cinfo->err->msg_code == JWRN_JPEG_EOF) jpeg_fail(cinfo);
}

static void input_progress(j_common_ptr cinfo) {
    // Bounds the time a small progressive file can take by repeating scans: scan 501 ends the
    // decode as an ordinary failure.
    if (((j_decompress_ptr)cinfo)->input_scan_number > 500) {
        auto *f = (jpeg_failure *)cinfo->err;
        snprintf(f->message, sizeof f->message, "too many scans");
        longjmp(f->jump, 1);
    }
}

// strict: every warning is a failure (for files tarvel wrote).
static bool decode_jpeg_input(jpeg_input *j, const uint8_t *data, size_t size, bool header_only, image *out,
                              bool strict = false) {
    jpeg_decompress_struct *c = &j->cinfo;
    // Zeroed first because the setjmp branch destroys the struct even if creating it fails, and
    // destroying looks at its memory manager pointer.
    memset(c, 0, sizeof *c);
    c->err = jpeg_std_error(&j->err.mgr);
    j->err.mgr.error_exit = jpeg_fail;
    j->err.mgr.emit_message = strict ? jpeg_warn : input_warn;
    // Must come before the first libjpeg call that can fail. Each later error lands here, possibly
    // with out partly filled.
    if (setjmp(j->err.jump)) {
        jpeg_destroy_decompress(c);
        return false;
    }
    jpeg_create_decompress(c);
    // Installed after jpeg_create_decompress, which clears the struct apart from err and
    // client_data and would drop the pointer.
    memset(&j->progress, 0, sizeof j->progress);
    j->progress.progress_monitor = input_progress;
    c->progress = &j->progress;
    jpeg_mem_src(c, data, (unsigned long)size);
    jpeg_read_header(c, TRUE);
    out->width = (int)c->image_width;
    out->height = (int)c->image_height;
    // A header probe succeeds at any size, since it needs no pixel buffer; a full decode above the
    // 2^31 - 1 byte limit is refused.
    if (header_only || (int64_t)out->width * out->height * 4 > 0x7fffffff) {
        jpeg_destroy_decompress(c);
        return header_only;
    }
    // libjpeg does not convert CMYK to RGB. It delivers four bytes per pixel here, the same as
    // RGBA, so the loop below can convert each row in place.
    bool cmyk = c->jpeg_color_space == JCS_CMYK || c->jpeg_color_space == JCS_YCCK;
    c->out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    jpeg_start_decompress(c);
    out->rgba.resize((size_t)c->output_width * c->output_height * 4);
    while (c->output_scanline < c->output_height) {
        unsigned char *row = out->rgba.data() + (size_t)c->output_scanline * c->output_width * 4;
        if (jpeg_read_scanlines(c, &row, 1) != 1 || !cmyk) continue;
        for (unsigned x = 0; x < c->output_width; ++x, row += 4) {
            // After this, 255 means no ink in both cases. With v = 200 and k = 128 the result is
            // (25600 + 127) / 255 = 100; the 127 rounds to nearest. k is read before row[3] is
            // overwritten with the alpha.
            unsigned k = c->saw_Adobe_marker ? row[3] : 255 - row[3];
            for (int i = 0; i < 3; ++i) {
                unsigned v = c->saw_Adobe_marker ? row[i] : 255 - row[i];
                row[i] = (unsigned char)((v * k + 127) / 255);
            }
            row[3] = 255;
        }
    }
    // Reads on to the end marker, so an error behind the last row still fails the decode.
    jpeg_finish_decompress(c);
    jpeg_destroy_decompress(c);
    return true;
}

bool decode_input(const uint8_t *data, size_t size, image *out) {
    // stb_image takes the length as an int, so larger inputs are refused before the cast.
    if (size > 0x7fffffff) return false;
    if (is_jpeg(data, size)) {
        jpeg_input j;
        return decode_jpeg_input(&j, data, size, false, out);
    }
    if (is_png(data, size)) return decode_png_input(data, size, out, nullptr, nullptr);
    // Whatever is neither JPEG nor PNG is tried as BMP, the one format stb_image is built with
    // here.
    int w = 0, h = 0, comp = 0;
    unsigned char *p = stbi_load_from_memory(data, (int)size, &w, &h, &comp, 4);
    if (!p) return false;
    out->width = w;
    out->height = h;
    out->rgba.assign(p, p + (size_t)w * h * 4);
    stbi_image_free(p);
    return true;
}

// The TIFF Orientation tag of IFD0: SHORT, one value, 1 to 8.
static int tiff_orientation(const uint8_t *t, size_t n) {
    // Offsets count from the start of the TIFF block. Anything malformed yields 1, which means
    // upright.
    if (n < 8 || !((t[0] == 'I' && t[1] == 'I') || (t[0] == 'M' && t[1] == 'M'))) return 1;
    const bool le = t[0] == 'I';
    // Neither reader checks bounds; the caller must know that the bytes exist.
    auto u16 = [&](size_t at) -> uint32_t { return le ? t[at] | t[at + 1] << 8 : t[at] << 8 | t[at + 1]; };
    auto u32 = [&](size_t at) -> uint32_t { return le ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2); };
    if (u16(2) != 42) return 1;
    uint64_t ifd = u32(4);
    // The directory cannot overlap the 8-byte header, and its 2-byte entry count must fit. 64-bit
    // arithmetic keeps a huge offset from wrapping.
    if (ifd < 8 || ifd + 2 > n) return 1;
    // Entries are 12 bytes: tag, type, count, value. A directory cut short is read up to its last
    // whole entry.
    for (uint64_t i = 0, at = ifd + 2; i < u16(ifd) && at + 12 <= n; ++i, at += 12) {
        if (u16(at) != 0x0112) continue;
        // A SHORT fills the first two of the four value bytes in either byte order: big-endian 00
        // 06 00 00 is 6.
        uint32_t v = u16(at + 8);
        // The first Orientation entry decides, even when it is invalid; later duplicates are not
        // looked at.
        return u16(at + 2) == 3 && u32(at + 4) == 1 && v >= 1 && v <= 8 ? (int)v : 1;
    }
    return 1;
}

// The CRC-32 that PNG uses, bit by bit. Over the four bytes "IEND" it gives 0xAE426082, the ending
// read_png expects.
static uint32_t crc32_of(const uint8_t *p, size_t n) {
    uint32_t c = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        c ^= p[i];
        for (int k = 0; k < 8; ++k) c = c & 1 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
}

int input_orientation(const uint8_t *d, size_t n) {
    auto be32 = [&](size_t at) { return (uint32_t)d[at] << 24 | d[at + 1] << 16 | d[at + 2] << 8 | d[at + 3]; };
    if (n >= 4 && d[0] == 0xFF && d[1] == 0xD8) {
        size_t at = 2;
        while (at + 4 <= n && d[at] == 0xFF) {
            uint8_t m = d[at + 1];
            // 0xFF may be repeated as fill before a marker, so step one byte and look again.
            if (m == 0xFF) {
                ++at;
                continue;
            }
            // These markers stand alone, without a length field.
            if (m == 0x01 || (m >= 0xD0 && m <= 0xD8)) {
                at += 2;
                continue;
            }
            if (m == 0xDA || m == 0xD9) break;
            size_t len = (size_t)d[at + 2] << 8 | d[at + 3];
            // len counts its own two bytes but not the marker. The loop condition guarantees four
            // bytes at at, so the subtraction cannot wrap.
            if (len < 2 || len > n - at - 2) break;
            // The 8 is the length field plus the "Exif" prefix: len = 34 leaves 26 bytes of TIFF.
            // Other APP1 segments are passed over, and the first Exif one settles the answer.
            if (m == 0xE1 && len >= 8 && memcmp(d + at + 4, "Exif\0\0", 6) == 0)
                return tiff_orientation(d + at + 10, len - 8);
            at += 2 + len;
        }
        return 1;
    }
    if (n >= 8 && memcmp(d, "\x89PNG\r\n\x1a\n", 8) == 0) {
        // A chunk takes 12 bytes besides its data: length, type and CRC.
        for (size_t at = 8; at + 12 <= n;) {
            size_t len = be32(at);
            if (len > n - at - 12 || memcmp(d + at + 4, "IEND", 4) == 0) break;
            // The CRC covers type and data, hence len + 4. A chunk that fails it is skipped,
            // matching decode_png_input, which discards such ancillary chunks.
            if (memcmp(d + at + 4, "eXIf", 4) == 0 && crc32_of(d + at + 4, len + 4) == be32(at + 8 + len)) {
                const uint8_t *t = d + at + 8;
                // The prefix used in JPEG is accepted here too and stepped over.
                size_t skip = len >= 6 && memcmp(t, "Exif\0\0", 6) == 0 ? 6 : 0;
                return tiff_orientation(t + skip, len - skip);
            }
            at += 12 + len;
        }
    }
    return 1;
}

void orient(image *img, int o) {
    if (o < 2 || o > 8) return;
    const int w = img->width, h = img->height;
    // Orientations 5 to 8 exchange rows and columns, so the sides swap.
    const bool swap = o >= 5;
    image out;
    out.width = swap ? h : w;
    out.height = swap ? w : h;
    out.rgba.resize(img->rgba.size());
    for (int y = 0; y < out.height; ++y)
        for (int x = 0; x < out.width; ++x) {
            // The input pixel shown at (x, y) for each orientation.
            int sx = x, sy = y;
            // Example for 6 with a 3x2 source: the output is 2x3, its (0, 0) comes from source (0,
            // 1) and its (1, 0) from (0, 0), a clockwise quarter turn.
            switch (o) {
            case 2:
                sx = w - 1 - x;
                break;
            case 3:
                sx = w - 1 - x, sy = h - 1 - y;
                break;
            case 4:
                sy = h - 1 - y;
                break;
            case 5:
                sx = y, sy = x;
                break;
            case 6:
                sx = y, sy = h - 1 - x;
                break;
            case 7:
                sx = w - 1 - y, sy = h - 1 - x;
                break;
            case 8:
                sx = w - 1 - y, sy = x;
                break;
            }
            memcpy(&out.rgba[((size_t)y * out.width + x) * 4], &img->rgba[((size_t)sy * w + sx) * 4], 4);
        }
    *img = std::move(out);
}

bool input_info(const uint8_t *data, size_t size, int *width, int *height) {
    int comp = 0;
    if (size > 0x7fffffff) return false;
    if (is_jpeg(data, size)) {
        jpeg_input j;
        image header;
        if (!decode_jpeg_input(&j, data, size, true, &header)) return false;
        *width = header.width;
        *height = header.height;
        return true;
    }
    if (is_png(data, size)) return decode_png_input(data, size, nullptr, width, height);
    // The height can be negative here, while decode_input gives a positive one for the same BMP.
    return stbi_info_from_memory(data, (int)size, width, height, &comp) != 0;
}

// Any PNG to 8-bit RGBA with libpng: palettes, low-bit grey and tRNS
// expanded, 16-bit samples cut to their high byte (as the library's own
// 8-bit decoding does). libpng checks every CRC and the zlib stream.
static bool read_png(const std::string &path, image *out, std::string *why) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        *why = "PNG file missing";
        return false;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // Held through a pointer that does not change after setjmp, so its value is still defined
    // after a longjmp and the vector can be freed there.
    std::vector<png_bytep> *rows = new std::vector<png_bytep>;
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        fclose(f);
        delete rows;
        *why = "libpng refused it";
        return false;
    }
    // Lifts libpng's default limit of one million pixels per side.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_init_io(png, f);
    png_read_info(png, info);
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    // Makes the transformations above take effect; they must all be requested before this call.
    png_read_update_info(png, info);
    out->width = (int)png_get_image_width(png, info);
    out->height = (int)png_get_image_height(png, info);
    out->rgba.assign((size_t)out->width * out->height * 4, 0);
    // The row pointers lead into out->rgba, which must not be resized until reading ends.
    rows->resize(out->height);
    for (int y = 0; y < out->height; ++y) (*rows)[y] = out->rgba.data() + (size_t)y * out->width * 4;
    png_read_image(png, rows->data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(f);
    delete rows;
    // tarvel writes nothing after IEND.
    std::vector<unsigned char> bytes = read_file(path);
    // libpng stops at IEND and would not notice trailing bytes, so the file's last 12 bytes are
    // compared: zero length, type, CRC.
    static const unsigned char iend[] = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82};
    if (bytes.size() < sizeof iend || memcmp(bytes.data() + bytes.size() - sizeof iend, iend, sizeof iend) != 0) {
        *why = "PNG does not end with its IEND chunk";
        return false;
    }
    return true;
}

int png_colour_type(const std::string &path) {
    std::vector<unsigned char> b = read_file(path);
    if (b.size() < 33 || memcmp(b.data() + 12, "IHDR", 4) != 0) return -1;
    // Offset 25 is signature 8, length 4, type 4, width 4, height 4 and bit depth 1. The 33 bytes
    // required cover the whole IHDR chunk.
    return b[25];
}

static bool read_jpeg(const std::string &path, image *out, std::string *why) {
    std::vector<unsigned char> bytes = read_file(path);
    if (bytes.empty()) {
        *why = "JPEG file missing or empty";
        return false;
    }
    jpeg_input j;
    if (!decode_jpeg_input(&j, bytes.data(), bytes.size(), false, out, true)) {
        *why = std::string("libjpeg: ") + j.err.message;
        return false;
    }
    return true;
}

// The top byte is cast first, so that its shift does not run into the sign bit of an int.
static uint32_t le32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
static uint16_t le16(const unsigned char *p) { return (uint16_t)(p[0] | p[1] << 8); }

static bool read_bmp(const std::string &path, image *out, std::string *why) {
    std::vector<unsigned char> b = read_file(path);
    if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') {
        *why = "BMP: no 54-byte header";
        return false;
    }
    // Read as signed: a top-down file has a negative height and is refused below.
    int32_t w = (int32_t)le32(&b[18]), h = (int32_t)le32(&b[22]);
    uint32_t offset = le32(&b[10]);
    if (w <= 0 || h <= 0 || le16(&b[26]) != 1 || le16(&b[28]) != 24 || le32(&b[30]) != 0 || offset < 54) {
        *why = "BMP: not a 24-bit uncompressed bottom-up file";
        return false;
    }
    // Rows are padded to a multiple of four bytes: w = 5 gives 15 bytes, stored as 16.
    uint64_t stride = ((uint64_t)w * 3 + 3) & ~(uint64_t)3;
    // Both sizes must match exactly, so missing and extra bytes fail alike: 5x2 at offset 54 must
    // be 54 + 32 = 86 bytes.
    if (le32(&b[2]) != b.size() || offset + stride * (uint64_t)h != b.size()) {
        *why = "BMP: size fields disagree with the file (" + std::to_string(b.size()) + " bytes)";
        return false;
    }
    out->width = w;
    out->height = h;
    // Filling with 255 sets the alpha; the loop writes only the three colours.
    out->rgba.assign((size_t)w * h * 4, 255);
    for (int y = 0; y < h; ++y) {
        // Rows are stored bottom first, so y = 0 reads the last one.
        const unsigned char *row = b.data() + offset + stride * (uint64_t)(h - 1 - y);
        unsigned char *dst = out->rgba.data() + (size_t)y * w * 4;
        for (int x = 0; x < w; ++x) {
            // BMP stores blue, green, red; the order is reversed for RGBA.
            dst[4 * x + 0] = row[3 * x + 2];
            dst[4 * x + 1] = row[3 * x + 1];
            dst[4 * x + 2] = row[3 * x + 0];
        }
    }
    return true;
}

// The format comes from the caller, not from the bytes, so a valid file of another format fails.
bool read_output(const std::string &path, kind k, image *out, std::string *why) {
    switch (k) {
    case kind::png:
        return read_png(path, out, why);
    case kind::jpeg:
        return read_jpeg(path, out, why);
    case kind::bmp:
        return read_bmp(path, out, why);
    }
    return false;
}

} // namespace verify
