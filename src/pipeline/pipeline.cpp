// The four operations behind the exported functions: quality, lossless,
// target size and batch.

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "internal.h"

static int clamp_quality(int quality) {
    if (quality > 100) quality = 100;
    if (quality <= 0) quality = 1;
    return quality;
}

// What every single-image operation starts from: the input decoded, its size
// (from the one read of it, so taken before anything is written), and the
// output format the output name gives (the input's own by default).
struct job {
    rgba_image image;
    int64_t input_size;
    int format;
    image_meta meta; // the input's orientation (already applied) and profile
};

// Decodes an input read by read_input into j; 0 (with the decoder's text)
// when it cannot.
static int decode_job(const char *input_path, const char *output_path, const input_file &in, job *j) {
    if (!decode_input(input_path, in, &j->image, &j->meta)) return 0;
    j->input_size = in.size;
    j->format = format_from_path(output_path, in.format);
    return 1;
}

// Loads input_path into j; 0 (with the loader's text) when it cannot.
static int start_job(const char *input_path, const char *output_path, job *j) {
    input_file in;
    if (!read_input(input_path, &in)) return 0;
    return decode_job(input_path, output_path, in, j);
}

// The last step of quality and lossless mode: encodes image, writes it and
// reports it. An encoder's failure is reported under the operation's own
// name; a write's failure keeps the writer's text, which says what the
// system refused.
static int finish_job(const char *operation, const char *output_path, const job &j, const rgba_image *image,
                      int quality) {
    encoded_file file;
    if (!encode_as(output_path, image, j.format, quality, &file, &j.meta))
        return set_err("%s: encode failed for %s", operation, output_path), 0;
    if (write_output(output_path, file.data.get(), (size_t)file.size) < 0) return 0;
    stats_set(j.input_size, file.size);
    s_err[0] = '\0';
    return 1;
}

extern "C" TARVEL_API int tarvel_quality(const char *input_path, const char *output_path, int quality) {
    if (!input_path || !output_path) return set_err("quality: NULL input/output"), 0;
    job j{};
    if (!start_job(input_path, output_path, &j)) return 0;
    image_guard loaded_guard{j.image};
    const rgba_image &loaded = j.image;
    int q = clamp_quality(quality);

    rgba_image scaled{0, 0, nullptr};
    image_guard scaled_guard{scaled};
    const rgba_image *image = &loaded;
    if (j.format == FMT_PNG && q < 100) {
        double f = std::sqrt(q / 100.0);
        int w = scaled_side(loaded.width, f);
        int h = scaled_side(loaded.height, f);
        if (w < loaded.width || h < loaded.height) {
            if (!resize_nearest(&loaded, w, h, &scaled)) return set_err("quality: out of memory"), 0;
            image = &scaled;
        }
    }
    return finish_job("quality", output_path, j, image, q);
}

// Lossless PNG to PNG: 16-bit samples are kept, and the file written is
// never larger than the input. The input's own bytes, stripped of their
// metadata but the profile, are what an encoding has to beat; when none is
// smaller, they are written (their pixels are the input's by definition).
// An input with an EXIF orientation other than 1 has no such fallback: its
// bytes are not upright, and the output carries no orientation, so its
// encoding is written whatever its size. The input's bytes are let go once
// decoded, to leave the encoder the room, and read again only for the
// fallback.
static int lossless_png(const char *input_path, const char *output_path, input_file &in) {
    rgba_image image{0, 0, nullptr};
    image_guard guard{image};
    image_meta meta;
    if (!decode_input(input_path, in, &image, &meta, true)) return 0;
    const int64_t read_size = in.size, input_size = in.size;
    int64_t limit = 0;
    if (meta.orientation == 1) {
        encoded_file stripped;
        if (!png_strip_meta(in.data.get(), in.size, &stripped) || !png_add_meta(&stripped, &meta)) return 0;
        limit = stripped.size;
    }
    in.data.reset();
    encoded_file file;
    if (!encode_png(output_path, &image, (size_t)limit, &file, true, &meta))
        return set_err("lossless: encode failed for %s", output_path), 0;
    free(image.pixels);
    free(image.pixels16);
    image.pixels = nullptr;
    image.pixels16 = nullptr;
    int64_t written;
    if (file.data) {
        written = write_output(output_path, file.data.get(), file.size);
    } else {
        input_file again;
        if (!read_input(input_path, &again)) return 0;
        if (again.size != read_size) return set_err("lossless: %s changed while it was read", input_path), 0;
        encoded_file stripped;
        if (!png_strip_meta(again.data.get(), again.size, &stripped) || !png_add_meta(&stripped, &meta)) return 0;
        written = write_output(output_path, stripped.data.get(), (size_t)stripped.size);
    }
    if (written < 0) return 0;
    if (input_size > 0) stats_set(input_size, written);
    return 1;
}

extern "C" TARVEL_API int tarvel_lossless(const char *input_path, const char *output_path) {
    if (!input_path || !output_path) return set_err("lossless: NULL input/output"), 0;
    input_file in;
    if (!read_input(input_path, &in)) return 0;
    job j{};
    j.format = format_from_path(output_path, in.format);
    if (in.format == FMT_PNG && j.format == FMT_PNG) return lossless_png(input_path, output_path, in);
    // JPEG to JPEG keeps the coefficients: no pixel changes.
    if (in.format == FMT_JPEG && j.format == FMT_JPEG) {
        int64_t output_size = lossless_jpeg(input_path, output_path, in);
        if (output_size < 0) return 0;
        stats_set(in.size, output_size);
        s_err[0] = '\0';
        return 1;
    }
    if (!decode_job(input_path, output_path, in, &j)) return 0;
    in.data.reset();
    image_guard loaded_guard{j.image};
    return finish_job("lossless", output_path, j, &j.image, 100);
}

// Endings of tarvel_target_size that could not meet the budget: the input
// size and the best size reached go into the statistics when both are known.
int target_missed(int target_bytes, int64_t input_size, int64_t best) {
    if (best > 0 && input_size > 0) stats_set(input_size, best);
    set_err("target_size: could not get output <= %d bytes (best: %ld)", target_bytes, (long)best);
    return 0;
}

// Writes the file that met the budget.
int target_met(const char *output_path, const encoded_file &file, int64_t input_size) {
    if (write_output(output_path, file.data.get(), (size_t)file.size) < 0) return 0;
    if (input_size > 0 && file.size > 0) stats_set(input_size, file.size);
    s_err[0] = '\0';
    return 1;
}

// After a missed budget the output holds the last trial, unless the output
// is the input itself, which a failed call leaves as it was.
int target_missed_with(const char *output_path, const encoded_file &last, bool in_place, int target_bytes,
                       int64_t input_size) {
    if (!in_place && write_output(output_path, last.data.get(), (size_t)last.size) < 0) return 0;
    return target_missed(target_bytes, input_size, last.size);
}

// Encodes the image at 100, 80, 60, 40 and 20 per cent of each side,
// stopping at the first encoding that fits target_bytes. Only that one (or,
// after a miss, the last) is written.
static int target_ladder(const char *output_path, const rgba_image *image, const image_meta *meta, int format,
                         int target_bytes, int64_t input_size, bool in_place) {
    static const int scales[] = {100, 80, 60, 40, 20};
    encoded_file last;
    for (int scale : scales) {
        double f = scale / 100.0;
        encoded_file file;
        if (f < 1.0) {
            rgba_image scaled{0, 0, nullptr};
            image_guard scaled_guard{scaled};
            int h = scaled_side(image->height, f);
            int w = scaled_side(image->width, f);
            if (!resize_nearest(image, w, h, &scaled)) {
                set_err("out of memory");
                continue;
            }
            if (!encode_as(output_path, &scaled, format, 100, &file, meta)) continue;
        } else {
            if (!encode_as(output_path, image, format, 100, &file, meta)) continue;
        }
        if (file.size <= target_bytes) return target_met(output_path, file, input_size);
        last = std::move(file);
    }
    if (!last.data) return set_err("target_size: encode failed"), 0;
    return target_missed_with(output_path, last, in_place, target_bytes, input_size);
}

extern "C" TARVEL_API int tarvel_target_size(const char *input_path, const char *output_path, int target_bytes) {
    if (!input_path || !output_path) return set_err("target_size: NULL input/output"), 0;
    if (target_bytes <= 0) return set_err("target_size: target_bytes must be > 0"), 0;
    job j{};
    if (!start_job(input_path, output_path, &j)) return 0;
    image_guard loaded_guard{j.image};
    const bool in_place = same_file(input_path, output_path);
    if (j.format == FMT_JPEG) return target_jpeg(output_path, &j.image, &j.meta, target_bytes, j.input_size, in_place);
    return target_ladder(output_path, &j.image, &j.meta, j.format, target_bytes, j.input_size, in_place);
}

// Closes a directory listing on scope exit.
struct dir_closer {
    void operator()(DIR *d) const { closedir(d); }
};

extern "C" TARVEL_API int tarvel_batch(const char *input_dir, const char *output_dir, int quality) {
    if (!input_dir || !output_dir) return set_err("batch: NULL input/output dir"), -1;
    int q = clamp_quality(quality);
    std::unique_ptr<DIR, dir_closer> dir(opendir(input_dir));
    if (!dir) return set_err("batch: cannot open input dir %s", input_dir), -1;
    // An existing directory is fine; one that cannot be made shows up as
    // failed writes below.
    mkdir(output_dir, 0755);

    int done = 0, failed = 0;
    char in_path[1024];
    char out_path[1024];
    while (struct dirent *entry = readdir(dir.get())) {
        const char *name = entry->d_name;
        if (!tarvel_names::is_image_name(name)) continue;
        int in_len = snprintf(in_path, sizeof in_path, "%s/%s", input_dir, name);
        int out_len = snprintf(out_path, sizeof out_path, "%s/%s", output_dir, name);
        if (in_len < 0 || out_len < 0 || in_len >= (int)sizeof in_path || out_len >= (int)sizeof out_path) {
            // Never process an image under a shortened path.
            set_err("batch: path too long for %s", name);
            ++failed;
            continue;
        }
        if (tarvel_quality(in_path, out_path, q))
            ++done;
        else
            ++failed;
    }
    dir.reset();

    if (done == 0 && failed == 0) return set_err("batch: no images found in %s", input_dir), 0;
    if (done == 0) return -1;
    return done;
}
