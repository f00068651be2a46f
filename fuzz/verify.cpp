#include "verify.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
#include <png.h>

#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
// Decoded as the library decodes: buffers start zeroed (see decode_input).
#define STBI_MALLOC(size) calloc(1, size)
#define STBI_REALLOC(p, size) realloc(p, size)
#define STBI_FREE(p) free(p)
#include <stb_image.h>

namespace verify {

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

// The library never lets the decoder read memory the file did not give it:
// planes no JPEG scan coded read as zero (zeroed buffers, above), and PNG
// palette indices past PLTE as opaque black. The latter is done here by
// rebuilding a palette file with every short PLTE chunk grown to 256
// entries before stb_image sees it.
static std::vector<unsigned char> with_full_palettes(const uint8_t *data, size_t size) {
    std::vector<unsigned char> out(data, data + size);
    if (size < 33 || memcmp(data + 12, "IHDR", 4) != 0 || data[25] != 3) return out;
    out.assign(data, data + 8);
    size_t at = 8;
    while (at + 12 <= size) {
        size_t len = (size_t)data[at] << 24 | data[at + 1] << 16 | data[at + 2] << 8 | data[at + 3];
        if (len > size - at - 12) break;
        bool grow = memcmp(data + at + 4, "PLTE", 4) == 0 && len > 0 && len < 768;
        if (!grow) {
            out.insert(out.end(), data + at, data + at + 12 + len);
        } else {
            out.insert(out.end(), {0, 0, 3, 0, 'P', 'L', 'T', 'E'});
            out.insert(out.end(), data + at + 8, data + at + 8 + len);
            out.insert(out.end(), 768 - len, 0);
            out.insert(out.end(), data + at + 8 + len, data + at + 12 + len); // the old CRC; stb_image skips it
        }
        at += 12 + len;
    }
    out.insert(out.end(), data + at, data + size);
    return out;
}

bool decode_input(const uint8_t *data, size_t size, image *out) {
    if (size > 0x7fffffff) return false;
    int w = 0, h = 0, comp = 0;
    std::vector<unsigned char> file = with_full_palettes(data, size);
    unsigned char *p = stbi_load_from_memory(file.data(), (int)file.size(), &w, &h, &comp, 4);
    if (!p) return false;
    out->width = w;
    out->height = h;
    out->rgba.assign(p, p + (size_t)w * h * 4);
    stbi_image_free(p);
    return true;
}

bool input_info(const uint8_t *data, size_t size, int *width, int *height) {
    int comp = 0;
    if (size > 0x7fffffff) return false;
    return stbi_info_from_memory(data, (int)size, width, height, &comp) != 0;
}

static bool read_png(const std::string &path, image *out, std::string *why) {
    // libpng's simplified reader refuses sides over 1,000,000 pixels (its
    // default user limit), which PNG itself allows: such files are checked
    // with stb_image instead.
    std::vector<unsigned char> head = read_file(path);
    if (head.size() >= 24 && memcmp(head.data() + 12, "IHDR", 4) == 0) {
        uint32_t w = (uint32_t)head[16] << 24 | head[17] << 16 | head[18] << 8 | head[19];
        uint32_t h = (uint32_t)head[20] << 24 | head[21] << 16 | head[22] << 8 | head[23];
        if (w > 1000000 || h > 1000000) {
            if (!decode_input(head.data(), head.size(), out)) {
                *why = std::string("stb_image: ") + stbi_failure_reason();
                return false;
            }
            return true;
        }
    }
    png_image png;
    memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&png, path.c_str())) {
        *why = std::string("libpng: ") + png.message;
        return false;
    }
    png.format = PNG_FORMAT_RGBA;
    out->width = (int)png.width;
    out->height = (int)png.height;
    out->rgba.assign(PNG_IMAGE_SIZE(png), 0);
    if (!png_image_finish_read(&png, nullptr, out->rgba.data(), 0, nullptr)) {
        *why = std::string("libpng: ") + png.message;
        png_image_free(&png);
        return false;
    }
    png_image_free(&png);
    // The simplified reader accepts trailing garbage; tarvel writes none.
    std::vector<unsigned char> bytes = read_file(path);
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
    return b[25];
}

struct jpeg_failure {
    jpeg_error_mgr mgr;
    jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

static void jpeg_fail(j_common_ptr cinfo) {
    auto *f = (jpeg_failure *)cinfo->err;
    (*cinfo->err->format_message)(cinfo, f->message);
    longjmp(f->jump, 1);
}

// Warnings (a corrupt entropy segment, a premature end) count as failures:
// a file tarvel wrote has none.
static void jpeg_warn(j_common_ptr cinfo, int level) {
    if (level < 0) jpeg_fail(cinfo);
}

static bool read_jpeg(const std::string &path, image *out, std::string *why) {
    std::vector<unsigned char> bytes = read_file(path);
    if (bytes.empty()) {
        *why = "JPEG file missing or empty";
        return false;
    }
    jpeg_decompress_struct cinfo;
    jpeg_failure err;
    cinfo.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_fail;
    err.mgr.emit_message = jpeg_warn;
    // Every object with a destructor exists before setjmp, so the jump skips none.
    std::vector<unsigned char> *pixels = &out->rgba;
    std::vector<unsigned char> row;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&cinfo);
        *why = std::string("libjpeg: ") + err.message;
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), (unsigned long)bytes.size());
    jpeg_read_header(&cinfo, TRUE);
    cinfo.out_color_space = JCS_RGB;
    jpeg_start_decompress(&cinfo);
    out->width = (int)cinfo.output_width;
    out->height = (int)cinfo.output_height;
    pixels->assign((size_t)out->width * out->height * 4, 255);
    row.assign((size_t)out->width * 3, 0);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW r = row.data();
        unsigned y = cinfo.output_scanline;
        jpeg_read_scanlines(&cinfo, &r, 1);
        unsigned char *dst = pixels->data() + (size_t)y * out->width * 4;
        for (int x = 0; x < out->width; ++x) memcpy(dst + 4 * x, row.data() + 3 * x, 3);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return true;
}

static uint32_t le32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }
static uint16_t le16(const unsigned char *p) { return (uint16_t)(p[0] | p[1] << 8); }

static bool read_bmp(const std::string &path, image *out, std::string *why) {
    std::vector<unsigned char> b = read_file(path);
    if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') {
        *why = "BMP: no 54-byte header";
        return false;
    }
    int32_t w = (int32_t)le32(&b[18]), h = (int32_t)le32(&b[22]);
    uint32_t offset = le32(&b[10]);
    if (w <= 0 || h <= 0 || le16(&b[26]) != 1 || le16(&b[28]) != 24 || le32(&b[30]) != 0 || offset < 54) {
        *why = "BMP: not a 24-bit uncompressed bottom-up file";
        return false;
    }
    uint64_t stride = ((uint64_t)w * 3 + 3) & ~(uint64_t)3;
    if (le32(&b[2]) != b.size() || offset + stride * (uint64_t)h != b.size()) {
        *why = "BMP: size fields disagree with the file (" + std::to_string(b.size()) + " bytes)";
        return false;
    }
    out->width = w;
    out->height = h;
    out->rgba.assign((size_t)w * h * 4, 255);
    for (int y = 0; y < h; ++y) {
        const unsigned char *row = b.data() + offset + stride * (uint64_t)(h - 1 - y);
        unsigned char *dst = out->rgba.data() + (size_t)y * w * 4;
        for (int x = 0; x < w; ++x) {
            dst[4 * x + 0] = row[3 * x + 2];
            dst[4 * x + 1] = row[3 * x + 1];
            dst[4 * x + 2] = row[3 * x + 0];
        }
    }
    return true;
}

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
