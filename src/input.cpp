// Image input: reading an input file whole, recognising its format from its
// leading bytes, and decoding it to 8-bit RGBA.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"

// The size probe: the size of a file in bytes, -1 when it cannot be opened.
int64_t file_size(const char *path) {
    FILE *f = fopen(path, "rb");
    if (!f) return -1;
    fseeko(f, 0, SEEK_END);
    int64_t size = (int64_t)ftello(f);
    fclose(f);
    return size;
}

// Opens an input for reading, refusing anything that is not a regular file:
// opening a FIFO would block the host, and directories and devices hold no
// image. Opened non-blocking so that the refusal itself cannot block.
FILE *open_input(const char *path) {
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
int sniff_format(const unsigned char *b, int64_t size) {
    if (size >= 2 && b[0] == 0xFF && b[1] == 0xD8) return FMT_JPEG;
    if (size >= 8 && b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G') return FMT_PNG;
    if (size >= 2 && b[0] == 'B' && b[1] == 'M') return FMT_BMP;
    return FMT_NONE;
}

// Reads input_path whole, admits JPEG, PNG and BMP by their leading bytes and
// decodes to 8-bit RGBA. On success fills image and input_format, empties
// the error text and returns 1; on failure records why and returns 0
// without writing either out-parameter.
int load_rgba(const char *input_path, rgba_image *image, int *input_format) {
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
    int w = 0, h = 0;
    // (A top-down BMP reports a negative height here.)
    if (stb_info(data.get(), (int)size, &w, &h) && std::abs((int64_t)w) * std::abs((int64_t)h) * 4 > INT_MAX)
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

    const char *raw = nullptr;
    unsigned char *pixels = stb_decode_rgba(data.get(), (int)size, &w, &h, &raw);
    data.reset();
    if (!pixels) {
        // The decoder's reason can quote raw bytes of the file (the type of an
        // unknown PNG chunk, NUL and line ends included): keep the text one
        // printable line, and never an empty reason.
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
