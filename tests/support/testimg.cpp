/*
 * Generates small pictures in memory, writes them to disk as PNG, JPEG or BMP, and reads such
 * files back as plain pixel arrays for comparison. The generators depend on nothing but their
 * arguments, so the same call gives the same pixels on each run. PNG and JPEG go through libpng
 * and libjpeg, whose errors come back by longjmp to a setjmp block that releases the codec and the
 * file; BMP is laid out byte by byte. Writers throw std::runtime_error when a step they check
 * fails, while the decoders return a result whose error text says what went wrong. Files are
 * recognised by their leading bytes, and the extension plays no part.
 */
#include "testimg.h"

#include <jpeglib.h>
#include <png.h>
#include <sys/stat.h>

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace testimg {

// Calls fill exactly once per pixel, row by row from the top and left to right. noise() relies on
// this order, because its fill draws from a running generator.
rgba make(int width, int height, const std::function<px(int x, int y)> &fill) {
    rgba img;
    img.width = width;
    img.height = height;
    // The cast comes first so that the whole product is computed in size_t and not in int.
    img.pixels.resize((size_t)width * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            px p = fill(x, y);
            unsigned char *d = img.at(x, y);
            d[0] = p.r, d[1] = p.g, d[2] = p.b, d[3] = p.a;
        }
    return img;
}

rgba solid(int width, int height, px colour) {
    return make(width, height, [&](int, int) { return colour; });
}

// A 32-bit xorshift generator supplies the samples, so equal seeds give equal pictures. With
// with_alpha each pixel draws four values instead of three, so from the second pixel on the
// colours differ from those of the opaque picture with the same seed.
rgba noise(int width, int height, uint32_t seed, bool with_alpha) {
    // The + 1 gives seed 0 a nonzero state; xorshift started from zero would yield nothing but
    // zeros.
    uint32_t s = seed * 2654435761u + 1;
    auto next = [&] {
        s ^= s << 13, s ^= s >> 17, s ^= s << 5;
        return (unsigned char)(s >> 3);
    };
    return make(width, height, [&](int, int) {
        px p{next(), next(), next(), 255};
        if (with_alpha) p.a = next();
        return p;
    });
}

rgba gradient(int width, int height) {
    return make(width, height, [&](int x, int y) {
        // Dividing by width - 1 makes the last column reach exactly 255: at width 5, x = 2 gives 2
        // * 255 / 4 = 127 and x = 4 gives 255. A picture one pixel wide or high divides by 1
        // instead of 0. Blue wraps round after 255.
        return px{(unsigned char)(x * 255 / (width > 1 ? width - 1 : 1)),
                  (unsigned char)(y * 255 / (height > 1 ? height - 1 : 1)), (unsigned char)((x + y) & 255), 255};
    });
}

// The same grain is added to red, green and blue, so it changes brightness and leaves the
// differences between the channels, and with them the chroma, smooth.
rgba smooth_chroma_photo(int width, int height, uint32_t seed) {
    rgba grain = noise(width, height, seed);
    return make(width, height, [&](int x, int y) {
        // The grain is 0 to 42 (255 / 6), and the ramps leave room for it: red reaches at most 199
        // + 42 = 241 and green 189 + 42 = 231, so no sample wraps.
        int g = grain.at(x, y)[0] / 6;
        return px{(unsigned char)(x * 200 / width + g), (unsigned char)(40 + y * 150 / height + g),
                  (unsigned char)(90 + g), 255};
    });
}

rgba coloured_edges(int width, int height) {
    return make(width, height, [&](int x, int y) {
        // Stripes two pixels wide that move one pixel left every three rows, with every seventh
        // column forced to red. In row 0, x = 0 and 1 are red, 2 and 3 blue, 4 and 5 red, 6 blue,
        // and 7 is red through the column rule alone.
        bool red = ((x + y / 3) / 2) % 2 == 0 || x % 7 == 0;
        return red ? px{230, 20, 20, 255} : px{20, 20, 230, 255};
    });
}

temp_dir::temp_dir() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array, and
    // path_ can be taken from it only after the call.
    char tmpl[] = "/tmp/tarvel-test-XXXXXX";
    if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

temp_dir::~temp_dir() {
    std::error_code ec;
    // The error_code overload reports file system errors in ec instead of throwing, as an
    // exception leaving a destructor would end the process. A directory that cannot be removed is
    // left behind silently.
    std::filesystem::remove_all(path_, ec);
}

// A file that cannot be opened gives an empty result, just as an empty file does; exists() tells
// the two apart.
bytes read_file(const std::string &path) {
    bytes out;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return out;
    unsigned char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
    fclose(f);
    return out;
}

void write_file(const std::string &path, const bytes &data) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot create " + path);
    // Empty data skips fwrite, whose count of 0 would prove nothing, and leaves a file of zero
    // length.
    if (!data.empty() && fwrite(data.data(), 1, data.size(), f) != data.size()) {
        fclose(f);
        throw std::runtime_error("cannot write " + path);
    }
    fclose(f);
}

bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// Returns -1 when stat fails, so that a missing file differs from an empty one, which gives 0.
int64_t size_of(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return -1;
    return (int64_t)st.st_size;
}

std::string format_of(const std::string &path) {
    unsigned char b[12] = {0};
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return "none";
    // Twelve bytes reach the end of the longest signatures tested below. Each test also checks n,
    // so a shorter file can match only the formats whose signature it is long enough to hold.
    size_t n = fread(b, 1, sizeof b, f);
    fclose(f);
    if (n >= 2 && b[0] == 0xFF && b[1] == 0xD8) return "jpeg";
    if (n >= 8 && b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G') return "png";
    if (n >= 2 && b[0] == 'B' && b[1] == 'M') return "bmp";
    // Bytes 4 to 7 of a RIFF file hold its length, which varies, so the comparison skips them.
    if (n >= 12 && memcmp(b, "RIFF", 4) == 0 && memcmp(b + 8, "WEBP", 4) == 0) return "webp";
    // The major brand of an ftyp box (what avifenc and our writer put).
    if (n >= 12 && memcmp(b + 4, "ftypavif", 8) == 0) return "avif";
    return "none";
}

// WebP and AVIF are recognised by format_of() but have no decoder here, so they end in the same
// error as an unknown file.
decoded read_image(const std::string &path) {
    std::string f = format_of(path);
    if (f == "png") return read_png(path);
    if (f == "jpeg") return read_jpeg(path);
    if (f == "bmp") return read_bmp(path);
    decoded d;
    d.error = "not a PNG, JPEG or BMP file";
    return d;
}

// ---------------------------------------------------------------- PNG

void write_png(const std::string &path, const rgba &image, int channels, int bit_depth, int zlib_level) {
    static const int types[5] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                 PNG_COLOR_TYPE_RGB_ALPHA};
    // Indexed by channel count, then by channel: which RGBA component supplies each sample. Grey
    // is taken from red, so a coloured picture written with one or two channels loses its green
    // and blue.
    static const int pick[5][4] = {{0}, {0}, {0, 3}, {0, 1, 2}, {0, 1, 2, 3}};
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot create " + path);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // libpng jumps back here when a later call fails, so this block is the clean-up for all the
    // writing below and has to be set up before it.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(f);
        throw std::runtime_error("libpng failed writing " + path);
    }
    png_init_io(png, f);
    if (zlib_level >= 0) png_set_compression_level(png, zlib_level);
    png_set_IHDR(png, info, image.width, image.height, bit_depth, types[channels], PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // bit_depth has to be 8 or 16, since a smaller one gives 0 bytes per sample. At 16 bits the
    // loop puts the same byte in both halves, so 0x80 becomes 0x8080 and 255 becomes 65535, the
    // full range.
    int bps = bit_depth / 8;
    bytes row((size_t)image.width * channels * bps);
    for (int y = 0; y < image.height; ++y) {
        for (int x = 0; x < image.width; ++x)
            for (int c = 0; c < channels; ++c)
                for (int b = 0; b < bps; ++b)
                    row[((size_t)x * channels + c) * bps + b] = image.at(x, y)[pick[channels][c]];
        png_write_row(png, row.data());
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    fclose(f);
}

// Writes samples that are already packed in the layout's own depth and colour type. Nothing is
// converted, so l.rows must hold the bytes exactly as libpng expects them for that layout.
void write_png_layout(const std::string &path, const png_layout &l) {
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) throw std::runtime_error("cannot create " + path);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        fclose(f);
        throw std::runtime_error("libpng failed writing " + path);
    }
    png_init_io(png, f);
    if (l.zlib_level >= 0) png_set_compression_level(png, l.zlib_level);
    png_set_IHDR(png, info, l.width, l.height, l.bit_depth, l.colour_type,
                 l.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> plte;
    // Stopping at i + 2 drops an incomplete triple at the end: 7 bytes give two entries.
    for (size_t i = 0; i + 2 < l.palette.size(); i += 3)
        plte.push_back({l.palette[i], l.palette[i + 1], l.palette[i + 2]});
    if (!plte.empty()) png_set_PLTE(png, info, plte.data(), (int)plte.size());
    if (!l.trns.empty()) {
        // PNG transparency has two forms: a palette image carries one alpha value per palette
        // entry, a grey or RGB image a single colour that counts as transparent.
        if (l.colour_type == PNG_COLOR_TYPE_PALETTE) {
            bytes alpha(l.trns.begin(), l.trns.end());
            png_set_tRNS(png, info, alpha.data(), (int)alpha.size(), nullptr);
        } else {
            png_color_16 key{};
            // libpng reads gray or red depending on the colour type, so the first value goes into
            // both. One value is enough for a grey key; RGB needs three.
            key.gray = key.red = l.trns[0];
            if (l.trns.size() >= 3) key.green = l.trns[1], key.blue = l.trns[2];
            png_set_tRNS(png, info, nullptr, 0, &key);
        }
    }
    png_write_info(png, info);
    // The row length follows from the data, not from width and depth, so l.rows must hold l.height
    // rows of equal length and the height must not be 0. Interlaced files take the same full rows,
    // as png_write_image splits them into passes itself.
    size_t stride = l.rows.size() / (size_t)l.height;
    std::vector<png_bytep> rows(l.height);
    for (int y = 0; y < l.height; ++y) rows[y] = const_cast<png_bytep>(&l.rows[(size_t)y * stride]);
    png_write_image(png, rows.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    fclose(f);
}

decoded_rgba read_png_rgba(const std::string &path) {
    decoded_rgba d;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        d.error = "cannot open";
        return d;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        fclose(f);
        d.ok = false;
        d.error = "libpng error";
        return d;
    }
    png_init_io(png, f);
    png_read_info(png, info);
    // These properties are read before the conversions are requested, so they describe the file as
    // stored and not the expanded RGBA.
    d.width = (int)png_get_image_width(png, info);
    d.height = (int)png_get_image_height(png, info);
    d.bit_depth = png_get_bit_depth(png, info);
    d.colour_type = png_get_color_type(png, info);
    d.interlaced = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
    png_set_expand(png); // palette, low-bit grey and tRNS to full samples and alpha
    png_set_gray_to_rgb(png);
    // Adds an opaque alpha only where the file has none after expansion; real alpha is kept.
    png_set_add_alpha(png, 0xFFFF, PNG_FILLER_AFTER);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // Asked again after png_read_update_info, which makes the getters report the converted rows:
    // 1-, 2- and 4-bit files now count as 8 bits, so bps is 1 or 2.
    const int bps = png_get_bit_depth(png, info) / 8;
    bytes raw((size_t)d.width * d.height * 4 * bps);
    std::vector<png_bytep> rows(d.height);
    for (int y = 0; y < d.height; ++y) rows[y] = &raw[(size_t)y * d.width * 4 * bps];
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(f);
    d.samples.resize((size_t)d.width * d.height * 4);
    // PNG stores 16-bit samples high byte first, so bytes 0x12 0x34 become 0x1234. 8-bit samples
    // are not scaled up: opaque is 255 from an 8-bit file and 65535 from a 16-bit one.
    for (size_t i = 0; i < d.samples.size(); ++i)
        d.samples[i] = bps == 2 ? (uint16_t)(raw[2 * i] << 8 | raw[2 * i + 1]) : raw[i];
    d.ok = true;
    return d;
}

png_header read_png_header(const std::string &path) {
    png_header h;
    bytes b = read_file(path);
    static const unsigned char sig[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    // 33 bytes are the 8-byte signature and the whole IHDR chunk: length 4, type 4, data 13, CRC
    // 4. This puts the type at 12, width at 16, height at 20, depth at 24 and colour type at 25.
    // The CRC is not checked and the pixel data is never touched.
    if (b.size() < 33 || memcmp(b.data(), sig, 8) != 0 || memcmp(b.data() + 12, "IHDR", 4) != 0) return h;
    auto be32 = [&](size_t at) { return (int)((b[at] << 24) | (b[at + 1] << 16) | (b[at + 2] << 8) | b[at + 3]); };
    h.ok = true;
    h.width = be32(16);
    h.height = be32(20);
    h.bit_depth = b[24];
    h.colour_type = b[25];
    return h;
}

decoded read_png(const std::string &path) {
    decoded d;
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) {
        d.error = "cannot open";
        return d;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_read_struct(&png, &info, nullptr);
        fclose(f);
        d.ok = false;
        d.error = "libpng error";
        return d;
    }
    png_init_io(png, f);
    png_read_info(png, info);
    // The result holds one byte per sample, so 16-bit files are refused here instead of being
    // reduced without notice.
    if (png_get_bit_depth(png, info) == 16) {
        png_destroy_read_struct(&png, &info, nullptr);
        fclose(f);
        d.error = "a 16-bit PNG (read_png_rgba reads it)";
        return d;
    }
    png_set_expand(png); // palette to RGB, low-bit grey to 8 bits, tRNS to alpha
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    d.width = (int)png_get_image_width(png, info);
    d.height = (int)png_get_image_height(png, info);
    // Read after the expansion, so this counts the channels delivered: plain grey gives 1, a
    // palette gives 3, and a palette with tRNS gives 4.
    d.channels = png_get_channels(png, info);
    d.pixels.resize((size_t)d.width * d.height * d.channels);
    std::vector<png_bytep> rows(d.height);
    for (int y = 0; y < d.height; ++y) rows[y] = &d.pixels[(size_t)y * d.width * d.channels];
    png_read_image(png, rows.data());
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    fclose(f);
    d.ok = true;
    return d;
}

// ---------------------------------------------------------------- JPEG

namespace {
struct jpeg_error {
    // Must stay the first member: libjpeg hands back a pointer to mgr, and jpeg_fail casts it to
    // the whole struct.
    jpeg_error_mgr mgr;
    jmp_buf jump;
    char text[JMSG_LENGTH_MAX];
};
// Replaces libjpeg's error_exit, which would end the process. It must not return to libjpeg, so it
// stores the message in the struct, where it outlives the codec object, and jumps.
void jpeg_fail(j_common_ptr cinfo) {
    auto *e = reinterpret_cast<jpeg_error *>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, e->text);
    longjmp(e->jump, 1);
}
// Discards warnings and trace messages. A damaged file that libjpeg can recover from therefore
// still counts as read.
void jpeg_quiet(j_common_ptr, int) {}
} // namespace

bytes encode_jpeg(const rgba &image, const jpeg_options &o) {
    jpeg_compress_struct c;
    jpeg_error err;
    c.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_fail;
    unsigned char *mem = nullptr;
    unsigned long mem_size = 0;
    if (setjmp(err.jump)) {
        jpeg_destroy_compress(&c);
        free(mem);
        throw std::runtime_error(std::string("libjpeg: ") + err.text);
    }
    jpeg_create_compress(&c);
    // Starting from a null pointer and size 0, libjpeg allocates and grows the buffer itself. It
    // belongs to this function, which frees it on both the normal and the error path.
    jpeg_mem_dest(&c, &mem, &mem_size);
    c.image_width = (JDIMENSION)image.width;
    c.image_height = (JDIMENSION)image.height;
    c.input_components = o.channels;
    c.in_color_space = o.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
    // Depends on the colour space set above and overwrites the other parameters, so each option
    // below has to be applied after it.
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, o.quality, TRUE);
    if (o.channels == 3) {
        // Chroma components keep a factor of 1, so the luma factors set the subsampling: 2 and 2
        // halve chroma in both directions, 1 and 1 keep it at full size.
        c.comp_info[0].h_samp_factor = o.luma_h;
        c.comp_info[0].v_samp_factor = o.luma_v;
    }
    if (o.progressive) jpeg_simple_progression(&c);
    c.arith_code = o.arithmetic ? TRUE : FALSE;
    c.restart_interval = (unsigned)o.restart_interval;
    for (int t = 0; t < NUM_ARITH_TBLS; ++t) {
        c.arith_dc_L[t] = (UINT8)o.dc_lower;
        c.arith_dc_U[t] = (UINT8)o.dc_upper;
        c.arith_ac_K[t] = (UINT8)o.ac_kx;
    }
    // Declared outside the if because the compressor keeps a pointer to the array until it has
    // finished.
    jpeg_scan_info scans[3];
    if (o.scan_per_component) {
        // Each scan codes one component with all its coefficients, 0 to 63, at full precision.
        // This needs three channels, and it replaces a progressive script set above.
        for (int k = 0; k < 3; ++k) scans[k] = jpeg_scan_info{1, {k, 0, 0, 0}, 0, 63, 0, 0};
        c.scan_info = scans;
        c.num_scans = 3;
    }
    jpeg_start_compress(&c, TRUE);
    bytes row((size_t)image.width * o.channels);
    while (c.next_scanline < c.image_height) {
        int y = (int)c.next_scanline;
        for (int x = 0; x < image.width; ++x)
            for (int k = 0; k < o.channels; ++k) row[(size_t)x * o.channels + k] = image.at(x, y)[k];
        JSAMPROW r = row.data();
        jpeg_write_scanlines(&c, &r, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    // mem and mem_size are final only after jpeg_finish_compress, which flushes the last bytes.
    bytes out(mem, mem + mem_size);
    free(mem);
    return out;
}

void write_jpeg(const std::string &path, const rgba &image, int quality, int channels) {
    write_file(path, encode_jpeg(image, {quality, channels}));
}

namespace {

// Opens path with libjpeg and reads its header; then fills h (when given)
// from the header and d (when given) with the decoded pixels. Returns "" or
// what failed.
std::string read_jpeg_into(const std::string &path, jpeg_header *h, decoded *d) {
    FILE *f = fopen(path.c_str(), "rb");
    if (!f) return "cannot open";
    jpeg_decompress_struct c;
    jpeg_error err;
    c.err = jpeg_std_error(&err.mgr);
    err.mgr.error_exit = jpeg_fail;
    err.mgr.emit_message = jpeg_quiet;
    if (setjmp(err.jump)) {
        jpeg_destroy_decompress(&c);
        fclose(f);
        return err.text;
    }
    jpeg_create_decompress(&c);
    jpeg_stdio_src(&c, f);
    jpeg_read_header(&c, TRUE);
    if (h) {
        h->components = c.num_components;
        for (int i = 0; i < c.num_components; ++i)
            h->sampling.emplace_back(c.comp_info[i].h_samp_factor, c.comp_info[i].v_samp_factor);
        h->progressive = c.progressive_mode;
        h->arithmetic = c.arith_code;
        // Tables are known here only if they precede the first scan, where jpeg_read_header stops.
        // libjpeg keeps the values in natural row order, not in the zigzag order of the file.
        if (c.quant_tbl_ptrs[0])
            for (int k = 0; k < DCTSIZE2; ++k) h->quant0.push_back(c.quant_tbl_ptrs[0]->quantval[k]);
    }
    if (d) {
        jpeg_start_decompress(&c);
        d->width = (int)c.output_width;
        d->height = (int)c.output_height;
        d->channels = c.output_components;
        d->pixels.resize((size_t)d->width * d->height * d->channels);
        while (c.output_scanline < c.output_height) {
            JSAMPROW r = &d->pixels[(size_t)c.output_scanline * d->width * d->channels];
            jpeg_read_scanlines(&c, &r, 1);
        }
        jpeg_finish_decompress(&c);
    }
    jpeg_destroy_decompress(&c);
    fclose(f);
    return "";
}

} // namespace

decoded read_jpeg(const std::string &path) {
    decoded d;
    std::string error = read_jpeg_into(path, nullptr, &d);
    if (!error.empty()) {
        // An error part way through leaves the size and some rows filled in, so the result is
        // reset and carries nothing but the error.
        d = decoded{};
        d.error = error;
        return d;
    }
    d.ok = true;
    return d;
}

jpeg_header read_jpeg_header(const std::string &path) {
    jpeg_header h;
    std::string error = read_jpeg_into(path, &h, nullptr);
    if (!error.empty()) {
        h = jpeg_header{};
        h.error = error;
        return h;
    }
    h.ok = true;
    return h;
}

// ---------------------------------------------------------------- BMP

namespace {
// The BMP helpers store and fetch little-endian values at a byte offset without checking it, so
// the buffer must already be long enough.
void put16(bytes &b, size_t at, unsigned v) { b[at] = v & 255, b[at + 1] = (v >> 8) & 255; }
void put32(bytes &b, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = (v >> (8 * i)) & 255;
}
uint32_t get32(const bytes &b, size_t at) {
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | ((uint32_t)b[at + 3] << 24);
}
unsigned get16(const bytes &b, size_t at) { return b[at] | (b[at + 1] << 8); }
} // namespace

void write_bmp(const std::string &path, const rgba &image) {
    // BMP rows are padded to a multiple of 4 bytes: a width of 3 needs 9 bytes and takes 12.
    size_t stride = ((size_t)image.width * 3 + 3) & ~size_t(3);
    size_t data = stride * image.height;
    // 54 is the 14-byte file header plus the 40-byte info header. The zero fill also supplies the
    // row padding and the fields not set below, among them compression 0, which read_bmp requires.
    bytes b(54 + data, 0);
    b[0] = 'B', b[1] = 'M';
    put32(b, 2, (uint32_t)b.size());
    put32(b, 10, 54);
    put32(b, 14, 40);
    put32(b, 18, (uint32_t)image.width);
    put32(b, 22, (uint32_t)image.height);
    put16(b, 26, 1);
    put16(b, 28, 24);
    put32(b, 34, (uint32_t)data);
    for (int y = 0; y < image.height; ++y) {
        // A positive height means the bottom row comes first in the file, so picture row 0 goes
        // last.
        unsigned char *row = &b[54 + stride * (image.height - 1 - y)];
        for (int x = 0; x < image.width; ++x) {
            const unsigned char *p = image.at(x, y);
            // BMP stores blue, green, red; alpha is dropped.
            row[x * 3] = p[2], row[x * 3 + 1] = p[1], row[x * 3 + 2] = p[0];
        }
    }
    write_file(path, b);
}

decoded read_bmp(const std::string &path) {
    decoded d;
    bytes b = read_file(path);
    if (b.size() < 54 || b[0] != 'B' || b[1] != 'M') {
        d.error = "not a BMP";
        return d;
    }
    uint32_t offset = get32(b, 10);
    int32_t w = (int32_t)get32(b, 18), h = (int32_t)get32(b, 22);
    unsigned bpp = get16(b, 28);
    uint32_t compression = get32(b, 30);
    if (bpp != 24 || compression != 0 || w <= 0 || h == 0) {
        d.error = "not an uncompressed 24-bit BMP (bpp " + std::to_string(bpp) + ")";
        return d;
    }
    // A negative height marks a file stored from the top down; its absolute value is the row
    // count.
    bool bottom_up = h > 0;
    int rows = bottom_up ? h : -h;
    size_t stride = ((size_t)w * 3 + 3) & ~size_t(3);
    // The padding of the last row counts too: a 3 x 2 picture with its pixels at offset 54 needs
    // 54 + 2 * 12 = 78 bytes.
    if (offset + stride * rows > b.size()) {
        d.error = "BMP pixel data truncated";
        return d;
    }
    d.width = w;
    d.height = rows;
    d.channels = 3;
    d.pixels.resize((size_t)w * rows * 3);
    for (int y = 0; y < rows; ++y) {
        const unsigned char *row = &b[offset + stride * (bottom_up ? rows - 1 - y : y)];
        for (int x = 0; x < w; ++x) {
            unsigned char *o = &d.pixels[((size_t)y * w + x) * 3];
            o[0] = row[x * 3 + 2], o[1] = row[x * 3 + 1], o[2] = row[x * 3];
        }
    }
    d.ok = true;
    return d;
}

} // namespace testimg
