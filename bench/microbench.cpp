// Microbenchmark of the library's own pixel work beside the encoders it
// feeds. A white-box unit: the library source is compiled in here, so its
// internal helpers can be timed one by one.
//
//   tarvel_microbench [--image=PATH] [--alpha-image=PATH] [google benchmark flags]
//
// --image is any image the library reads (bench/run passes an opaque
// wallpaper from its corpus); without it a 1920 x 1080 opaque colour picture
// is generated. --alpha-image is the picture with transparency (bench/run
// passes an icon with alpha); without it a copy of the first with an alpha
// pattern is made. Every benchmark reports the counter "MP" (megapixels of
// the image it worked on), so that time / MP gives the cost per megapixel.
//
// own/...: the channel analysis (transparency and grey scans), the layout
// copy handed to the PNG encoder (1, 2 or 3 channels), compositing on white
// (the BMP writer's and, for images with transparency, the JPEG writer's),
// the JPEG encoder's RGB bytes as make_jpeg_rgb makes them for a picture
// with transparency, what make_jpeg_source hands the encoder (an opaque
// picture's own RGBA after one scan; once per JPEG write, once per
// target-size search), and resize_nearest.
// previous/...: the way the library made the JPEG RGB bytes before they were
// made in one pass (a transparency scan, then a plain copy or the compositing
// formula on every pixel), kept as a reference for the gain. Before anything
// is timed it is checked to give exactly the library's bytes on the images
// under test and on edge cases; when it does not, the previous/ rows report
// the difference as an error instead of a time.
// dep/...: the decoder (load_rgba), one PNG encoding, the whole smallest-PNG
// search, one JPEG encoding (libjpeg, in memory), for scale.

#include "internal.h"

#include <cstring>

#include <stb_image_write.h>

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

rgba_image g_image{0, 0, nullptr}; // the picture under test (colour)
rgba_image g_grey{0, 0, nullptr};  // the same with R = G = B: the analysis's slowest case
rgba_image g_alpha{0, 0, nullptr}; // a picture with transparency, for compositing
std::string g_image_path;          // where g_image came from (empty: generated)
std::string g_scratch_png;         // output of the smallest-PNG search

double megapixels(const rgba_image &im) { return (double)im.width * im.height / 1e6; }

void set_mp(benchmark::State &state, const rgba_image &im) {
    state.counters["MP"] = megapixels(im);
    state.SetItemsProcessed(state.iterations() * (int64_t)im.width * im.height);
}

rgba_image make_picture(int w, int h) {
    rgba_image im{w, h, (unsigned char *)malloc((size_t)w * h * 4)};
    uint32_t seed = 12345;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            seed = seed * 1664525u + 1013904223u;
            unsigned noise = seed >> 29;
            unsigned char *p = im.pixels + ((size_t)y * w + x) * 4;
            p[0] = (unsigned char)(x * 255 / w + noise);
            p[1] = (unsigned char)(y * 255 / h + noise);
            p[2] = (unsigned char)((x + y) * 127 / (w + h) + noise);
            p[3] = 255;
        }
    return im;
}

rgba_image grey_copy(const rgba_image &src) {
    size_t n = (size_t)src.width * src.height;
    rgba_image im{src.width, src.height, (unsigned char *)malloc(n * 4)};
    for (size_t i = 0; i < n; ++i) {
        const unsigned char *p = src.pixels + 4 * i;
        unsigned char *q = im.pixels + 4 * i;
        q[0] = q[1] = q[2] = p[1];
        q[3] = 255;
    }
    return im;
}

// g_image with a pattern of opaque, fully transparent and partly transparent
// areas, for when no picture with alpha is given.
rgba_image alpha_copy(const rgba_image &src) {
    size_t n = (size_t)src.width * src.height;
    rgba_image im{src.width, src.height, (unsigned char *)malloc(n * 4)};
    memcpy(im.pixels, src.pixels, n * 4);
    for (int y = 0; y < src.height; ++y)
        for (int x = 0; x < src.width; ++x) {
            unsigned char *p = im.pixels + ((size_t)y * src.width + x) * 4;
            int band = (x * 4 / src.width + y * 4 / src.height) % 4;
            p[3] = band == 0 ? 0 : band == 1 ? (unsigned char)(x + y) : 255;
        }
    return im;
}

int64_t pixel_count(const rgba_image &im) { return (int64_t)im.width * im.height; }

// Keeps a result alive without letting the compiler drop its computation.
// Always the read-only form: Google Benchmark 1.7's read-write form can be
// miscompiled by GCC (seen under AddressSanitizer as a corrupted pointer).
template <typename T> void keep(const T &value) { benchmark::DoNotOptimize(value); }

// ---------------------------------------------------------------------------
// The library's own work
// ---------------------------------------------------------------------------

void BM_analysis(benchmark::State &state, const rgba_image *im) {
    for (auto _ : state) {
        bool alpha = has_transparency(im, pixel_count(*im));
        keep(alpha);
    }
    set_mp(state, *im);
}

// Compositing into a buffer made once: the arithmetic alone.
void BM_composite_on_white(benchmark::State &state) {
    byte_ptr rgb(alloc_rgb(&g_alpha));
    for (auto _ : state) {
        composite_on_white(&g_alpha, rgb.get(), pixel_count(g_alpha));
        benchmark::ClobberMemory();
    }
    set_mp(state, g_alpha);
}

// The scale of each side, in per cent: 87 is quality mode's PNG copy at
// quality 75 (sqrt 0.75), 50 its copy at quality 25.
void BM_resize_nearest(benchmark::State &state) {
    double f = (double)state.range(0) / 100.0;
    int w = scaled_side(g_image.width, f), h = scaled_side(g_image.height, f);
    for (auto _ : state) {
        rgba_image dst{0, 0, nullptr};
        int ok = resize_nearest(&g_image, w, h, &dst);
        keep(ok);
        free(dst.pixels);
    }
    // Per megapixel of the source, the image the operation started from.
    set_mp(state, g_image);
}

// ---------------------------------------------------------------------------
// The previous way, for reference
// ---------------------------------------------------------------------------

// Compositing with the formula applied to every pixel, opaque and fully
// transparent ones included. Written out here with a plain division rather
// than through the library's on_white, so that the comparison below also
// checks the library's arithmetic.
void previous_composite_on_white(const rgba_image *image, unsigned char *rgb, int64_t n) {
    const unsigned char *p = image->pixels;
    for (int64_t i = 0; i < n; ++i, p += 4, rgb += 3) {
        unsigned a = p[3];
        rgb[0] = (unsigned char)((p[0] * a + 255u * (255u - a)) / 255u);
        rgb[1] = (unsigned char)((p[1] * a + 255u * (255u - a)) / 255u);
        rgb[2] = (unsigned char)((p[2] * a + 255u * (255u - a)) / 255u);
    }
}

// Two passes: the whole transparency scan first, then the copy or the
// compositing. An opaque image is read twice.
unsigned char *previous_jpeg_rgb(const rgba_image *image) {
    unsigned char *rgb = alloc_rgb(image);
    if (!rgb) return nullptr;
    int64_t n = pixel_count(*image);
    if (has_transparency(image, n)) {
        previous_composite_on_white(image, rgb, n);
    } else {
        const unsigned char *p = image->pixels;
        for (int64_t i = 0; i < n; ++i)
            rgb[3 * i] = p[4 * i], rgb[3 * i + 1] = p[4 * i + 1], rgb[3 * i + 2] = p[4 * i + 2];
    }
    return rgb;
}

// Why the previous way and the library's differ on some image, or empty.
// Set in main before any benchmark runs.
std::string g_previous_differs;

rgba_image blank_image(int w, int h) {
    return rgba_image{w, h, (unsigned char *)calloc((size_t)w * h * 4 > 0 ? (size_t)w * h * 4 : 1, 1)};
}

// Compares the previous way with the library's on the images under test and
// on cases where the one-pass copy could go wrong: the first non-opaque pixel
// in the last block, or alone in a short last block (a colour and alpha
// whose composite is neither the colour nor white, so a skipped pixel shows
// whatever the buffer held); every alpha value; a fully transparent image;
// no pixels at all.
std::string compare_with_previous() {
    struct named {
        std::string name;
        rgba_image im;
        bool owned;
    };
    std::vector<named> cases = {{"the opaque image", g_image, false}, {"the alpha image", g_alpha, false}};
    {
        int64_t n = pixel_count(g_image);
        rgba_image im = blank_image(g_image.width, g_image.height);
        memcpy(im.pixels, g_image.pixels, (size_t)n * 4);
        unsigned char *last = im.pixels + 4 * (n - 1);
        last[0] = 10, last[1] = 20, last[2] = 30, last[3] = 100; // composited: 158, 162, 166
        cases.push_back({"the opaque image with a partly transparent last pixel", im, true});
    }
    {
        rgba_image im = blank_image(4097, 1); // one block and one pixel
        for (int i = 0; i < 4097; ++i) {
            unsigned char *p = im.pixels + 4 * i;
            p[0] = (unsigned char)i, p[1] = (unsigned char)(i >> 4), p[2] = (unsigned char)(i * 7), p[3] = 255;
        }
        unsigned char *last = im.pixels + 4 * 4096;
        last[0] = 10, last[1] = 20, last[2] = 30, last[3] = 100;
        cases.push_back({"4097 x 1, partly transparent last pixel", im, true});
    }
    {
        rgba_image im = blank_image(256, 3); // every alpha with three colours each
        for (int y = 0; y < 3; ++y)
            for (int a = 0; a < 256; ++a) {
                unsigned char *p = im.pixels + 4 * ((size_t)y * 256 + a);
                p[0] = (unsigned char)(y == 0 ? 255 : a), p[1] = (unsigned char)(y == 1 ? 0 : 255 - a);
                p[2] = (unsigned char)(37 * a + 11 * y), p[3] = (unsigned char)a;
            }
        cases.push_back({"every alpha value", im, true});
    }
    {
        rgba_image im = blank_image(70, 70); // alpha 0 everywhere, colour not
        for (int i = 0; i < 70 * 70; ++i) im.pixels[4 * i] = (unsigned char)i, im.pixels[4 * i + 1] = 200;
        cases.push_back({"fully transparent", im, true});
    }
    cases.push_back({"0 x 0", blank_image(0, 0), true});

    std::string why;
    for (auto &c : cases) {
        int64_t n = pixel_count(c.im);
        byte_ptr lib(make_jpeg_rgb(&c.im)), prev(previous_jpeg_rgb(&c.im));
        byte_ptr lib_c(alloc_rgb(&c.im)), prev_c(alloc_rgb(&c.im));
        if (!lib || !prev || !lib_c || !prev_c) {
            why += "out of memory on " + c.name + "; ";
        } else {
            memset(lib_c.get(), 0x11, (size_t)n * 3);
            memset(prev_c.get(), 0x22, (size_t)n * 3);
            composite_on_white(&c.im, lib_c.get(), n);
            previous_composite_on_white(&c.im, prev_c.get(), n);
            if (memcmp(lib.get(), prev.get(), (size_t)n * 3) != 0) why += "make_jpeg_rgb differs on " + c.name + "; ";
            if (memcmp(lib_c.get(), prev_c.get(), (size_t)n * 3) != 0)
                why += "composite_on_white differs on " + c.name + "; ";
        }
        if (c.owned) free(c.im.pixels);
    }
    return why;
}

// The JPEG encoder's RGB bytes made by Make, the library's or the previous
// way, allocation and first touch included.
template <unsigned char *(*Make)(const rgba_image *)> void BM_jpeg_rgb(benchmark::State &state, const rgba_image *im) {
    if (Make != make_jpeg_rgb && !g_previous_differs.empty()) {
        state.SkipWithError(g_previous_differs.c_str());
        return;
    }
    for (auto _ : state) {
        byte_ptr rgb(Make(im));
        keep(rgb.get());
        benchmark::ClobberMemory();
    }
    set_mp(state, *im);
}

void BM_previous_composite_on_white(benchmark::State &state) {
    if (!g_previous_differs.empty()) {
        state.SkipWithError(g_previous_differs.c_str());
        return;
    }
    byte_ptr rgb(alloc_rgb(&g_alpha));
    for (auto _ : state) {
        previous_composite_on_white(&g_alpha, rgb.get(), pixel_count(g_alpha));
        benchmark::ClobberMemory();
    }
    set_mp(state, g_alpha);
}

// ---------------------------------------------------------------------------
// The encoders and the decoder, for scale
// ---------------------------------------------------------------------------

void BM_load_rgba(benchmark::State &state) {
    if (g_image_path.empty()) {
        state.SkipWithError("no --image given: nothing to decode");
        return;
    }
    for (auto _ : state) {
        rgba_image im{0, 0, nullptr};
        int format = 0;
        if (!load_rgba(g_image_path.c_str(), &im, &format)) {
            state.SkipWithError(s_err);
            return;
        }
        free(im.pixels);
    }
    set_mp(state, g_image);
}

// The whole PNG search of the library's encoder, in memory: the analysis,
// six trials per candidate layout at the fast level and the final level-12
// compression.
void BM_png_encode_one(benchmark::State &state) {
    int64_t bytes = 0;
    for (auto _ : state) {
        byte_buffer f;
        if (!encode_png(&g_image, 0, &f)) state.SkipWithError("png encoding failed");
        bytes = (int64_t)f.size;
    }
    state.counters["bytes"] = (double)bytes;
    set_mp(state, g_image);
}

void BM_png_smallest(benchmark::State &state) {
    int64_t bytes = 0;
    for (auto _ : state) {
        byte_buffer f;
        if (!encode_png(&g_image, 0, &f)) state.SkipWithError("png encoding failed");
        bytes = write_output(g_scratch_png.c_str(), f.data.get(), (size_t)f.size);
        if (bytes < 0) state.SkipWithError(s_err);
    }
    state.counters["bytes"] = (double)bytes;
    set_mp(state, g_image);
}

// One libjpeg encoding in memory, as every JPEG write and target probe makes
// it (the buffer's growth included).
void BM_jpeg_encode(benchmark::State &state) {
    int quality = (int)state.range(0);
    jpeg_source src;
    if (!make_jpeg_source(&g_image, &src)) {
        state.SkipWithError("out of memory");
        return;
    }
    int64_t bytes = 0;
    for (auto _ : state) {
        byte_buffer out;
        int ok = encode_jpeg_mem(&src, quality, &out);
        bytes = (int64_t)out.size;
        if (!ok) state.SkipWithError("jpeg encoding failed");
    }
    state.counters["bytes"] = (double)bytes;
    set_mp(state, g_image);
}

// What the JPEG encoder is handed: an opaque picture's own RGBA after one
// scan for opacity and grey, or RGB bytes composited on white.
void BM_jpeg_source(benchmark::State &state, const rgba_image *im) {
    for (auto _ : state) {
        jpeg_source src;
        if (!make_jpeg_source(im, &src)) state.SkipWithError("out of memory");
        keep(src.pixels);
        benchmark::ClobberMemory();
    }
    set_mp(state, *im);
}

void register_all() {
    auto ms = benchmark::kMillisecond;
    benchmark::RegisterBenchmark("own/analysis/colour", BM_analysis, &g_image)->Unit(ms);
    benchmark::RegisterBenchmark("own/analysis/grey", BM_analysis, &g_grey)->Unit(ms);
    benchmark::RegisterBenchmark("own/composite_on_white", BM_composite_on_white)->Unit(ms);
    benchmark::RegisterBenchmark("own/jpeg_rgb/opaque", BM_jpeg_rgb<make_jpeg_rgb>, &g_image)->Unit(ms);
    benchmark::RegisterBenchmark("own/jpeg_rgb/alpha", BM_jpeg_rgb<make_jpeg_rgb>, &g_alpha)->Unit(ms);
    benchmark::RegisterBenchmark("own/jpeg_source/opaque", BM_jpeg_source, &g_image)->Unit(ms);
    benchmark::RegisterBenchmark("own/jpeg_source/alpha", BM_jpeg_source, &g_alpha)->Unit(ms);
    benchmark::RegisterBenchmark("own/resize_nearest", BM_resize_nearest)->Arg(87)->Arg(50)->Unit(ms);
    benchmark::RegisterBenchmark("previous/composite_on_white", BM_previous_composite_on_white)->Unit(ms);
    benchmark::RegisterBenchmark("previous/jpeg_rgb/opaque", BM_jpeg_rgb<previous_jpeg_rgb>, &g_image)->Unit(ms);
    benchmark::RegisterBenchmark("previous/jpeg_rgb/alpha", BM_jpeg_rgb<previous_jpeg_rgb>, &g_alpha)->Unit(ms);
    benchmark::RegisterBenchmark("dep/load_rgba", BM_load_rgba)->Unit(ms);
    benchmark::RegisterBenchmark("dep/png_encode_one", BM_png_encode_one)->Unit(ms);
    benchmark::RegisterBenchmark("dep/png_smallest", BM_png_smallest)->Unit(ms);
    benchmark::RegisterBenchmark("dep/jpeg_encode", BM_jpeg_encode)->Arg(75)->Unit(ms);
}

} // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    std::string alpha_path;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a.rfind("--image=", 0) == 0) {
            g_image_path = a.substr(8);
        } else if (a.rfind("--alpha-image=", 0) == 0) {
            alpha_path = a.substr(14);
        } else {
            fprintf(stderr, "tarvel_microbench: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    if (!g_image_path.empty()) {
        int format = 0;
        if (!load_rgba(g_image_path.c_str(), &g_image, &format)) {
            fprintf(stderr, "tarvel_microbench: %s\n", s_err);
            return 1;
        }
    } else {
        g_image = make_picture(1920, 1080);
    }
    g_grey = grey_copy(g_image);
    if (!alpha_path.empty()) {
        int format = 0;
        if (!load_rgba(alpha_path.c_str(), &g_alpha, &format)) {
            fprintf(stderr, "tarvel_microbench: %s\n", s_err);
            return 1;
        }
    } else {
        g_alpha = alpha_copy(g_image);
    }
    const char *tmp = getenv("TMPDIR");
    g_scratch_png = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarvel_microbench_" + std::to_string(getpid()) + ".png";

    g_previous_differs = compare_with_previous();
    if (!g_previous_differs.empty())
        fprintf(stderr, "tarvel_microbench: the previous way's bytes differ: %s\n", g_previous_differs.c_str());

    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    remove(g_scratch_png.c_str());
    free(g_image.pixels);
    free(g_grey.pixels);
    free(g_alpha.pixels);
    return 0;
}
