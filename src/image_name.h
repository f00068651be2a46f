// Which names are images: the output format an extension names, and the
// rule that decides which directory entries a batch takes. Header-only so
// the library and the command share one copy of the rule.
#ifndef TARVEL_IMAGE_NAME_H
#define TARVEL_IMAGE_NAME_H

#include <cstring>

namespace tarvel_names {

// image_format codes, from an input's leading bytes or an output's extension.
enum : int { FMT_NONE = 0, FMT_JPEG = 1, FMT_PNG = 2, FMT_BMP = 3 };

// Case-insensitive equality without locale: bytes compare equal once bit 0x20
// is set in both.
inline bool eq_nocase(const char *a, const char *b) {
    for (; *a && *b; ++a, ++b)
        if ((*a | 0x20) != (*b | 0x20)) return false;
    return *a == *b;
}

// The output format named by the text after the last '.' of path, or
// default_format (returned unchanged, whatever it is) when that names none.
inline int format_from_path(const char *path, int default_format) {
    const char *dot = strrchr(path, '.');
    if (!dot || !dot[1]) return default_format;
    const char *ext = dot + 1;
    if (eq_nocase(ext, "jpg")) return FMT_JPEG;
    if (eq_nocase(ext, "jpeg")) return FMT_JPEG;
    if (eq_nocase(ext, "png")) return FMT_PNG;
    if (eq_nocase(ext, "bmp")) return FMT_BMP;
    return default_format;
}

// True for the directory entries a batch takes: every name whose text after
// the last dot is jpg, jpeg, png or bmp in any letter case, whatever the
// entry is.
inline bool is_image_name(const char *name) {
    if (!strcmp(name, ".") || !strcmp(name, "..")) return false;
    return format_from_path(name, FMT_NONE) != FMT_NONE;
}

} // namespace tarvel_names

#endif
