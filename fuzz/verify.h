// Decoders that check what tarvel wrote, independent of the library: libpng
// for PNG (it verifies chunk CRCs and the zlib stream), libjpeg for JPEG and
// a strict reader of the one BMP layout tarvel writes (24-bit, bottom-up,
// uncompressed). The input side is decoded with the decoders the library
// itself uses (libjpeg for JPEG, libspng for PNG, stb_image for BMP), so
// expected pixels can be computed from it.
#ifndef TARVEL_FUZZ_VERIFY_H
#define TARVEL_FUZZ_VERIFY_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace verify {

struct image {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgba; // width * height * 4 bytes, rows top to bottom
};

enum class kind { png, jpeg, bmp };

// The input as the library's decoder sees it (8-bit RGBA). False when it
// does not decode.
bool decode_input(const uint8_t *data, size_t size, image *out);

// The EXIF orientation the library applies to an input (1 to 8): the
// Orientation tag of the first APP1 "Exif" segment before a JPEG's scan, or
// of a PNG's first eXIf chunk whose CRC holds; 1 when it is absent or
// malformed. And the input turned upright by it, as a viewer shows it.
int input_orientation(const uint8_t *data, size_t size);
void orient(image *img, int orientation);

// The dimensions an input's header declares, without decoding it.
bool input_info(const uint8_t *data, size_t size, int *width, int *height);

// Reads a file tarvel wrote. False, with a reason, when the file is not a
// complete, valid file of that kind. JPEG and BMP come back with alpha 255.
bool read_output(const std::string &path, kind k, image *out, std::string *why);

// The colour type byte of a PNG file (0 grey, 2 RGB, 3 palette, 4 grey+alpha, 6 RGBA), or -1.
int png_colour_type(const std::string &path);

std::vector<unsigned char> read_file(const std::string &path);

} // namespace verify

#endif
