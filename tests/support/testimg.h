// Test fixtures and independent decoders: images built in code, written as
// PNG (libpng), JPEG (libjpeg) or BMP (by hand), and files read back with
// the same libraries (never with the code under test).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace testimg {

using bytes = std::vector<unsigned char>;

// width x height pixels of R, G, B, A, rows top to bottom.
struct rgba {
    int width = 0;
    int height = 0;
    bytes pixels;
    const unsigned char *at(int x, int y) const { return &pixels[((size_t)y * width + x) * 4]; }
    unsigned char *at(int x, int y) { return &pixels[((size_t)y * width + x) * 4]; }
};

struct px {
    unsigned char r, g, b, a;
};

rgba make(int width, int height, const std::function<px(int x, int y)> &fill);
rgba solid(int width, int height, px colour);
rgba noise(int width, int height, uint32_t seed, bool with_alpha = false); // every channel pseudo-random
rgba gradient(int width, int height);                                      // smooth opaque colour
// Smooth colour whose grain is in the brightness alone, as in most photos:
// a JPEG encoder halves its chroma.
rgba smooth_chroma_photo(int width, int height, uint32_t seed);
// Saturated red and blue stripes one or two pixels wide: what halving the
// chroma smears.
rgba coloured_edges(int width, int height);

// A fresh directory under /tmp, removed with everything in it on destruction.
class temp_dir {
  public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir &) = delete;
    temp_dir &operator=(const temp_dir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// prefix, n and suffix as one name ("q50" ".jpg" -> "q50.jpg"). Appended
// in place: GCC 12 at -O3 reports a false overlap (-Wrestrict) for a literal
// added to a temporary string.
inline std::string numbered(const char *prefix, int n, const std::string &suffix) {
    std::string s(prefix);
    s += std::to_string(n);
    s += suffix;
    return s;
}

bytes read_file(const std::string &path); // empty when missing
void write_file(const std::string &path, const bytes &data);
bool exists(const std::string &path);
int64_t size_of(const std::string &path); // -1 when missing

// "jpeg", "png", "bmp" from a file's first bytes, "none" for anything else
// (including a missing file).
std::string format_of(const std::string &path);

// Fixture writers. PNG: channels 1..4 of the given image (grey takes R,
// grey+alpha takes R and A), bit depth 8 or 16 (16-bit samples repeat the
// 8-bit value in both bytes), zlib level 0-9 (-1: libpng's default; 0
// stores the data, for an input that any real encoding beats). JPEG:
// channels 1 (R) or 3.
void write_png(const std::string &path, const rgba &image, int channels = 4, int bit_depth = 8, int zlib_level = -1);
void write_jpeg(const std::string &path, const rgba &image, int quality = 90, int channels = 3);
void write_bmp(const std::string &path, const rgba &image); // 24-bit, bottom-up

// A PNG of any layout, written by libpng from packed scanlines (PNG byte
// order: samples of 16 bits big-endian, low-bit samples packed from the high
// bits). palette: R, G, B triples; trns: palette alphas, or the colour key
// (one grey value or R, G, B) for the other colour types.
struct png_layout {
    int width = 0, height = 0, bit_depth = 8, colour_type = 2;
    bool interlaced = false;
    int zlib_level = -1;
    bytes rows;
    bytes palette;
    std::vector<uint16_t> trns;
};
void write_png_layout(const std::string &path, const png_layout &layout);

struct jpeg_options {
    int quality = 90;
    int channels = 3;
    bool progressive = false;
    bool scan_per_component = false; // sequential, one scan for each of three components
    bool arithmetic = false;         // arithmetic coding instead of Huffman
    int restart_interval = 0;        // MCUs between restart markers, 0 for none
    // Conditioning of the arithmetic coder's statistics (DAC), for every
    // table: the DC bounds and the AC band limit.
    int dc_lower = 0, dc_upper = 1, ac_kx = 5;
    // The luma's sampling factors, the chroma's 1 x 1: 2 x 2 is 4:2:0.
    int luma_h = 2, luma_v = 2;
};
bytes encode_jpeg(const rgba &image, const jpeg_options &options);

// PNG header fields straight from the IHDR chunk; ok is false when the file
// does not start with a PNG signature and IHDR.
struct png_header {
    bool ok = false;
    int width = 0, height = 0, bit_depth = 0, colour_type = -1;
};
png_header read_png_header(const std::string &path);

// Decoded files. PNG keeps the stored channels (1..4) at 8 bits, a palette
// expanded to RGB, low-bit grey to 8 bits and tRNS to an alpha channel
// (16-bit files are refused: read_png_rgba reads them); JPEG gives
// the decoder's components; BMP is parsed by hand (24-bit only) into RGB,
// rows top to bottom.
struct decoded {
    bool ok = false;
    int width = 0, height = 0, channels = 0;
    bytes pixels;
    std::string error;
};
// JPEG frame facts read with libjpeg: components, each one's sampling
// factors, the coding, and the first quantisation table (natural order).
struct jpeg_header {
    bool ok = false;
    int components = 0;
    std::vector<std::pair<int, int>> sampling; // (h, v) per component
    bool progressive = false, arithmetic = false;
    std::vector<int> quant0;
    std::string error;
};
jpeg_header read_jpeg_header(const std::string &path);

decoded read_png(const std::string &path);
// Any PNG decoded by libpng to R, G, B, A samples at the file's depth:
// 0-255 for files of 1 to 8 bits, 0-65535 for 16-bit files (palette,
// low-bit grey and tRNS expanded, missing alpha the maximum).
struct decoded_rgba {
    bool ok = false;
    int width = 0, height = 0, bit_depth = 0, colour_type = -1;
    bool interlaced = false;
    std::vector<uint16_t> samples;
    std::string error;
};
decoded_rgba read_png_rgba(const std::string &path);

decoded read_jpeg(const std::string &path);
decoded read_bmp(const std::string &path);
decoded read_image(const std::string &path); // by the file's leading bytes

} // namespace testimg
