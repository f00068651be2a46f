// The WebP and AVIF encoders with chosen settings, for bench/webp_avif.py:
// it links the library's objects and calls the codecs' own entry points, so
// that the settings the rows use can be compared with others on the same
// pictures. Also the SSIM of two PNGs (luma, 11x11 Gaussian window of
// sigma 1.5, the usual constants), which the bench judges looks by next to
// butteraugli.
//
//   tarvel_webp_avif_probe encode IN.png OUT webp|avif QUALITY LOSSLESS [key=value...]
//     keys: method, sharp (0/1), sns, filter, autofilter (0/1), sharpness, segments,
//           ftype, pre, pass, choose (0/1), exact (0/1), level (WebP);
//           speed, full (0/1), sharp (0/1), depth (8/10), mono (0/1), tune, aom:KEY=VALUE (AVIF); threads
//     prints {"bytes":..,"ms":..,"cpu_ms":..,"peak_kb":..,"decoded_kb":..,"pixels":..}: the
//     encoding's time alone; the peak memory of the process above its start,
//     in all and once the PNG was decoded (code pages of the libraries count
//     too: the bench subtracts what a tiny picture costs)
//   tarvel_webp_avif_probe ssim A.png B.png
//     prints the mean SSIM

#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "codecs/avif/avif.h"
#include "codecs/codec.h"
#include "codecs/webp/webp.h"
#include "core/errors.h"

extern const codec png_codec;

namespace {

long peak_kb() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

long current_kb() {
    FILE *f = fopen("/proc/self/statm", "r");
    long pages = 0, resident = 0;
    if (f) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        fclose(f);
    }
    return resident * 4;
}

bool load_png(const char *path, rgba_image *image) {
    FILE *f = fopen(path, "rb");
    if (!f) return false;
    std::vector<unsigned char> data;
    unsigned char chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) data.insert(data.end(), chunk, chunk + n);
    fclose(f);
    image_meta meta;
    decode_options o;
    if (!png_codec.decode(path, data.data(), (int64_t)data.size(), o, image, &meta)) {
        fprintf(stderr, "%s\n", s_err);
        return false;
    }
    return image->depth == 8;
}

std::vector<double> luma(const rgba_image &im) {
    std::vector<double> y((size_t)im.width * im.height);
    for (size_t i = 0; i < y.size(); ++i) {
        const unsigned char *p = im.pixels + i * 4;
        y[i] = 0.299 * p[0] + 0.587 * p[1] + 0.114 * p[2];
    }
    return y;
}

// Separable 11-tap Gaussian blur, edges clamped.
std::vector<double> blur(const std::vector<double> &v, int w, int h) {
    double k[11], sum = 0;
    for (int i = 0; i < 11; ++i) sum += k[i] = std::exp(-((i - 5) * (i - 5)) / (2 * 1.5 * 1.5));
    for (double &x : k) x /= sum;
    std::vector<double> t(v.size()), out(v.size());
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double s = 0;
            for (int i = -5; i <= 5; ++i) s += k[i + 5] * v[(size_t)y * w + std::clamp(x + i, 0, w - 1)];
            t[(size_t)y * w + x] = s;
        }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            double s = 0;
            for (int i = -5; i <= 5; ++i) s += k[i + 5] * t[(size_t)std::clamp(y + i, 0, h - 1) * w + x];
            out[(size_t)y * w + x] = s;
        }
    return out;
}

double ssim(const rgba_image &a, const rgba_image &b) {
    const int w = a.width, h = a.height;
    std::vector<double> x = luma(a), y = luma(b), xx(x.size()), yy(x.size()), xy(x.size());
    for (size_t i = 0; i < x.size(); ++i) xx[i] = x[i] * x[i], yy[i] = y[i] * y[i], xy[i] = x[i] * y[i];
    auto mx = blur(x, w, h), my = blur(y, w, h), sxx = blur(xx, w, h), syy = blur(yy, w, h), sxy = blur(xy, w, h);
    const double c1 = (0.01 * 255) * (0.01 * 255), c2 = (0.03 * 255) * (0.03 * 255);
    double total = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        const double vx = sxx[i] - mx[i] * mx[i], vy = syy[i] - my[i] * my[i], cxy = sxy[i] - mx[i] * my[i];
        total += ((2 * mx[i] * my[i] + c1) * (2 * cxy + c2)) / ((mx[i] * mx[i] + my[i] * my[i] + c1) * (vx + vy + c2));
    }
    return total / (double)x.size();
}

int value(const char *kv, const char *key, int fallback) {
    const size_t n = strlen(key);
    return strncmp(kv, key, n) == 0 && kv[n] == '=' ? atoi(kv + n + 1) : fallback;
}

} // namespace

int main(int argc, char **argv) {
    if (argc == 4 && strcmp(argv[1], "ssim") == 0) {
        rgba_image a{}, b{};
        if (!load_png(argv[2], &a) || !load_png(argv[3], &b)) return 1;
        if (a.width != b.width || a.height != b.height) return fprintf(stderr, "sizes differ\n"), 1;
        printf("%.6f\n", ssim(a, b));
        return 0;
    }
    if (argc < 7 || strcmp(argv[1], "encode") != 0) {
        fprintf(stderr, "usage: see the head of bench/webp_avif_probe.cpp\n");
        return 2;
    }
    const long start = current_kb();
    rgba_image image{};
    if (!load_png(argv[2], &image)) return 1;
    const long decoded = peak_kb();
    const bool webp = strcmp(argv[4], "webp") == 0;
    encode_options o;
    o.quality = atoi(argv[5]);
    o.lossless = atoi(argv[6]) != 0;
    o.release_pixels = true;
    webp_settings ws;
    avif_settings as;
    const char *tune = nullptr;
    for (int i = 7; i < argc; ++i) {
        const char *kv = argv[i];
        ws.method = value(kv, "method", ws.method);
        ws.sharp_yuv = value(kv, "sharp", ws.sharp_yuv) != 0;
        ws.sns_strength = value(kv, "sns", ws.sns_strength);
        ws.filter_strength = value(kv, "filter", ws.filter_strength);
        ws.autofilter = value(kv, "autofilter", ws.autofilter) != 0;
        ws.lossless_level = value(kv, "level", ws.lossless_level);
        ws.lossless_method = value(kv, "lm", ws.lossless_method);
        ws.lossless_quality = value(kv, "lq", ws.lossless_quality);
        ws.sharpness = value(kv, "sharpness", ws.sharpness);
        ws.filter_type = value(kv, "ftype", ws.filter_type);
        ws.segments = value(kv, "segments", ws.segments);
        ws.preprocessing = value(kv, "pre", ws.preprocessing);
        ws.passes = value(kv, "pass", ws.passes);
        ws.choose_filter = value(kv, "choose", ws.choose_filter) != 0;
        ws.exact_when_smaller = value(kv, "exact", ws.exact_when_smaller) != 0;
        as.speed = value(kv, "speed", as.speed);
        as.full_chroma = value(kv, "full", as.full_chroma) != 0;
        as.sharp_yuv = value(kv, "sharp", as.sharp_yuv) != 0;
        as.depth = value(kv, "depth", as.depth);
        as.grey_luma = value(kv, "mono", as.grey_luma) != 0;
        o.threads = value(kv, "threads", o.threads);
        if (strncmp(kv, "tune=", 5) == 0) tune = kv + 5;
        if (strncmp(kv, "aom:", 4) == 0) as.option = kv + 4;
    }
    if (tune) as.tune = tune;
    const double pixels = (double)image.width * image.height;
    byte_buffer out;
    timespec c0{}, c1{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c0);
    const auto t0 = std::chrono::steady_clock::now();
    const int ok = webp ? webp_encode_with(&image, o, ws, &out) : avif_encode_with(&image, o, as, &out);
    const auto t1 = std::chrono::steady_clock::now();
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &c1);
    const double cpu_ms = (double)(c1.tv_sec - c0.tv_sec) * 1e3 + (double)(c1.tv_nsec - c0.tv_nsec) / 1e6;
    free(image.pixels);
    if (!ok) return fprintf(stderr, "encoding failed\n"), 1;
    FILE *f = fopen(argv[3], "wb");
    if (!f || fwrite(out.data.get(), 1, (size_t)out.size, f) != (size_t)out.size) return 1;
    fclose(f);
    printf("{\"bytes\":%ld,\"ms\":%.1f,\"cpu_ms\":%.1f,\"peak_kb\":%ld,\"decoded_kb\":%ld,\"pixels\":%.0f}\n",
           (long)out.size, std::chrono::duration<double, std::milli>(t1 - t0).count(), cpu_ms, peak_kb() - start,
           decoded - start, pixels);
    return 0;
}
