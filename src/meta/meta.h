// EXIF orientation and ICC profiles: reading them from inputs, turning
// pictures upright, writing them into outputs.
#ifndef TARVEL_META_H
#define TARVEL_META_H

#include <cstddef>
#include <cstdint>

#include "core/types.h"

// Applies a metadata policy (TARVEL_META_*) to the profile meta holds:
// dropped when the policy strips every profile, or by default when it
// describes sRGB (decoders assume sRGB: it changes nothing they show).
void apply_profile_policy(image_meta *meta, int policy);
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
// A profile describes a JPEG of that many components: RGB for three, GRAY
// for one, CMYK for four.
bool icc_fits_components(const image_meta *meta, int components);
// The bytes jpeg_add_meta puts into a JPEG of that many components.
int64_t jpeg_meta_size(const image_meta *meta, int components, bool orientation_block);
// Puts meta into an encoded JPEG, after its JFIF segment: the profile as
// APP2 segments when its colour space is the file's (RGB for three
// components, GRAY for one, CMYK for four), and with orientation_block an
// EXIF block holding meta's orientation when it is not 1. 1, or 0 after
// recording why (file then unchanged).
int jpeg_add_meta(byte_buffer *file, const image_meta *meta, bool orientation_block);
// Puts meta's profile into an encoded PNG (an iCCP chunk after IHDR) when
// its colour space fits the colour type: GRAY for grey ones, RGB for the
// others. 1, or 0 after recording why (file then unchanged).
int png_add_meta(byte_buffer *file, const image_meta *meta);
// A copy of a whole JPEG or PNG without its metadata: for JPEG every APP1
// to APP13 and APP15 segment, every comment and whatever follows the end
// of the image (APP0 JFIF and APP14 Adobe stay: they tell how to read the
// pixels); for PNG every chunk but IHDR, PLTE, tRNS, IDAT and IEND. 1, or
// 0 after recording why.
int jpeg_strip_meta(const unsigned char *data, int64_t size, byte_buffer *out);
// A copy of a PNG without its iCCP chunks, in out (left empty when the file
// has none): the decoder is not to judge a profile, which is read (or
// dropped) on its own. 0 when the copy cannot be allocated.
int png_without_iccp(const unsigned char *data, int64_t size, byte_buffer *out);
int png_strip_meta(const unsigned char *data, int64_t size, byte_buffer *out);

#endif
