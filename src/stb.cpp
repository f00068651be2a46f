// stb_image and stb_image_write, built into the library with its own
// allocators. stb_image is compiled with internal linkage and only the three
// decoders the loader admits; the rest of the library reaches both through
// the small wrappers at the end of this file.

#include <climits>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "internal.h"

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
// Several threads decode at once. The one thing stb_image writes outside a
// decode's own context is its failure reason, which it keeps per thread
// unless STBI_NO_THREAD_LOCALS is set: that choice is made here, not left to
// the header's guess from the compiler. stb's other globals (flip on load
// and on write, the PNG de-iPhone and unpremultiply switches, the HDR gamma)
// are settings this library never sets: every thread only reads them.
#ifdef STBI_NO_THREAD_LOCALS
#error "stb_image's failure reason must be per thread: do not define STBI_NO_THREAD_LOCALS"
#endif
#define STBI_THREAD_LOCAL thread_local
#include <stb_image.h>

#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb_image_write.h>

int stb_decode(const char *input_path, const unsigned char *data, int64_t size, rgba_image *image) {
    // The decoder cannot hand back more than INT_MAX bytes of RGBA, and some of
    // its conversions size their buffers without checking: refuse such images
    // from their headers before any pixel is decoded.
    int w = 0, h = 0, comp = 0;
    // (A top-down BMP reports a negative height here.)
    if (stbi_info_from_memory(data, (int)size, &w, &h, &comp) &&
        std::abs((int64_t)w) * std::abs((int64_t)h) * 4 > INT_MAX)
        return set_err("cannot decode %s (%s)", input_path, "image too large"), 0;
    unsigned char *pixels = stbi_load_from_memory(data, (int)size, &w, &h, &comp, 4);
    if (!pixels) {
        char reason[64];
        return set_err("cannot decode %s (%s)", input_path,
                       printable_reason(stbi_failure_reason(), reason, sizeof reason)),
               0;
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
    return 1;
}

int stb_write_jpg(stb_write_func *write, void *context, int w, int h, const unsigned char *rgb, int quality) {
    return stbi_write_jpg_to_func(write, context, w, h, 3, rgb, quality);
}

int stb_write_bmp(stb_write_func *write, void *context, int w, int h, const unsigned char *rgb) {
    return stbi_write_bmp_to_func(write, context, w, h, 3, rgb);
}

int stb_write_png(stb_write_func *write, void *context, int w, int h, int channels, const unsigned char *pixels,
                  int filter, int level) {
    stbi_write_force_png_filter = filter;
    stbi_write_png_compression_level = level;
#ifndef TARVEL_USE_LIBDEFLATE
    jmp_buf unwind;
    if (setjmp(unwind)) {
        s_stbiw_unwind = nullptr;
        stbiw_release_all();
        return 0;
    }
    s_stbiw_unwind = &unwind;
#endif
    int ok = stbi_write_png_to_func(write, context, w, h, channels, pixels, w * channels);
#ifndef TARVEL_USE_LIBDEFLATE
    s_stbiw_unwind = nullptr;
#endif
    stbiw_release_all();
    return ok;
}
