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

    switch (format) {
    case FMT_JPEG:
        if (!decode_jpeg(input_path, data.get(), size, image)) return 0;
        break;
    case FMT_PNG:
        if (!decode_png(input_path, data.get(), size, image)) return 0;
        break;
    default:
        if (!decode_bmp(input_path, data.get(), size, image)) return 0;
        break;
    }
    *input_format = format;
    s_err[0] = '\0';
    return 1;
}
