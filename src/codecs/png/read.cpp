// PNG input: libspng decodes the file held in memory.
//
// What is checked: the CRC of every critical chunk (a bad one fails the
// decode; a bad CRC in an ancillary chunk only drops that chunk), the image
// size against the INT_MAX bound of an 8-bit RGBA picture, and the size of
// every chunk and of all ancillary chunks kept together, so that no chunk
// makes the decoder allocate more than the file or the image is large.
// The zlib stream's Adler-32 is not checked (libspng's
// SPNG_CTX_IGNORE_ADLER32): the chunk CRCs already catch damage, and a
// wrong Adler-32 under correct CRCs is an encoder's slip, which other
// readers display too.

#include <libdeflate.h>
#include <spng.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "codecs/codec.h"
#include "codecs/png/check.h"
#include "codecs/png/png.h"
#include "core/errors.h"
#include "meta/meta.h"

namespace {

struct spng_ctx_deleter {
    void operator()(spng_ctx *c) const { spng_ctx_free(c); }
};
using spng_ptr = std::unique_ptr<spng_ctx, spng_ctx_deleter>;

// Ancillary chunks kept (text, profiles, ...) may take this much together
// even in the smallest image; a larger image may keep as much as its pixels.
constexpr size_t min_chunk_cache = 1u << 20;

// The file ending before its image does (in a chunk, before IEND's data
// was all there, or inside the compressed stream) reads "truncated".
int decode_failed(const char *input_path, int ret) {
    if (ret == SPNG_IO_EOF || ret == SPNG_EOF || ret == SPNG_EIDAT_TOO_SHORT)
        return set_err("cannot decode %s (%s)", input_path, "truncated"), 0;
    char reason[96];
    return set_err("cannot decode %s (%s)", input_path, printable_reason(spng_strerror(ret), reason, sizeof reason)), 0;
}

// True when every 16-bit sample repeats its high byte in its low byte, so
// that 8 bits hold it exactly.
bool reduces_to_8(const uint16_t *s, size_t count) {
    for (size_t i = 0; i < count; ++i)
        if ((s[i] >> 8) != (s[i] & 0xFF)) return false;
    return true;
}

// libspng stops at IEND's type and length: the file must also hold IEND's
// CRC, or it was cut (and would be copied cut by a lossless run that keeps
// the input's bytes). Returns null, "truncated" or "invalid chunk checksum".
const char *iend_problem(const unsigned char *b, int64_t size) {
    bool crc_ok = false;
    const int end = png_walk(b, size, [&](const png_chunk &c) {
        if (c.is("IEND")) crc_ok = c.crc_ok();
        return true;
    });
    if (end != PNG_WALK_END) return "truncated";
    return crc_ok ? nullptr : "invalid chunk checksum";
}

} // namespace

int decode_png(const char *input_path, const unsigned char *data, int64_t size, rgba_image *image, bool keep16) {
    spng_ptr ctx(spng_ctx_new(SPNG_CTX_IGNORE_ADLER32));
    if (!ctx) return fail_nomem(input_path);
    spng_set_crc_action(ctx.get(), SPNG_CRC_ERROR, SPNG_CRC_DISCARD);
    // Each side alone must leave room for 4 bytes a pixel within INT_MAX;
    // the product is checked below.
    spng_set_image_limits(ctx.get(), INT_MAX / 4, INT_MAX / 4);
    spng_set_chunk_limits(ctx.get(), (size_t)size, min_chunk_cache);
    int ret = spng_set_png_buffer(ctx.get(), data, (size_t)size);
    if (ret) return decode_failed(input_path, ret);

    spng_ihdr ihdr{};
    ret = spng_get_ihdr(ctx.get(), &ihdr);
    if (ret) return decode_failed(input_path, ret);
    const int64_t rgba_bytes = (int64_t)ihdr.width * ihdr.height * 4;
    if (rgba_bytes > INT_MAX) return set_err("cannot decode %s (%s)", input_path, "image too large"), 0;
    // A 16-bit picture kept at 16 bits takes 8 bytes a pixel: the same
    // bound, in its own bytes.
    if (keep16 && ihdr.bit_depth == 16 && rgba_bytes * 2 > INT_MAX)
        return set_err("cannot decode %s (%s)", input_path, "image too large"), 0;
    // The whole file is checked before any pixel buffer exists.
    if (const char *problem = png_structure_problem(data, size))
        return set_err("cannot decode %s (%s)", input_path, problem), 0;
    size_t cache = (size_t)rgba_bytes > min_chunk_cache ? (size_t)rgba_bytes : min_chunk_cache;
    spng_set_chunk_limits(ctx.get(), (size_t)size, cache);

    const bool wide = keep16 && ihdr.bit_depth == 16;
    const int fmt = wide ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
    size_t out_size = 0;
    ret = spng_decoded_image_size(ctx.get(), fmt, &out_size);
    if (ret) return decode_failed(input_path, ret);
    byte_ptr out((unsigned char *)malloc(out_size));
    if (!out) return fail_nomem(input_path);
    ret = spng_decode_image(ctx.get(), out.get(), out_size, fmt, SPNG_DECODE_TRNS);
    if (ret) return decode_failed(input_path, ret);
    // The chunks after the image data, up to IEND: a file cut anywhere
    // before its end is truncated, even when every pixel came through.
    ret = spng_decode_chunks(ctx.get());
    if (ret) return decode_failed(input_path, ret);
    ctx.reset();
    if (const char *problem = iend_problem(data, size)) return set_err("cannot decode %s (%s)", input_path, problem), 0;

    const size_t samples = (size_t)ihdr.width * ihdr.height * 4;
    if (wide) {
        auto *s = (const uint16_t *)(const void *)out.get();
        if (!reduces_to_8(s, samples)) {
            image->width = (int)ihdr.width;
            image->height = (int)ihdr.height;
            image->pixels = out.release();
            image->depth = 16;
            return 1;
        }
        // Every sample fits 8 bits: narrow in place (each byte written lies
        // at or before the sample it comes from) and give the rest back.
        unsigned char *p = out.get();
        for (size_t i = 0; i < samples; ++i) p[i] = (unsigned char)(s[i] & 0xFF);
        if (auto *shrunk = (unsigned char *)realloc(p, samples)) {
            (void)out.release();
            out.reset(shrunk);
        }
    }
    image->width = (int)ihdr.width;
    image->height = (int)ihdr.height;
    image->pixels = out.release();
    image->depth = 8;
    return 1;
}

bool png_chunk::crc_ok() const {
    const unsigned char *stored = data + size;
    const uint32_t want = (uint32_t)stored[0] << 24 | (uint32_t)stored[1] << 16 | (uint32_t)stored[2] << 8 | stored[3];
    return libdeflate_crc32(0, type, (size_t)size + 4) == want;
}
