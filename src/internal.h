// Types and steps shared by the library's sources. Nothing here is exported:
// the library's interface is tarvel.h.
//
// Sources, one per subsystem:
//   state.cpp       the error text and the statistics record
//   input.cpp       reading an input file, recognising its format, decoding
//   stb.cpp         stb_image (BMP) and stb_image_write (JPEG, BMP)
//   bmp.cpp         BMP checks before decoding, the BMP writer
//   jpeg.cpp        JPEG through libjpeg: decoder, encoder, target search,
//                   lossless rewrite
//   png_read.cpp    the PNG decoder (libspng)
//   png_write.cpp   the PNG encoder (libdeflate) and its smallest-file search
//   pixels.cpp      pixel work: compositing on white, nearest-neighbour resize
//   output.cpp      encoding to memory, and putting a file at its path whole
//   metadata.cpp    EXIF orientation and ICC profiles: reading, applying, writing
//   operations.cpp  the four operations behind the exported functions
//
// Conventions: internal steps return 1 for success and 0 for failure, byte
// sizes are int64_t with -1 for failure. A failing step records one line with
// set_err() and returns; a caller may record its own line over it. Nothing on
// these paths throws, and every heap block is released before the call that
// made it returns: the library holds no heap memory between calls.
#ifndef TARVEL_INTERNAL_H
#define TARVEL_INTERNAL_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include <unistd.h>

#include "image_name.h"
#include "tarvel.h"

// The statistics format prints 64-bit sizes with %ld.
static_assert(sizeof(long) == 8, "tarvel expects an LP64 platform");

using tarvel_names::eq_nocase;
using tarvel_names::FMT_BMP;
using tarvel_names::FMT_JPEG;
using tarvel_names::FMT_NONE;
using tarvel_names::FMT_PNG;
using tarvel_names::format_from_path;

// A decoded picture: width x height pixels of R, G, B, A bytes, rows top to
// bottom. `pixels` is owned by whoever holds the record and freed with free().
// A PNG decoded for a lossless PNG output whose 16-bit samples do not reduce
// to 8 bits carries them in `pixels16` instead (R, G, B, A as host-endian
// 16-bit values, same order, owned the same way) and leaves `pixels` null:
// only the PNG writer is handed such a record.
struct rgba_image {
    int width;
    int height;
    unsigned char *pixels;
    uint16_t *pixels16 = nullptr;
};

struct free_deleter {
    void operator()(void *p) const { free(p); }
};
using byte_ptr = std::unique_ptr<unsigned char, free_deleter>;

// Closes a FILE on scope exit (the result of the close is not wanted there).
struct file_closer {
    void operator()(FILE *f) const { fclose(f); }
};
using file_ptr = std::unique_ptr<FILE, file_closer>;

// Frees the pixels of an rgba_image on scope exit.
struct image_guard {
    rgba_image &image;
    ~image_guard() {
        free(image.pixels);
        free(image.pixels16);
        image.pixels = nullptr;
        image.pixels16 = nullptr;
    }
};

// A growable byte buffer receiving one encoded file.
struct mem_buffer {
    unsigned char *data;
    uint64_t size;
    uint64_t capacity;
};

// An encoded file held in memory until it is written (or measured and
// dropped: target searches compare sizes in memory).
struct encoded_file {
    byte_ptr data;
    int64_t size = 0;
};

// What a picture carries from its input to its output besides pixels: the
// EXIF orientation (1 to 8, 1 when absent or unreadable) and the ICC
// profile (null when absent or dropped).
struct image_meta {
    int orientation = 1;
    byte_ptr icc;
    size_t icc_size = 0;
};

// Closes a file descriptor on scope exit.
struct fd_guard {
    int fd;
    ~fd_guard() {
        if (fd >= 0) ::close(fd);
    }
};

// ---- state.cpp
extern thread_local char s_err[512];
extern thread_local char s_stats[256];
__attribute__((format(printf, 1, 2))) const char *set_err(const char *fmt, ...);
void stats_set(int64_t input_size, int64_t output_size);
const char *printable_reason(const char *raw, char *buf, size_t size);

// ---- input.cpp
// An input file read whole, its format recognised from its leading bytes.
struct input_file {
    byte_ptr data;
    int64_t size = 0;
    int format = FMT_NONE;
};
int read_input(const char *input_path, input_file *in);
// Decodes an input and turns it upright by its EXIF orientation; meta, when
// not null, receives the orientation and the ICC profile. keep16: a PNG
// with 16-bit samples that do not reduce to 8 bits is decoded into pixels16
// (for a lossless PNG output).
int decode_input(const char *input_path, const input_file &in, rgba_image *image, image_meta *meta,
                 bool keep16 = false);
int sniff_format(const unsigned char *b, int64_t size);
int load_rgba(const char *input_path, rgba_image *image, int *input_format);

// A walk over the markers of a JPEG file held in memory. fn sees every
// segment in file order, SOI first; returning 0 from it stops the walk.
struct jpeg_segment {
    int marker;                // the byte after 0xFF: 0xD8 SOI, 0xC0 SOF0, 0xDA SOS, 0xE1 APP1 ...
    const unsigned char *data; // the payload after the length field; null for SOI, EOI, RSTn, TEM
    int64_t size;              // bytes of payload
    int64_t offset;            // where the marker's 0xFF stands in the file
    int64_t entropy_size;      // SOS: bytes of entropy-coded data after the header (restarts included)
};
typedef int jpeg_segment_fn(void *ctx, const jpeg_segment *segment);
enum {
    JPEG_WALK_EOI,       // reached the EOI marker
    JPEG_WALK_TRUNCATED, // the file ends inside a segment or a scan, or before EOI
    JPEG_WALK_CORRUPT,   // not SOI first, a second SOI, or a length field below 2
    JPEG_WALK_STOPPED,   // fn returned 0
};
int jpeg_walk(const unsigned char *data, int64_t size, jpeg_segment_fn *fn, void *ctx);
// Structural checks of a JPEG before decoding (truncation, claimed size
// against the data, scan count): 1, or 0 after recording why.
int check_jpeg(const char *input_path, const unsigned char *data, int64_t size);

// Decoders: each takes the whole file (already recognised as its format)
// and fills image with 8-bit RGBA, or records why not and returns 0.
int decode_jpeg(const char *input_path, const unsigned char *data, int64_t size, rgba_image *image);
int decode_png(const char *input_path, const unsigned char *data, int64_t size, rgba_image *image, bool keep16 = false);
int decode_bmp(const char *input_path, const unsigned char *data, int64_t size, rgba_image *image);

// ---- stb.cpp
// Decodes with stb_image to 8-bit RGBA; 0 after recording why.
int stb_decode(const char *input_path, const unsigned char *data, int64_t size, rgba_image *image);
// stb_image_write's callback writers, for encodings made in memory.
typedef void stb_write_func(void *context, void *data, int size);
int stb_write_bmp(stb_write_func *write, void *context, int w, int h, const unsigned char *rgb);

// ---- bmp.cpp
bool bmp_palette_covers(const unsigned char *b, int64_t size);
int check_bmp(const char *input_path, const unsigned char *b, int64_t size);
int encode_bmp(const char *output_path, const rgba_image *image, encoded_file *out);

// ---- jpeg.cpp
// The pixels a JPEG is encoded from: an opaque picture's own RGBA bytes
// (components 4, alpha skipped), or RGB bytes composited on white (3, held
// in rgb); and whether every pixel is grey, which gives a one-component
// file.
struct jpeg_source {
    int width = 0;
    int height = 0;
    const unsigned char *pixels = nullptr;
    int components = 3;
    byte_ptr rgb;
    bool grey = false;
};
unsigned char *make_jpeg_rgb(const rgba_image *image);
// 1, or 0 when the RGB bytes cannot be allocated (no text recorded).
int make_jpeg_source(const rgba_image *image, jpeg_source *src);
// Encodes src at quality (1-100) into out, replacing what it held and
// growing its block as needed; the caller frees out->data whatever the
// result. 1, or 0 when libjpeg refused (no text recorded).
int encode_jpeg_mem(const jpeg_source *src, int quality, mem_buffer *out);
// Encodes image as a JPEG of the given quality, transparent pixels
// composited on white, into out in memory, with meta's profile when it
// fits. 1, or 0 after recording why (naming output_path).
int encode_jpg(const char *output_path, const rgba_image *image, int quality, encoded_file *out,
               const image_meta *meta = nullptr);
// tarvel_target_size for JPEG output: the highest quality whose file, with
// meta's profile, fits. in_place: the output is the input file, which a
// miss leaves as it was.
int target_jpeg(const char *output_path, const rgba_image *image, const image_meta *meta, int target_bytes,
                int64_t input_size, bool in_place);
// Lossless JPEG to JPEG: the input's coefficients rewritten with optimized
// Huffman tables, or the input's bytes stripped of their metadata when that
// is not smaller; either way with the input's profile and an EXIF block
// holding its orientation alone. The size written, or -1 after recording
// why.
int64_t lossless_jpeg(const char *input_path, const char *output_path, const input_file &in);

// ---- png_write.cpp
// Encodes image as the smallest PNG the search finds. limit > 0: only an
// encoding smaller than limit bytes is wanted; when none is, returns 1 with
// out->data empty. release_pixels: the picture's pixels are freed (and
// nulled) as soon as the search no longer needs them, to make room for the
// final compression. meta's profile goes into an iCCP chunk when its colour
// space fits the file (an RGB profile keeps a grey picture in colour
// layouts; a grey profile keeps a grey picture out of the palette), and
// counts in the sizes compared. threads > 1: the final compression is split
// into up to that many segments compressed side by side. Returns 0 after
// recording why.
int encode_png(const char *output_path, rgba_image *image, size_t limit, encoded_file *out, bool release_pixels = false,
               const image_meta *meta = nullptr, int threads = 1);
// encode_png, then one write of the result. Returns its size or -1.
int64_t write_png_smallest(const char *output_path, const rgba_image *image);

// ---- pixels.cpp
// (x / 255) truncated, exact for every x from 0 to 65025.
inline unsigned div255(unsigned x) { return (x * 32897u) >> 23; }
// Composites one channel value v of a pixel with alpha a on white.
inline unsigned char on_white(unsigned v, unsigned a) { return (unsigned char)div255(v * a + 255u * (255u - a)); }
void composite_on_white(const rgba_image *image, unsigned char *rgb, int64_t n);
bool has_transparency(const rgba_image *image, int64_t n);
unsigned char *alloc_rgb(const rgba_image *image);
int resize_nearest(const rgba_image *src, int new_width, int new_height, rgba_image *dst);
int scaled_side(int side, double f);

// ---- output.cpp
// Puts size bytes at output_path whole or not at all: through a temporary
// file in the same directory, renamed over the path once complete. Returns
// size, or -1 after recording why (whatever stood at the path is then as
// it was).
int64_t write_output(const char *output_path, const unsigned char *data, size_t size);
// A stb write callback target that remembers a chunk it could not store
// (mem_write drops it), so that an encoding is whole exactly when ok.
struct checked_buffer {
    mem_buffer buf;
    bool ok;
};
void checked_write(void *context, void *data, int size);
// Moves a whole encoding into out; false (out untouched) when it is not.
bool take_encoding(checked_buffer *b, int encoder_ok, encoded_file *out);
// True when both paths name one existing file (device and inode).
bool same_file(const char *a, const char *b);
// Encodes image in output_format in memory (quality matters for JPEG
// only), with meta's profile in JPEG and PNG files (BMP holds none).
int encode_as(const char *output_path, const rgba_image *image, int output_format, int quality, encoded_file *out,
              const image_meta *meta = nullptr);
// encode_as, then write_output: the size written, or -1 after recording why.
int64_t write_sized(const char *output_path, const rgba_image *image, int output_format, int quality);

// ---- metadata.cpp
// The largest profile kept; a larger one is dropped.
constexpr size_t icc_max_size = (size_t)4 << 20;
// The Orientation tag of IFD0 of a TIFF block (the EXIF payload after its
// "Exif" identifier, or a PNG eXIf chunk): 1 to 8, 1 when it is absent or
// anything about the block is out of bounds or malformed.
int exif_orientation(const unsigned char *tiff, size_t size);
bool orientation_swaps_sides(int orientation);
// Turns image upright for an EXIF orientation (all eight, mirrors
// included), 8- or 16-bit pixels. 1 on success; 0 when the new pixel block
// cannot be allocated, image then unchanged.
int apply_orientation(rgba_image *image, int orientation);
// True for a plausible profile: at least a header, no more than
// icc_max_size, its declared size equal to size, the 'acsp' signature.
bool icc_header_ok(const unsigned char *icc, size_t size);
// One JPEG APP2 ICC_PROFILE segment: its payload, sequence number and the
// number of segments it says the profile has.
struct icc_piece {
    const unsigned char *data;
    size_t size;
    int seq;
    int count;
};
// Joins the pieces in sequence order into meta's profile when they make a
// complete set with a plausible header (else leaves meta alone). 0 only
// when the profile cannot be allocated.
int icc_reassemble(const icc_piece *pieces, int count, image_meta *meta);
// Inflates the body of a PNG iCCP chunk into meta's profile when it is
// well formed and plausible. 0 only when an allocation fails.
int inflate_iccp(const unsigned char *body, size_t size, image_meta *meta);
// The orientation and profile of a whole JPEG or PNG file, read from the
// segments before the first scan, or from the eXIf and iCCP chunks (a chunk
// whose CRC fails is ignored). Broken blocks are ignored; 0 only when an
// allocation fails.
int jpeg_read_meta(const unsigned char *data, int64_t size, image_meta *meta);
int png_read_meta(const unsigned char *data, int64_t size, image_meta *meta);
// Writes a profile as complete JPEG APP2 segments (marker, length,
// "ICC_PROFILE", sequence, count, data) into out and returns their size;
// with out null only returns the size. 0 for no or an oversized profile.
int64_t jpeg_icc_segments(const unsigned char *icc, size_t size, unsigned char *out);
// A complete JPEG APP1 segment holding an EXIF block with the Orientation
// tag alone.
constexpr size_t exif_segment_size = 36;
void exif_orientation_segment(int orientation, unsigned char out[exif_segment_size]);
// A complete PNG iCCP chunk (length, type, name, method, zlib data, CRC)
// holding a profile. 0 when an allocation fails.
int png_iccp_chunk(const unsigned char *icc, size_t size, byte_ptr *chunk, size_t *chunk_size);
// Whether meta holds a profile of the colour space "RGB ", "GRAY" or
// "CMYK" (bytes 16 to 19 of its header).
bool icc_space_is(const image_meta *meta, const char *space);
// True when meta holds an RGB profile: the writers then keep three colour
// components for a grey picture, so that the profile can go with it.
bool profile_wants_colour(const image_meta *meta);
// The bytes jpeg_add_meta puts into a JPEG of that many components.
int64_t jpeg_meta_size(const image_meta *meta, int components, bool orientation_block);
// Puts meta into an encoded JPEG, after its JFIF segment: the profile as
// APP2 segments when its colour space is the file's (RGB for three
// components, GRAY for one, CMYK for four), and with orientation_block an
// EXIF block holding meta's orientation when it is not 1. 1, or 0 after
// recording why (file then unchanged).
int jpeg_add_meta(encoded_file *file, const image_meta *meta, bool orientation_block);
// Puts meta's profile into an encoded PNG (an iCCP chunk after IHDR) when
// its colour space fits the colour type: GRAY for grey ones, RGB for the
// others. 1, or 0 after recording why (file then unchanged).
int png_add_meta(encoded_file *file, const image_meta *meta);
// A copy of a whole JPEG or PNG without its metadata: for JPEG every APP1
// to APP13 and APP15 segment, every comment and whatever follows the end
// of the image (APP0 JFIF and APP14 Adobe stay: they tell how to read the
// pixels); for PNG every chunk but IHDR, PLTE, tRNS, IDAT and IEND. 1, or
// 0 after recording why.
int jpeg_strip_meta(const unsigned char *data, int64_t size, encoded_file *out);
// A copy of a PNG without its iCCP chunks, in out (left empty when the file
// has none): the decoder is not to judge a profile, which is read (or
// dropped) on its own. 0 when the copy cannot be allocated.
int png_without_iccp(const unsigned char *data, int64_t size, encoded_file *out);
int png_strip_meta(const unsigned char *data, int64_t size, encoded_file *out);

// ---- operations.cpp
// Endings of tarvel_target_size: target_met writes the file that met the
// budget; target_missed_with writes the last trial (unless in_place) and
// records the miss.
int target_met(const char *output_path, const encoded_file &file, int64_t input_size);
int target_missed_with(const char *output_path, const encoded_file &last, bool in_place, int target_bytes,
                       int64_t input_size);

#endif
