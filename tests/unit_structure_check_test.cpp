// White-box units of the structural checks made before decoding: the
// deflate walk judged against zlib's own inflate, the image data size
// against what libpng writes, and the chunk and marker checks against
// changed files the decoders refuse.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "codecs/jpeg/check.h"
#include "codecs/png/check.h"
#include "fixtures.h"
#include "testimg.h"

using testimg::bytes;

namespace {

// ------------------------------------------------------------ deflate walk

enum class verdict { whole, truncated, corrupt };

const char *name_of(verdict v) {
    return v == verdict::whole ? "whole" : v == verdict::truncated ? "truncated" : "corrupt";
}

// zlib's judgement of a zlib stream: raw inflate of the deflate data after
// the two header bytes (whose rule is checked on its own), then the four
// bytes of the Adler-32 present. *length: what it inflated to.
verdict zlib_verdict(const bytes &z, uint64_t *length) {
    // An input with no room for the two header bytes leaves *length unset, so callers start it at
    // 0.
    if (z.size() < 2) return verdict::truncated;
    z_stream s;
    memset(&s, 0, sizeof s);
    // Negative window bits ask zlib for raw deflate with a 32 KiB window, so it neither reads a
    // header nor compares the Adler-32. That keeps its verdict to the same questions the walk
    // answers.
    if (inflateInit2(&s, -15) != Z_OK) throw std::runtime_error("inflateInit2");
    s.next_in = const_cast<unsigned char *>(z.data() + 2);
    s.avail_in = (uInt)(z.size() - 2);
    // The output is thrown away: each round overwrites the same 32 KiB, and total_out keeps the
    // count across rounds.
    unsigned char sink[1 << 15];
    int r = Z_OK;
    // Z_OK means progress was made and more may follow. A stream that ends too early runs out of
    // input, gets Z_BUF_ERROR and leaves the loop, to be reported as truncated by the last return.
    while (r == Z_OK) {
        s.next_out = sink;
        s.avail_out = sizeof sink;
        r = inflate(&s, Z_NO_FLUSH);
        if (r == Z_BUF_ERROR && s.avail_in == 0) break;
    }
    *length = s.total_out;
    // What raw inflate leaves unread after the final block is the trailer. A stream that lost its
    // last two bytes ends here with left = 2 and counts as truncated, though all its data
    // inflated.
    const uInt left = s.avail_in;
    inflateEnd(&s);
    if (r == Z_STREAM_END) return left >= 4 ? verdict::whole : verdict::truncated;
    // The first fault met decides: a stream that is both damaged and cut is corrupt if the damage
    // comes before the cut.
    if (r == Z_DATA_ERROR) return verdict::corrupt;
    return verdict::truncated;
}

verdict walk_verdict(const bytes &z, uint64_t *length) {
    // The largest possible limit turns the length check off, so that a long output can't be
    // mistaken for a corrupt stream in the comparison with zlib.
    const char *p = zlib_walk(z.data(), z.size(), UINT64_MAX, length);
    if (!p) return verdict::whole;
    // Every message other than "truncated" is folded into corrupt, because zlib's return codes
    // tell no finer difference.
    return strcmp(p, "truncated") == 0 ? verdict::truncated : verdict::corrupt;
}

bytes deflated(const bytes &raw, int level, int strategy) {
    z_stream s;
    memset(&s, 0, sizeof s);
    if (deflateInit2(&s, level, Z_DEFLATED, 15, 9, strategy) != Z_OK) throw std::runtime_error("deflateInit2");
    // The whole input is compressed by one deflate call with Z_FINISH, which reaches Z_STREAM_END
    // only if the buffer holds everything. deflateBound gives that size, and any other result
    // throws rather than hand a partial stream to a test.
    bytes out(deflateBound(&s, raw.size()) + 64);
    s.next_in = const_cast<unsigned char *>(raw.data());
    s.avail_in = (uInt)raw.size();
    s.next_out = out.data();
    s.avail_out = (uInt)out.size();
    if (deflate(&s, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// Inputs that give every kind of block: runs (long matches, far
// distances), text-like repeats, noise (stored blocks at level 0 and
// literal-heavy codes), and a mix.
std::vector<std::pair<std::string, bytes>> raw_inputs() {
    // The seed is fixed, so each run builds the same inputs and a failing variant can be found
    // again.
    std::mt19937 rng(7);
    bytes zeros(70000, 0), text, noise(20000), mixed;
    const char *words[] = {"tarvel ", "image ", "chunk ", "deflate ", "row ", "filter "};
    while (text.size() < 50000) {
        const char *w = words[rng() % 6];
        text.insert(text.end(), w, w + strlen(w));
    }
    for (auto &b : noise) b = (unsigned char)rng();
    // Forty slices of 1500 bytes, 60000 in all, taken in turn from noise, text and zeros, so the
    // statistics change within one stream. The start is below size - 2000, which keeps each slice
    // inside its source.
    for (int i = 0; i < 40; ++i) {
        const bytes &from = i % 3 == 0 ? noise : i % 3 == 1 ? text : zeros;
        size_t at = rng() % (from.size() - 2000);
        mixed.insert(mixed.end(), from.begin() + (long)at, from.begin() + (long)at + 1500);
    }
    // The last two are edge cases: {42} is one byte of value 42, not 42 bytes, and the empty input
    // still gives a valid stream, which the walk must call whole with length 0.
    return {{"zeros", zeros}, {"text", text}, {"noise", noise}, {"mixed", mixed}, {"one byte", {42}}, {"empty", {}}};
}

TEST(ZlibWalk, AgreesWithZlibOnWholeCutAndChangedStreams) {
    const int levels[] = {0, 1, 6, 9};
    // The strategies steer which codes and matches appear: Z_HUFFMAN_ONLY emits literals without
    // matches, Z_RLE matches at distance 1 only, and Z_FIXED keeps to the fixed codes. Level 0
    // stores the data whatever the strategy.
    const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FILTERED, Z_HUFFMAN_ONLY, Z_RLE, Z_FIXED};
    std::mt19937 rng(11);
    int compared = 0;
    for (const auto &[name, raw] : raw_inputs())
        for (int level : levels)
            for (int strategy : strategies) {
                SCOPED_TRACE(name + " level " + std::to_string(level) + " strategy " + std::to_string(strategy));
                const bytes z = deflated(raw, level, strategy);
                uint64_t length = 0;
                // The unchanged stream has to pass first, otherwise agreement on its variants
                // would say little.
                ASSERT_EQ(walk_verdict(z, &length), verdict::whole);
                EXPECT_EQ(length, raw.size());
                // Cuts everywhere in short streams, a sample in long ones;
                // single-bit changes after the header.
                std::vector<bytes> variants;
                // A stream of 300 bytes is cut at each length from 0 to 299, while one of 30000
                // bytes gets a step of 200 and so 150 cuts. Starting at 0 includes the empty input
                // and the lone header byte.
                const size_t step = z.size() < 400 ? 1 : z.size() / 150;
                for (size_t n = 0; n < z.size(); n += step) variants.emplace_back(z.begin(), z.begin() + (long)n);
                for (int i = 0; i < 60 && z.size() > 2; ++i) {
                    bytes c = z;
                    // The index starts at 2 because zlib_verdict skips the header while the walk
                    // checks it, so a flip there would make the two differ. Flips in the last four
                    // bytes are fine: both sides only ask whether the Adler-32 is present.
                    c[2 + rng() % (c.size() - 2)] ^= (unsigned char)(1u << (rng() % 8));
                    variants.push_back(c);
                }
                for (const bytes &v : variants) {
                    uint64_t ours = 0, theirs = 0;
                    const verdict a = walk_verdict(v, &ours), b = zlib_verdict(v, &theirs);
                    // The verdicts are compared as words so that a failure prints "truncated" or
                    // "corrupt" instead of a number.
                    ASSERT_EQ(std::string(name_of(a)), name_of(b)) << "variant of " << v.size() << " bytes";
                    // On a refused stream the two may stop at different points, so their lengths
                    // are comparable only when both call it whole.
                    if (a == verdict::whole) {
                        EXPECT_EQ(ours, theirs);
                    }
                    ++compared;
                }
            }
    // Guards against loops that silently compare nothing. The 6 inputs, 4 levels and 5 strategies
    // give 120 streams with 60 bit flips each, 7200 variants before the cuts are counted.
    EXPECT_GT(compared, 1000);
}

TEST(ZlibWalk, HeaderRuleAndDistancesAndLimit) {
    // At level 9 the header is 0x78 0xDA. Read as one big-endian number that is 30938 = 998 * 31,
    // and a zlib header must be a multiple of 31; flipping the lowest bit of the second byte gives
    // 30939, remainder 1.
    const bytes z = deflated(bytes(1000, 'a'), 9, Z_DEFAULT_STRATEGY);
    uint64_t length = 0;
    struct row {
        const char *what;
        std::function<void(bytes &)> change;
        const char *want;
    } rows[] = {
        {"not deflate", [](bytes &b) { b[0] = (unsigned char)((b[0] & 0xF0) | 7); }, "corrupt image data"},
        {"window above 32 KiB", [](bytes &b) { b[0] = (unsigned char)(0x80 | (b[0] & 15)); }, "corrupt image data"},
        {"check bits wrong", [](bytes &b) { b[1] ^= 1; }, "corrupt image data"},
        {"preset dictionary", [](bytes &b) { b[1] = (unsigned char)(b[1] | 0x20); }, "corrupt image data"},
        {"no Adler-32", [](bytes &b) { b.resize(b.size() - 4); }, "truncated"},
        {"half the Adler-32", [](bytes &b) { b.resize(b.size() - 2); }, "truncated"},
    };
    for (const row &r : rows) {
        // Each change works on a fresh copy, so the rows don't build on one another.
        bytes b = z;
        r.change(b);
        const char *got = zlib_walk(b.data(), b.size(), UINT64_MAX, &length);
        EXPECT_STREQ(got ? got : "whole", r.want) << r.what;
    }
    // A fixed-code block: literal 'a', then a match of distance 2 when only
    // one byte exists.
    // Bits, least significant first: BFINAL 1, BTYPE 01; literal 'a' (0x61:
    // code 0x30 + 0x61 in 8 bits); length 3 (code 257: 0000001); distance
    // code 1 (distance 2, 5 bits 00001); end of block (0000000).
    auto fixed_block = [](int distance_code) {
        std::vector<int> bits = {1, 1, 0};
        auto put_code = [&](unsigned code, int n) {
            // Huffman codes enter the stream from their top bit down, although the bits of each
            // byte are filled from the lowest up. Pushing a code the other way round would spell a
            // different symbol.
            for (int i = n - 1; i >= 0; --i) bits.push_back((code >> i) & 1);
        };
        put_code(0x30 + 'a', 8);
        put_code(1, 7);
        put_code((unsigned)distance_code, 5);
        put_code(0, 7);
        // A valid zlib header, 0x789C = 30876 = 996 * 31, so that the walk gets past it and judges
        // the block itself.
        bytes out = {0x78, 0x9C};
        // The block takes 3 + 8 + 7 + 5 + 7 = 30 bits, hence four bytes with two zero bits of
        // padding. For distance code 0 they are 4B 04 02 00; distance code 1 changes only the
        // third byte, to 42.
        for (size_t i = 0; i < bits.size(); i += 8) {
            unsigned char v = 0;
            for (size_t k = 0; k < 8 && i + k < bits.size(); ++k) v |= (unsigned char)(bits[i + k] << k);
            out.push_back(v);
        }
        // These four bytes fill the Adler-32's place without being the real sum. The near stream
        // is expected to pass all the same, because only their presence is checked.
        out.insert(out.end(), 4, 0);
        return out;
    };
    // Distance code 0 means one byte back: the literal 'a' and three copies of it make the 4 bytes
    // expected below. Distance code 1 reaches two bytes back, before the start of the output.
    const bytes near = fixed_block(0), far = fixed_block(1);
    EXPECT_EQ(zlib_walk(near.data(), near.size(), UINT64_MAX, &length), nullptr);
    EXPECT_EQ(length, 4u);
    EXPECT_STREQ(zlib_walk(far.data(), far.size(), UINT64_MAX, &length), "corrupt image data");
    uint64_t theirs = 0;
    // Asking zlib about the same two streams shows that the hand-made bits mean what they are
    // meant to, independently of the walk.
    EXPECT_EQ(zlib_verdict(near, &theirs), verdict::whole);
    EXPECT_EQ(zlib_verdict(far, &theirs), verdict::corrupt);
    // The walk stops once the output passes the limit.
    const bytes big = deflated(bytes(100000, 0), 9, Z_DEFAULT_STRATEGY);
    // The limit is inclusive: an output of 100000 bytes is refused at 99999 and accepted at
    // exactly 100000.
    EXPECT_STREQ(zlib_walk(big.data(), big.size(), 99999, &length), "image data too long");
    EXPECT_EQ(zlib_walk(big.data(), big.size(), 100000, &length), nullptr);
}

// ------------------------------------------------------------ PNG

bytes read_bytes(const std::string &path) { return testimg::read_file(path); }

// The zlib stream of a PNG's IDAT chunks, joined.
bytes idat_stream(const bytes &png) {
    bytes z;
    // Chunks start after the 8-byte signature, and each takes 12 bytes besides its data: length,
    // type and CRC. The lengths are trusted and no CRC is compared, so the file must have intact
    // chunk framing.
    for (size_t at = 8; at + 12 <= png.size();) {
        size_t len = (size_t)png[at] << 24 | (size_t)png[at + 1] << 16 | (size_t)png[at + 2] << 8 | png[at + 3];
        if (memcmp(&png[at + 4], "IDAT", 4) == 0)
            z.insert(z.end(), png.begin() + (long)at + 8, png.begin() + (long)(at + 8 + len));
        at += 12 + len;
    }
    return z;
}

TEST(PngImageDataSize, MatchesWhatLibpngWrites) {
    testimg::temp_dir dir;
    struct layout {
        int colour_type, depth;
    } layouts[] = {{0, 1}, {0, 2}, {0, 4}, {0, 8}, {0, 16}, {2, 8}, {2, 16},
                   {3, 1}, {3, 4}, {3, 8}, {4, 8}, {4, 16}, {6, 8}, {6, 16}};
    const int sizes[][2] = {{1, 1}, {1, 9}, {9, 1}, {3, 5}, {7, 7}, {8, 8}, {13, 3}, {33, 17}};
    for (const layout &l : layouts)
        for (const auto &s : sizes)
            for (bool interlaced : {false, true}) {
                testimg::png_layout p;
                p.width = s[0];
                p.height = s[1];
                p.bit_depth = l.depth;
                p.colour_type = l.colour_type;
                p.interlaced = interlaced;
                // Grey and palette pixels have one sample, grey with alpha two, RGB three and RGBA
                // four.
                const int channels = l.colour_type == 2 ? 3 : l.colour_type == 4 ? 2 : l.colour_type == 6 ? 4 : 1;
                // Rows are packed and rounded up to whole bytes: 9 pixels of 1 bit take (9 + 7) /
                // 8 = 2 bytes. The filter byte that leads each row in the file is not part of this
                // buffer, but it does count in the inflated size.
                p.rows.assign((size_t)p.height * (((size_t)p.width * channels * l.depth + 7) / 8), 0x01);
                // At depth 8 the palette has just 16 entries instead of 256. That is enough, since
                // rows filled with 0x01 use no index above 1.
                if (l.colour_type == 3) p.palette.assign(3 * (size_t)(1 << std::min(l.depth, 4)), 0x40);
                const std::string path = dir / "layout.png";
                testimg::write_png_layout(path, p);
                const bytes file = read_bytes(path);
                uint64_t inflated = 0;
                // The inflated length of what libpng really wrote is the reference, so the
                // expected size doesn't come from a second copy of the formula.
                ASSERT_EQ(zlib_verdict(idat_stream(file), &inflated), verdict::whole);
                EXPECT_EQ(
                    png_image_data_size((uint32_t)p.width, (uint32_t)p.height, l.depth, l.colour_type, interlaced),
                    inflated)
                    << "type " << l.colour_type << " depth " << l.depth << " " << s[0] << "x" << s[1]
                    << (interlaced ? " interlaced" : "");
                EXPECT_EQ(png_structure_problem(file.data(), (int64_t)file.size()), nullptr);
            }
    // A result of 0 marks a combination of depth and colour type that PNG doesn't have; a real
    // picture needs at least a filter byte and one byte of pixels.
    EXPECT_EQ(png_image_data_size(10, 10, 3, 0, 0), 0u) << "depth 3 is no PNG depth";
    EXPECT_EQ(png_image_data_size(10, 10, 16, 3, 0), 0u) << "no 16-bit palette";
    // Almost 2^62 pixels of 8 bytes each come to about 2^65 bytes, more than 64 bits hold. A
    // wrapped product could look like a small, plausible size.
    EXPECT_EQ(png_image_data_size(0x7FFFFFFF, 0x7FFFFFFF, 16, 6, 1), UINT64_MAX) << "saturates";
}

size_t chunk_at(const bytes &f, const char *type, int nth = 0) {
    for (size_t at = 8; at + 12 <= f.size();) {
        size_t len = (size_t)f[at] << 24 | (size_t)f[at + 1] << 16 | (size_t)f[at + 2] << 8 | f[at + 3];
        // nth counts down only when the type matches, because && stops before the decrement
        // otherwise; nth = 2 thus finds the third chunk of that type. The offset returned is that
        // of the length field, four bytes before the type.
        if (memcmp(&f[at + 4], type, 4) == 0 && nth-- == 0) return at;
        at += 12 + len;
    }
    // Callers use the result as an offset without testing it, so the chunk asked for has to exist.
    return std::string::npos;
}

size_t chunk_end(const bytes &f, size_t at) {
    return at + 12 + ((size_t)f[at] << 24 | (size_t)f[at + 1] << 16 | (size_t)f[at + 2] << 8 | f[at + 3]);
}

bytes with_chunk(bytes f, size_t at, const bytes &chunk) {
    // `at` must lie on a chunk boundary, such as an offset from chunk_at or chunk_end, or the
    // insertion would break the framing of the chunk it falls into. The file is taken by value, so
    // the caller's copy stays whole.
    f.insert(f.begin() + (long)at, chunk.begin(), chunk.end());
    return f;
}

bytes without(bytes f, size_t at) {
    f.erase(f.begin() + (long)at, f.begin() + (long)chunk_end(f, at));
    return f;
}

// A PNG of w x h grey rows whose IDAT holds `scanlines`, split in two
// chunks when asked.
bytes grey_png(uint32_t w, uint32_t h, const bytes &scanlines, bool split = false) {
    bytes z = deflated(scanlines, 6, Z_DEFAULT_STRATEGY);
    // The height in the header isn't checked against the scanlines, which lets a test declare more
    // or fewer rows than the data holds.
    bytes f = fx::png_raw(w, h, 8, 0, scanlines);
    if (!split) return f;
    size_t idat = chunk_at(f, "IDAT");
    bytes g(f.begin(), f.begin() + (long)idat);
    // The stream is cut after 5 bytes with an empty chunk between the halves, so a reader has to
    // carry its state across chunk borders and accept a chunk that adds nothing. The signature and
    // IHDR come from the unsplit file, and IEND is added again.
    for (const bytes &c : {fx::png_chunk("IDAT", bytes(z.begin(), z.begin() + 5)), fx::png_chunk("IDAT", {}),
                           fx::png_chunk("IDAT", bytes(z.begin() + 5, z.end())), fx::png_chunk("IEND", {})})
        g.insert(g.end(), c.begin(), c.end());
    return g;
}

TEST(PngStructure, ChunksAndImageData) {
    const bytes rows8x4 = [] {
        bytes r;
        for (int y = 0; y < 4; ++y) {
            // The leading 0 is the filter byte, making each row 9 bytes and the picture 36.
            // Declared as 5 rows the same data is short of 45, and as 3 rows it exceeds 27.
            r.push_back(0);
            for (int x = 0; x < 8; ++x) r.push_back((unsigned char)(x * 30 + y));
        }
        return r;
    }();
    const bytes base = grey_png(8, 4, rows8x4);
    // The palette has two colours, and the ten data bytes are two rows of one filter byte and four
    // indices.
    const bytes palette = fx::png_indexed(4, 2, {1, 2, 3, 4, 5, 6}, {0, 0, 1, 0, 1, 0, 1, 1, 0, 0});
    const bytes rgb = fx::png(8, 8, 2);
    const size_t idat = chunk_at(base, "IDAT"), iend = chunk_at(base, "IEND");
    const bytes text = fx::png_chunk("tEXt", {'a', 0, 'b'});
    struct row {
        const char *what;
        bytes file;
        const char *want; // null: whole
    };
    bytes crc_anc = with_chunk(base, idat, text);
    // Changes a data byte of the inserted tEXt chunk and leaves its CRC stale. The file must still
    // pass: a bad checksum is tolerated in an ancillary chunk, but not in IDAT.
    crc_anc[idat + 9] ^= 1;
    bytes crc_idat = base;
    // The last byte of the chunk belongs to its CRC, so the image data stays intact and only the
    // checksum can be the reason for refusal.
    crc_idat[chunk_end(base, idat) - 1] ^= 1;
    bytes bad_ihdr = base;
    bad_ihdr[8 + 8 + 8] = 3; // depth 3
    // Without a mended CRC the refusal could come from the checksum and would not show that the
    // depth is checked.
    fx::png_mend_crc(bad_ihdr, 8);
    bytes bad_type = base;
    // The first letter of IEND becomes a digit. Its CRC no longer matches either, so the expected
    // message requires the type to be judged before the checksum.
    bad_type[iend + 4] = '1';
    // The offset 33 in these rows is the first chunk boundary after IHDR: 8 bytes of signature
    // plus 12 of framing and 13 of data.
    const row rows[] = {
        {"whole", base, nullptr},
        {"IDAT split in three, one empty", grey_png(8, 4, rows8x4, true), nullptr},
        {"ancillary chunk before and after IDAT", with_chunk(with_chunk(base, iend, text), idat, text), nullptr},
        {"ancillary chunk with a wrong CRC", crc_anc, nullptr},
        {"bytes after IEND",
         [&] {
             bytes b = base;
             b.insert(b.end(), {1, 2, 3});
             return b;
         }(),
         nullptr},
        {"palette image", palette, nullptr},
        {"IDAT CRC wrong", crc_idat, "invalid chunk checksum"},
        {"no IEND", bytes(base.begin(), base.begin() + (long)iend), "truncated"},
        {"cut inside IEND", bytes(base.begin(), base.end() - 1), "truncated"},
        {"signature only", bytes(base.begin(), base.begin() + 8), "truncated"},
        {"IHDR not first", with_chunk(base, 8, text), "chunks out of order"},
        {"two IHDR", with_chunk(base, 33, bytes(base.begin() + 8, base.begin() + 33)), "chunks out of order"},
        {"IHDR depth 3", bad_ihdr, "invalid IHDR"},
        {"IDAT run broken by a chunk",
         with_chunk(grey_png(8, 4, rows8x4, true), chunk_at(grey_png(8, 4, rows8x4, true), "IDAT", 2), text),
         "chunks out of order"},
        {"unknown critical chunk before IDAT", with_chunk(base, idat, fx::png_chunk("CRIT", {})),
         "unknown critical chunk"},
        {"unknown critical chunk after IDAT", with_chunk(base, iend, fx::png_chunk("CRIT", {})),
         "unknown critical chunk"},
        {"chunk type not letters", bad_type, "invalid chunk type"},
        {"no IDAT", without(base, idat), "no image data"},
        {"IEND with data",
         [&] {
             bytes b = bytes(base.begin(), base.begin() + (long)iend);
             bytes e = fx::png_chunk("IEND", {0});
             b.insert(b.end(), e.begin(), e.end());
             return b;
         }(),
         "invalid IEND"},
        {"palette image without PLTE", without(palette, chunk_at(palette, "PLTE")), "missing palette"},
        {"PLTE after IDAT", with_chunk(rgb, chunk_at(rgb, "IEND"), fx::png_chunk("PLTE", {1, 2, 3})),
         "chunks out of order"},
        {"PLTE in a grey image", with_chunk(base, idat, fx::png_chunk("PLTE", {1, 2, 3})), "chunks out of order"},
        {"PLTE of 4 bytes", with_chunk(rgb, 33, fx::png_chunk("PLTE", {1, 2, 3, 4})), "invalid palette"},
        {"two PLTE", with_chunk(palette, chunk_at(palette, "PLTE"), fx::png_chunk("PLTE", {1, 2, 3})),
         "chunks out of order"},
        {"image data a row short", grey_png(8, 5, rows8x4), "image data too short"},
        {"image data a row long", grey_png(8, 3, rows8x4), "image data too long"},
    };
    for (const row &r : rows) {
        const char *got = png_structure_problem(r.file.data(), (int64_t)r.file.size());
        // Null means no problem was found; it is shown as "whole" on both sides so that a mismatch
        // prints readable text.
        EXPECT_STREQ(got ? got : "whole", r.want ? r.want : "whole") << r.what;
    }
}

// Every compressed byte of a valid file after the zlib header is walked: a change to any of them
// (its CRC mended) is either still a stream of the right length, or refused.
// zlib decides which.
TEST(PngStructure, EveryIdatByteChangedAgreesWithZlib) {
    const bytes file = fx::png(21, 13, 6);
    const size_t idat = chunk_at(file, "IDAT");
    const size_t len = chunk_end(file, idat) - idat - 12;
    // 13 rows of one filter byte and 21 * 4 pixel bytes: 13 * 85 = 1105.
    const uint64_t expected = png_image_data_size(21, 13, 8, 6, 0);
    // Starts after the two header bytes, which zlib_verdict does not judge. The range runs through
    // the Adler-32 at the end, where a flip leaves the file accepted by both sides.
    for (size_t i = 2; i < len; ++i)
        for (unsigned char flip : {0x01, 0x10, 0x80}) {
            bytes b = file;
            b[idat + 8 + i] ^= flip;
            // With a stale CRC the chunk checksum would refuse each changed file, and the deflate
            // walk would never be put to the test.
            fx::png_mend_crc(b, idat);
            uint64_t theirs = 0;
            // A changed stream can still inflate cleanly to another length. That counts as refused
            // here, since the image data must fill the picture exactly.
            const bool zlib_whole = zlib_verdict(idat_stream(b), &theirs) == verdict::whole && theirs == expected;
            const char *got = png_structure_problem(b.data(), (int64_t)b.size());
            EXPECT_EQ(got == nullptr, zlib_whole)
                << "byte " << i << " ^ " << (int)flip << ": " << (got ? got : "whole");
        }
}

// ------------------------------------------------------------ JPEG

// Where the segment with this marker starts (its 0xFF), the nth of them.
size_t segment_at(const bytes &j, unsigned char marker, int nth = 0) {
    // A plain search of the bytes after SOI, not a walk by segment lengths: the same two bytes
    // inside an earlier segment's data would match too. It suits fixtures where that doesn't
    // happen.
    for (size_t i = 2; i + 1 < j.size(); ++i)
        if (j[i] == 0xFF && j[i + 1] == marker && nth-- == 0) return i;
    return std::string::npos;
}

TEST(JpegStructure, TablesFrameAndScans) {
    testimg::temp_dir dir;
    const bytes base = fx::jpeg(32, 24);
    const bytes prog = fx::jpeg(33, 17, 3, true);
    const size_t dqt = segment_at(base, 0xDB), sof = segment_at(base, 0xC0), dht = segment_at(base, 0xC4),
                 sos = segment_at(base, 0xDA);
    ASSERT_NE(sos, std::string::npos);
    // Takes the file by value and returns it, so calls can be nested when a case needs two bytes
    // changed.
    auto changed = [](bytes b, size_t at, unsigned char v) {
        b[at] = v;
        return b;
    };
    bytes dri = {0xFF, 0xDD, 0x00, 0x04, 0x00, 0x02};
    bytes dri_bad = {0xFF, 0xDD, 0x00, 0x05, 0x00, 0x02, 0x00};
    bytes no_dqt = base;
    // A segment's length counts its own two bytes but not the two of the marker, hence the extra
    // 2.
    no_dqt.erase(no_dqt.begin() + (long)dqt, no_dqt.begin() + (long)(dqt + 2 + (base[dqt + 2] << 8 | base[dqt + 3])));
    struct row {
        const char *what;
        bytes file;
        const char *want;
        bool decoder_refuses; // libjpeg refuses it too (else the check alone does)
    };
    // Offsets count from the marker's 0xFF, and the segment's content begins at 4. In the frame
    // header the component count is at 9, and each component takes three bytes from 10 on: id,
    // sampling and table, so 11 and 14 are the first two sampling bytes. In a one-component scan
    // header Ss and Se are at 7 and 8.
    const row rows[] = {
        {"baseline", base, nullptr, false},
        {"progressive", prog, nullptr, false},
        {"grey", fx::jpeg(16, 16, 1), nullptr, false},
        {"restart interval", with_chunk(base, sos, dri), nullptr, false},
        {"flat, hand-coded baseline", fx::jpeg_flat(64, 48, false), nullptr, false},
        {"flat, hand-coded progressive", fx::jpeg_flat(64, 48, true), nullptr, false},
        {"arithmetic", testimg::encode_jpeg(fx::pattern(24, 16), {80, 3, false, false, true}), nullptr, false},
        {"DQT index 4", changed(base, dqt + 4, 0x04), "invalid quantization table", true},
        {"DQT precision 2", changed(base, dqt + 4, 0x20), "invalid quantization table", true},
        {"DQT 15 before EOI",
         fx::jpeg_before_eoi(base,
                             [] {
                                 // 2 marker bytes and a length of 0x43 = 67 make 69: the length
                                 // itself, one byte of precision and index, and 64 table values.
                                 // 0x0F means 8-bit precision and index 15, where the highest
                                 // allowed is 3.
                                 bytes s(69, 1);
                                 s[0] = 0xFF, s[1] = 0xDB, s[2] = 0, s[3] = 0x43, s[4] = 0x0F;
                                 return s;
                             }()),
         "invalid quantization table", true},
        {"DHT class 2", changed(base, dht + 4, 0x20), "invalid Huffman table", true},
        {"DHT index 4", changed(base, dht + 4, 0x04), "invalid Huffman table", true},
        {"DHT of more than 256 codes", changed(base, dht + 5, 0xFF), "invalid Huffman table", true},
        {"restart interval of 3 bytes", with_chunk(base, sos, dri_bad), "invalid restart interval", true},
        {"second frame header", with_chunk(base, sos, bytes(base.begin() + (long)sof, base.begin() + (long)(sof + 19))),
         "more than one frame", true},
        {"frame of 5 components", changed(base, sof + 9, 5), "invalid frame header", true},
        {"sampling factor 0", changed(base, sof + 11, 0x01), "invalid frame header", true},
        {"fractional sampling (3 x 1 and 2 x 1)", changed(changed(base, sof + 11, 0x31), sof + 14, 0x21),
         "fractional sampling", true},
        {"frame quantization table 3, never defined", changed(base, sof + 12, 3), "undefined quantization table", true},
        {"no DQT", no_dqt, "undefined quantization table", true},
        {"scan of component 9", changed(base, sos + 5, 9), "scan of a component not in the frame", true},
        {"scan table index 4", changed(base, sos + 6, 0x04), "invalid scan header", true},
        {"scan header one byte short", changed(base, sos + 3, (unsigned char)(base[sos + 3] - 1)),
         "invalid scan header", true},
        {"progressive AC scan of Ss 5, Se 2",
         changed(changed(prog, segment_at(prog, 0xDA, 1) + 7, 5), segment_at(prog, 0xDA, 1) + 8, 2),
         "invalid progressive scan", true},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        const char *got = jpeg_structure_problem(r.file.data(), (int64_t)r.file.size());
        // The exact message is compared, so a file refused for some other reason than the one in
        // its row still fails.
        EXPECT_STREQ(got ? got : "whole", r.want ? r.want : "whole");
        const std::string path = dir / "in.jpg";
        testimg::write_file(path, r.file);
        testimg::decoded d = testimg::read_jpeg(path);
        // A file the check lets through must also decode, which ties the accepted rows to libjpeg
        // and not just to the check's own opinion.
        if (!r.want) {
            EXPECT_TRUE(d.ok) << d.error;
        }
        if (r.decoder_refuses) {
            EXPECT_FALSE(d.ok) << "libjpeg decodes it: the check would refuse a file it reads";
        }
    }
}

} // namespace
