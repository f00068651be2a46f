// PNG input: repairs made in a copy of a PNG before stb_image decodes it.

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "internal.h"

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
int png_normalize(const unsigned char *b, int64_t size, byte_ptr *copy, int64_t *copy_size) {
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

int decode_png(const char *input_path, const unsigned char *data, int64_t size, rgba_image *image) {
    byte_ptr padded;
    int64_t padded_size = 0;
    if (!png_normalize(data, size, &padded, &padded_size)) return set_err("cannot read %s", input_path), 0;
    if (padded) return stb_decode(input_path, padded.get(), padded_size, image);
    return stb_decode(input_path, data, size, image);
}
