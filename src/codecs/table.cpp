// The codec table. A new format is a folder of its own under src/codecs/,
// one row here and one line in the build.

#include <cstring>

#include "codecs/codec.h"
#include "tarvel.h"

extern const codec jpeg_codec;
extern const codec png_codec;
extern const codec bmp_codec;
extern const codec webp_codec;
extern const codec avif_codec;

namespace {

// In format-code order.
const codec *const rows[] = {&jpeg_codec, &png_codec, &bmp_codec, &webp_codec, &avif_codec};
constexpr int row_count = (int)(sizeof rows / sizeof rows[0]);

// Case-insensitive equality of ASCII names, without the locale.
bool same_name(const char *a, const char *b) {
    for (; *a && *b; ++a, ++b) {
        char x = *a >= 'A' && *a <= 'Z' ? (char)(*a | 0x20) : *a;
        char y = *b >= 'A' && *b <= 'Z' ? (char)(*b | 0x20) : *b;
        if (x != y) return false;
    }
    return *a == *b;
}

} // namespace

const codec *codec_of(int format) {
    for (const codec *c : rows)
        if (c->format == format) return c;
    return nullptr;
}

const codec *codec_sniff(const unsigned char *data, int64_t size) {
    for (const codec *c : rows)
        if (c->sniff(data, size)) return c;
    return nullptr;
}

const codec *codec_of_extension(const char *ext) {
    if (!ext || !*ext) return nullptr;
    for (const codec *c : rows) {
        if (same_name(ext, c->name)) return c;
        for (const char *const *e = c->extensions; *e; ++e)
            if (same_name(ext, *e)) return c;
    }
    return nullptr;
}

const char *path_extension(const char *path, bool hidden_counts) {
    const char *slash = strrchr(path, '/');
    const char *base = slash ? slash + 1 : path;
    const char *dot = strrchr(base, '.');
    if (!dot || !dot[1] || (dot == base && !hidden_counts)) return nullptr;
    return dot + 1;
}

const codec *const *codec_rows(int *count) {
    *count = row_count;
    return rows;
}
