// Image input: reading an input file whole, recognising its format from its
// leading bytes, and decoding it to 8-bit RGBA.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"

// Reads input_path whole into in and recognises its format from its leading
// bytes. The file is opened once: its size comes from that open, so a file
// that changes meanwhile cannot give two answers (one that shrinks while it
// is read is refused). Anything that is not a regular file is refused:
// opening a FIFO would block the host, and directories and devices hold no
// image; the open is non-blocking so that the refusal itself cannot block.
// Returns 1, or 0 after recording why (in is then left empty).
int read_input(const char *input_path, input_file *in) {
    int fd = open(input_path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return set_err("cannot read %s", input_path), 0;
    fd_guard guard{fd};
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return set_err("cannot read %s", input_path), 0;
    int64_t size = (int64_t)st.st_size;
    if (size <= 0) return set_err("cannot read %s", input_path), 0;
    // The decoders take a signed 32-bit length: a file of 2 GiB or more is
    // refused before a byte of it is read.
    if (size > INT_MAX) return set_err("cannot read %s (file of 2 GiB or more)", input_path), 0;

    byte_ptr data((unsigned char *)malloc((size_t)size));
    if (!data) return set_err("cannot read %s", input_path), 0;
    int64_t got = 0;
    while (got < size) {
        ssize_t n = read(fd, data.get() + got, (size_t)(size - got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += n;
    }
    if (got != size) return set_err("cannot read %s", input_path), 0;
    if (size == 1) return set_err("unsupported image format: %s", input_path), 0;
    int format = sniff_format(data.get(), size);
    if (format == FMT_NONE) return set_err("unsupported image format: %s", input_path), 0;
    in->data = std::move(data);
    in->size = size;
    in->format = format;
    return 1;
}

// Names the format of a file from its leading bytes, FMT_NONE when it is
// none of the three admitted ones.
int sniff_format(const unsigned char *b, int64_t size) {
    if (size >= 2 && b[0] == 0xFF && b[1] == 0xD8) return FMT_JPEG;
    if (size >= 8 && b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G') return FMT_PNG;
    if (size >= 2 && b[0] == 'B' && b[1] == 'M') return FMT_BMP;
    return FMT_NONE;
}

// ---- JPEG markers

static int64_t be16(const unsigned char *p) { return (int64_t)p[0] << 8 | p[1]; }

int jpeg_walk(const unsigned char *data, int64_t size, jpeg_segment_fn *fn, void *ctx) {
    if (size < 2 || data[0] != 0xFF || data[1] != 0xD8) return JPEG_WALK_CORRUPT;
    jpeg_segment seg{0xD8, nullptr, 0, 0, 0};
    if (!fn(ctx, &seg)) return JPEG_WALK_STOPPED;
    int64_t at = 2;
    while (true) {
        // Bytes between segments that are not a marker are skipped, as
        // decoders skip them; any number of 0xFF fill bytes may come first.
        while (at < size && data[at] != 0xFF) ++at;
        while (at < size && data[at] == 0xFF) ++at;
        if (at >= size) return JPEG_WALK_TRUNCATED;
        seg = jpeg_segment{data[at], nullptr, 0, at - 1, 0};
        ++at;
        const int m = seg.marker;
        if (m == 0x00) continue; // a stuffed zero outside a scan: stray data
        if (m == 0xD8) return JPEG_WALK_CORRUPT;
        if (m == 0xD9 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {
            if (!fn(ctx, &seg)) return JPEG_WALK_STOPPED;
            if (m == 0xD9) return JPEG_WALK_EOI;
            continue;
        }
        if (size - at < 2) return JPEG_WALK_TRUNCATED;
        const int64_t length = be16(data + at);
        if (length < 2) return JPEG_WALK_CORRUPT;
        if (size - at < length) return JPEG_WALK_TRUNCATED;
        seg.data = data + at + 2;
        seg.size = length - 2;
        at += length;
        if (m == 0xDA) {
            // The entropy-coded data runs to the next marker other than a
            // restart; 0xFF 0x00 is a stuffed data byte.
            const int64_t start = at;
            while (true) {
                auto *ff = (const unsigned char *)memchr(data + at, 0xFF, (size_t)(size - at));
                if (!ff) return JPEG_WALK_TRUNCATED;
                at = ff - data;
                if (size - at < 2) return JPEG_WALK_TRUNCATED;
                const unsigned char next = data[at + 1];
                if (next == 0xFF) {
                    at += 1;
                } else if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
                    at += 2;
                } else {
                    break;
                }
            }
            seg.entropy_size = at - start;
        }
        if (!fn(ctx, &seg)) return JPEG_WALK_STOPPED;
    }
}

// Decodes an input read by read_input to 8-bit RGBA, turned upright by its
// EXIF orientation. On success fills image (and meta, when not null, with
// the orientation and the ICC profile), empties the error text and returns
// 1; on failure records why and returns 0 without writing image.
int decode_input(const char *input_path, const input_file &in, rgba_image *image, image_meta *meta, bool keep16) {
    image_meta found;
    int read = 1;
    if (in.format == FMT_JPEG) read = jpeg_read_meta(in.data.get(), in.size, &found);
    if (in.format == FMT_PNG) read = png_read_meta(in.data.get(), in.size, &found);
    if (!read) return set_err("cannot decode %s (%s)", input_path, "out of memory"), 0;
    rgba_image decoded{0, 0, nullptr};
    switch (in.format) {
    case FMT_JPEG:
        if (!check_jpeg(input_path, in.data.get(), in.size)) return 0;
        if (!decode_jpeg(input_path, in.data.get(), in.size, &decoded)) return 0;
        break;
    case FMT_PNG: {
        encoded_file plain;
        if (!png_without_iccp(in.data.get(), in.size, &plain))
            return set_err("cannot decode %s (%s)", input_path, "out of memory"), 0;
        const unsigned char *bytes = plain.data ? plain.data.get() : in.data.get();
        const int64_t size = plain.data ? plain.size : in.size;
        if (!decode_png(input_path, bytes, size, &decoded, keep16)) return 0;
        break;
    }
    default:
        if (!decode_bmp(input_path, in.data.get(), in.size, &decoded)) return 0;
        break;
    }
    if (!apply_orientation(&decoded, found.orientation)) {
        free(decoded.pixels);
        free(decoded.pixels16);
        return set_err("cannot decode %s (%s)", input_path, "out of memory"), 0;
    }
    *image = decoded;
    if (meta) *meta = std::move(found);
    s_err[0] = '\0';
    return 1;
}

// read_input and decode_input in one step; the bytes are released once
// decoded. Fills image and input_format only on success.
int load_rgba(const char *input_path, rgba_image *image, int *input_format) {
    input_file in;
    if (!read_input(input_path, &in)) return 0;
    if (!decode_input(input_path, in, image, nullptr)) return 0;
    *input_format = in.format;
    return 1;
}
