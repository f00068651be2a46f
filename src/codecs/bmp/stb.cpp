// stb_image and stb_image_write, built into the library. stb_image is
// compiled with internal linkage and only its BMP decoder; the rest of the
// library reaches both through the small wrappers at the end of this file.
// JPEG is read and written by libjpeg (jpeg.cpp), PNG read by libspng
// (png_read.cpp) and written by our own encoder (png_write.cpp).

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "codecs/bmp/bmp.h"
#include "codecs/codec.h"
#include "core/errors.h"
#include "pixels/pixels.h"

// stb is compiled into this unit with internal linkage: nothing of it is
// exported. Only the BMP decoder is built.
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#define STBI_MALLOC(size) malloc(size)
#define STBI_REALLOC(p, size) realloc(p, size)
#define STBI_FREE(p) free(p)
// Several threads decode at once. The one thing stb_image writes outside a
// decode's own context is its failure reason, which it keeps per thread
// unless STBI_NO_THREAD_LOCALS is set: that choice is made here, not left to
// the header's guess from the compiler. stb's other globals (flip on load
// and on write, the HDR gamma) are settings this library never sets: every
// thread only reads them.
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

int stb_write_bmp(stb_write_func *write, void *context, int w, int h, const unsigned char *rgb) {
    return stbi_write_bmp_to_func(write, context, w, h, 3, rgb);
}

void append_to_buffer(void *context, void *data, int size) {
    if (size > 0) ((byte_buffer *)context)->append(data, (size_t)size);
}
