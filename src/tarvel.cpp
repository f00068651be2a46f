// tarvel - make image files smaller. The whole library is this one unit.
//
// Map of this file
//   0. Dependencies and their configuration (stb_image, stb_image_write, libdeflate)
//   1. Shared types and helpers (rgba_image, image_format, the size probe, RAII)
//      Library state: the error text and the statistics record
//   2. Image input: load_rgba, format_from_path, eq_nocase
//   3. Image output: format writers (write_sized, encode_jpg, BMP, compositing),
//      the smallest-PNG search (mem_buffer, mem_write), resize_nearest
//   4. Compression operations: tarvel_quality, tarvel_lossless,
//      tarvel_target_size, tarvel_batch
//
// Conventions: internal steps return 1 for success and 0 for failure, byte
// sizes are int64_t with -1 for failure. A failing step records one line with
// set_err() and returns; a caller may record its own line over it. Nothing on
// these paths throws, and every heap block is released before the call that
// made it returns: the library holds no heap memory between calls.

#include "tarvel.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <csetjmp>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

// ============================================================================
// 0. Dependencies and their configuration
// ============================================================================

// The statistics format prints 64-bit sizes with %ld.
static_assert(sizeof(long) == 8, "tarvel expects an LP64 platform");

// stb_image_write's allocations are tracked, so that whatever an encoding
// still holds when it returns can be released: stb_image_write 1.16 leaks
// its compressed block when the final PNG block cannot be allocated. Each
// block carries a link in one list (PNG encodings never run at once).
struct alignas(16) stbiw_block {
    stbiw_block *prev;
    stbiw_block *next;
};
static stbiw_block s_stbiw_blocks = {&s_stbiw_blocks, &s_stbiw_blocks};

static void stbiw_link(stbiw_block *b) {
    b->prev = &s_stbiw_blocks;
    b->next = s_stbiw_blocks.next;
    s_stbiw_blocks.next->prev = b;
    s_stbiw_blocks.next = b;
}

static void stbiw_unlink(stbiw_block *b) {
    b->prev->next = b->next;
    b->next->prev = b->prev;
}

static stbiw_block *stbiw_block_of(void *p) { return (stbiw_block *)p - 1; }

static void *stbiw_malloc(size_t n) {
    if (n > SIZE_MAX - sizeof(stbiw_block)) return nullptr;
    auto *b = (stbiw_block *)malloc(sizeof(stbiw_block) + n);
    if (!b) return nullptr;
    stbiw_link(b);
    return b + 1;
}

static void stbiw_free(void *p) {
    if (!p) return;
    stbiw_block *b = stbiw_block_of(p);
    stbiw_unlink(b);
    free(b);
}

[[maybe_unused]] static void *stbiw_realloc(void *p, size_t n) {
    if (!p) return stbiw_malloc(n);
    if (n > SIZE_MAX - sizeof(stbiw_block)) return nullptr;
    stbiw_block *b = stbiw_block_of(p);
    stbiw_unlink(b);
    auto *grown = (stbiw_block *)realloc(b, sizeof(stbiw_block) + n);
    if (!grown) {
        stbiw_link(b);
        return nullptr;
    }
    stbiw_link(grown);
    return grown + 1;
}

// Frees every block stb_image_write still holds.
static void stbiw_release_all() {
    while (s_stbiw_blocks.next != &s_stbiw_blocks) {
        stbiw_block *b = s_stbiw_blocks.next;
        stbiw_unlink(b);
        free(b);
    }
}

#define STBIW_MALLOC(size) stbiw_malloc(size)
#define STBIW_FREE(p) stbiw_free(p)
#ifdef TARVEL_USE_LIBDEFLATE
#define STBIW_REALLOC(p, size) stbiw_realloc(p, size)
#else
// stb_image_write's own deflate does not check the growth of its buffers:
// it asserts, and without asserts writes through a null or too short block.
// A growth that fails unwinds the encoding instead (see encode_png), which
// then fails like any other; the tracker frees what it held.
static jmp_buf *s_stbiw_unwind;
static void *stbiw_realloc_or_unwind(void *p, size_t n) {
    void *grown = stbiw_realloc(p, n);
    if (!grown && s_stbiw_unwind) longjmp(*s_stbiw_unwind, 1);
    return grown;
}
#define STBIW_REALLOC(p, size) stbiw_realloc_or_unwind(p, size)
#endif

#ifdef TARVEL_USE_LIBDEFLATE
#include <libdeflate.h>

// zlib stream for stb_image_write's PNG encoder, made by libdeflate at the
// encoder's compression level. Returns a block of stbiw_malloc (stb frees it) or
// null on failure, which makes that PNG encoding fail. The compressor lives
// for this call only, so nothing stays allocated between calls.
static unsigned char *zlib_compress_libdeflate(unsigned char *data, int data_len, int *out_len, int level) {
    if (data_len < 0) return nullptr;
    if (level < 1) level = 1;
    if (level > 12) level = 12;
    libdeflate_compressor *c = libdeflate_alloc_compressor(level);
    if (!c) return nullptr;
    size_t bound = libdeflate_zlib_compress_bound(c, (size_t)data_len);
    unsigned char *out = nullptr;
    if (bound <= (size_t)INT_MAX) out = (unsigned char *)stbiw_malloc(bound);
    size_t n = out ? libdeflate_zlib_compress(c, data, (size_t)data_len, out, bound) : 0;
    libdeflate_free_compressor(c);
    if (n == 0) {
        stbiw_free(out);
        return nullptr;
    }
    *out_len = (int)n;
    return out;
}
#define STBIW_ZLIB_COMPRESS zlib_compress_libdeflate
#endif

// stb is compiled into this unit with internal linkage: nothing of it is
// exported. Only the three decoders the loader admits are built.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
// Every decoder buffer starts zeroed: the JPEG decoder keeps the sample
// planes and coefficients of components and blocks that no scan coded as
// the allocator gave them, and they would reach the output file.
#define STBI_MALLOC(size) calloc(1, size)
#define STBI_REALLOC(p, size) realloc(p, size)
#define STBI_FREE(p) free(p)
#include <stb_image.h>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb_image_write.h>

// Test seam: white-box tests define this to observe the qualities that reach
// the JPEG encoder. It does nothing in the library.
#ifndef TARVEL_JPEG_PROBE
#define TARVEL_JPEG_PROBE(quality) ((void)0)
#endif

// ============================================================================
// 1. Shared types and helpers
// ============================================================================

// A decoded picture: width x height pixels of R, G, B, A bytes, rows top to
// bottom. `pixels` is owned by whoever holds the record and freed with free().
struct rgba_image {
    int width;
    int height;
    unsigned char *pixels;
};

// image_format codes, from an input's leading bytes or an output's extension.
enum : int { FMT_NONE = 0, FMT_JPEG = 1, FMT_PNG = 2, FMT_BMP = 3 };

struct free_deleter {
    void operator()(void *p) const { free(p); }
};
using byte_ptr = std::unique_ptr<unsigned char, free_deleter>;

// Closes a FILE on scope exit (the result of the close is not wanted there).
struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// Frees the pixels of an rgba_image on scope exit.
struct image_guard {
    rgba_image &image;
    ~image_guard() {
        free(image.pixels);
        image.pixels = nullptr;
    }
};

// The size probe: the size of a file in bytes, -1 when it cannot be opened.
static int64_t file_size(const char *path) {
    FILE *f = fopen(path, "rb");
    if (!f) return -1;
    fseeko(f, 0, SEEK_END);
    int64_t size = (int64_t)ftello(f);
    fclose(f);
    return size;
}

// ----------------------------------------------------------------------------
// Library state: the error text and the statistics record
// ----------------------------------------------------------------------------

static char s_err[512];
static char s_stats[256] = "{}";

// Records one line of error text, cut to 511 bytes. Callers pass a fixed format.
__attribute__((format(printf, 1, 2))) static const char *set_err(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(s_err, sizeof s_err, fmt, ap);
    va_end(ap);
    return s_err;
}

// Writes the statistics record of one operation.
static void stats_set(int64_t input_size, int64_t output_size) {
    int64_t saved = input_size - output_size;
    double ratio = 0.0;
    if (input_size > 0) ratio = (double)saved * 100.0 / (double)input_size;
    snprintf(s_stats, sizeof s_stats, "{\"input_size\":%ld,\"output_size\":%ld,\"ratio\":%.2f,\"saved_bytes\":%ld}",
             (long)input_size, (long)output_size, ratio, (long)saved);
}

static void reset_state() {
    s_err[0] = '\0';
    snprintf(s_stats, sizeof s_stats, "{}");
}

extern "C" TARVEL_API int tarvel_init(void) {
    reset_state();
    return 1;
}

extern "C" TARVEL_API void tarvel_cleanup(void) { reset_state(); }

extern "C" TARVEL_API const char *tarvel_stats(void) { return s_stats; }

extern "C" TARVEL_API const char *tarvel_last_error(void) { return s_err; }

// ============================================================================
// 2. Image input
// ============================================================================

// Opens an input for reading, refusing anything that is not a regular file:
// opening a FIFO would block the host, and directories and devices hold no
// image. Opened non-blocking so that the refusal itself cannot block.
static FILE *open_input(const char *path) {
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return nullptr;
    }
    FILE *f = fdopen(fd, "rb");
    if (!f) close(fd);
    return f;
}

// Names the format of a file from its leading bytes, FMT_NONE when it is
// none of the three admitted ones.
static int sniff_format(const unsigned char *b, int64_t size) {
    if (size >= 2 && b[0] == 0xFF && b[1] == 0xD8) return FMT_JPEG;
    if (size >= 8 && b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G') return FMT_PNG;
    if (size >= 2 && b[0] == 'B' && b[1] == 'M') return FMT_BMP;
    return FMT_NONE;
}

// stb_image's BMP decoder takes the colours of a 1-, 4- or 8-bit file from a
// palette on its stack, of which it fills only the entries the file holds:
// a pixel index past them, or any index when the pixel offset points into
// the header (a negative palette size to the decoder), would copy stale
// stack bytes of this process into the output. Mirroring the decoder's
// reading, this finds such files before they are decoded: true when every
// index the decoder will read names an entry it filled. Bytes past the end
// of the file read as 0 to the decoder, as here.
static bool bmp_palette_covers(const unsigned char *b, int64_t size) {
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

// Two inputs that stb_image's PNG decoder mishandles are rewritten in a copy
// before decoding, without changing what a valid file decodes to:
// - it expands palette indices through a 256-entry table on its stack that it
//   fills only as far as the PLTE chunk goes, so an index past the palette
//   would copy stale stack bytes of this process into the image. A short
//   PLTE of a palette image is padded to 256 entries, the added ones black
//   (the decoder makes every entry opaque, and it does not check chunk CRCs,
//   so the old ones stay);
// - it copies an empty IDAT chunk that comes before any data through a null
//   pointer (undefined behaviour even for zero bytes). Empty IDAT chunks
//   carry nothing and are left out.
// *copy stays empty when the file needs no copy. Returns 0 only when the
// copy cannot be allocated.
static int png_normalize(const unsigned char *b, int64_t size, byte_ptr *copy, int64_t *copy_size) {
    auto be32 = [&](int64_t at) -> int64_t {
        return (int64_t)b[at] << 24 | b[at + 1] << 16 | b[at + 2] << 8 | b[at + 3];
    };
    if (size < 33 || memcmp(b + 12, "IHDR", 4) != 0) return 1;
    const bool palette = b[25] == 3;
    auto short_plte = [&](int64_t at, int64_t len) {
        return palette && memcmp(b + at + 4, "PLTE", 4) == 0 && len > 0 && len < 768;
    };
    auto empty_idat = [&](int64_t at, int64_t len) { return len == 0 && memcmp(b + at + 4, "IDAT", 4) == 0; };
    int64_t grow = 0;
    bool change = false;
    for (int64_t at = 8; at + 12 <= size && be32(at) <= size - at - 12; at += 12 + be32(at)) {
        int64_t len = be32(at);
        if (short_plte(at, len))
            grow += 768 - len, change = true;
        else if (empty_idat(at, len))
            grow -= 12, change = true;
    }
    if (!change || size + grow > INT_MAX) return 1;
    copy->reset((unsigned char *)malloc((size_t)(size + grow)));
    if (!*copy) return 0;
    unsigned char *out = copy->get();
    memcpy(out, b, 8);
    int64_t at = 8, put = 8;
    for (; at + 12 <= size && be32(at) <= size - at - 12; at += 12 + be32(at)) {
        int64_t len = be32(at);
        if (short_plte(at, len)) {
            static const unsigned char plte_768[8] = {0, 0, 3, 0, 'P', 'L', 'T', 'E'};
            memcpy(out + put, plte_768, 8);
            memcpy(out + put + 8, b + at + 8, (size_t)len);
            memset(out + put + 8 + len, 0, (size_t)(768 - len));
            memcpy(out + put + 8 + 768, b + at + 8 + len, 4);
            put += 12 + 768;
        } else if (!empty_idat(at, len)) {
            memcpy(out + put, b + at, (size_t)(12 + len));
            put += 12 + len;
        }
    }
    memcpy(out + put, b + at, (size_t)(size - at));
    *copy_size = put + (size - at);
    return 1;
}

// Reads input_path whole, admits JPEG, PNG and BMP by their leading bytes and
// decodes to 8-bit RGBA. On success fills image and input_format, empties
// the error text and returns 1; on failure records why and returns 0
// without writing either out-parameter.
static int load_rgba(const char *input_path, rgba_image *image, int *input_format) {
    int64_t size;
    {
        file_ptr f(open_input(input_path));
        if (!f) return set_err("cannot read %s", input_path), 0;
        fseeko(f.get(), 0, SEEK_END);
        size = (int64_t)ftello(f.get());
    }
    if (size <= 0) return set_err("cannot read %s", input_path), 0;
    // The decoder takes a signed 32-bit length: a file of 2 GiB or more is
    // refused before a byte of it is read.
    if (size > INT_MAX) return set_err("cannot read %s (file of 2 GiB or more)", input_path), 0;

    byte_ptr data;
    {
        file_ptr f(open_input(input_path));
        if (!f) return set_err("cannot read %s", input_path), 0;
        data.reset((unsigned char *)malloc((size_t)size));
        if (!data) return set_err("cannot read %s", input_path), 0;
        if (fread(data.get(), 1, (size_t)size, f.get()) != (size_t)size)
            return set_err("cannot read %s", input_path), 0;
    }
    if (size == 1) return set_err("unsupported image format: %s", input_path), 0;
    int format = sniff_format(data.get(), size);
    if (format == FMT_NONE) return set_err("unsupported image format: %s", input_path), 0;

    // The decoder cannot hand back more than INT_MAX bytes of RGBA, and some of
    // its conversions size their buffers without checking: refuse such images
    // from their headers before any pixel is decoded.
    int w = 0, h = 0, comp = 0;
    // (A top-down BMP reports a negative height here.)
    if (stbi_info_from_memory(data.get(), (int)size, &w, &h, &comp) &&
        std::abs((int64_t)w) * std::abs((int64_t)h) * 4 > INT_MAX)
        return set_err("cannot decode %s (%s)", input_path, "image too large"), 0;
    // The BMP decoder makes a height positive with abs(), which overflows for
    // INT32_MIN (undefined behaviour); it would refuse the size next anyway.
    if (format == FMT_BMP && size >= 26) {
        const unsigned char *b = data.get();
        uint32_t header = b[14] | b[15] << 8 | b[16] << 16 | (uint32_t)b[17] << 24;
        uint32_t height = b[22] | b[23] << 8 | b[24] << 16 | (uint32_t)b[25] << 24;
        if (header != 12 && height == 0x80000000u) return set_err("cannot decode %s (%s)", input_path, "too large"), 0;
    }
    if (format == FMT_BMP && !bmp_palette_covers(data.get(), size))
        return set_err("cannot decode %s (%s)", input_path, "BMP palette index out of range"), 0;
    if (format == FMT_PNG) {
        byte_ptr padded;
        int64_t padded_size = 0;
        if (!png_normalize(data.get(), size, &padded, &padded_size)) return set_err("cannot read %s", input_path), 0;
        if (padded) data = std::move(padded), size = padded_size;
    }

    unsigned char *pixels = stbi_load_from_memory(data.get(), (int)size, &w, &h, &comp, 4);
    data.reset();
    if (!pixels) {
        // The decoder's reason can quote raw bytes of the file (the type of an
        // unknown PNG chunk, NUL and line ends included): keep the text one
        // printable line, and never an empty reason.
        const char *raw = stbi_failure_reason();
        char reason[64];
        size_t n = 0;
        for (; raw && raw[n] && n < sizeof reason - 1; ++n) {
            unsigned char c = (unsigned char)raw[n];
            reason[n] = (c < 0x20 || c >= 0x7f) ? '?' : (char)c;
        }
        reason[n] = '\0';
        return set_err("cannot decode %s (%s)", input_path, n ? reason : "unknown"), 0;
    }
    // The BMP decoder returns an "image" for a header of width or height 0:
    // there is no pixel to write, and the downscaler would index row -1.
    if (w <= 0 || h <= 0) {
        free(pixels);
        return set_err("cannot decode %s (%s)", input_path, "image has no pixels"), 0;
    }
    image->width = w;
    image->height = h;
    image->pixels = pixels;
    *input_format = format;
    s_err[0] = '\0';
    return 1;
}

// Case-insensitive equality without locale: bytes compare equal once bit 0x20
// is set in both.
static bool eq_nocase(const char *a, const char *b) {
    for (; *a && *b; ++a, ++b)
        if ((*a | 0x20) != (*b | 0x20)) return false;
    return *a == *b;
}

// The output format named by the text after the last '.' of path, or
// default_format (returned unchanged, whatever it is) when that names none.
static int format_from_path(const char *path, int default_format) {
    const char *dot = strrchr(path, '.');
    if (!dot || !dot[1]) return default_format;
    const char *ext = dot + 1;
    if (eq_nocase(ext, "jpg")) return FMT_JPEG;
    if (eq_nocase(ext, "jpeg")) return FMT_JPEG;
    if (eq_nocase(ext, "png")) return FMT_PNG;
    if (eq_nocase(ext, "bmp")) return FMT_BMP;
    return default_format;
}

// ============================================================================
// 3. Image output
// ============================================================================

// ----------------------------------------------------------------------------
// Format writers
// ----------------------------------------------------------------------------

// An output file whose every write is checked, for stb's callback writers.
struct checked_file {
    FILE *f;
    bool ok;
};

static void checked_write(void *context, void *data, int size) {
    auto *out = (checked_file *)context;
    if (!out->ok || size <= 0) return;
    if (fwrite(data, 1, (size_t)size, out->f) != (size_t)size) out->ok = false;
}

// Flushes and closes f; true when everything written reached the file.
static bool close_checked(FILE *f, bool ok) {
    if (fflush(f) != 0 || ferror(f)) ok = false;
    if (fclose(f) != 0) ok = false;
    return ok;
}

// (x / 255) truncated, exact for every x from 0 to 65025.
static inline unsigned div255(unsigned x) { return (x * 32897u) >> 23; }

// Composites one channel value v of a pixel with alpha a on white.
static inline unsigned char on_white(unsigned v, unsigned a) {
    return (unsigned char)div255(v * a + 255u * (255u - a));
}

// Composites the first n pixels on white into rgb. Opaque and fully
// transparent pixels, the common ones, take the formula's exact result
// without the arithmetic.
static void composite_on_white(const rgba_image *image, unsigned char *rgb, int64_t n) {
    const unsigned char *p = image->pixels;
    for (int64_t i = 0; i < n; ++i, p += 4, rgb += 3) {
        unsigned a = p[3];
        if (a == 255) {
            rgb[0] = p[0], rgb[1] = p[1], rgb[2] = p[2];
        } else if (a == 0) {
            rgb[0] = rgb[1] = rgb[2] = 255;
        } else {
            rgb[0] = on_white(p[0], a);
            rgb[1] = on_white(p[1], a);
            rgb[2] = on_white(p[2], a);
        }
    }
}

// True when some pixel's alpha is not 255; stops at the first such pixel.
static bool has_transparency(const rgba_image *image, int64_t n) {
    const unsigned char *p = image->pixels;
    for (int64_t i = 0; i < n; ++i)
        if (p[4 * i + 3] != 255) return true;
    return false;
}

static unsigned char *alloc_rgb(const rgba_image *image) {
    int64_t bytes = (int64_t)image->width * image->height * 3;
    if (bytes < 0) return nullptr;
    return (unsigned char *)malloc(bytes > 0 ? (size_t)bytes : 1);
}

// The RGB bytes the JPEG encoder gets: R, G, B copied while every alpha is
// 255, the whole image composited on white as soon as one is not. The copy
// and the opacity scan run together, a block of pixels at a time, so an
// opaque image is read once.
static unsigned char *make_jpeg_rgb(const rgba_image *image) {
    unsigned char *rgb = alloc_rgb(image);
    if (!rgb) return nullptr;
    int64_t n = (int64_t)image->width * image->height;
    const int64_t block = 4096;
    for (int64_t start = 0; start < n; start += block) {
        int64_t count = n - start < block ? n - start : block;
        const unsigned char *p = image->pixels + 4 * start;
        unsigned char *q = rgb + 3 * start;
        unsigned opaque = 255;
        for (int64_t i = 0; i < count; ++i, p += 4, q += 3) {
            q[0] = p[0], q[1] = p[1], q[2] = p[2];
            opaque &= p[3];
        }
        if (opaque != 255) {
            composite_on_white(image, rgb, n);
            break;
        }
    }
    return rgb;
}

// Writes prepared RGB bytes (see make_jpeg_rgb) to output_path as a JPEG of
// the given quality. Returns 1 when the file is complete and closed, 0 after
// recording why.
static int write_jpg_rgb(const char *output_path, const rgba_image *image, const unsigned char *rgb, int quality) {
    TARVEL_JPEG_PROBE(quality);
    FILE *f = fopen(output_path, "wb");
    if (!f) return set_err("jpeg encode failed: %s", output_path), 0;
    checked_file out{f, true};
    int ok = stbi_write_jpg_to_func(checked_write, &out, image->width, image->height, 3, rgb, quality);
    if (!close_checked(f, out.ok) || !ok) return set_err("jpeg encode failed: %s", output_path), 0;
    return 1;
}

// Writes image to output_path as a JPEG of the given quality, 3 components,
// transparent pixels composited on white. Returns 1 when the file is complete
// and closed, 0 after recording why.
static int encode_jpg(const char *output_path, const rgba_image *image, int quality) {
    byte_ptr rgb(make_jpeg_rgb(image));
    if (!rgb) return set_err("out of memory"), 0;
    return write_jpg_rgb(output_path, image, rgb.get(), quality);
}

// Writes image to output_path as a 24-bit BMP composited on white.
// Returns 1, or 0 after recording why.
static int encode_bmp(const char *output_path, const rgba_image *image) {
    byte_ptr rgb(alloc_rgb(image));
    if (!rgb) return set_err("out of memory"), 0;
    int n = image->width * image->height;
    if (n > 0) composite_on_white(image, rgb.get(), n);
    FILE *f = fopen(output_path, "wb");
    if (!f) return set_err("bmp encode failed: %s", output_path), 0;
    checked_file out{f, true};
    int ok = stbi_write_bmp_to_func(checked_write, &out, image->width, image->height, 3, rgb.get());
    rgb.reset();
    if (!close_checked(f, out.ok) || !ok) return set_err("bmp encode failed: %s", output_path), 0;
    return 1;
}

static int64_t write_png_smallest(const char *output_path, const rgba_image *image);

// Writes image to output_path in output_format and returns the size of the
// file written, or -1 (with an error text, except when the written file
// cannot be opened again to be measured). quality matters for JPEG only.
static int64_t write_sized(const char *output_path, const rgba_image *image, int output_format, int quality) {
    switch (output_format) {
    case FMT_JPEG:
        if (!encode_jpg(output_path, image, quality)) return -1;
        return file_size(output_path);
    case FMT_PNG:
        return write_png_smallest(output_path, image);
    case FMT_BMP:
        if (!encode_bmp(output_path, image)) return -1;
        return file_size(output_path);
    default:
        set_err("cannot encode format %d", output_format);
        return -1;
    }
}

// ----------------------------------------------------------------------------
// Smallest-PNG search
// ----------------------------------------------------------------------------

// A growable byte buffer receiving one encoded PNG.
struct mem_buffer {
    unsigned char *data;
    uint64_t size;
    uint64_t capacity;
};

// stb_image_write's write callback: appends a chunk to a mem_buffer. The
// first block is 4096 bytes (or the smallest 4096 * 2^k that holds the
// chunk) and every growth at least doubles it. When the block cannot grow
// the chunk is dropped and the buffer keeps its old block.
static void mem_write(void *context, void *chunk, int chunk_len) {
    auto *buf = (mem_buffer *)context;
    if (chunk_len <= 0) return;
    uint64_t needed = buf->size + (uint64_t)chunk_len;
    if (needed > buf->capacity) {
        uint64_t capacity = buf->capacity == 0 ? 4096 : 2 * buf->capacity;
        while (capacity < needed) capacity *= 2;
        auto *grown = (unsigned char *)realloc(buf->data, (size_t)capacity);
        if (!grown) return;
        buf->data = grown;
        buf->capacity = capacity;
    }
    memcpy(buf->data + buf->size, chunk, (size_t)chunk_len);
    buf->size += (uint64_t)chunk_len;
}

// Copies the first `channels` bytes of every pixel (R; R, A; R, G, B) into a
// new packed array, or null when it cannot be allocated.
static unsigned char *make_layout(const rgba_image *image, int channels) {
    int64_t n = (int64_t)image->width * image->height;
    if (n < 0) return nullptr;
    auto *out = (unsigned char *)malloc(n * channels > 0 ? (size_t)(n * channels) : 1);
    if (!out) return nullptr;
    const unsigned char *p = image->pixels;
    unsigned char *q = out;
    switch (channels) {
    case 1:
        for (int64_t i = 0; i < n; ++i) q[i] = p[4 * i];
        break;
    case 2:
        for (int64_t i = 0; i < n; ++i, q += 2) q[0] = p[4 * i], q[1] = p[4 * i + 3];
        break;
    default:
        for (int64_t i = 0; i < n; ++i, q += 3) q[0] = p[4 * i], q[1] = p[4 * i + 1], q[2] = p[4 * i + 2];
        break;
    }
    return out;
}

// True when R = G = B in every pixel (alpha plays no part).
static bool is_grey(const rgba_image *image, int64_t n) {
    const unsigned char *p = image->pixels;
    for (int64_t i = 0; i < n; ++i, p += 4)
        if (p[0] != p[1] || p[1] != p[2]) return false;
    return true;
}

// stb's encoder sizes its filtered rows as an int (and its deflate can grow
// the data by an eighth): encodings that would overflow it are not tried.
static bool png_fits_encoder(const rgba_image *image, int channels) {
    int64_t filtered = ((int64_t)image->width * channels + 1) * image->height;
    return filtered <= (int64_t)INT_MAX / 9 * 8;
}

// One PNG encoding of pixels (channels per pixel, rows packed) into buf.
// Returns the encoder's result; whatever it still holds is released.
static int encode_png(mem_buffer *buf, const rgba_image *image, int channels, const unsigned char *pixels) {
#ifndef TARVEL_USE_LIBDEFLATE
    jmp_buf unwind;
    if (setjmp(unwind)) {
        s_stbiw_unwind = nullptr;
        stbiw_release_all();
        return 0;
    }
    s_stbiw_unwind = &unwind;
#endif
    int ok =
        stbi_write_png_to_func(mem_write, buf, image->width, image->height, channels, pixels, image->width * channels);
#ifndef TARVEL_USE_LIBDEFLATE
    s_stbiw_unwind = nullptr;
#endif
    stbiw_release_all();
    return ok;
}

// The PNG branch of write_sized: picks the narrowest channel layout that holds
// every pixel exactly, encodes it in memory with each of the six filter
// settings at compression level 8, and writes the smallest in one write.
// Wider layouts are tried only when every encoding of a narrower one failed.
// Returns the number of bytes written, or -1 after recording why.
static int64_t write_png_smallest(const char *output_path, const rgba_image *image) {
    int n = image->width * image->height;
    int list[3] = {1, 3, 4};
    int count = 3;
    if (n > 0) {
        bool alpha = has_transparency(image, n);
        bool grey = is_grey(image, n);
        if (grey && !alpha) {
            // 1, 3, 4
        } else if (grey) {
            list[0] = 2, list[1] = 4, count = 2;
        } else if (!alpha) {
            list[0] = 3, list[1] = 4, count = 2;
        } else {
            list[0] = 4, count = 1;
        }
    }

    byte_ptr best;
    int64_t best_len = -1;
    for (int k = 0; k < count; ++k) {
        int channels = list[k];
        for (int filter = 0; filter <= 5; ++filter) {
            stbi_write_force_png_filter = filter;
            stbi_write_png_compression_level = 8;
            if (!png_fits_encoder(image, channels)) continue;
            mem_buffer buf{nullptr, 0, 0};
            byte_ptr layout;
            const unsigned char *pixels = image->pixels;
            if (channels < 4) {
                layout.reset(make_layout(image, channels));
                if (!layout) continue;
                pixels = layout.get();
            }
            int ok = encode_png(&buf, image, channels, pixels);
            layout.reset();
            byte_ptr candidate(buf.data);
            if (!ok) continue;
            int64_t len = (int64_t)buf.size;
            if (best_len < 0 || len < best_len) {
                best = std::move(candidate);
                best_len = len;
            }
        }
        if (best_len > 0 && channels < 4) break;
    }

    if (!best) return set_err("png encode failed: %s", output_path), -1;
    FILE *f = fopen(output_path, "wb");
    if (!f) return set_err("cannot write %s", output_path), -1;
    size_t written = fwrite(best.get(), 1, (size_t)best_len, f);
    best.reset();
    if (!close_checked(f, written == (size_t)best_len)) return set_err("short write %s", output_path), -1;
    return best_len;
}

// ----------------------------------------------------------------------------
// Nearest-neighbour downscaling
// ----------------------------------------------------------------------------

// Makes a new_width x new_height copy of src by nearest-neighbour sampling at
// the top-left corner of each cell. dst receives the size before the
// allocation, so it keeps it when the allocation fails. Returns 1, or 0 for
// a size of 0 or below (dst untouched) or a failed allocation (pixels null).
// Records no error text.
static int resize_nearest(const rgba_image *src, int new_width, int new_height, rgba_image *dst) {
    if (new_width <= 0) return 0;
    if (new_height <= 0) return 0;
    dst->width = new_width;
    dst->height = new_height;
    dst->pixels = (unsigned char *)calloc((size_t)new_width * (size_t)new_height, 4);
    if (!dst->pixels) return 0;
    for (int y = 0; y < new_height; ++y) {
        int64_t sy = (int64_t)y * src->height / new_height;
        if (sy >= src->height) sy = src->height - 1;
        const unsigned char *row = src->pixels + sy * src->width * 4;
        unsigned char *out = dst->pixels + (int64_t)y * new_width * 4;
        for (int x = 0; x < new_width; ++x) {
            int64_t sx = (int64_t)x * src->width / new_width;
            if (sx >= src->width) sx = src->width - 1;
            memcpy(out + (int64_t)x * 4, row + sx * 4, 4);
        }
    }
    return 1;
}

// ============================================================================
// 4. Compression operations
// ============================================================================

static int clamp_quality(int quality) {
    if (quality > 100) quality = 100;
    if (quality <= 0) quality = 1;
    return quality;
}

// One side of an image scaled by f, rounded half up, at least 1.
static int scaled_side(int side, double f) {
    int s = (int)(side * f + 0.5);
    return s <= 0 ? 1 : s;
}

// What every single-image operation starts from: the input decoded, its size
// on disk (-1 when it cannot be probed), taken before anything is written,
// and the output format the output name gives (the input's own by default).
struct job {
    rgba_image image;
    int64_t input_size;
    int format;
};

// Loads input_path into j; 0 (with the loader's text) when it cannot.
static int start_job(const char *input_path, const char *output_path, job *j) {
    int input_format = FMT_NONE;
    if (!load_rgba(input_path, &j->image, &input_format)) return 0;
    j->input_size = file_size(input_path);
    j->format = format_from_path(output_path, input_format);
    return 1;
}

// The last step of quality and lossless mode: writes image and reports it,
// the failure under the operation's own name.
static int finish_job(const char *operation, const char *output_path, const job &j, const rgba_image *image,
                      int quality) {
    int64_t output_size = write_sized(output_path, image, j.format, quality);
    if (output_size < 0) return set_err("%s: encode failed for %s", operation, output_path), 0;
    if (j.input_size > 0) stats_set(j.input_size, output_size);
    return 1;
}

extern "C" TARVEL_API int tarvel_quality(const char *input_path, const char *output_path, int quality) {
    if (!input_path || !output_path) return set_err("quality: NULL input/output"), 0;
    job j{};
    if (!start_job(input_path, output_path, &j)) return 0;
    image_guard loaded_guard{j.image};
    const rgba_image &loaded = j.image;
    int q = clamp_quality(quality);

    rgba_image scaled{0, 0, nullptr};
    image_guard scaled_guard{scaled};
    const rgba_image *image = &loaded;
    if (j.format == FMT_PNG && q < 100) {
        double f = std::sqrt(q / 100.0);
        int w = scaled_side(loaded.width, f);
        int h = scaled_side(loaded.height, f);
        if (w < loaded.width || h < loaded.height) {
            // No text for this failure: the error text stays empty.
            if (!resize_nearest(&loaded, w, h, &scaled)) return 0;
            image = &scaled;
        }
    }
    return finish_job("quality", output_path, j, image, q);
}

extern "C" TARVEL_API int tarvel_lossless(const char *input_path, const char *output_path) {
    if (!input_path || !output_path) return set_err("lossless: NULL input/output"), 0;
    job j{};
    if (!start_job(input_path, output_path, &j)) return 0;
    image_guard loaded_guard{j.image};
    return finish_job("lossless", output_path, j, &j.image, 100);
}

// Endings of tarvel_target_size that could not meet the budget: the input
// size and the best size reached go into the statistics when both are known.
static int target_missed(int target_bytes, int64_t input_size, int64_t best) {
    if (best > 0 && input_size > 0) stats_set(input_size, best);
    set_err("target_size: could not get output <= %d bytes (best: %ld)", target_bytes, (long)best);
    return 0;
}

static int target_met(int64_t input_size, int64_t output_size) {
    if (input_size > 0 && output_size > 0) stats_set(input_size, output_size);
    return 1;
}

// Bisects the JPEG quality for the largest that fits target_bytes; a probe
// within a quarter of the budget ends the search at once.
static int target_jpeg(const char *output_path, const rgba_image *image, int target_bytes, int64_t input_size) {
    // Every probe and the final write encode the same pixels: the encoder's
    // RGB bytes are made once for the whole search.
    byte_ptr rgb(make_jpeg_rgb(image));
    if (!rgb) return set_err("target_size: encode failed"), 0;
    int lo = 1, hi = 100, best_quality = 0, final_quality = 0;
    const int64_t quarter = (int64_t)(target_bytes >> 2);
    while (true) {
        int mid = (lo + hi) >> 1;
        if (!write_jpg_rgb(output_path, image, rgb.get(), mid)) return set_err("target_size: encode failed"), 0;
        int64_t s = file_size(output_path);
        if (s < 0) return set_err("target_size: encode failed"), 0;
        if (s > target_bytes) {
            hi = mid - 1;
        } else if (s <= quarter) {
            final_quality = mid;
            break;
        } else {
            best_quality = mid;
            lo = mid + 1;
        }
        if (hi < lo) break;
    }
    if (final_quality == 0) final_quality = best_quality;
    if (final_quality == 0) return target_missed(target_bytes, input_size, file_size(output_path));
    // The file holds the last probe, which need not be the final quality.
    int64_t r = write_jpg_rgb(output_path, image, rgb.get(), final_quality) ? file_size(output_path) : -1;
    if (r < 0) return target_missed(target_bytes, input_size, file_size(output_path));
    if (r > target_bytes) return target_missed(target_bytes, input_size, r);
    return target_met(input_size, r);
}

// Writes the image at 100, 80, 60, 40 and 20 per cent of each side, stopping
// at the first file that fits target_bytes.
static int target_ladder(const char *output_path, const rgba_image *image, int format, int target_bytes,
                         int64_t input_size) {
    static const int scales[] = {100, 80, 60, 40, 20};
    int64_t best = -1;
    for (int scale : scales) {
        double f = scale / 100.0;
        int64_t r;
        if (f < 1.0) {
            rgba_image scaled{0, 0, nullptr};
            image_guard scaled_guard{scaled};
            int h = scaled_side(image->height, f);
            int w = scaled_side(image->width, f);
            if (!resize_nearest(image, w, h, &scaled)) continue;
            r = write_sized(output_path, &scaled, format, 100);
        } else {
            r = write_sized(output_path, image, format, 100);
        }
        if (r < 0) continue;
        if (r <= target_bytes) return target_met(input_size, r);
        best = r;
    }
    if (best < 0) best = file_size(output_path);
    return target_missed(target_bytes, input_size, best);
}

extern "C" TARVEL_API int tarvel_target_size(const char *input_path, const char *output_path, int target_bytes) {
    if (!input_path || !output_path) return set_err("target_size: NULL input/output"), 0;
    if (target_bytes <= 0) return set_err("target_size: target_bytes must be > 0"), 0;
    job j{};
    if (!start_job(input_path, output_path, &j)) return 0;
    image_guard loaded_guard{j.image};
    if (j.format == FMT_JPEG) return target_jpeg(output_path, &j.image, target_bytes, j.input_size);
    return target_ladder(output_path, &j.image, j.format, target_bytes, j.input_size);
}

// Closes a directory listing on scope exit.
struct dir_closer {
    void operator()(DIR *d) const { closedir(d); }
};

extern "C" TARVEL_API int tarvel_batch(const char *input_dir, const char *output_dir, int quality) {
    if (!input_dir || !output_dir) return set_err("batch: NULL input/output dir"), -1;
    int q = clamp_quality(quality);
    std::unique_ptr<DIR, dir_closer> dir(opendir(input_dir));
    if (!dir) return set_err("batch: cannot open input dir %s", input_dir), -1;
    // An existing directory is fine; one that cannot be made shows up as
    // failed writes below.
    mkdir(output_dir, 0755);

    int done = 0, failed = 0;
    char in_path[1024];
    char out_path[1024];
    while (struct dirent *entry = readdir(dir.get())) {
        const char *name = entry->d_name;
        if (eq_nocase(name, ".") || eq_nocase(name, "..")) continue;
        if (format_from_path(name, FMT_NONE) == FMT_NONE) continue;
        int in_len = snprintf(in_path, sizeof in_path, "%s/%s", input_dir, name);
        int out_len = snprintf(out_path, sizeof out_path, "%s/%s", output_dir, name);
        if (in_len < 0 || out_len < 0 || in_len >= (int)sizeof in_path || out_len >= (int)sizeof out_path) {
            // Never process an image under a shortened path.
            set_err("batch: path too long for %s", name);
            ++failed;
            continue;
        }
        if (tarvel_quality(in_path, out_path, q))
            ++done;
        else
            ++failed;
    }
    dir.reset();

    if (done == 0 && failed == 0) return set_err("batch: no images found in %s", input_dir), 0;
    if (done == 0) return -1;
    return done;
}
