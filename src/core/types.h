// The core types every part of the library shares: a byte buffer, a decoded
// picture, what a picture carries besides its pixels, and the guards that
// release them.
#ifndef TARVEL_CORE_TYPES_H
#define TARVEL_CORE_TYPES_H

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

struct free_deleter {
    void operator()(void *p) const { free(p); }
};
using byte_ptr = std::unique_ptr<unsigned char, free_deleter>;

// A growable block of bytes: an encoded file, an input read whole, a
// scratch copy. It owns its block. append grows it (doubling, from 4096
// bytes); when the block cannot grow, append returns false and ok stays
// false from then on, so a writer that ignores results still ends with a
// buffer that says whether it is whole.
struct byte_buffer {
    byte_ptr data;
    int64_t size = 0;
    size_t capacity = 0;
    bool ok = true;

    bool reserve(size_t needed);
    bool append(const void *bytes, size_t n);
    void clear() {
        data.reset();
        size = 0;
        capacity = 0;
        ok = true;
    }
    // The block handed over to the caller (to free()), the buffer emptied.
    unsigned char *release() {
        size = 0;
        capacity = 0;
        return data.release();
    }
};

// A decoded picture: width x height pixels of R, G, B, A samples, rows top
// to bottom, no padding. depth 8: one byte a sample; depth 16: host-endian
// uint16_t samples (only a PNG kept at 16 bits for an output that holds
// them). pixels is malloc'd and owned by whoever holds the record.
struct rgba_image {
    int width;
    int height;
    unsigned char *pixels;
    int depth = 8;

    size_t pixel_bytes() const { return depth == 16 ? 8 : 4; }
    const uint16_t *samples16() const { return (const uint16_t *)(const void *)pixels; }
};

// Frees the pixels of an rgba_image on scope exit.
struct image_guard {
    rgba_image &image;
    ~image_guard() {
        free(image.pixels);
        image.pixels = nullptr;
    }
};

// What a picture carries from its input to its output besides pixels: the
// EXIF orientation (1 to 8, 1 when absent or unreadable) and the ICC
// profile (null when absent or dropped).
struct image_meta {
    int orientation = 1;
    byte_ptr icc;
    size_t icc_size = 0;
    // The size stored in the file, set by a decoder that decoded the
    // picture smaller on the way (a JPEG's DCT scaling); 0 otherwise.
    int stored_width = 0;
    int stored_height = 0;
};

#endif
