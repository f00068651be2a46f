// PNG output: the smallest of several encodings, made in memory.

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal.h"

// stb_image_write's write callback: appends a chunk to a mem_buffer. The
// first block is 4096 bytes (or the smallest 4096 * 2^k that holds the
// chunk) and every growth at least doubles it. When the block cannot grow
// the chunk is dropped and the buffer keeps its old block.
void mem_write(void *context, void *chunk, int chunk_len) {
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
unsigned char *make_layout(const rgba_image *image, int channels) {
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
bool is_grey(const rgba_image *image, int64_t n) {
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

// The PNG branch of encode_as: picks the narrowest channel layout that holds
// every pixel exactly, encodes it in memory with each of the six filter
// settings at compression level 8, and keeps the smallest in out. Wider
// layouts are tried only when every encoding of a narrower one failed.
int encode_png_smallest(const char *output_path, const rgba_image *image, encoded_file *out) {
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
            if (!png_fits_encoder(image, channels)) continue;
            mem_buffer buf{nullptr, 0, 0};
            byte_ptr layout;
            const unsigned char *pixels = image->pixels;
            if (channels < 4) {
                layout.reset(make_layout(image, channels));
                if (!layout) continue;
                pixels = layout.get();
            }
            int ok = stb_write_png(mem_write, &buf, image->width, image->height, channels, pixels, filter, 8);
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

    if (!best) return set_err("png encode failed: %s", output_path), 0;
    out->data = std::move(best);
    out->size = best_len;
    return 1;
}

// The smallest PNG of image written to output_path: the size written, or -1
// after recording why.
int64_t write_png_smallest(const char *output_path, const rgba_image *image) {
    encoded_file file;
    if (!encode_png_smallest(output_path, image, &file)) return -1;
    return write_output(output_path, file.data.get(), (size_t)file.size);
}
