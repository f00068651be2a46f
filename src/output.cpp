// Writing an encoded image to its path, and the dispatch from an output
// format to its writer.

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

#include "internal.h"

void checked_write(void *context, void *data, int size) {
    auto *out = (checked_file *)context;
    if (!out->ok || size <= 0) return;
    if (fwrite(data, 1, (size_t)size, out->f) != (size_t)size) out->ok = false;
}

// Flushes and closes f; true when everything written reached the file.
bool close_checked(FILE *f, bool ok) {
    if (fflush(f) != 0 || ferror(f)) ok = false;
    if (fclose(f) != 0) ok = false;
    return ok;
}
int64_t write_output(const char *output_path, const unsigned char *data, size_t size) {
    FILE *f = fopen(output_path, "wb");
    if (!f) return set_err("cannot write %s", output_path), -1;
    size_t written = fwrite(data, 1, size, f);
    if (!close_checked(f, written == size)) return set_err("short write %s", output_path), -1;
    return (int64_t)size;
}

// Writes image to output_path in output_format and returns the size of the
// file written, or -1 (with an error text, except when the written file
// cannot be opened again to be measured). quality matters for JPEG only.
int64_t write_sized(const char *output_path, const rgba_image *image, int output_format, int quality) {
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

// Stat-based: both paths exist and name the same device and inode.
bool same_file(const char *a, const char *b) {
    struct stat sa, sb;
    if (stat(a, &sa) != 0 || stat(b, &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}
