// AVIF through libavif (loaded on first use: library.h): dav1d decodes,
// libaom encodes.
//
// What is checked before any pixel buffer: the boxes of the file (libavif
// parses them all, and a file cut short reads "truncated"), the number of
// images (an image sequence of more than one is refused), and the size the
// file claims against the RGBA bound and the caller's max_pixels. 10- and
// 12-bit pictures come out at 8 bits, or at 16 bits when the caller keeps
// them. The rotation and mirror properties are reported as the EXIF
// orientation they amount to; the ICC profile goes into meta, or, when the
// colour is given only as code points of a wide gamut (BT.2020, Display
// P3), a profile made from them; nothing else is read.
//
// Quality: 1..100 maps linearly onto libaom's quantiser, 63 (coarsest) to
// 0 (finest), in its constant-quality mode; alpha is coded at the same
// quantiser. Opaque colour pictures are converted to 4:2:0 by libwebp's
// sharp YUV (BT.601, limited range), colour ones with alpha by libavif
// (full range); grey pictures are coded as luma alone (4:0:0, full range).
// Lossless: the identity matrix (G, B, R planes), 4:4:4, full range and
// quantiser 0 for colour and alpha, which gives back every 8-bit sample.

#include <avif/avif.h>
#include <webp/encode.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codecs/avif/avif.h"
#include "codecs/avif/library.h"
#include "codecs/codec.h"
#include "core/errors.h"
#include "meta/meta.h"
#include "tarvel.h"

namespace {

const char *const extensions[] = {"avif", nullptr};

// Made only once the library is loaded, so avif_lib() is the table here.
struct decoder_deleter {
    void operator()(avifDecoder *d) const { avif_lib()->decoder_destroy(d); }
};
struct encoder_deleter {
    void operator()(avifEncoder *e) const { avif_lib()->encoder_destroy(e); }
};
struct image_deleter {
    void operator()(avifImage *i) const { avif_lib()->image_destroy(i); }
};

uint32_t be32(const unsigned char *p) { return (uint32_t)p[0] << 24 | p[1] << 16 | p[2] << 8 | p[3]; }

bool avif_brand(const unsigned char *b) { return memcmp(b, "avif", 4) == 0 || memcmp(b, "avis", 4) == 0; }

// An ftyp box first, naming avif or avis as its major brand or among its
// compatible ones (those within the bytes given).
bool sniff(const unsigned char *b, int64_t size) {
    if (size < 16 || memcmp(b + 4, "ftyp", 4) != 0) return false;
    // An ftyp box holds a few brands: a length beyond 4096 bytes is no
    // ftyp box.
    const int64_t box = be32(b);
    if (box < 16 || box > 4096) return false;
    if (avif_brand(b + 8)) return true;
    for (int64_t at = 16; at + 4 <= box && at + 4 <= size; at += 4)
        if (avif_brand(b + at)) return true;
    return false;
}

// The file's top-level boxes must each end within it: one that runs past
// the end was cut. Null, "truncated" or "corrupt AVIF data".
const char *box_problem(const unsigned char *b, int64_t size) {
    for (int64_t at = 0; at < size;) {
        if (size - at < 8) return "truncated";
        uint64_t len = be32(b + at);
        if (len == 1) {
            if (size - at < 16) return "truncated";
            len = (uint64_t)be32(b + at + 8) << 32 | be32(b + at + 12);
            if (len < 16) return "corrupt AVIF data";
        } else if (len == 0) {
            len = (uint64_t)(size - at);
        } else if (len < 8) {
            return "corrupt AVIF data";
        }
        if (len > (uint64_t)(size - at)) return "truncated";
        at += (int64_t)len;
    }
    return nullptr;
}

// Reads bits of an AV1 sequence header, most significant first; reading
// past the end sets bad.
struct bit_reader {
    const unsigned char *b;
    size_t n, at = 0;
    bool bad = false;
    uint32_t get(int count) {
        uint32_t v = 0;
        for (int i = 0; i < count; ++i, ++at) {
            if (at / 8 >= n) {
                bad = true;
                return 0;
            }
            v = v << 1 | (b[at / 8] >> (7 - at % 8) & 1);
        }
        return v;
    }
};

// The largest frame (width times height) an AV1 sequence header allows,
// or 0 when the header is one this reader does not follow (timing
// information) or is cut.
int64_t sequence_area(const unsigned char *b, size_t n) {
    bit_reader r{b, n};
    r.get(3); // profile
    r.get(1); // still picture
    if (r.get(1)) {
        r.get(5); // the level of the one operating point
    } else {
        if (r.get(1)) return 0; // timing information: not followed
        const bool delays = r.get(1) != 0;
        const int points = (int)r.get(5) + 1;
        for (int i = 0; i < points; ++i) {
            r.get(12);
            if (r.get(5) > 7) r.get(1);
            if (delays && r.get(1)) r.get(4);
        }
    }
    const int width_bits = (int)r.get(4) + 1, height_bits = (int)r.get(4) + 1;
    const int64_t width = (int64_t)r.get(width_bits) + 1, height = (int64_t)r.get(height_bits) + 1;
    return r.bad ? 0 : width * height;
}

// The frame areas the sequence headers among the OBUs of bytes [b, b + n)
// allow, summed (a grid's tiles, an alpha plane), or 0 when none is found.
int64_t av1_area(const unsigned char *b, size_t n) {
    int64_t area = 0;
    for (size_t at = 0; at < n;) {
        const unsigned header = b[at++];
        if (header & 0x80) return 0; // the forbidden bit: not an OBU
        if (header & 4) ++at;        // extension byte
        size_t size = n - (at < n ? at : n);
        if (header & 2) {
            size = 0;
            for (int i = 0;; ++i) {
                if (at >= n || i == 8) return area;
                const unsigned byte = b[at++];
                size |= (size_t)(byte & 0x7F) << (7 * i);
                if (!(byte & 0x80)) break;
            }
        }
        if (at > n || size > n - at) break;
        if ((header >> 3 & 15) == 1) {
            const int64_t one = sequence_area(b + at, size);
            if (one == 0) return 0;
            area += one;
        }
        at += size;
    }
    return area;
}

int refuse(const char *path, const char *reason) { return set_err("cannot decode %s (%s)", path, reason), 0; }

int refuse_result(const avif_library &lib, const char *path, avifResult r, const avifDecoder *d) {
    if (r == AVIF_RESULT_OUT_OF_MEMORY) return fail_nomem(path);
    if (r == AVIF_RESULT_TRUNCATED_DATA) return refuse(path, "truncated");
    // libavif's own size limits say so in its diagnostics.
    if (strstr(d->diag.error, "too large") || strstr(d->diag.error, "Limit")) return refuse(path, "image too large");
    char reason[128];
    return refuse(path, printable_reason(lib.result_to_string(r), reason, sizeof reason));
}

} // namespace

int avif_exif_orientation(bool rotated, int angle, bool mirrored, int mode) {
    // Rows: anticlockwise quarter turns; columns: no mirror, then mirror
    // mode 0 (top and bottom exchanged) and mode 1 (left and right), the
    // mirror applied after the turn.
    static const int table[4][3] = {{1, 4, 2}, {8, 5, 7}, {3, 2, 4}, {6, 7, 5}};
    const int turn = rotated ? (angle & 3) : 0;
    const int flip = mirrored ? 1 + (mode & 1) : 0;
    return table[turn][flip];
}

namespace {

int decode(const char *path, const unsigned char *data, int64_t size, const decode_options &o, rgba_image *image,
           image_meta *meta) {
    if (const char *problem = box_problem(data, size)) return refuse(path, problem);
    const avif_library *loaded = avif_lib();
    if (!loaded) return refuse(path, avif_lib_problem());
    const avif_library &lib = *loaded;
    std::unique_ptr<avifDecoder, decoder_deleter> d(lib.decoder_create());
    if (!d) return fail_nomem(path);
    d->codecChoice = AVIF_CODEC_CHOICE_DAV1D;
    d->maxThreads = 1;
    // libavif takes no more than its default pixel count (16384 x 16384,
    // below the RGBA bound); a smaller max_pixels stops dav1d too. A side
    // is bounded only by the pixel count.
    d->imageSizeLimit = AVIF_DEFAULT_IMAGE_SIZE_LIMIT;
    if (o.max_pixels > 0 && o.max_pixels < (int64_t)AVIF_DEFAULT_IMAGE_SIZE_LIMIT)
        d->imageSizeLimit = (uint32_t)o.max_pixels;
    d->imageDimensionLimit = 0;
    d->ignoreExif = AVIF_TRUE;
    d->ignoreXMP = AVIF_TRUE;
    // A missing pixel-information box is common in older files and says
    // nothing a decoder needs; the other checks stay unless lenient.
    d->strictFlags = o.lenient ? AVIF_STRICT_DISABLED : (AVIF_STRICT_ENABLED & ~AVIF_STRICT_PIXI_REQUIRED);
    avifResult r = lib.decoder_set_io_memory(d.get(), data, (size_t)size);
    if (r != AVIF_RESULT_OK) return refuse_result(lib, path, r, d.get());
    r = lib.decoder_parse(d.get());
    if (r != AVIF_RESULT_OK) return refuse_result(lib, path, r, d.get());
    if (d->imageCount > 1) return refuse(path, "animated AVIF is not supported");

    const avifImage *parsed = d->image;
    const int64_t width = parsed->width, height = parsed->height;
    if (width < 1 || height < 1) return refuse(path, "corrupt AVIF data");
    if (width * height * 4 > INT_MAX) return refuse(path, "image too large");
    if (o.max_pixels > 0 && width * height > o.max_pixels) return refuse(path, "image too large");

    // libavif scales a coded picture smaller than the size the file claims
    // up to that size: a file of a few bytes could claim any size within
    // the bounds. The sequence headers of the image's AV1 data must allow
    // at least the pixels claimed.
    avifExtent extent{};
    if (lib.decoder_nth_image_max_extent(d.get(), 0, &extent) == AVIF_RESULT_OK && extent.size > 0 &&
        extent.offset <= (uint64_t)size && extent.size <= (uint64_t)size - extent.offset) {
        const int64_t coded = av1_area(data + extent.offset, extent.size);
        if (coded > 0 && coded < width * height) return refuse(path, "AVIF image larger than its coded picture");
    }

    r = lib.decoder_next_image(d.get());
    if (r != AVIF_RESULT_OK) return refuse_result(lib, path, r, d.get());
    const avifImage *decoded = d->image;
    if (decoded->width != width || decoded->height != height) return refuse(path, "corrupt AVIF data");

    const bool wide = o.keep16 && decoded->depth > 8;
    const size_t sample = wide ? 8 : 4;
    byte_ptr pixels((unsigned char *)malloc((size_t)width * (size_t)height * sample));
    if (!pixels) return fail_nomem(path);
    avifRGBImage rgb;
    lib.rgb_image_set_defaults(&rgb, decoded);
    rgb.format = AVIF_RGB_FORMAT_RGBA;
    rgb.depth = wide ? 16 : 8;
    rgb.pixels = pixels.get();
    rgb.rowBytes = (uint32_t)(width * (int64_t)sample);
    r = lib.image_yuv_to_rgb(decoded, &rgb);
    if (r != AVIF_RESULT_OK) return refuse_result(lib, path, r, d.get());

    meta->orientation = avif_exif_orientation((decoded->transformFlags & AVIF_TRANSFORM_IROT) != 0, decoded->irot.angle,
                                              (decoded->transformFlags & AVIF_TRANSFORM_IMIR) != 0, decoded->imir.mode);
    if (decoded->icc.size > 0 && icc_header_ok(decoded->icc.data, decoded->icc.size)) {
        byte_ptr icc((unsigned char *)malloc(decoded->icc.size));
        if (!icc) return fail_nomem(path);
        memcpy(icc.get(), decoded->icc.data, decoded->icc.size);
        meta->icc = std::move(icc);
        meta->icc_size = decoded->icc.size;
    } else if (!avif_nclx_icc(decoded->colorPrimaries, decoded->transferCharacteristics, &meta->icc, &meta->icc_size)) {
        return fail_nomem(path);
    }
    image->width = (int)width;
    image->height = (int)height;
    image->pixels = pixels.release();
    image->depth = wide ? 16 : 8;
    return 1;
}

// True when every pixel has equal red, green and blue.
bool grey(const rgba_image *image) {
    const size_t count = (size_t)image->width * image->height;
    const unsigned char *p = image->pixels;
    for (size_t i = 0; i < count; ++i, p += 4)
        if (p[0] != p[1] || p[1] != p[2]) return false;
    return true;
}

bool any_transparent(const rgba_image *image) {
    const size_t count = (size_t)image->width * image->height;
    const unsigned char *p = image->pixels;
    for (size_t i = 0; i < count; ++i)
        if (p[i * 4 + 3] != 255) return true;
    return false;
}

} // namespace

namespace {

struct webp_picture_guard {
    WebPPicture &p;
    ~webp_picture_guard() { WebPPictureFree(&p); }
};

// The Y, U and V planes of an opaque picture by libwebp's sharp conversion
// (BT.601, limited range, 8 bits), widened to the image's depth.
bool sharp_planes(const avif_library &lib, const rgba_image *image, avifImage *picture) {
    WebPPicture p;
    if (!WebPPictureInit(&p)) return false;
    webp_picture_guard guard{p};
    p.width = image->width;
    p.height = image->height;
    p.use_argb = 1;
    if (!WebPPictureImportRGBA(&p, image->pixels, image->width * 4)) return false;
    if (!WebPPictureSharpARGBToYUVA(&p)) return false;
    if (lib.image_allocate_planes(picture, AVIF_PLANES_YUV) != AVIF_RESULT_OK) return false;
    const int shift = (int)picture->depth - 8;
    const int cw = (image->width + 1) / 2, ch = (image->height + 1) / 2;
    const uint8_t *src[3] = {p.y, p.u, p.v};
    const int stride[3] = {p.y_stride, p.uv_stride, p.uv_stride};
    for (int plane = 0; plane < 3; ++plane) {
        const int w = plane ? cw : image->width, h = plane ? ch : image->height;
        for (int y = 0; y < h; ++y) {
            const uint8_t *in = src[plane] + (size_t)y * stride[plane];
            uint8_t *row = picture->yuvPlanes[plane] + (size_t)y * picture->yuvRowBytes[plane];
            if (shift == 0) {
                memcpy(row, in, (size_t)w);
                continue;
            }
            auto *out = (uint16_t *)(void *)row;
            for (int x = 0; x < w; ++x) out[x] = (uint16_t)(in[x] << shift);
        }
    }
    return true;
}

} // namespace

int avif_quantizer(int quality) {
    if (quality < 1) quality = 1;
    if (quality > 100) quality = 100;
    return ((100 - quality) * 63 + 50) / 100;
}

int avif_encode_with(rgba_image *image, const encode_options &o, const avif_settings &s, byte_buffer *out) {
    if (image->depth != 8 || image->width < 1 || image->height < 1 || !image->pixels) return 0;
    const avif_library *loaded = avif_lib();
    if (!loaded) return 0;
    const avif_library &lib = *loaded;
    const bool alpha = any_transparent(image);
    const bool is_grey = !o.lossless && grey(image);
    const avifPixelFormat format = o.lossless || s.full_chroma ? AVIF_PIXEL_FORMAT_YUV444
                                   : is_grey && s.grey_luma    ? AVIF_PIXEL_FORMAT_YUV400
                                                               : AVIF_PIXEL_FORMAT_YUV420;
    const int depth = o.lossless ? 8 : s.depth == 10 ? 10 : 8;
    const bool sharp = s.sharp_yuv && !alpha && !o.lossless && format == AVIF_PIXEL_FORMAT_YUV420 && !is_grey;
    std::unique_ptr<avifImage, image_deleter> picture(lib.image_create(image->width, image->height, depth, format));
    if (!picture) return 0;
    picture->yuvRange = sharp ? AVIF_RANGE_LIMITED : AVIF_RANGE_FULL;
    picture->colorPrimaries = AVIF_COLOR_PRIMARIES_BT709;
    picture->transferCharacteristics = AVIF_TRANSFER_CHARACTERISTICS_SRGB;
    picture->matrixCoefficients = o.lossless ? AVIF_MATRIX_COEFFICIENTS_IDENTITY : AVIF_MATRIX_COEFFICIENTS_BT601;
    if (o.meta && o.meta->icc && o.meta->icc_size > 0)
        lib.image_set_profile_icc(picture.get(), o.meta->icc.get(), o.meta->icc_size);

    avifRGBImage rgb;
    lib.rgb_image_set_defaults(&rgb, picture.get());
    rgb.format = AVIF_RGB_FORMAT_RGBA;
    rgb.depth = 8;
    rgb.ignoreAlpha = alpha ? AVIF_FALSE : AVIF_TRUE;
    rgb.pixels = image->pixels;
    rgb.rowBytes = (uint32_t)image->width * 4;
    if (sharp) {
        if (!sharp_planes(lib, image, picture.get())) return 0;
    } else if (lib.image_rgb_to_yuv(picture.get(), &rgb) != AVIF_RESULT_OK) {
        return 0;
    }
    if (o.release_pixels) {
        free(image->pixels);
        image->pixels = nullptr;
    }

    std::unique_ptr<avifEncoder, encoder_deleter> e(lib.encoder_create());
    if (!e) return 0;
    e->codecChoice = AVIF_CODEC_CHOICE_AOM;
    e->maxThreads = o.threads > 1 ? o.threads : 1;
    e->speed = s.speed;
    const int q = o.lossless ? AVIF_QUANTIZER_LOSSLESS : avif_quantizer(o.quality);
    e->minQuantizer = e->maxQuantizer = q;
    e->minQuantizerAlpha = e->maxQuantizerAlpha = q;
    // libaom turns on intra block copy for pictures it takes for screen
    // content, and it takes smooth gradients, dithered greys and large smooth
    // photos for that (never the text and icon screenshots we tried). There
    // its hash tables cost 3 to 6 times the time and memory, up to 870 MB on a
    // 3840 x 2160 photo, for files within 0.3 % of the same size at the same
    // look, lossy or lossless.
    lib.encoder_set_codec_specific_option(e.get(), "enable-intrabc", "0");
    if (!o.lossless && s.tune) lib.encoder_set_codec_specific_option(e.get(), "tune", s.tune);
    if (!o.lossless && s.option) {
        char key[64];
        const char *eq = strchr(s.option, '=');
        if (eq && eq - s.option < (ptrdiff_t)sizeof key) {
            memcpy(key, s.option, (size_t)(eq - s.option));
            key[eq - s.option] = 0;
            lib.encoder_set_codec_specific_option(e.get(), key, eq + 1);
        }
    }
    avifRWData encoded = AVIF_DATA_EMPTY;
    const avifResult r = lib.encoder_write(e.get(), picture.get(), &encoded);
    if (r != AVIF_RESULT_OK) return 0;
    e.reset();
    picture.reset();
    out->clear();
    const bool fits = o.limit <= 0 || (int64_t)encoded.size < o.limit;
    const bool ok = !fits || out->append(encoded.data, encoded.size);
    lib.rw_data_free(&encoded);
    return ok ? 1 : 0;
}

namespace {

int encode(rgba_image *image, const encode_options &o, byte_buffer *out) {
    avif_settings s;
    if (o.quick_search && !o.lossless) s.speed = avif_quick_speed;
    return avif_encode_with(image, o, s, out);
}

} // namespace

extern const codec avif_codec = {
    TARVEL_FORMAT_AVIF,
    "avif",
    extensions,
    CAP_ALPHA | CAP_EXACT | CAP_PROFILE | CAP_QUICK,
    QUALITY_ENCODER,
    false,
    sniff,
    decode,
    encode,
    nullptr,
    nullptr,
    nullptr,
    avif_quantizer,
    avif_lib_problem,
};
