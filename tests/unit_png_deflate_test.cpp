// The split final compression of the PNG writer: segments compressed apart
// and joined into one zlib stream, checked by inflating with zlib and by
// decoding the PNG files with libpng; the thorough compressor; the palette
// chain order.
#include "codecs/png/deflate_mt.h"
#include "codecs/png/filters.h"
#include "codecs/png/palette_order.h"
#include "codecs/png/png.h"
#include "codecs/png/squeeze.h"
#include "failalloc.h"

#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "testimg.h"

namespace {

using bytes = std::vector<unsigned char>;

uint32_t next_random(uint32_t &s) {
    s = s * 1664525u + 1013904223u;
    return s >> 8;
}

// Data of the kinds that make libdeflate choose each block type: random
// bytes (stored blocks), a few bytes (static codes), long runs and a smooth
// ramp with some noise (dynamic codes, long matches).
bytes make_data(const std::string &kind, size_t n) {
    bytes d(n);
    uint32_t s = 12345;
    for (size_t i = 0; i < n; ++i) {
        if (kind == "random")
            d[i] = (unsigned char)next_random(s);
        else if (kind == "runs")
            d[i] = (unsigned char)((i / 1000) % 3 == 0 ? 0 : (i / 1000) & 0xFF);
        else
            d[i] = (unsigned char)((i >> 6) + (next_random(s) & 3));
    }
    return d;
}

bytes inflate_all(const unsigned char *z, size_t size, size_t expected, int *result) {
    bytes out(expected + 1);
    uLongf out_size = (uLongf)out.size();
    *result = uncompress(out.data(), &out_size, z, (uLong)size);
    out.resize(out_size);
    return out;
}

struct split_case {
    const char *kind;
    size_t size;
    int level;
};

TEST(SplitDeflate, EverySegmentCountInflatesToTheInput) {
    const split_case cases[] = {
        {"ramp", 300000, 1}, {"ramp", 300000, 6}, {"ramp", 200000, 12}, {"random", 200000, 6}, {"runs", 250000, 12},
        {"ramp", 7, 12},     {"random", 3, 6},    {"ramp", 0, 12},      {"random", 70000, 1},
    };
    for (const split_case &c : cases) {
        const bytes data = make_data(c.kind, c.size);
        for (int segments = 1; segments <= 8; ++segments) {
            SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.size) + " bytes, level " +
                         std::to_string(c.level) + ", " + std::to_string(segments) + " segments");
            const size_t room = c.size + c.size / 8 + 64 * (size_t)segments + 64;
            bytes out(room + 32);
            size_t n =
                zlib_compress_segments(data.data(), data.size(), c.level, segments, segments, out.data(), room, 32);
            ASSERT_GT(n, 0u);
            ASSERT_LE(n, room);
            int result = 0;
            bytes back = inflate_all(out.data(), n, data.size(), &result);
            ASSERT_EQ(result, Z_OK);
            EXPECT_TRUE(back == data);
            // Asked for its size alone, the split tells at most a few bytes
            // a segment more than the stream takes.
            size_t told = zlib_compress_segments(data.data(), data.size(), c.level, segments, 3, nullptr, room, 32);
            EXPECT_GE(told, n);
            EXPECT_LE(told, n + 5 * (size_t)segments);
            // A room one byte short of the stream is refused.
            bytes small(n - 1 + 32);
            EXPECT_EQ(zlib_compress_segments(data.data(), data.size(), c.level, segments, 1, small.data(), n - 1, 32),
                      0u);
        }
    }
}

TEST(SplitDeflate, LastBlockOfACutOrDamagedStreamIsRefused) {
    const bytes data = make_data("ramp", 100000);
    libdeflate_compressor *c = libdeflate_alloc_compressor(6);
    ASSERT_NE(c, nullptr);
    bytes z(libdeflate_deflate_compress_bound(c, data.size()));
    const size_t n = libdeflate_deflate_compress(c, data.data(), data.size(), z.data(), z.size());
    libdeflate_free_compressor(c);
    ASSERT_GT(n, 0u);
    size_t start = 0, end = 0;
    ASSERT_TRUE(deflate_last_block(z.data(), n, &start, &end));
    EXPECT_LT(start, end);
    EXPECT_LE(end, 8 * n);
    EXPECT_GT(end, 8 * (n - 1));
    for (size_t cut : {(size_t)0, (size_t)1, n / 3, n - 1})
        EXPECT_FALSE(deflate_last_block(z.data(), cut, &start, &end)) << "cut at " << cut;
    // A block type that does not exist.
    bytes bad = z;
    bad[0] |= 6;
    EXPECT_FALSE(deflate_last_block(bad.data(), n, &start, &end));
}

// The split follows the size alone: every segment but a lone one holds at
// least three quarters of the size aimed at (the finer size from
// deflate_fine_from on), data of one and a half times it is split, and the
// threads change nothing.
TEST(SplitDeflate, SegmentsFollowTheSizeNotTheThreads) {
    for (size_t n : {(size_t)1000, deflate_min_segment - 1, deflate_min_segment * 3 / 2, deflate_min_segment * 3 + 1,
                     deflate_fine_from - 1, deflate_fine_from, deflate_fine_from + deflate_fine_segment * 3 + 5,
                     deflate_min_segment * 40, deflate_min_segment * 1000}) {
        const int k = deflate_segments(n, 1);
        for (int threads : {2, 8, 64}) EXPECT_EQ(deflate_segments(n, threads), k) << n;
        EXPECT_GE(k, 1);
        EXPECT_LE(k, max_segments);
        if (k > 1) {
            EXPECT_GE(n / (size_t)k, (n < deflate_fine_from ? deflate_min_segment : deflate_fine_segment) / 4 * 3) << n;
        }
    }
    EXPECT_EQ(deflate_segments(deflate_min_segment * 3 / 2 - 1, 1), 1);
    EXPECT_EQ(deflate_segments(deflate_min_segment * 3 / 2, 1), 2);
    // From the finer split on, data has more and smaller segments than just
    // short of it.
    EXPECT_GT(deflate_segments(deflate_fine_from, 1), deflate_segments(deflate_fine_from - 1, 1));
}

// The summed sizes of parts compressed by workers that share one compressor
// and one output block each: every part is sized as libdeflate sizes it on
// its own, whatever the threads, with parts of very unequal lengths (the
// block must hold the longest) and more parts than threads; a failed
// allocation anywhere gives 0.
TEST(SplitDeflate, SizeOfPartsIsEachPartsOwnSizeOnAnyThreads) {
    const bytes data = make_data("ramp", 700000);
    const bytes noise = make_data("random", 700000);
    const size_t offsets[] = {0, 5, 300000, 10, 650000, 1};
    const size_t lengths[] = {1, 290000, 400000, 7, 50000, 699999};
    constexpr int count = 6;
    for (const bytes *in : {&data, &noise}) {
        for (int level : {1, 12}) {
            libdeflate_compressor *c = libdeflate_alloc_compressor(level);
            ASSERT_NE(c, nullptr);
            size_t expected = 0;
            for (int i = 0; i < count; ++i) {
                bytes z(libdeflate_zlib_compress_bound(c, lengths[i]));
                expected += libdeflate_zlib_compress(c, in->data() + offsets[i], lengths[i], z.data(), z.size());
            }
            libdeflate_free_compressor(c);
            for (int threads : {1, 2, 4, 8})
                EXPECT_EQ(zlib_size_of_parts(in->data(), offsets, lengths, count, level, threads), expected)
                    << "level " << level << ", " << threads << " threads";
        }
    }
    failalloc::guard g;
    failalloc::reset();
    failalloc::this_thread_only();
    ASSERT_GT(zlib_size_of_parts(data.data(), offsets, lengths, count, 1, 3), 0u);
    const long calls = failalloc::calls();
    ASSERT_GT(calls, 0);
    for (long i = 1; i <= calls; ++i) {
        failalloc::reset();
        failalloc::this_thread_only();
        failalloc::fail_nth(i);
        EXPECT_EQ(zlib_size_of_parts(data.data(), offsets, lengths, count, 1, 3), 0u) << "allocation " << i;
    }
}

// A picture the direct RGBA layout must hold (alpha varies), smooth with a
// little noise.
testimg::rgba photo_like(int w, int h) {
    uint32_t s = 99;
    return testimg::make(w, h, [&](int x, int y) {
        unsigned n = next_random(s) & 7;
        return testimg::px{(unsigned char)(x + n), (unsigned char)(y * 3 + n), (unsigned char)(x ^ y),
                           (unsigned char)(200 + ((x + y) & 31))};
    });
}

// Encodes through encode_png with `threads` (and the search given) and
// decodes the file with libpng. The file, when wanted.
// With `release`, the encoder may give the picture back as it goes.
void expect_round_trip(const testimg::rgba &src, int threads, const png_search *search = nullptr, bytes *kept = nullptr,
                       bool release = false) {
    SCOPED_TRACE(std::to_string(src.width) + "x" + std::to_string(src.height) + ", " + std::to_string(threads) +
                 " threads" + (release ? ", released" : ""));
    std::unique_ptr<unsigned char, free_deleter> pixels((unsigned char *)malloc(src.pixels.size()));
    ASSERT_TRUE(pixels);
    memcpy(pixels.get(), src.pixels.data(), src.pixels.size());
    rgba_image image{src.width, src.height, pixels.get()};
    byte_buffer file;
    testimg::temp_dir dir;
    const std::string path = dir / "out.png";
    ASSERT_EQ(encode_png(&image, 0, &file, release, nullptr, threads, search), 1);
    if (!image.pixels) (void)pixels.release(); // freed by the encoder
    ASSERT_TRUE(file.data);
    testimg::write_file(path, bytes(file.data.get(), file.data.get() + file.size));
    if (kept) kept->assign(file.data.get(), file.data.get() + file.size);
    testimg::decoded_rgba back = testimg::read_png_rgba(path);
    ASSERT_TRUE(back.ok) << back.error;
    ASSERT_EQ(back.width, src.width);
    ASSERT_EQ(back.height, src.height);
    ASSERT_EQ(back.samples.size(), src.pixels.size());
    size_t wrong = 0;
    for (size_t i = 0; i < src.pixels.size(); ++i) wrong += back.samples[i] != src.pixels[i];
    EXPECT_EQ(wrong, 0u);
}

TEST(SplitDeflate, PngWithThreadsDecodesExactly) {
    // Three segments' worth of rows: 1, 2 and 3 segments, and threads
    // beyond what the size allows (every segment count is checked above).
    const testimg::rgba big = photo_like(2048, 1560);
    for (int threads : {1, 2, 3, 8}) expect_round_trip(big, threads);
    // Tiny pictures never split.
    for (int threads : {1, 8}) {
        expect_round_trip(photo_like(1, 1), threads);
        expect_round_trip(photo_like(3, 2), threads);
        expect_round_trip(photo_like(1, 300), threads);
        expect_round_trip(testimg::noise(33, 17, 5, true), threads);
    }
}

// A picture large enough that the final pass's memory budget (2.5 times
// the pixel buffer) lets several segments run at once, in 512 KiB
// segments: whether the picture is kept or given back as the pass goes,
// and on any number of threads, the same file, which decodes exactly (its
// adler32 made of the segments' own).
TEST(SplitDeflate, FinalPassWithinItsBudgetIsTheSameFileOnAnyThreads) {
    const png_search quick = png_quick_search();
    const testimg::rgba big = photo_like(2900, 2900);
    bytes first, other;
    expect_round_trip(big, 1, &quick, &first);
    for (bool release : {false, true})
        for (int threads : {3, 8}) {
            expect_round_trip(big, threads, &quick, &other, release);
            EXPECT_TRUE(first == other) << threads << " threads, release " << release;
        }
    expect_round_trip(big, 1, &quick, &other, true);
    EXPECT_TRUE(first == other) << "one thread, released";
}

// The lighter search of a palette picture splits the final pass by size
// (512 KiB of rows a segment): a picture of several segments decodes
// exactly, stays a palette file, and is the same file on any number of
// threads.
TEST(SplitDeflate, QuickSearchOfAPalettePictureDecodesExactly) {
    const png_search quick = png_quick_search();
    // 40 colours, some translucent, in bands and a checker that dithering would make.
    const auto forty = [](int x, int y) {
        const int k = ((x / 7) * 3 + (y / 5) + ((x ^ y) & 1)) % 40;
        return testimg::px{(unsigned char)(k * 6), (unsigned char)(255 - k * 5), (unsigned char)(k * 37),
                           (unsigned char)(k < 30 ? 255 : 80 + k)};
    };
    const testimg::rgba few = testimg::make(1400, 1100, forty);
    bytes one, many;
    expect_round_trip(few, 1, &quick, &one);
    expect_round_trip(few, 4, &quick, &many);
    ASSERT_GT(one.size(), 26u);
    EXPECT_EQ(one[25], 3) << "colour type: a palette";
    EXPECT_TRUE(one == many) << "the file depends on the threads";
    // One past the data the thorough compressor takes in this search
    // (64 KiB) and short of what it takes in the full one.
    expect_round_trip(testimg::make(400, 300, forty), 1, &quick);
    // A small one (a single segment) and a one-colour one.
    expect_round_trip(testimg::make(5, 3,
                                    [](int x, int y) {
                                        return testimg::px{(unsigned char)(x * 50), 0, (unsigned char)y, 255};
                                    }),
                      2, &quick);
    expect_round_trip(testimg::make(700, 900, [](int, int) { return testimg::px{9, 8, 7, 255}; }), 2, &quick);
}

// The search of a picture that stays truecolour in palette mode splits
// its final pass the same way: several segments decode exactly, and the
// file is the same on any number of threads.
TEST(SplitDeflate, FallbackSearchOfATruecolourPictureDecodesExactly) {
    const png_search fallback = png_fallback_search();
    const testimg::rgba photo = photo_like(900, 700);
    bytes one, many;
    expect_round_trip(photo, 1, &fallback, &one);
    expect_round_trip(photo, 4, &fallback, &many);
    ASSERT_GT(one.size(), 26u);
    EXPECT_NE(one[25], 3) << "colour type: not a palette";
    EXPECT_TRUE(one == many) << "the file depends on the threads";
    expect_round_trip(testimg::noise(33, 17, 5, true), 2, &fallback);
}

} // namespace

// The thorough compressor of small data: inflated by zlib it gives the input
// back, for data that makes it use fixed and dynamic codes, every distance
// range, runs longer than one match and matches ending the data; it stays
// within the room it is given and fails cleanly when memory runs out.
bytes squeeze_data(const std::string &kind, size_t n) {
    if (kind == "text") {
        const std::string words = "the filters predict a byte from its neighbours and a match repeats them ";
        bytes d(n);
        uint32_t s = 7;
        for (size_t i = 0; i < n; ++i) d[i] = (unsigned char)words[(i + (next_random(s) % 97 == 0)) % words.size()];
        return d;
    }
    if (kind == "far") { // the same 1000 bytes again about 30 KB later
        bytes d = make_data("random", n);
        for (size_t i = 31000; i + 1000 <= n && i < 32000; ++i) d[i] = d[i - 30500];
        return d;
    }
    if (kind == "uneven" || kind == "long run, uneven") {
        // Runs of 1 to 300 bytes of three values, as a palette picture's
        // rows have; after a run that starts beyond the window, when asked.
        bytes d(kind == "uneven" ? 0 : std::min<size_t>(n, 40000), 0);
        uint32_t s = 3;
        while (d.size() < n) {
            const size_t len = std::min<size_t>(n - d.size(), next_random(s) % 300 + 1);
            d.insert(d.end(), len, (unsigned char)(next_random(s) % 3));
        }
        return d;
    }
    if (kind == "zeros") return bytes(n, 0);
    if (kind == "two") {
        bytes d(n);
        for (size_t i = 0; i < n; ++i) d[i] = (unsigned char)(i % 7 == 0 ? 'b' : 'a');
        return d;
    }
    return make_data(kind, n);
}

TEST(Squeeze, InflatesToTheInputWithinItsRoom) {
    const struct {
        const char *kind;
        size_t size;
    } cases[] = {{"ramp", 20000}, {"random", 5000}, {"runs", 70000},   {"text", 40000},
                 {"far", 40000},  {"zeros", 1000},  {"zeros", 1},      {"two", 600},
                 {"ramp", 2},     {"ramp", 0},      {"uneven", 30000}, {"long run, uneven", 60000}};
    for (const auto &c : cases) {
        const bytes data = squeeze_data(c.kind, c.size);
        for (int rounds : {1, 6}) {
            SCOPED_TRACE(std::string(c.kind) + " " + std::to_string(c.size) + " bytes, " + std::to_string(rounds) +
                         " rounds");
            const size_t room = c.size + c.size / 8 + 64;
            bytes out(room);
            const size_t n = squeeze_zlib(data.data(), data.size(), rounds, out.data(), room);
            ASSERT_GT(n, 0u);
            int result = 0;
            EXPECT_TRUE(inflate_all(out.data(), n, data.size(), &result) == data);
            EXPECT_EQ(result, Z_OK);
            // Exactly its size is room enough; a byte less is not.
            bytes again(n);
            EXPECT_EQ(squeeze_zlib(data.data(), data.size(), rounds, again.data(), n), n);
            EXPECT_TRUE(again == bytes(out.begin(), out.begin() + (long)n));
            EXPECT_EQ(squeeze_zlib(data.data(), data.size(), rounds, again.data(), n - 1), 0u);
        }
    }
}

TEST(Squeeze, SmallerThanLibdeflatesStrongestOnRepetitiveData) {
    // Blocks of different statistics, where splitting and the re-parse pay;
    // and runs of uneven lengths, whose matches lie along long chains of
    // the same bytes.
    bytes mixed = squeeze_data("text", 30000);
    const bytes tail = squeeze_data("ramp", 30000);
    mixed.insert(mixed.end(), tail.begin(), tail.end());
    for (const bytes &data : {mixed, squeeze_data("uneven", 40000)}) {
        bytes out(data.size() * 2), ref(data.size() * 2);
        const size_t n = squeeze_zlib(data.data(), data.size(), 6, out.data(), out.size());
        libdeflate_compressor *c = libdeflate_alloc_compressor(12);
        ASSERT_NE(c, nullptr);
        const size_t k = libdeflate_zlib_compress(c, data.data(), data.size(), ref.data(), ref.size());
        libdeflate_free_compressor(c);
        ASSERT_GT(n, 0u);
        EXPECT_LT(n, k);
    }
}

TEST(Squeeze, FailsCleanlyWhenAllocationFails) {
    const bytes data = squeeze_data("text", 20000);
    bytes out(data.size() * 2);
    failalloc::guard g;
    failalloc::reset();
    const size_t n = squeeze_zlib(data.data(), data.size(), 2, out.data(), out.size());
    const long calls = failalloc::calls();
    ASSERT_GT(n, 0u);
    for (long i = 1; i <= calls; ++i) {
        failalloc::reset();
        failalloc::fail_nth(i);
        EXPECT_EQ(squeeze_zlib(data.data(), data.size(), 2, out.data(), out.size()), 0u) << "allocation " << i;
    }
}

// The chain order against the rule it follows, applied by a direct scan:
// from each start, the unplaced colour that touches the last one most often,
// then the most frequent, then the lowest index; the chain whose steps touch
// most often wins (the first such start). Tables of few and many colours,
// sparse and dense, with tied counts and tied adjacencies.
std::vector<int> chain_by_scan(const std::vector<uint32_t> &adj, const std::vector<uint32_t> &count, int n) {
    std::vector<int> best;
    uint64_t best_weight = 0;
    for (int start = 0; start < n; ++start) {
        std::vector<int> chain{start};
        std::vector<bool> placed(n);
        placed[start] = true;
        uint64_t weight = 0;
        while ((int)chain.size() < n) {
            const int last = chain.back();
            int next = -1;
            for (int i = 0; i < n; ++i) {
                if (placed[i]) continue;
                if (next < 0 || adj[last * n + i] > adj[last * n + next] ||
                    (adj[last * n + i] == adj[last * n + next] && count[i] > count[next]))
                    next = i;
            }
            weight += adj[last * n + next];
            placed[next] = true;
            chain.push_back(next);
        }
        if (best.empty() || weight > best_weight) best = chain, best_weight = weight;
    }
    return best;
}

// The entropy choice takes, for each row, the filter whose bytes cost the
// fewest bits by their own histogram, worked out here from the formula:
// rows of a single value (where the choice counts runs of one byte), of
// every length around its table of logarithms' end, and of odd lengths.
TEST(RowChooser, EntropyChoiceTakesTheFilterOfFewestBits) {
    auto bits = [](const std::vector<unsigned char> &row) {
        std::vector<double> count(256, 0);
        for (unsigned char b : row) ++count[b];
        double s = 0;
        for (double c : count)
            if (c > 1) s += c * std::log2(c);
        const double n = (double)row.size();
        return n * std::log2(n) - s;
    };
    uint32_t seed = 5;
    auto next = [&] { return (seed = seed * 1664525u + 1013904223u) >> 24; };
    for (size_t n : {1, 3, 4, 7, 513, 4095, 4096, 4097, 9001}) {
        for (int kind = 0; kind < 3; ++kind) {
            SCOPED_TRACE("row of " + std::to_string(n) + " bytes, kind " + std::to_string(kind));
            std::vector<unsigned char> prev(n), cur(n);
            for (size_t i = 0; i < n; ++i) {
                prev[i] = (unsigned char)(kind == 0 ? 7 : kind == 1 ? i / 3 : next());
                cur[i] = (unsigned char)(kind == 0 ? 7 : kind == 1 ? i / 3 + (i & 1) : next() & 0x0F);
            }
            row_chooser chooser;
            ASSERT_TRUE(chooser.init(CHOOSE_ENTROPY, n, 1));
            std::vector<unsigned char> out(n + 1);
            chooser.choose(cur.data(), prev.data(), 1, out.data(), 0, out.data());
            int best = 0;
            double best_bits = 0;
            std::vector<unsigned char> filtered[5];
            for (int f = 0; f < 5; ++f) {
                filtered[f].resize(n);
                png_filter_row(f, cur.data(), prev.data(), n, 1, filtered[f].data());
                const double b = bits(filtered[f]);
                if (f == 0 || b < best_bits - 1e-9) best = f, best_bits = b;
            }
            EXPECT_EQ(out[0], best);
            EXPECT_TRUE(std::equal(filtered[best].begin(), filtered[best].end(), out.begin() + 1));
        }
    }
}

TEST(PaletteOrder, ChainFollowsTheMostTouchingNeighbour) {
    struct table_case {
        int n, density; // colours; percent of pairs that touch
        uint32_t most;  // counts and adjacencies drawn below this (small: many ties)
    };
    const table_case cases[] = {{2, 100, 5},    {3, 0, 3},   {7, 50, 2},   {40, 10, 4},
                                {40, 90, 1000}, {256, 5, 3}, {256, 60, 50}};
    uint32_t s = 99;
    for (const table_case &c : cases) {
        const int n = c.n;
        std::vector<uint32_t> adj((size_t)n * n), count(n), palette(n);
        for (int i = 0; i < n; ++i) count[i] = 1 + next_random(s) % c.most, palette[i] = next_random(s);
        for (int a = 0; a < n; ++a)
            for (int b = a + 1; b < n; ++b)
                if ((int)(next_random(s) % 100) < c.density)
                    adj[a * n + b] = adj[b * n + a] = 1 + next_random(s) % c.most;
        std::vector<int> order(n);
        std::vector<unsigned char> room((size_t)n * n);
        palette_order(ORDER_CHAIN, palette.data(), count.data(), n, adj.data(), order.data(), room.data());
        EXPECT_EQ(order, chain_by_scan(adj, count, n)) << n << " colours, " << c.density << " % touching";
    }
}
