// Microbenchmark of the library's own pixel work beside the encoders it
// feeds. A white-box unit: the library source is compiled in here, so its
// internal helpers can be timed one by one.
//
//   tarvel_microbench [--image=PATH] [--alpha-image=PATH] [google benchmark flags]
//
// --image is any image the library reads (bench/run passes an opaque
// wallpaper from its corpus); without it a 1920 x 1080 opaque colour picture
// is generated. --alpha-image is the picture for compositing on white
// (bench/run passes an icon with alpha); without it a copy of the first with
// an alpha pattern is made. Every benchmark reports the counter "MP"
// (megapixels of the image it worked on), so that time / MP gives the cost
// per megapixel.
//
// Own work: the channel analysis (transparency and grey scans), the layout
// copy handed to the PNG encoder (1, 2 or 3 channels), compositing on white
// and the plain RGB copy for JPEG and BMP, resize_nearest.
// Beside them: the decoder (load_rgba), one PNG encoding, the whole
// smallest-PNG search, one JPEG encoding.
//
// candidate/...: cheaper ways to do the same own work, each checked to give
// exactly the library's bytes on the images under test before it is timed
// (a candidate that differs is reported as an error, not timed).

#include "tarvel.cpp"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

rgba_image g_image{0, 0, nullptr};     // the picture under test (colour)
rgba_image g_grey{0, 0, nullptr};      // the same with R = G = B: the analysis's slowest case
rgba_image g_alpha{0, 0, nullptr};     // a picture with transparency, for compositing
std::string g_image_path;              // where g_image came from (empty: generated)
std::string g_scratch_png;             // output of the smallest-PNG search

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

// A write callback that only counts, so the encoders are timed without I/O.
void count_bytes(void *context, void *, int len) { *(int64_t *)context += len; }

// ---------------------------------------------------------------------------
// The library's own work
// ---------------------------------------------------------------------------

void BM_analysis(benchmark::State &state, const rgba_image *im) {
    for (auto _ : state) {
        bool alpha = has_transparency(im, pixel_count(*im));
        bool grey = is_grey(im, pixel_count(*im));
        keep(alpha);
        keep(grey);
    }
    set_mp(state, *im);
}

void BM_layout_copy(benchmark::State &state) {
    int channels = (int)state.range(0);
    for (auto _ : state) {
        unsigned char *layout = make_layout(&g_image, channels);
        keep(layout);
        free(layout);
    }
    set_mp(state, g_image);
}

void BM_composite_on_white(benchmark::State &state) {
    byte_ptr rgb(alloc_rgb(&g_alpha));
    for (auto _ : state) {
        composite_on_white(&g_alpha, rgb.get(), pixel_count(g_alpha));
        benchmark::ClobberMemory();
    }
    set_mp(state, g_alpha);
}

void BM_copy_rgb(benchmark::State &state) {
    byte_ptr rgb(alloc_rgb(&g_image));
    for (auto _ : state) {
        copy_rgb(&g_image, rgb.get(), pixel_count(g_image));
        benchmark::ClobberMemory();
    }
    set_mp(state, g_image);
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
// Candidates: the same results with less work
// ---------------------------------------------------------------------------

// The RGB buffer for the JPEG encoder in one pass where the library makes
// two: R, G, B are copied block by block while the block's alpha bytes are
// ANDed; the first block holding a non-opaque pixel ends the copy and the
// whole image is composited on white instead, exactly as the library does
// after its scan. An opaque image is read once instead of twice.
void cand_fill_rgb(const rgba_image *image, unsigned char *rgb, int64_t n) {
    const unsigned char *p = image->pixels;
    const int64_t block = 4096;
    for (int64_t start = 0; start < n; start += block) {
        int64_t end = start + block < n ? start + block : n;
        unsigned all = 255;
        for (int64_t i = start; i < end; ++i) {
            rgb[3 * i] = p[4 * i];
            rgb[3 * i + 1] = p[4 * i + 1];
            rgb[3 * i + 2] = p[4 * i + 2];
            all &= p[4 * i + 3];
        }
        if (all != 255) {
            composite_on_white(image, rgb, n);
            return;
        }
    }
}

// What encode_jpg does before the encoder, as the library does it: allocate
// the RGB buffer, scan for transparency, copy or composite, free.
void library_fill_rgb(const rgba_image *image, unsigned char *rgb, int64_t n) {
    if (has_transparency(image, n))
        composite_on_white(image, rgb, n);
    else
        copy_rgb(image, rgb, n);
}

// composite_on_white with its two exact shortcuts: alpha 255 leaves the
// colour unchanged and alpha 0 gives white, so only partly transparent
// pixels need the arithmetic.
void cand_composite_on_white(const rgba_image *image, unsigned char *rgb, int64_t n) {
    const unsigned char *p = image->pixels;
    for (int64_t i = 0; i < n; ++i, p += 4, rgb += 3) {
        unsigned a = p[3];
        if (a == 255) {
            rgb[0] = p[0], rgb[1] = p[1], rgb[2] = p[2];
        } else if (a == 0) {
            rgb[0] = rgb[1] = rgb[2] = 255;
        } else {
            rgb[0] = on_white(p[0], a);
            rgb[1] = on_white(p[1], a);
            rgb[2] = on_white(p[2], a);
        }
    }
}

// True when fill_a and fill_b write the same RGB bytes for im.
template <typename A, typename B> bool same_rgb(const rgba_image &im, A fill_a, B fill_b) {
    int64_t n = pixel_count(im);
    byte_ptr a(alloc_rgb(&im)), b(alloc_rgb(&im));
    memset(a.get(), 0x11, (size_t)n * 3);
    memset(b.get(), 0x22, (size_t)n * 3);
    fill_a(&im, a.get(), n);
    fill_b(&im, b.get(), n);
    return memcmp(a.get(), b.get(), (size_t)n * 3) == 0;
}

// The whole preparation per JPEG encoding (each target-size probe makes it
// anew): allocation and first touch of the buffer included.
template <void (*Fill)(const rgba_image *, unsigned char *, int64_t)>
void BM_jpeg_prepare(benchmark::State &state, const rgba_image *im) {
    if (Fill != library_fill_rgb && (!same_rgb(g_image, library_fill_rgb, Fill) || !same_rgb(g_alpha, library_fill_rgb, Fill))) {
        state.SkipWithError("candidate RGB buffer differs from the library's");
        return;
    }
    for (auto _ : state) {
        byte_ptr rgb(alloc_rgb(im));
        Fill(im, rgb.get(), pixel_count(*im));
        keep(rgb.get());
        benchmark::ClobberMemory();
    }
    set_mp(state, *im);
}

void BM_transparency_scan(benchmark::State &state) {
    for (auto _ : state) {
        bool alpha = has_transparency(&g_image, pixel_count(g_image));
        keep(alpha);
    }
    set_mp(state, g_image);
}

void BM_cand_composite_on_white(benchmark::State &state) {
    if (!same_rgb(g_alpha, composite_on_white, cand_composite_on_white) ||
        !same_rgb(g_image, composite_on_white, cand_composite_on_white)) {
        state.SkipWithError("candidate compositing differs from composite_on_white");
        return;
    }
    byte_ptr rgb(alloc_rgb(&g_alpha));
    for (auto _ : state) {
        cand_composite_on_white(&g_alpha, rgb.get(), pixel_count(g_alpha));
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

// One PNG encoding of the RGB layout with the writer choosing each row's
// filter (setting 5) at level 8: one of the six the search makes.
void BM_png_encode_one(benchmark::State &state) {
    byte_ptr layout(make_layout(&g_image, 3));
    int64_t bytes = 0;
    for (auto _ : state) {
        stbi_write_force_png_filter = 5;
        stbi_write_png_compression_level = 8;
        bytes = 0;
        int ok = stbi_write_png_to_func(count_bytes, &bytes, g_image.width, g_image.height, 3, layout.get(),
                                        g_image.width * 3);
        if (!ok) state.SkipWithError("png encoding failed");
    }
    state.counters["bytes"] = (double)bytes;
    set_mp(state, g_image);
}

void BM_png_smallest(benchmark::State &state) {
    int64_t bytes = 0;
    for (auto _ : state) {
        bytes = write_png_smallest(g_scratch_png.c_str(), &g_image);
        if (bytes < 0) state.SkipWithError(s_err);
    }
    state.counters["bytes"] = (double)bytes;
    set_mp(state, g_image);
}

void BM_jpeg_encode(benchmark::State &state) {
    int quality = (int)state.range(0);
    byte_ptr rgb(alloc_rgb(&g_image));
    copy_rgb(&g_image, rgb.get(), pixel_count(g_image));
    int64_t bytes = 0;
    for (auto _ : state) {
        bytes = 0;
        int ok = stbi_write_jpg_to_func(count_bytes, &bytes, g_image.width, g_image.height, 3, rgb.get(), quality);
        if (!ok) state.SkipWithError("jpeg encoding failed");
    }
    state.counters["bytes"] = (double)bytes;
    set_mp(state, g_image);
}

void register_all() {
    auto ms = benchmark::kMillisecond;
    benchmark::RegisterBenchmark("own/analysis/colour", BM_analysis, &g_image)->Unit(ms);
    benchmark::RegisterBenchmark("own/analysis/grey", BM_analysis, &g_grey)->Unit(ms);
    benchmark::RegisterBenchmark("own/transparency_scan", BM_transparency_scan)->Unit(ms);
    benchmark::RegisterBenchmark("own/layout_copy", BM_layout_copy)->Arg(1)->Arg(2)->Arg(3)->Unit(ms);
    benchmark::RegisterBenchmark("own/composite_on_white", BM_composite_on_white)->Unit(ms);
    benchmark::RegisterBenchmark("own/copy_rgb", BM_copy_rgb)->Unit(ms);
    benchmark::RegisterBenchmark("own/resize_nearest", BM_resize_nearest)->Arg(87)->Arg(50)->Unit(ms);
    benchmark::RegisterBenchmark("own/jpeg_prepare/opaque", BM_jpeg_prepare<library_fill_rgb>, &g_image)->Unit(ms);
    benchmark::RegisterBenchmark("own/jpeg_prepare/alpha", BM_jpeg_prepare<library_fill_rgb>, &g_alpha)->Unit(ms);
    benchmark::RegisterBenchmark("candidate/jpeg_prepare_one_pass/opaque", BM_jpeg_prepare<cand_fill_rgb>, &g_image)->Unit(ms);
    benchmark::RegisterBenchmark("candidate/composite_on_white", BM_cand_composite_on_white)->Unit(ms);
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

    register_all();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    remove(g_scratch_png.c_str());
    free(g_image.pixels);
    free(g_grey.pixels);
    free(g_alpha.pixels);
    return 0;
}
