// WebP through libwebp: decoding a still picture (lossy, lossless, with or
// without alpha) to RGBA, encoding RGBA in memory, and the ICCP and EXIF
// chunks read through the demuxer and the profile written through the muxer.
//
// What is checked before any pixel buffer: the RIFF header against the
// file's length (a file cut short is "truncated"), the container's chunks
// (the demuxer walks them all), the number of frames (an animation of more
// than one is refused), and the canvas size against the RGBA bound and the
// caller's max_pixels.
//
// Quality: the lossy encoder's quality, 1..100 (libwebp's scale, where 75
// is its default and 100 is the finest quantiser); a picture of few colours
// is written exact instead when that file is no larger. Lossless: libwebp's
// lossless coder with exact pixels, alpha and the colours under fully
// transparent pixels included.

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codecs/codec.h"
#include "codecs/webp/webp.h"
#include "core/errors.h"
#include "meta/meta.h"
#include "tarvel.h"

namespace {

const char *const extensions[] = {"webp", nullptr};

struct demux_deleter {
    void operator()(WebPDemuxer *d) const { WebPDemuxDelete(d); }
};
using demux_ptr = std::unique_ptr<WebPDemuxer, demux_deleter>;

struct mux_deleter {
    void operator()(WebPMux *m) const { WebPMuxDelete(m); }
};
using mux_ptr = std::unique_ptr<WebPMux, mux_deleter>;

uint32_t le32(const unsigned char *p) { return p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24; }

bool sniff(const unsigned char *b, int64_t size) {
    return size >= 12 && memcmp(b, "RIFF", 4) == 0 && memcmp(b + 8, "WEBP", 4) == 0;
}

int refuse(const char *path, const char *reason) { return set_err("cannot decode %s (%s)", path, reason), 0; }

const char *status_reason(VP8StatusCode status) {
    switch (status) {
    case VP8_STATUS_NOT_ENOUGH_DATA:
        return "truncated";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
        return "unsupported WebP feature";
    case VP8_STATUS_INVALID_PARAM:
        return "invalid WebP parameter";
    default:
        return "corrupt WebP data";
    }
}

// Orientation and profile from the container's EXIF and ICCP chunks. A
// chunk that does not hold what it should is ignored. 0 only when the
// profile cannot be allocated.
int read_chunks(const WebPDemuxer *demux, image_meta *meta) {
    WebPChunkIterator chunk;
    if (WebPDemuxGetChunk(demux, "EXIF", 1, &chunk)) {
        const unsigned char *tiff = chunk.chunk.bytes;
        size_t size = chunk.chunk.size;
        // Some writers keep the JPEG segment's "Exif\0\0" identifier.
        if (size >= 6 && memcmp(tiff, "Exif\0\0", 6) == 0) tiff += 6, size -= 6;
        meta->orientation = exif_orientation(tiff, size);
        WebPDemuxReleaseChunkIterator(&chunk);
    }
    if (WebPDemuxGetChunk(demux, "ICCP", 1, &chunk)) {
        const size_t size = chunk.chunk.size;
        if (icc_header_ok(chunk.chunk.bytes, size)) {
            byte_ptr icc((unsigned char *)malloc(size));
            if (!icc) {
                WebPDemuxReleaseChunkIterator(&chunk);
                return 0;
            }
            memcpy(icc.get(), chunk.chunk.bytes, size);
            meta->icc = std::move(icc);
            meta->icc_size = size;
        }
        WebPDemuxReleaseChunkIterator(&chunk);
    }
    return 1;
}

int decode(const char *path, const unsigned char *data, int64_t size, const decode_options &o, rgba_image *image,
           image_meta *meta) {
    if (size < 20 || !sniff(data, size)) return refuse(path, size < 20 ? "truncated" : "not a WebP file");
    // The RIFF length counts everything after its own field; bytes after
    // the RIFF chunk are ignored, a RIFF chunk longer than the file is cut.
    const uint64_t riff = (uint64_t)le32(data + 4) + 8;
    if (riff > (uint64_t)size) return refuse(path, "truncated");
    if (riff < 20) return refuse(path, "corrupt WebP data");
    const size_t length = (size_t)riff;

    WebPData whole = {data, length};
    WebPDemuxState state = WEBP_DEMUX_PARSE_ERROR;
    demux_ptr demux(WebPDemuxPartial(&whole, &state));
    if (!demux || state == WEBP_DEMUX_PARSE_ERROR) return refuse(path, "corrupt WebP data");
    if (state != WEBP_DEMUX_DONE) return refuse(path, "truncated");
    const uint32_t frames = WebPDemuxGetI(demux.get(), WEBP_FF_FRAME_COUNT);
    if (frames > 1) return refuse(path, "animated WebP is not supported");
    if (frames < 1) return refuse(path, "corrupt WebP data");

    const int64_t width = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_WIDTH);
    const int64_t height = WebPDemuxGetI(demux.get(), WEBP_FF_CANVAS_HEIGHT);
    if (width < 1 || height < 1) return refuse(path, "corrupt WebP data");
    if (width * height * 4 > INT_MAX) return refuse(path, "image too large");
    if (o.max_pixels > 0 && width * height > o.max_pixels) return refuse(path, "image too large");

    // The bitstream of the one frame (with its ALPH chunk): for a still
    // file the whole file, for a one-frame animation the frame's fragment,
    // which must cover the canvas.
    WebPIterator frame;
    if (!WebPDemuxGetFrame(demux.get(), 1, &frame)) return refuse(path, "corrupt WebP data");
    const bool covers = frame.x_offset == 0 && frame.y_offset == 0 && frame.width == width && frame.height == height;
    const bool animated = (WebPDemuxGetI(demux.get(), WEBP_FF_FORMAT_FLAGS) & ANIMATION_FLAG) != 0;
    // The fragment points into data, which outlives the iterator.
    const unsigned char *bits = animated ? frame.fragment.bytes : data;
    const size_t input_size = animated ? frame.fragment.size : length;
    WebPDemuxReleaseIterator(&frame);
    if (!covers) return refuse(path, "WebP frame smaller than its canvas is not supported");

    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return refuse(path, "incompatible libwebp");
    VP8StatusCode status = WebPGetFeatures(bits, input_size, &config.input);
    if (status != VP8_STATUS_OK) return refuse(path, status_reason(status));
    if (config.input.has_animation && !animated) return refuse(path, "corrupt WebP data");
    if (config.input.width != width || config.input.height != height) return refuse(path, "corrupt WebP data");

    const size_t bytes = (size_t)width * (size_t)height * 4;
    byte_ptr pixels((unsigned char *)malloc(bytes));
    if (!pixels) return fail_nomem(path);
    config.output.colorspace = MODE_RGBA;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = pixels.get();
    config.output.u.RGBA.stride = (int)width * 4;
    config.output.u.RGBA.size = bytes;
    config.options.use_threads = 0;
    status = WebPDecode(bits, input_size, &config);
    WebPFreeDecBuffer(&config.output);
    if (status == VP8_STATUS_OUT_OF_MEMORY) return fail_nomem(path);
    if (status != VP8_STATUS_OK) return refuse(path, status_reason(status));

    if (!read_chunks(demux.get(), meta)) return fail_nomem(path);
    image->width = (int)width;
    image->height = (int)height;
    image->pixels = pixels.release();
    image->depth = 8;
    return 1;
}

// The encoder's output goes straight into the caller's buffer; once it
// passes the size limit the writer says stop, which ends the encoding.
struct sink {
    byte_buffer *out;
    int64_t limit;
    bool stopped = false;
};

int write_bytes(const uint8_t *data, size_t size, const WebPPicture *picture) {
    auto *s = (sink *)picture->custom_ptr;
    if (s->limit > 0 && s->out->size + (int64_t)size >= s->limit) {
        s->stopped = true;
        return 0;
    }
    return s->out->append(data, size) ? 1 : 0;
}

struct picture_guard {
    WebPPicture &picture;
    ~picture_guard() { WebPPictureFree(&picture); }
};

// R,G,B,A bytes to the little-endian 0xAARRGGBB words libwebp's ARGB
// pictures hold, in place.
void rgba_to_argb(unsigned char *p, size_t count) {
    for (size_t i = 0; i < count; ++i, p += 4) {
        const uint32_t v = (uint32_t)p[3] << 24 | (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
        memcpy(p, &v, 4);
    }
}

// True when the bitstream decodes to a picture of that size. libwebp's
// encoder can report success after an allocation failed inside it, with a
// bitstream cut short; each encoding is decoded once to catch that (it
// takes a small part of the encoding's time, and the memory is the
// encoder's, given back by then).
bool decodes(const byte_buffer &file, int width, int height) {
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return false;
    const uint8_t *data = file.data.get();
    const size_t size = (size_t)file.size;
    if (WebPGetFeatures(data, size, &config.input) != VP8_STATUS_OK) return false;
    if (config.input.width != width || config.input.height != height) return false;
    // Into a block of ours, as the decoder of the row does.
    const size_t bytes = (size_t)width * (size_t)height * 4;
    byte_ptr pixels((unsigned char *)malloc(bytes));
    if (!pixels) return false;
    config.output.colorspace = MODE_RGBA;
    config.output.is_external_memory = 1;
    config.output.u.RGBA.rgba = pixels.get();
    config.output.u.RGBA.stride = width * 4;
    config.output.u.RGBA.size = bytes;
    const bool ok = WebPDecode(data, size, &config) == VP8_STATUS_OK;
    WebPFreeDecBuffer(&config.output);
    return ok;
}

// The profile in a VP8X container around a finished bitstream.
int add_profile(byte_buffer *out, const image_meta *meta) {
    WebPData bitstream = {out->data.get(), (size_t)out->size};
    mux_ptr mux(WebPMuxCreate(&bitstream, 0));
    if (!mux) return 0;
    WebPData icc = {meta->icc.get(), meta->icc_size};
    if (WebPMuxSetChunk(mux.get(), "ICCP", &icc, 0) != WEBP_MUX_OK) return 0;
    WebPData assembled = {nullptr, 0};
    if (WebPMuxAssemble(mux.get(), &assembled) != WEBP_MUX_OK) return 0;
    mux.reset();
    out->clear();
    const bool ok = out->append(assembled.bytes, assembled.size);
    WebPDataClear(&assembled);
    return ok ? 1 : 0;
}

} // namespace

namespace {

// The lossy or lossless configuration the settings ask for. 0 when libwebp
// refuses it.
int configure(WebPConfig *config, const encode_options &o, const webp_settings &s) {
    if (!WebPConfigInit(config)) return 0;
    if (o.lossless) {
        if (!WebPConfigLosslessPreset(config, s.lossless_level)) return 0;
        if (s.lossless_method >= 0) config->method = s.lossless_method;
        if (s.lossless_quality >= 0) config->quality = (float)s.lossless_quality;
        config->exact = 1;
    } else {
        config->quality = (float)(o.quality < 1 ? 1 : o.quality > 100 ? 100 : o.quality);
        config->method = s.method;
        config->use_sharp_yuv = s.sharp_yuv ? 1 : 0;
        if (s.sns_strength >= 0) config->sns_strength = s.sns_strength;
        if (s.filter_strength >= 0) config->filter_strength = s.filter_strength;
        if (s.sharpness >= 0) config->filter_sharpness = s.sharpness;
        if (s.filter_type >= 0) config->filter_type = s.filter_type;
        if (s.segments >= 1) config->segments = s.segments;
        if (s.preprocessing >= 0) config->preprocessing = s.preprocessing;
        if (s.passes >= 1) config->pass = s.passes;
        config->autofilter = s.autofilter ? 1 : 0;
    }
    config->thread_level = o.threads > 1 ? 1 : 0;
    return WebPValidateConfig(config);
}

// A mosaic of tiles of the picture at full scale (a grid of crops, one
// from the middle of each cell), about a sixth of its pixels and at most
// mosaic_pixels, with tiles whole macroblocks wide and high; its width is
// 0 when the picture is too small for one.
constexpr int mosaic_grid = 4;
constexpr double mosaic_scale = 0.42; // of each side
constexpr int64_t mosaic_pixels = 512 * 512;
constexpr double choose_margin = 0.0003;
constexpr int probe_method = 3;

rgba_image make_mosaic(const rgba_image *image, byte_ptr *storage) {
    rgba_image m{};
    m.width = m.height = 0;
    m.pixels = nullptr;
    const double area = (double)image->width * image->height;
    double scale = mosaic_scale;
    if (area * mosaic_scale * mosaic_scale > (double)mosaic_pixels) scale = std::sqrt((double)mosaic_pixels / area);
    const int tw = (int)(image->width * scale / mosaic_grid) / 16 * 16;
    const int th = (int)(image->height * scale / mosaic_grid) / 16 * 16;
    if (tw < 16 || th < 16) return m;
    const int w = tw * mosaic_grid, h = th * mosaic_grid;
    storage->reset((unsigned char *)malloc((size_t)w * h * 4));
    if (!*storage) return m;
    const size_t stride = (size_t)image->width * 4;
    for (int j = 0; j < mosaic_grid; ++j)
        for (int i = 0; i < mosaic_grid; ++i) {
            const int x0 = (int)((int64_t)image->width * (2 * i + 1) / (2 * mosaic_grid)) - tw / 2;
            const int y0 = (int)((int64_t)image->height * (2 * j + 1) / (2 * mosaic_grid)) - th / 2;
            for (int y = 0; y < th; ++y)
                memcpy(storage->get() + ((size_t)(j * th + y) * w + (size_t)i * tw) * 4,
                       image->pixels + (size_t)(y0 + y) * stride + (size_t)x0 * 4, (size_t)tw * 4);
        }
    m.width = w;
    m.height = h;
    m.pixels = storage->get();
    return m;
}

// Mean SSIM of the luma of two mosaics, over 8 x 8 windows (every 4
// pixels) inside each tile and 4 pixels clear of its edges: the seams
// between tiles are edges of the mosaic alone, which the loop filter would
// be blamed for smoothing.
double tile_ssim(const rgba_image &a, const unsigned char *b, int tw, int th) {
    const int w = a.width;
    auto luma = [w](const unsigned char *p, int x, int y) {
        const unsigned char *q = p + ((size_t)y * w + x) * 4;
        return (77 * q[0] + 150 * q[1] + 29 * q[2] + 128) >> 8;
    };
    const double c1 = 6.5025, c2 = 58.5225; // (0.01 * 255)^2, (0.03 * 255)^2
    double total = 0;
    int64_t windows = 0;
    for (int y0 = 0; y0 < a.height; y0 += th)
        for (int x0 = 0; x0 < a.width; x0 += tw)
            for (int y = y0 + 4; y + 8 <= y0 + th - 4; y += 4)
                for (int x = x0 + 4; x + 8 <= x0 + tw - 4; x += 4) {
                    double sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;
                    for (int j = 0; j < 8; ++j)
                        for (int i = 0; i < 8; ++i) {
                            const double va = luma(a.pixels, x + i, y + j), vb = luma(b, x + i, y + j);
                            sa += va, sb += vb, saa += va * va, sbb += vb * vb, sab += va * vb;
                        }
                    const double ma = sa / 64, mb = sb / 64;
                    const double va = saa / 64 - ma * ma, vb = sbb / 64 - mb * mb, cab = sab / 64 - ma * mb;
                    total += (2 * ma * mb + c1) * (2 * cab + c2) / ((ma * ma + mb * mb + c1) * (va + vb + c2));
                    ++windows;
                }
    return windows > 0 ? total / (double)windows : -1;
}

// The SSIM of the mosaic encoded with config, decoded, and the encoding's
// size in *bytes; -1 on failure.
double probe_ssim(const rgba_image &mosaic, int tw, int th, const WebPConfig &config, size_t *bytes) {
    WebPPicture picture;
    if (!WebPPictureInit(&picture)) return -1;
    picture_guard guard{picture};
    picture.width = mosaic.width;
    picture.height = mosaic.height;
    picture.use_argb = config.use_sharp_yuv ? 1 : 0;
    if (!WebPPictureImportRGBA(&picture, mosaic.pixels, mosaic.width * 4)) return -1;
    WebPMemoryWriter writer;
    WebPMemoryWriterInit(&writer);
    picture.writer = WebPMemoryWrite;
    picture.custom_ptr = &writer;
    const int encoded = WebPEncode(&config, &picture);
    const size_t size = (size_t)mosaic.width * mosaic.height * 4;
    byte_ptr pixels(encoded ? (unsigned char *)malloc(size) : nullptr);
    bool ok = false;
    if (pixels) ok = WebPDecodeRGBAInto(writer.mem, writer.size, pixels.get(), size, mosaic.width * 4) != nullptr;
    *bytes = writer.size;
    WebPMemoryWriterClear(&writer);
    return ok ? tile_ssim(mosaic, pixels.get(), tw, th) : -1;
}

// Sets the loop filter of config to the candidate whose encoding of the
// picture's mosaic comes closest to it. The filter hardly changes the
// bytes (it smooths the decoded picture, which later blocks predict from),
// so the closest at nearly the same size wins. Leaves config alone when
// the picture is too small or a probe fails. Returns the size the whole
// picture's encoding may be expected to have (the first probe's, scaled to
// the picture), or -1 when there was no probe.
double choose_filter(const rgba_image *image, WebPConfig *config) {
    byte_ptr storage;
    const rgba_image mosaic = make_mosaic(image, &storage);
    if (mosaic.width == 0) return -1;
    const int tw = mosaic.width / mosaic_grid, th = mosaic.height / mosaic_grid;
    struct candidate {
        int strength, type;
    };
    const candidate candidates[] = {{config->filter_strength, 1}, {config->filter_strength, 0}, {0, 1}};
    double best = -1, expected = -1;
    candidate chosen = candidates[0];
    for (const candidate &c : candidates) {
        WebPConfig trial = *config;
        if (trial.method > probe_method) trial.method = probe_method;
        trial.filter_strength = c.strength;
        trial.filter_type = c.type;
        size_t bytes = 0;
        const double q = probe_ssim(mosaic, tw, th, trial, &bytes);
        if (q < 0) return expected;
        if (expected < 0)
            expected = (double)bytes * ((double)image->width * image->height) / ((double)mosaic.width * mosaic.height);
        // Another filter than the first must gain by more than the noise
        // of a probe.
        if (best < 0 || q > best + choose_margin) best = q, chosen = c;
    }
    config->filter_strength = chosen.strength;
    config->filter_type = chosen.type;
    return expected;
}

} // namespace

namespace {

// A rough size of the exact coding of a picture of at most
// palette_colours colours (alpha counted), which libwebp's lossless coder
// puts in a palette: a bit or so for whether a pixel repeats the one to
// its left or the one above, and the entropy of the colours of those that
// do not. Far from exact (the coder copies longer runs and predicts), but
// enough to leave out the exact coding of pictures whose colours change at
// almost every pixel. -1 past palette_colours colours, which a photograph
// reaches within its first rows.
constexpr int palette_colours = 256;
// How far above the lossy file's size the estimate may be and the exact
// coding still tried, and how far below the lossy file the probes expect
// the exact one must come for the lossy one not to be made.
constexpr double exact_slack = 2;
constexpr double exact_clear = 2;

double exact_estimate(const rgba_image *image) {
    constexpr uint32_t slots = 1024; // a power of two, four times the colours
    uint32_t table[slots];
    int index[slots];
    bool used[slots] = {};
    int64_t counts[palette_colours] = {};
    int colours = 0;
    const size_t width = (size_t)image->width, count = width * image->height;
    const unsigned char *p = image->pixels;
    int64_t changes = 0;
    for (size_t i = 0; i < count; ++i, p += 4) {
        uint32_t v, left, up;
        memcpy(&v, p, 4);
        if (i > 0 && (memcpy(&left, p - 4, 4), v == left)) continue;
        if (i >= width && (memcpy(&up, p - 4 * width, 4), v == up)) continue;
        ++changes;
        uint32_t slot = (v * 0x9E3779B1u) >> 22;
        while (used[slot] && table[slot] != v) slot = (slot + 1) & (slots - 1);
        if (!used[slot]) {
            if (colours == palette_colours) return -1;
            used[slot] = true;
            table[slot] = v;
            index[slot] = colours++;
        }
        ++counts[index[slot]];
    }
    auto entropy = [](double k, double n) { return k > 0 ? -k * std::log2(k / n) : 0.0; };
    double bits = entropy((double)changes, (double)count) + entropy((double)(count - changes), (double)count);
    for (int c = 0; c < colours; ++c) bits += entropy((double)counts[c], (double)changes);
    return bits / 8;
}

// One encoding with config (made by configure for o and s), the profile
// left out.
int encode_one(rgba_image *image, const encode_options &o, const webp_settings &s, const WebPConfig &config,
               byte_buffer *out) {
    WebPPicture picture;
    if (!WebPPictureInit(&picture)) return 0;
    picture_guard guard{picture};
    picture.width = image->width;
    picture.height = image->height;
    const size_t count = (size_t)image->width * image->height;
    // An ARGB picture for the lossless coder and for sharp YUV; a YUV one
    // straight from the RGBA bytes otherwise. Pixels the caller gives up
    // are turned into ARGB in place instead of copied.
    const bool argb = o.lossless || s.sharp_yuv;
    picture.use_argb = argb ? 1 : 0;
    if (argb && o.release_pixels) {
        rgba_to_argb(image->pixels, count);
        picture.argb = (uint32_t *)(void *)image->pixels;
        picture.argb_stride = image->width;
    } else if (!WebPPictureImportRGBA(&picture, image->pixels, image->width * 4)) {
        return 0;
    }
    if (!o.lossless && s.sharp_yuv) {
        if (!WebPPictureSharpARGBToYUVA(&picture)) return 0;
        // The YUV planes are all the encoder reads now.
        if (picture.argb == (uint32_t *)(void *)image->pixels) picture.argb = nullptr;
        picture.use_argb = 0;
    }
    if (o.release_pixels && picture.argb != (uint32_t *)(void *)image->pixels) {
        free(image->pixels);
        image->pixels = nullptr;
    }

    out->clear();
    sink s_out{out, o.limit};
    picture.writer = write_bytes;
    picture.custom_ptr = &s_out;
    const int encoded = WebPEncode(&config, &picture);
    if (picture.argb == (uint32_t *)(void *)image->pixels) picture.argb = nullptr;
    if (!encoded) {
        out->clear();
        // Stopped by the limit: no encoding of that size, which is no failure.
        return s_out.stopped ? 1 : 0;
    }
    if (!out->ok || !decodes(*out, picture.width, picture.height)) return 0;
    return 1;
}

} // namespace

int webp_encode_with(rgba_image *image, const encode_options &o, const webp_settings &s, byte_buffer *out) {
    if (image->depth != 8 || image->width < 1 || image->height < 1) return 0;
    if (image->width > WEBP_MAX_DIMENSION || image->height > WEBP_MAX_DIMENSION) return 0;
    encode_options bare = o;
    bare.meta = nullptr;
    WebPConfig config;
    if (!configure(&config, bare, s)) return 0;
    double expected = -1;
    if (!o.lossless && !s.autofilter && s.choose_filter) expected = choose_filter(image, &config);
    const double estimate = !o.lossless && s.exact_when_smaller && image->pixels ? exact_estimate(image) : -1;
    // The bound the exact file is weighed against: the lossy file the
    // probes expect, else the limit.
    const double bound = expected > 0 ? expected : (double)o.limit;
    if (estimate >= 0 && (bound <= 0 || estimate < bound * exact_slack)) {
        // The exact file first, from pixels the lossy encoding may then
        // take over; the lossy one is made unless the exact one is far
        // below what it is expected to be, and kept when it is smaller.
        encode_options exact_options = bare;
        exact_options.lossless = true;
        exact_options.release_pixels = false;
        WebPConfig exact_config;
        if (!configure(&exact_config, exact_options, s)) return 0;
        byte_buffer exact;
        if (!encode_one(image, exact_options, s, exact_config, &exact)) return 0;
        if (exact.size > 0 && expected > 0 && (double)exact.size * exact_clear < expected) {
            *out = std::move(exact);
            if (o.release_pixels) {
                free(image->pixels);
                image->pixels = nullptr;
            }
        } else {
            if (exact.size > 0) bare.limit = exact.size;
            if (!encode_one(image, bare, s, config, out)) return 0;
            if (out->size == 0 && exact.size > 0) *out = std::move(exact);
        }
    } else if (!encode_one(image, bare, s, config, out)) {
        return 0;
    }
    if (out->size > 0 && o.meta && o.meta->icc && o.meta->icc_size > 0) {
        if (!add_profile(out, o.meta)) return 0;
        if (o.limit > 0 && out->size >= o.limit) out->clear();
    }
    return 1;
}

namespace {

int encode(rgba_image *image, const encode_options &o, byte_buffer *out) {
    return webp_encode_with(image, o, webp_settings{}, out);
}

// The input's own bitstream (lossy or lossless: its pixels are what it
// decodes to) without its EXIF and XMP chunks, and with meta's profile as
// its only ICCP chunk.
int keep(const unsigned char *data, int64_t size, const image_meta *meta, byte_buffer *out) {
    if (size < 20 || !sniff(data, size)) return 0;
    const uint64_t riff = (uint64_t)le32(data + 4) + 8;
    if (riff > (uint64_t)size) return 0;
    WebPData whole = {data, (size_t)riff};
    mux_ptr mux(WebPMuxCreate(&whole, 0));
    if (!mux) return 0;
    for (const char *chunk : {"EXIF", "XMP ", "ICCP"}) {
        const WebPMuxError e = WebPMuxDeleteChunk(mux.get(), chunk);
        if (e != WEBP_MUX_OK && e != WEBP_MUX_NOT_FOUND) return 0;
    }
    if (meta && meta->icc && meta->icc_size > 0) {
        WebPData icc = {meta->icc.get(), meta->icc_size};
        if (WebPMuxSetChunk(mux.get(), "ICCP", &icc, 0) != WEBP_MUX_OK) return 0;
    }
    WebPData assembled = {nullptr, 0};
    if (WebPMuxAssemble(mux.get(), &assembled) != WEBP_MUX_OK) return 0;
    out->clear();
    const bool ok = out->append(assembled.bytes, assembled.size);
    WebPDataClear(&assembled);
    return ok ? 1 : 0;
}

} // namespace

extern const codec webp_codec = {
    TARVEL_FORMAT_WEBP,
    "webp",
    extensions,
    CAP_ALPHA | CAP_EXACT | CAP_PROFILE,
    QUALITY_ENCODER,
    false,
    sniff,
    decode,
    encode,
    nullptr,
    keep,
    nullptr,
    nullptr,
    nullptr,
};
