// One zlib stream made of independently compressed deflate segments, so
// that several threads can share the work of one large compression.
//
// Each segment but the last is compressed on its own with libdeflate, its
// final block is turned into an ordinary one and an empty stored block
// brings it to a byte boundary, so the segments concatenate into one valid
// deflate stream. One adler32 over the whole data closes the zlib stream.
#ifndef TARVEL_PNG_DEFLATE_MT_H
#define TARVEL_PNG_DEFLATE_MT_H

#include <cstddef>
#include <memory>

#include <libdeflate.h>

// A libdeflate compressor that frees itself.
struct compressor_free {
    void operator()(libdeflate_compressor *c) const { libdeflate_free_compressor(c); }
};
using compressor_ptr = std::unique_ptr<libdeflate_compressor, compressor_free>;

// Smallest segment worth splitting off: below this, the matches a segment
// cannot reach in the one before it and its own block headers cost more
// than a few tenths of a per cent of what it compresses to.
constexpr size_t deflate_min_segment = (size_t)4 << 20;

// Data of deflate_fine_from bytes or more is split into segments of
// deflate_fine_segment bytes: it has segments enough that the last few,
// finishing one by one, set the end of the compression, and segments of
// unequal work (a noisy band beside a smooth one) leave threads idle there.
// Halving them shortens that tail and the memory each thread holds, for
// about 0.1 % more bytes on a smooth photo (nothing measurable on noise).
constexpr size_t deflate_fine_from = (size_t)32 << 20;
constexpr size_t deflate_fine_segment = (size_t)2 << 20;

// How many segments n bytes are split into: n over deflate_min_segment
// bytes, or over deflate_fine_segment bytes from deflate_fine_from,
// rounded to the nearest (at most max_segments), whatever the threads, so
// that a file is the same byte for byte however many threads made it.
// Rounding rather than truncating gives the 6-8 MiB of a 1920 x 1280
// picture two segments of 3-4 MiB (0.1 % more bytes), so two threads halve
// its final pass; no segment is below three quarters of the unit.
constexpr int max_segments = 32;
int deflate_segments(size_t n, int threads);

// Compresses in[0, n) at `level` into a zlib stream at out, as `segments`
// segments of about equal size, on up to `threads` threads (none are
// started for one segment or one thread). The result must be at most `avail`
// bytes; out has room for avail + slack bytes (slack: what libdeflate wants
// beyond the size it must stay within). Returns the size, or 0 when the
// stream does not fit or memory runs out. With out null, only the size is
// wanted: what the stream would take at most, without making it.
size_t zlib_compress_segments(const unsigned char *in, size_t n, int level, int segments, int threads,
                              unsigned char *out, size_t avail, size_t slack);

// The bytes [*from, *to) of n that segment i of `segments` compresses.
void deflate_segment_range(size_t n, int segments, int i, size_t *from, size_t *to);

// Compresses segment in[0, len) of a split stream at `level` into a block
// made here (*out, to be freed with free), or at `into` when that is not
// null (into_room bytes; *out stays null): the raw deflate data, which a
// segment that is not the last ends on a byte boundary without a final
// block. Returns its size; 0 (and *out null) when it does not fit or memory
// runs out. Joined in order after the zlib header, the segments of
// zlib_compress_segments make its stream. With c, that compressor (of
// `level`) is used rather than one made for the call.
size_t deflate_compress_segment(const unsigned char *in, size_t len, int level, bool last, unsigned char **out,
                                unsigned char *into = nullptr, size_t into_room = 0,
                                libdeflate_compressor *c = nullptr);

// The sum of the sizes of count zlib streams, each compressing in +
// offsets[i] for lengths[i] bytes at `level`, on up to `threads` threads;
// 0 when memory runs out (count at most 64).
size_t zlib_size_of_parts(const unsigned char *in, const size_t *offsets, const size_t *lengths, int count, int level,
                          int threads);

// The bit position just past the last block of the raw deflate stream in
// data[0, size), and the bit position where that block starts; false when
// the stream is not well formed. Exposed for the tests.
bool deflate_last_block(const unsigned char *data, size_t size, size_t *last_start, size_t *end_bit);

#endif
