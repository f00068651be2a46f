// Hostile inputs, as a table: each case runs tarvel_lossless (to PNG) in a
// child process, which must not crash or hang, must return 0 or 1, must
// leave a one-line text (the loader's, after a failure) and a valid file
// after a success. The time and peak memory of every case are printed as a
// table row. Cases the library lets take seconds or gigabytes (it has no
// size limit of its own) are in HostileHeavy, disabled by default:
//   reliability_hostile --gtest_also_run_disabled_tests --gtest_filter='HostileHeavy*'
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "fixtures.h"
#include "isolate.h"
#include "tarvel_testing.h"
#include "tarvel.h"
#include "testimg.h"
#include "verify.h"

namespace {

// Wall-clock bounds mean something only in an optimised build without the
// sanitizers; there the sweep also runs every prefix and header byte. The
// sanitizer build takes every k-th of them (and always the last), which
// keeps its run short while each family still reaches every part of its
// file; k is prime to the five changes made at each header offset, so the
// kept changes rotate through them.
#ifdef HOSTILE_TIMED
constexpr bool timed = true;
#else
// Without this macro the expectations on seconds and peak memory are skipped, while those on
// results, texts and output files still run in every build.
constexpr bool timed = false;
#endif
#ifdef HOSTILE_SAMPLE_EVERY
// The value goes straight into a size_t constant, so it has to be a constant expression; 0 and 1
// both mean that nothing is left out.
constexpr size_t sample_every = HOSTILE_SAMPLE_EVERY;
#else
constexpr size_t sample_every = 1;
#endif

// Takes its argument by value and moves elements out of it, so callers pass their set with
// std::move and assign the result back. Order is kept, which lets a variant's number be traced
// back to its place in the full set.
template <class T> std::vector<T> sampled(std::vector<T> all) {
    // This also keeps an empty set away from the size() - 1 below, which would wrap around.
    if (sample_every <= 1 || all.empty()) return all;
    std::vector<T> kept;
    for (size_t i = 0; i < all.size(); i += sample_every) kept.push_back(std::move(all[i]));
    // Adds the last element unless the loop already took it. With 10 elements and a step of 4 the
    // loop keeps 0, 4 and 8, and 9 % 4 is 1, so 9 is added; with 9 elements 8 % 4 is 0 and nothing
    // is added twice.
    if ((all.size() - 1) % sample_every != 0) kept.push_back(std::move(all.back()));
    return kept;
}

// A case's input file: bytes written by the test, or a path that exists.
struct hostile {
    const char *name;
    // A function and not ready bytes, so a file is built when its case runs and large or tool-made
    // inputs are not all made at start-up.
    std::function<fx::bytes()> make; // null: `path` is used as it is
    // Read only when `make` is null, and then it must be set. The word FIFO is a placeholder that
    // SingleCases replaces with the pipe it created.
    const char *path = nullptr;
    // What the case must end with: 0 a clean failure, 1 a success, -1 either.
    int expect = -1;
    // Looked for anywhere in the text, and only when the call returned 0.
    const char *text_has = nullptr; // part of the failure text, when fixed
    // Also checked only after a failure, so a case with expect -1 may succeed without this being
    // looked at.
    const char *text_not = nullptr; // a text the case must not end with
};

// Prints the result number for a child that ended by itself, and otherwise whether the time limit
// or a crash ended it. The string made by to_string lives until printf returns, so its c_str() is
// still valid there.
void print_row(const char *name, const tt::outcome &o, const std::string &detail) {
    printf("| %-44s | %6s | %8.3f s | %7.1f MB | %s\n", name,
           o.finished    ? std::to_string(o.result).c_str()
           : o.timed_out ? "hang"
                         : "crash",
           o.seconds, o.peak_rss_kb / 1024.0, detail.c_str());
    // Empties the stdio buffer after each row, so the table is visible up to the last finished
    // case while the next one runs.
    fflush(stdout);
}

// One call in a child; returns "" or what is wrong.
std::string judge(const std::string &in, const std::string &out, const hostile &h, double limit, tt::outcome *got) {
    // All cases of a test share one output path. A file left by an earlier success would otherwise
    // pass the PNG check below for a call that wrote nothing.
    remove(out.c_str());
    // The lambda runs in the child, so the library's last error and statistics have to be checked
    // there, in the process that made the call. The parent sees only what the outcome carries:
    // result, text, signal, time and memory.
    tt::outcome o = tt::run_isolated(
        [&] {
            int r = tarvel_lossless(in.c_str(), out.c_str());
            std::string p = tt::error_text_problem();
            if (p.empty()) p = tt::stats_problem();
            if (!p.empty()) {
                fprintf(stderr, "%s: %s\n", h.name, p.c_str());
                // 99 is outside the library's 0 and 1, so the parent can tell a bad text or bad
                // statistics from a result of the call itself. The details go to stderr, since the
                // number cannot carry them.
                return 99;
            }
            return r;
        },
        limit);
    *got = o;
    // The order of these checks matters: result and text mean something only once the child has
    // finished, and 99 must be caught before the general test for 0 or 1 to get its own message.
    if (!o.finished) return o.timed_out ? "did not end within the limit" : "died of signal " + std::to_string(o.signal);
    if (o.result == 99) return "bad error text or statistics";
    if (o.result != 0 && o.result != 1) return "result " + std::to_string(o.result);
    // A negative `expect` accepts both outcomes; the text or output check for the actual result
    // still follows.
    if (h.expect >= 0 && o.result != h.expect) return "result " + std::to_string(o.result) + ": " + o.text;
    if (o.result == 0) {
        // rfind with position 0 can match only at the start, so this is a prefix test. Each
        // accepted text has to name the input path as it was given, and the reason in brackets is
        // open here and is pinned by text_has where a case sets it.
        if (o.text.rfind("cannot read " + in, 0) != 0 && o.text.rfind("unsupported image format: " + in, 0) != 0 &&
            o.text.rfind("cannot decode " + in + " (", 0) != 0)
            return "unexpected failure text: " + o.text;
        if (h.text_has && o.text.find(h.text_has) == std::string::npos)
            return "text lacks \"" + std::string(h.text_has) + "\": " + o.text;
        if (h.text_not && o.text.find(h.text_not) != std::string::npos)
            return "text has \"" + std::string(h.text_not) + "\": " + o.text;
    } else {
        verify::image img;
        std::string why;
        // Reads the output back with the test's verifier, so a return of 1 is not taken at its
        // word: the file must exist and be a valid PNG.
        if (!verify::read_output(out, verify::kind::png, &img, &why)) return "success left an invalid PNG: " + why;
    }
    return "";
}

// The header claims w x h at 16 bits and colour type 6 (RGBA), which is 8 bytes a pixel, while the
// data is one row of 4 pixels: a filter byte and 32 bytes. Any larger claim therefore lacks its
// pixels, and a refusal comes either from the size or from the short data.
fx::bytes png16_declaring(uint32_t w, uint32_t h) {
    fx::bytes row(1 + 8 * 4, 0x11);
    // The first byte of a PNG row is its filter type; 0 means the bytes are stored unfiltered.
    row[0] = 0;
    return fx::png_raw(w, h, 16, 6, row);
}

// The first n bytes of a file, or all but its last n when n is negative.
fx::bytes cut(const fx::bytes &f, long n) { return fx::bytes(f.begin(), n >= 0 ? f.begin() + n : f.end() + n); }
// The share is rounded down to whole bytes: half of a 101-byte file is its first 50 bytes. The
// share must lie between 0 and 1, as a larger one would run past the end.
fx::bytes cut_share(const fx::bytes &f, double share) { return cut(f, (long)((double)f.size() * share)); }
// Works on its own copy, so the source file can be reused; `at` must be inside the file, since the
// index is not checked.
fx::bytes with_byte(fx::bytes f, size_t at, unsigned char v) {
    f[at] = v;
    return f;
}

// A PNG's chunks: where each starts, its type and its data length.
struct png_chunk_at {
    // Offset of the chunk's length field, not of its data: the type is at + 4, the data at + 8,
    // and the CRC follows the data.
    size_t at;
    std::string type;
    size_t length;
};
// Walks the chunks by their stated lengths without checking types or CRCs. A length that runs past
// the end moves `at` beyond the file and ends the walk, but that chunk is still listed, so users
// that read the data rely on a well-formed file.
std::vector<png_chunk_at> png_chunks(const fx::bytes &f) {
    std::vector<png_chunk_at> chunks;
    // Starts after the 8-byte signature and goes on while a whole empty chunk of 12 bytes could
    // still fit, which keeps the reads of length and type inside the file.
    for (size_t at = 8; at + 12 <= f.size();) {
        // PNG stores the length big-endian. The casts widen each byte before the shift, so a top
        // byte of 0x80 or more does not shift into the sign of an int.
        size_t len = (size_t)f[at] << 24 | (size_t)f[at + 1] << 16 | (size_t)f[at + 2] << 8 | f[at + 3];
        chunks.push_back({at, std::string((const char *)&f[at + 4], 4), len});
        // A chunk is its data plus 12 bytes: length, type and CRC of 4 each. An IHDR with 13 data
        // bytes at offset 8 thus puts the next chunk at 33.
        at += 12 + len;
    }
    return chunks;
}

// The grey PNG whose zero rows deflate a thousandfold (16000 x 16000 in
// about 249 kB, 23000 x 23000 in about 514 kB), with one fault after its
// data or in it: the whole image would decode before a check made after it.
enum class png_fault { no_iend, iend_crc, last_idat_crc, zlib_cut_95, critical_after_idat };
// Builds the whole valid bomb first and then breaks one thing, with offsets taken from the chunk
// list of the unbroken file. Each fault returns by itself, so faults are never combined.
fx::bytes png_bomb_with(uint32_t side, png_fault fault) {
    fx::bytes f = fx::png_deflate_bomb(side, side);
    std::vector<png_chunk_at> chunks = png_chunks(f);
    // Later IDATs overwrite earlier ones, so this ends at the last; the CRC fault relies on there
    // being at least one.
    size_t last_idat = 0;
    for (const auto &c : chunks)
        if (c.type == "IDAT") last_idat = c.at;
    const size_t iend = chunks.back().at;
    switch (fault) {
    case png_fault::no_iend:
        return cut(f, (long)iend);
    case png_fault::iend_crc:
        // The file ends with IEND's CRC, so one flipped bit in the last byte makes that checksum
        // wrong and leaves everything before it intact.
        f.back() ^= 1;
        return f;
    case png_fault::last_idat_crc: {
        size_t len = (size_t)f[last_idat] << 24 | (size_t)f[last_idat + 1] << 16 | (size_t)f[last_idat + 2] << 8 |
                     f[last_idat + 3];
        // Skips length, type and data to reach the first byte of the CRC. The compressed data is
        // unchanged, so only the checksum can show the fault.
        f[last_idat + 8 + len] ^= 1;
        return f;
    }
    // Joins the data of all IDATs, since one zlib stream may be split across them, shortens it and
    // puts it into a new single IDAT. Cutting the file itself would break the chunk structure too
    // and test a different fault.
    case png_fault::zlib_cut_95: {
        fx::bytes zlib;
        for (const auto &c : chunks)
            if (c.type == "IDAT")
                zlib.insert(zlib.end(), f.begin() + (long)c.at + 8, f.begin() + (long)(c.at + 8 + c.length));
        // Multiplies before dividing, because 95 / 100 in integers is 0; a stream of 1000 bytes
        // keeps 950.
        zlib.resize(zlib.size() * 95 / 100);
        // 33 is the 8-byte signature plus the IHDR chunk of 12 + 13 bytes, so the claimed size
        // stays that of the full picture.
        fx::bytes g(f.begin(), f.begin() + 33); // signature and IHDR
        for (const fx::bytes &c : {fx::png_chunk("IDAT", zlib), fx::png_chunk("IEND", {})})
            g.insert(g.end(), c.begin(), c.end());
        return g;
    }
    case png_fault::critical_after_idat: {
        // In PNG a capital first letter marks a chunk as critical: a decoder that does not know it
        // may not skip it. With a small first letter the same chunk would be ignorable and the
        // file still an image.
        fx::bytes c = fx::png_chunk("CRIT", {1, 2, 3});
        f.insert(f.begin() + (long)iend, c.begin(), c.end());
        return f;
    }
    }
    // Every listed fault returns inside the switch; this line only gives the function a value on
    // the remaining path.
    return f;
}

// The last scan's data cut to `share` of its length, then EOI: every
// marker whole, the data short.
fx::bytes scan_cut_short(const fx::bytes &j, double share) {
    size_t sos = 0;
    // Keeps the last FF DA, the start-of-scan marker. Inside coded data an FF byte is followed by
    // a stuffed 00 or a restart marker, so scan data does not produce a false match.
    for (size_t i = 2; i + 3 < j.size(); ++i)
        if (j[i] == 0xFF && j[i + 1] == 0xDA) sos = i;
    // The scan header's length counts its own two bytes but not the marker, hence sos + 2 + length
    // for the first coded byte. `end` leaves out the final EOI, so the input must end with one.
    const size_t start = sos + 2 + (size_t)(j[sos + 2] << 8 | j[sos + 3]), end = j.size() - 2;
    // The share applies to the coded data alone: with 1000 coded bytes and 0.95, all headers and
    // the first 950 coded bytes stay.
    fx::bytes b(j.begin(), j.begin() + (long)(start + (size_t)((double)(end - start) * share)));
    // The cut may fall between an FF and the byte that belongs to it. Dropping the lone FF leaves
    // only whole codes in front of the EOI added next.
    if (b.back() == 0xFF) b.pop_back();
    b.insert(b.end(), {0xFF, 0xD9});
    return b;
}

// A table of quantisation table 15, which no frame may have.
fx::bytes dqt_index_15() {
    fx::bytes s(5 + 64, 1);
    // After the DQT marker comes the length 0x43 = 67, which is 2 for itself, 1 for the table byte
    // and 64 for the values. In 0x0F the high half selects 8-bit values and the low half is the
    // index 15; JPEG allows 0 to 3.
    s[0] = 0xFF, s[1] = 0xDB, s[2] = 0x00, s[3] = 0x43, s[4] = 0x0F;
    return s;
}

// A flat grey picture, arithmetic-coded by libjpeg: a few bytes of coded
// data at any size. Made at 16 x 16 and given a larger frame, it is the
// same file as a flat picture of that size in all but its last bytes.
fx::bytes arithmetic_flat(int w, int h, int channels = 1) {
    return testimg::encode_jpeg(testimg::solid(w, h, {128, 128, 128, 255}), {75, channels, false, false, true});
}

// A noisy picture, arithmetic-coded: every block costs code bits.
fx::bytes arithmetic_busy(int w, int h, bool progressive, int restart = 0, int channels = 3) {
    // A restart value of 0 makes a file without restart markers. Callers that cut the scan pass a
    // value when the fault should show up as a missing marker instead.
    return testimg::encode_jpeg(testimg::noise(w, h, 9), {75, channels, progressive, false, true, restart});
}

// A WebP or AVIF made by cwebp or avifenc (Debian's webp and libavif-bin)
// from a picture of the test's own, w x h.
fx::bytes encoded_by(const std::string &tool, int w, int h) {
    testimg::temp_dir dir;
    // The tool's name decides both the file extension and the form of the command, because cwebp
    // wants -o before its output and avifenc takes the output as a plain argument.
    const std::string png = dir / "in.png", out = dir / (tool.rfind("cwebp", 0) == 0 ? "out.webp" : "out.avif");
    testimg::write_png(png, testimg::gradient(w, h), 3);
    const std::string cmd =
        tool.rfind("cwebp", 0) == 0 ? tool + " " + png + " -o " + out : tool + " " + png + " " + out;
    // Any failure of the tool, including its not being installed, gives an empty file instead of
    // stopping the test here.
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) return {};
    return testimg::read_file(out);
}
fx::bytes webp(int w, int h) { return encoded_by("cwebp -quiet -q 80", w, h); }
fx::bytes webp_lossless(int w, int h) { return encoded_by("cwebp -quiet -lossless", w, h); }
fx::bytes avif(int w, int h) { return encoded_by("avifenc -s 9", w, h); }
// A lossless WebP whose VP8L header claims w x h (at most 16384 a side).
fx::bytes webp_claiming(uint32_t w, uint32_t h) {
    // Rewrites only the size fields of a real 4 x 4 file, so the coded data stays that of 16
    // pixels whatever the header claims.
    fx::bytes f = webp_lossless(4, 4);
    // Also covers the empty result of a failed encoder; the bytes up to offset 24 are used below.
    if (f.size() < 25) return f;
    // The four bytes hold width - 1 in 14 bits, height - 1 in 14 bits and 4 further bits that are
    // kept as they were. For 16384 x 16384 both fields are 0x3FFF, so the low 28 bits are all
    // ones. A side of 0 or above 16384 would spill into the neighbouring field.
    const uint32_t bits = (w - 1) | (h - 1) << 14 | (uint32_t)(f[24] >> 4) << 28;
    // Stored little-endian at offset 21: 12 bytes of RIFF header, 8 of chunk header and 1
    // signature byte come first.
    for (int i = 0; i < 4; ++i) f[21 + i] = (unsigned char)(bits >> (8 * i));
    return f;
}
// An AVIF of 64 x 48 coded pixels whose ispe property claims w x h.
fx::bytes avif_claiming(uint32_t w, uint32_t h) {
    fx::bytes f = avif(64, 48);
    // The bound leaves room for the type, 4 bytes of version and flags, and two 4-byte sizes, so
    // the writes below stay inside the file. On an empty file the loop does not run.
    for (size_t i = 0; i + 16 <= f.size(); ++i)
        if (memcmp(&f[i], "ispe", 4) == 0) {
            for (int k = 0; k < 4; ++k) {
                // Width and height are big-endian here: 16384 is written as 00 00 40 00. Only the
                // first ispe found is changed.
                f[i + 8 + k] = (unsigned char)(w >> (24 - 8 * k));
                f[i + 12 + k] = (unsigned char)(h >> (24 - 8 * k));
            }
            break;
        }
    return f;
}

// Files that cannot hold the pixels they claim: cut short, or with a header
// that claims more than the data can hold. Each is refused from its bytes,
// at once and in little memory.
const hostile truncations[] = {
    {"BMP 64x48 24-bit, last byte cut", [] { return cut(fx::bmp24(64, 48), -1); }, nullptr, 0, "(truncated)"},
    {"BMP 64x48 24-bit, cut to 90 %", [] { return cut_share(fx::bmp24(64, 48), 0.9); }, nullptr, 0, "(truncated)"},
    {"BMP 64x48 24-bit, cut to 50 %", [] { return cut_share(fx::bmp24(64, 48), 0.5); }, nullptr, 0, "(truncated)"},
    {"BMP 64x48 24-bit, headers only", [] { return cut(fx::bmp24(64, 48), 54); }, nullptr, 0, "(truncated)"},
    {"BMP 64x48 24-bit, cut inside the info header", [] { return cut(fx::bmp24(64, 48), 30); }, nullptr, 0,
     "(truncated)"},
    {"BMP 8-bit palette, cut inside the rows",
     [] { return cut(fx::bmp_indexed(16, 8, 8, fx::bytes(16, 0x80), fx::bytes(16 * 8, 1)), -9); }, nullptr, 0,
     "(truncated)"},
    {"BMP 15x10, height byte flipped (16711690 rows)", [] { return with_byte(fx::bmp24(15, 10), 24, 0xFF); }, nullptr,
     0, "(truncated)"},
    {"BMP header declaring 23000 x 23000, 54 bytes", [] { return fx::bmp_declaring(23000, 23000, 0); }, nullptr, 0,
     "(truncated)"},
    {"BMP header declaring 13 x -16707326, 85 bytes", [] { return fx::bmp_declaring(13, -16707326, 31); }, nullptr, 0,
     "(truncated)"},
    {"baseline JPEG 96x64, last 2 bytes (EOI) cut", [] { return cut(fx::jpeg(96, 64), -2); }, nullptr, 0,
     "(truncated)"},
    {"baseline JPEG 96x64, cut to 50 %", [] { return cut_share(fx::jpeg(96, 64), 0.5); }, nullptr, 0, "(truncated)"},
    {"baseline JPEG 96x64, cut to 90 %", [] { return cut_share(fx::jpeg(96, 64), 0.9); }, nullptr, 0, "(truncated)"},
    {"progressive JPEG 96x64, last 2 bytes cut", [] { return cut(fx::jpeg(96, 64, 3, true), -2); }, nullptr, 0,
     "(truncated)"},
    {"progressive JPEG 96x64, cut to 60 %", [] { return cut_share(fx::jpeg(96, 64, 3, true), 0.6); }, nullptr, 0,
     "(truncated)"},
    {"grey JPEG 64x64, cut inside its first scan",
     [] { return cut(fx::jpeg(64, 64, 1), (long)fx::header_length(fx::jpeg(64, 64, 1)) + 3); }, nullptr, 0,
     "(truncated)"},
    {"JPEG of SOI alone",
     [] {
         return fx::bytes{0xFF, 0xD8};
     },
     nullptr, 0, "(truncated)"},
    {"baseline JPEG 16x16 claiming 23170 x 23170", [] { return fx::jpeg_with_size(fx::jpeg(16, 16), 23170, 23170); },
     nullptr, 0, "(truncated)"},
    {"progressive JPEG 16x16 claiming 23170 x 23170",
     [] { return fx::jpeg_with_size(fx::jpeg(16, 16, 3, true), 23170, 23170); }, nullptr, 0, "(truncated)"},
    {"baseline JPEG 64x64 claiming 4096 x 4096", [] { return fx::jpeg_with_size(fx::jpeg(64, 64), 4096, 4096); },
     nullptr, 0, "(truncated)"},
    {"progressive JPEG 64x64, 501 scans", [] { return fx::jpeg_scan_bomb(64, 64, 501); }, nullptr, 0,
     "(too many scans)"},
    {"progressive JPEG 4096x4096, 10000 scans", [] { return fx::jpeg_scan_bomb(4096, 4096, 10000); }, nullptr, 0,
     "(too many scans)"},
    {"progressive JPEG 64x64, 500 scans (the limit)", [] { return fx::jpeg_scan_bomb(64, 64, 500); }, nullptr, -1,
     nullptr, "too many scans"},
    {"PNG 64x48, IEND cut", [] { return cut(fx::png(64, 48, 6), -12); }, nullptr, 0},
    {"PNG 64x48, cut to 90 %", [] { return cut_share(fx::png(64, 48, 6), 0.9); }, nullptr, 0},
    {"PNG 64x48, cut to 50 %", [] { return cut_share(fx::png(64, 48, 6), 0.5); }, nullptr, 0},
    {"PNG declaring 23170 x 23170 (short IDAT)", [] { return fx::png_declaring(23170, 23170); }, nullptr, 0},
    {"PNG 16000 x 16000, 249 kB: no IEND", [] { return png_bomb_with(16000, png_fault::no_iend); }, nullptr, 0,
     "(truncated)"},
    {"PNG 16000 x 16000: IEND's CRC wrong", [] { return png_bomb_with(16000, png_fault::iend_crc); }, nullptr, 0,
     "(invalid chunk checksum)"},
    {"PNG 16000 x 16000: last IDAT's CRC wrong", [] { return png_bomb_with(16000, png_fault::last_idat_crc); }, nullptr,
     0, "(invalid chunk checksum)"},
    {"PNG 16000 x 16000: zlib stream cut at 95 %", [] { return png_bomb_with(16000, png_fault::zlib_cut_95); }, nullptr,
     0, "(truncated)"},
    {"PNG 16000 x 16000: critical chunk after IDAT",
     [] { return png_bomb_with(16000, png_fault::critical_after_idat); }, nullptr, 0, "(unknown critical chunk)"},
    {"PNG 23000 x 23000, 514 kB: no IEND", [] { return png_bomb_with(23000, png_fault::no_iend); }, nullptr, 0,
     "(truncated)"},
    {"PNG 23000 x 23000: zlib stream cut at 95 %", [] { return png_bomb_with(23000, png_fault::zlib_cut_95); }, nullptr,
     0, "(truncated)"},
    {"baseline JPEG 15000 x 15000: DQT 15 before EOI",
     [] { return fx::jpeg_before_eoi(fx::jpeg_flat(15000, 15000, false), dqt_index_15()); }, nullptr, 0,
     "(invalid quantization table)"},
    {"baseline JPEG 15000 x 15000: scan cut at 95 %, EOI appended",
     [] { return scan_cut_short(fx::jpeg_flat(15000, 15000, false), 0.95); }, nullptr, 0, "(Corrupt JPEG data"},
    {"progressive JPEG 15000 x 15000: DQT 15 before EOI",
     [] { return fx::jpeg_before_eoi(fx::jpeg_flat(15000, 15000, true), dqt_index_15()); }, nullptr, 0,
     "(invalid quantization table)"},
    {"arithmetic JPEG 22000 x 22000: DQT 15 before EOI",
     [] { return fx::jpeg_before_eoi(fx::jpeg_with_size(arithmetic_flat(16, 16), 22000, 22000), dqt_index_15()); },
     nullptr, 0, "(invalid quantization table)"},
    {"grey arithmetic JPEG 16 x 16 claiming 22000 x 22000",
     [] { return fx::jpeg_with_size(arithmetic_flat(16, 16), 22000, 22000); }, nullptr, 0,
     "(image too large for its data)"},
    {"colour arithmetic JPEG 16 x 16 claiming 22000 x 22000",
     [] { return fx::jpeg_with_size(arithmetic_flat(16, 16, 3), 22000, 22000); }, nullptr, 0,
     "(image too large for its data)"},
    {"arithmetic JPEG 64 x 64 noisy claiming 22000 x 22000",
     [] { return fx::jpeg_with_size(arithmetic_busy(64, 64, false), 22000, 22000); }, nullptr, 0,
     "(image too large for its data)"},
    {"progressive arithmetic JPEG 64 x 64 noisy claiming 22000 x 22000",
     [] { return fx::jpeg_with_size(arithmetic_busy(64, 64, true), 22000, 22000); }, nullptr, 0,
     "(image too large for its data)"},
    {"arithmetic JPEG 1024 x 1024 noisy: scan cut at 50 %, EOI appended",
     [] { return scan_cut_short(arithmetic_busy(1024, 1024, false), 0.5); }, nullptr, 0, "(bad arithmetic code)"},
    {"the same, cut at 95 %", [] { return scan_cut_short(arithmetic_busy(1024, 1024, false), 0.95); }, nullptr, 0,
     "(bad arithmetic code)"},
    {"grey arithmetic JPEG 1024 x 1024 noisy: scan cut at 50 %",
     [] { return scan_cut_short(arithmetic_busy(1024, 1024, false, 0, 1), 0.5); }, nullptr, 0, "(scan data cut short)"},
    {"progressive arithmetic JPEG 1024 x 1024: last scan cut at 50 %",
     [] { return scan_cut_short(arithmetic_busy(1024, 1024, true), 0.5); }, nullptr, 0, "(scan data cut short)"},
    {"arithmetic JPEG 1024 x 768, restarts: scan cut at 50 %",
     [] { return scan_cut_short(arithmetic_busy(1024, 768, false, 64), 0.5); }, nullptr, 0,
     "(restart marker missing or out of order)"},
    {"WebP 64x48 lossy, cut to 50 %", [] { return cut_share(webp(64, 48), 0.5); }, nullptr, 0, "(truncated)"},
    {"WebP 64x48 lossy, last byte cut", [] { return cut(webp(64, 48), -1); }, nullptr, 0, "(truncated)"},
    {"WebP 64x48 lossless, cut to 90 %", [] { return cut_share(webp_lossless(64, 48), 0.9); }, nullptr, 0,
     "(truncated)"},
    {"WebP of its RIFF header alone", [] { return cut(webp(64, 48), 12); }, nullptr, 0, "(truncated)"},
    {"WebP 4x4 lossless claiming 16384 x 16384", [] { return webp_claiming(16384, 16384); }, nullptr, 0},
    {"AVIF 64x48, cut to 50 %", [] { return cut_share(avif(64, 48), 0.5); }, nullptr, 0, "(truncated)"},
    {"AVIF 64x48, last byte cut", [] { return cut(avif(64, 48), -1); }, nullptr, 0, "(truncated)"},
    {"AVIF 64x48 claiming 16384 x 16384", [] { return avif_claiming(16384, 16384); }, nullptr, 0,
     "larger than its coded picture"},
    {"AVIF 64x48 claiming 60000 x 60000", [] { return avif_claiming(60000, 60000); }, nullptr, 0, "too large"},
};

// Whole files of the same kinds are still images.
const hostile whole_files[] = {
    {"BMP 64x48 24-bit", [] { return fx::bmp24(64, 48); }, nullptr, 1},
    {"BMP 15x10 top-down", [] { return fx::bmp24(15, 10, true); }, nullptr, 1},
    {"BMP 8-bit palette", [] { return fx::bmp_indexed(16, 8, 8, fx::bytes(16, 0x80), fx::bytes(16 * 8, 1)); }, nullptr,
     1},
    {"baseline JPEG 96x64", [] { return fx::jpeg(96, 64); }, nullptr, 1},
    {"progressive JPEG 96x64", [] { return fx::jpeg(96, 64, 3, true); }, nullptr, 1},
    {"grey JPEG 1x1", [] { return fx::jpeg(1, 1, 1); }, nullptr, 1},
    {"flat JPEG 2000x8 (few bytes per block)", [] { return fx::jpeg(2000, 8, 1, false, 10); }, nullptr, 1},
    {"PNG 64x48", [] { return fx::png(64, 48, 6); }, nullptr, 1},
    {"arithmetic JPEG 512 x 512 noisy", [] { return arithmetic_busy(512, 512, false); }, nullptr, 1},
    {"progressive arithmetic JPEG 512 x 512 noisy", [] { return arithmetic_busy(512, 512, true); }, nullptr, 1},
    {"arithmetic JPEG 512 x 512 noisy, restarts", [] { return arithmetic_busy(512, 512, false, 16); }, nullptr, 1},
    {"WebP 64x48 lossy", [] { return webp(64, 48); }, nullptr, 1},
    {"WebP 64x48 lossless", [] { return webp_lossless(64, 48); }, nullptr, 1},
    {"AVIF 64x48", [] { return avif(64, 48); }, nullptr, 1},
};

// Runs the broken files and the whole ones through the same judge and the same bounds, so a loader
// that met the limits by refusing everything would fail on the second table.
TEST(Hostile, TruncationsAndImpossibleClaims) {
    testimg::temp_dir dir;
    printf("| %-44s | %6s | %10s | %10s | %s\n", "case", "result", "time", "peak RSS", "text");
    std::vector<const hostile *> cases;
    for (const hostile &h : truncations) cases.push_back(&h);
    for (const hostile &h : whole_files) cases.push_back(&h);
    for (const hostile *c : cases) {
        const hostile &h = *c;
        std::string in = dir / "in";
        fx::bytes file = h.make();
        // Holds every input to 1 MiB, so a slow or memory-hungry case can be put down to what the
        // file claims or unpacks to and not to its length. A larger one ends the test at once.
        ASSERT_LE(file.size(), 1u << 20) << h.name;
        testimg::write_file(in, file);
        tt::outcome o;
        // The 30 seconds only tell a hang from a slow run; the real bound of one second is checked
        // below, in timed builds.
        std::string problem = judge(in, dir / "out.png", h, 30, &o);
        print_row(h.name, o, o.text);
        EXPECT_EQ(problem, "") << h.name;
        if (timed) {
            EXPECT_LT(o.seconds, 1.0) << h.name;
            // Peak memory is counted in kB, so this is 64 MB. A 16000 x 16000 grey picture alone
            // has 256 million samples, so decoding it fully before refusing it would exceed this.
            EXPECT_LT(o.peak_rss_kb, 64 * 1024) << h.name;
        }
    }
}

// The sizes sit around 2^31 bytes. At 4 bytes a pixel 23170 x 23170 needs 2147395600, just under
// INT_MAX, while 23171 squared would pass it. At 8 bytes a pixel 2^28 - 1 pixels need 2147483640
// and fit, and 2^28 + 1 need 2147483656 and do not.
const hostile single_cases[] = {
    {"PNG declaring 30000 x 30000", [] { return fx::png_declaring(30000, 30000); }, nullptr, 0, "too large"},
    {"PNG declaring 65535 x 65535", [] { return fx::png_declaring(65535, 65535); }, nullptr, 0, "too large"},
    {"PNG declaring 23170 x 23170 (just fits)", [] { return fx::png_declaring(23170, 23170); }, nullptr, 0},
    {"16-bit PNG of 2^29 pixels (32768 x 16384)", [] { return png16_declaring(32768, 16384); }, nullptr, 0,
     "too large"},
    {"16-bit PNG of 2^29 - 1 pixels", [] { return png16_declaring(536870911, 1); }, nullptr, 0},
    {"16-bit PNG of 2^28 + 1 pixels (8 bytes a pixel past INT_MAX)", [] { return png16_declaring(268435457, 1); },
     nullptr, 0, "too large"},
    {"16-bit PNG of 2^28 - 1 pixels (its 16-bit buffer fits)", [] { return png16_declaring(268435455, 1); }, nullptr, 0,
     nullptr, "too large"},
    {"BMP declaring 30000 x 30000", [] { return fx::bmp_declaring(30000, 30000, 64); }, nullptr, 0, "too large"},
    {"BMP declaring 65535 x 65535", [] { return fx::bmp_declaring(65535, 65535, 64); }, nullptr, 0, "too large"},
    {"BMP of height 0", [] { return fx::bmp_declaring(16, 0, 64); }, nullptr, 0, "image has no pixels"},
    {"BMP of width 0", [] { return fx::bmp_declaring(0, 16, 64); }, nullptr, 0},
    {"BMP of height -10 (top-down)", [] { return fx::bmp24(15, 10, true); }, nullptr, 1},
    {"BMP of height -2147483648", [] { return fx::bmp_declaring(16, INT32_MIN, 64); }, nullptr, 0},
    {"JPEG declaring 65535 x 65535", [] { return fx::jpeg_with_size(fx::jpeg(16, 16), 65535, 65535); }, nullptr, 0,
     "too large"},
    {"progressive JPEG declaring 65535 x 65535",
     [] { return fx::jpeg_with_size(fx::jpeg(16, 16, 3, true), 65535, 65535); }, nullptr, 0, "too large"},
    {"JPEG of 0 x 16", [] { return fx::jpeg_with_size(fx::jpeg(16, 16), 0, 16); }, nullptr, 0},
    {"a directory", nullptr, "/tmp", 0, "cannot read"},
    {"/dev/null", nullptr, "/dev/null", 0, "cannot read"},
    {"/dev/zero", nullptr, "/dev/zero", 0, "cannot read"},
    {"a FIFO with no writer", nullptr, "FIFO", 0, "cannot read"},
};

TEST(Hostile, SingleCases) {
    testimg::temp_dir dir;
    std::string fifo = dir / "fifo.png";
    // A plain open for reading on a FIFO blocks until a writer comes, and none ever does here, so
    // a loader that simply opened it would be reported as a hang.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
    printf("| %-44s | %6s | %10s | %10s | %s\n", "case", "result", "time", "peak RSS", "text");
    for (const hostile &h : single_cases) {
        // Three sources of the path: a file written for the case, the FIFO made above, or the
        // table's path as it stands. Only the first is written to, so the directory and the
        // devices are used untouched.
        std::string in = h.make ? dir / "in" : strcmp(h.path, "FIFO") == 0 ? fifo : h.path;
        if (h.make) testimg::write_file(in, h.make());
        tt::outcome o;
        std::string problem = judge(in, dir / "out.png", h, 30, &o);
        print_row(h.name, o, o.text);
        EXPECT_EQ(problem, "") << h.name;
        if (timed) {
            EXPECT_LT(o.seconds, 2.0) << h.name << " should end at once";
        }
    }
}

// Every prefix of a small valid file, and single-byte changes at every
// offset of its headers, each run in-process inside one child per file.
struct family {
    const char *name;
    std::function<fx::bytes()> make;
};

// The pictures are kept tiny because the work grows with the file: one call for each prefix and
// five for each header byte.
const family families[] = {
    {"JPEG 32x24 baseline", [] { return fx::jpeg(32, 24); }},
    {"JPEG 33x17 progressive", [] { return fx::jpeg(33, 17, 3, true); }},
    {"JPEG 16x16 grey", [] { return fx::jpeg(16, 16, 1); }},
    {"JPEG 33x17 progressive arithmetic, restarts",
     [] {
         return testimg::encode_jpeg(fx::pattern(33, 17), {80, 3, true, false, true, 2});
     }},
    {"PNG 21x13 RGBA", [] { return fx::png(21, 13, 6); }},
    {"PNG 16x9 grey", [] { return fx::png(16, 9, 0); }},
    {"PNG 4x2 palette",
     [] {
         // Six palette bytes make two RGB colours. The ten data bytes are two rows of a filter
         // byte 0 and four indices: 0 1 0 1, then 1 1 0 0.
         return fx::png_indexed(4, 2, {1, 2, 3, 4, 5, 6}, {0, 0, 1, 0, 1, 0, 1, 1, 0, 0});
     }},
    {"BMP 15x10 24-bit", [] { return fx::bmp24(15, 10); }},
    {"WebP 21x13 lossy", [] { return webp(21, 13); }},
    {"WebP 21x13 lossless", [] { return webp_lossless(21, 13); }},
    {"AVIF 16x9", [] { return avif(16, 9); }},
};

// Runs every variant of one family inside a single child, so the timing
// and peak memory cover them all; prints each problem and returns their count.
tt::outcome run_variants(const std::string &in, const std::string &out, const std::vector<fx::bytes> &variants,
                         double *slowest) {
    // The child's variables are not visible to the parent, and its result is already used for the
    // number of problems, so the slowest time comes back through this pipe.
    int fds[2];
    if (pipe(fds) != 0) return {};
    tt::outcome o = tt::run_isolated(
        [&] {
            int problems = 0;
            double worst = 0;
            for (size_t i = 0; i < variants.size(); ++i) {
                testimg::write_file(in, variants[i]);
                // As in judge, this keeps the output of one variant from being taken for that of
                // the next.
                remove(out.c_str());
                // Times the library call alone; writing the input and verifying the output stay
                // outside the measurement.
                auto t0 = std::chrono::steady_clock::now();
                int r = tarvel_lossless(in.c_str(), out.c_str());
                worst = std::max(worst, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
                std::string p = tt::error_text_problem();
                // Each check runs only if the earlier ones found nothing, so a variant counts as
                // one problem at most and shows its first fault.
                if (p.empty()) p = tt::stats_problem();
                if (p.empty() && r != 0 && r != 1) p = "result " + std::to_string(r);
                if (p.empty() && r == 0 && !*tarvel_last_error()) p = "failure without a text";
                verify::image img;
                std::string why;
                if (p.empty() && r == 1 && !verify::read_output(out, verify::kind::png, &img, &why))
                    p = "success left an invalid PNG: " + why;
                if (!p.empty()) {
                    // The number is the position in the set as passed in. For a full set of
                    // prefixes it equals the prefix length; with 1 in 7 kept, variant 3 is the
                    // prefix of 21 bytes.
                    fprintf(stderr, "variant %zu: %s\n", i, p.c_str());
                    ++problems;
                }
            }
            // Eight bytes fit into the pipe's buffer, so the child does not wait for the parent,
            // which reads only after the child has ended.
            if (write(fds[1], &worst, sizeof worst) != sizeof worst) return -1;
            return problems;
        },
        1800);
    // Must come before the read: while the parent holds a write end, reading from a pipe that a
    // crashed child left empty would block forever. Once it is closed the read returns 0 and the
    // time is set to -1.
    close(fds[1]);
    if (read(fds[0], slowest, sizeof *slowest) != sizeof *slowest) *slowest = -1;
    close(fds[0]);
    return o;
}

// Returns 0 when the header cannot be read, which puts such a file among the small changes. A
// top-down BMP has a negative height; widening before the negation keeps INT32_MIN in range, and
// 13 x -16707326 gives 217195238.
int64_t declared_pixels(const fx::bytes &file) {
    int w = 0, h = 0;
    if (!verify::input_info(file.data(), file.size(), &w, &h)) return 0;
    return (int64_t)w * (h < 0 ? -(int64_t)h : h);
}

// Carries the set-aside files from EveryPrefixAndEveryHeaderByte to LargeHeaderChanges, which run
// in the same process. It is empty until the first has run, and it is a static inside a function
// so that it is made on first use.
std::vector<std::pair<std::string, std::vector<fx::bytes>>> &large_changes() {
    static std::vector<std::pair<std::string, std::vector<fx::bytes>>> sets;
    return sets;
}

TEST(Hostile, EveryPrefixAndEveryHeaderByte) {
    testimg::temp_dir dir;
    std::string in = dir / "in", out = dir / "out.png";
    for (const family &f : families) {
        fx::bytes file = f.make();
        std::vector<fx::bytes> prefixes;
        // Runs from the empty file to all but the last byte; the whole file is not among the
        // prefixes.
        for (size_t n = 0; n < file.size(); ++n) prefixes.emplace_back(file.begin(), file.begin() + (long)n);
        std::vector<fx::bytes> changed;
        // The reported header length may not exceed the file, as it sets the range of the index
        // below.
        size_t header = std::min(fx::header_length(file), file.size());
        for (size_t at = 0; at < header; ++at)
            for (unsigned char v : {(unsigned char)0x00, (unsigned char)0xFF, (unsigned char)(file[at] ^ 0x80),
                                    (unsigned char)(file[at] ^ 0x01), (unsigned char)'\n'}) {
                fx::bytes c = file;
                // The new value can equal the old one, as FF does on the first byte of a JPEG, so
                // some variants are still the valid file. That is why run_variants accepts 0 and 1
                // alike.
                c[at] = v;
                changed.push_back(c);
            }
        // Changes that make the header declare over a megapixel go to
        // HostileHeavy: the decoders make such images from nothing.
        std::vector<fx::bytes> small, large;
        // The limit is 1048576 pixels and the comparison is strict, so exactly 1024 x 1024 still
        // counts as small.
        for (auto &c : changed) (declared_pixels(c) > (1 << 20) ? large : small).push_back(std::move(c));
        // Sampling comes after the split, so the large set is handed on in full and its printed
        // count is exact.
        changed = sampled(std::move(small));
        prefixes = sampled(std::move(prefixes));
        large_changes().push_back({f.name, std::move(large)});
        // Goes over pointers, so the sets are not copied and the address tells which of the two is
        // running when the name and details are built.
        for (auto *set : {&prefixes, &changed}) {
            double slowest = 0;
            tt::outcome o = run_variants(in, out, *set, &slowest);
            std::string name = std::string(f.name) + (set == &prefixes ? ": every prefix" : ": header bytes changed");
            char detail[128];
            std::string count = std::to_string(set->size()) + " files" +
                                (sample_every > 1 ? " (1 in " + std::to_string(sample_every) + ")" : "");
            // The back() here is this family's own entry, added just above. Longer text is cut by
            // snprintf to fit the buffer.
            snprintf(detail, sizeof detail, "%s, slowest %.3f s%s", count.c_str(), slowest,
                     set == &changed ? (", " + std::to_string(large_changes().back().second.size()) +
                                        " more declare over 1 Mpx (heavy)")
                                           .c_str()
                                     : "");
            print_row(name.c_str(), o, detail);
            EXPECT_TRUE(o.finished) << name << (o.timed_out ? " hung" : " crashed");
            // The child returns how many variants had a problem, so 0 is the only pass; the lines
            // on stderr say which they were.
            EXPECT_EQ(o.result, 0) << name << ": problems in " << o.result << " files (listed above)";
            if (timed) {
                // Bounds the slowest single call and not the sum, which depends on how many
                // variants the family has. It is also -1 if no time came back, so a crash is
                // caught by the check on `finished`.
                EXPECT_LT(slowest, 1.0) << name;
            }
        }
    }
}

// The cases that take seconds or gigabytes: measured, not bounded.
const hostile heavy_cases[] = {
    {"BMP 23170 x 23170 declared, 54 bytes", [] { return fx::bmp_declaring(23170, 23170, 0); }},
    {"BMP 13 x -16707326 declared, 85 bytes", [] { return fx::bmp_declaring(13, -16707326, 31); }},
    {"deflate bomb: 20000 x 20000 grey PNG", [] { return fx::png_deflate_bomb(20000, 20000); }},
    {"JPEG 23170 x 23170 declared (baseline)", [] { return fx::jpeg_with_size(fx::jpeg(16, 16), 23170, 23170); }},
    {"JPEG 23170 x 23170 declared (progressive)",
     [] { return fx::jpeg_with_size(fx::jpeg(16, 16, 3, true), 23170, 23170); }},
    {"progressive JPEG 4096 x 4096, 10000 AC scans", [] { return fx::jpeg_scan_bomb(4096, 4096, 10000); }},
    {"PNG 16000 x 16000, 249 kB, whole", [] { return fx::png_deflate_bomb(16000, 16000); }, nullptr, 1},
    {"baseline JPEG 15000 x 15000, flat, whole", [] { return fx::jpeg_flat(15000, 15000, false); }, nullptr, 1},
    {"progressive JPEG 15000 x 15000, flat, whole", [] { return fx::jpeg_flat(15000, 15000, true); }, nullptr, 1},
};

// Needs the other test to have run earlier in the same process. With a filter that selects only
// HostileHeavy the list is empty and the test is skipped; the filter has to name both.
TEST(HostileHeavy, DISABLED_LargeHeaderChanges) {
    if (large_changes().empty()) GTEST_SKIP() << "run together with Hostile.EveryPrefixAndEveryHeaderByte";
    testimg::temp_dir dir;
    for (const auto &[name, set] : large_changes()) {
        // A family may have no header change that declares over a megapixel; it gets no row.
        if (set.empty()) continue;
        double slowest = 0;
        tt::outcome o = run_variants(dir / "in", dir / "out.png", set, &slowest);
        char detail[128];
        snprintf(detail, sizeof detail, "%zu files, slowest %.3f s", set.size(), slowest);
        print_row((name + ": header bytes changed, over 1 Mpx").c_str(), o, detail);
        EXPECT_TRUE(o.finished) << name;
        EXPECT_EQ(o.result, 0) << name;
    }
}

// Most entries leave `expect` at -1, so these cases check for a clean end and a valid result of
// either kind, and the table gives the cost.
TEST(HostileHeavy, DISABLED_Measured) {
    testimg::temp_dir dir;
    for (const hostile &h : heavy_cases) {
        std::string in = dir / "in";
        fx::bytes file = h.make();
        testimg::write_file(in, file);
        tt::outcome o;
        // Ten minutes instead of 30 seconds: a case fails on time only when it hangs or is far
        // beyond the seconds expected here.
        std::string problem = judge(in, dir / "out.png", h, 600, &o);
        char detail[256];
        snprintf(detail, sizeof detail, "input %zu bytes; %s", file.size(), o.text.c_str());
        print_row(h.name, o, detail);
        EXPECT_EQ(problem, "") << h.name;
    }
}

} // namespace
