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

// Reads input_path whole into in and recognises its format from its leading
// bytes. Returns 1, or 0 after recording why (in is then left empty).
int read_input(const char *input_path, input_file *in) {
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
    in->data = std::move(data);
    in->size = size;
    in->format = format;
    return 1;
}

// Decodes an input read by read_input to 8-bit RGBA. On success fills image,
// empties the error text and returns 1; on failure records why and returns 0
// without writing image.
int decode_input(const char *input_path, const input_file &in, rgba_image *image, bool keep16) {
    switch (in.format) {
    case FMT_JPEG:
        if (!decode_jpeg(input_path, in.data.get(), in.size, image)) return 0;
        break;
    case FMT_PNG:
        if (!decode_png(input_path, in.data.get(), in.size, image, keep16)) return 0;
        break;
    default:
        if (!decode_bmp(input_path, in.data.get(), in.size, image)) return 0;
        break;
    }
    s_err[0] = '\0';
    return 1;
}

// read_input and decode_input in one step; the bytes are released once
// decoded. Fills image and input_format only on success.
int load_rgba(const char *input_path, rgba_image *image, int *input_format) {
    input_file in;
    if (!read_input(input_path, &in)) return 0;
    if (!decode_input(input_path, in, image)) return 0;
    *input_format = in.format;
    return 1;
}
