/* tarvel - make image files smaller.
 *
 * A host calls the functions below with file paths. Inputs may be JPEG, PNG
 * or BMP (recognised by their leading bytes, never by their names); the
 * output format follows the output name's extension ("jpg", "jpeg", "png",
 * "bmp" in any letter case) and falls back to the input's own format.
 *
 * Results: the work functions return 1 on success and 0 on failure
 * (tarvel_batch returns a count, 0 or -1). After a failure,
 * tarvel_last_error() holds one line saying why; after a success,
 * tarvel_stats() holds a one-line JSON record of the sizes:
 *
 *   {"input_size":1000,"output_size":250,"ratio":75.00,"saved_bytes":750}
 *
 * Threads: any number of threads may call the library at once, on
 * different files. Two calls running at the same time must not write the
 * same output path (tarvel_batch writes every name it takes under its
 * output directory). Each thread has its own error text and statistics
 * record: tarvel_last_error() and tarvel_stats() return what the calling
 * thread's own last call left, and tarvel_init() and tarvel_cleanup() reset
 * only the calling thread's pair.
 * The library starts no threads of its own and keeps no other state.
 *
 * Memory: nothing is held between calls. The two returned strings live in
 * fixed buffers owned by the library; never write to or free them. An input
 * may decode to up to INT_MAX bytes of RGBA (a 400 kB PNG can legitimately
 * take 1.6 GB): check the dimensions of untrusted inputs before calling.
 * An input that cannot be read says why: "cannot read <path> (<system
 * reason>)", "(Is a directory)", "(not a regular file)", "(empty file)".
 * Inputs that cannot hold the pixels they claim are refused from their
 * bytes: "cannot decode <path> (truncated)", "(image too large)", or for a
 * JPEG of over 500 scans "(too many scans)".
 *
 * Profiles: an ICC profile that describes sRGB (recognised by its
 * colorants and tone curves) is not copied into outputs, since decoders
 * assume sRGB; other profiles are kept where the output can hold them.
 *
 * Outputs: every output is written to a temporary file in its directory and
 * renamed over the output once whole, so a failed call leaves whatever stood
 * at the output path as it was (the input too, when it is the output). An
 * output that exists and is not a regular file is refused with "cannot
 * write <path> (not a regular file)"; a symbolic link is followed. Write
 * failures read "cannot write <path> (<system reason>)" or "short write
 * <path> (<system reason>)". Every failure leaves one line of text, a
 * success none.
 */
#ifndef TARVEL_H
#define TARVEL_H

#define TARVEL_VERSION_MAJOR 0
#define TARVEL_VERSION_MINOR 1
#define TARVEL_VERSION_PATCH 0
#define TARVEL_VERSION_STRING "0.1.0"

#if defined(TARVEL_BUILDING_LIBRARY)
#define TARVEL_API __attribute__((visibility("default")))
#else
#define TARVEL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Empties the calling thread's error text and sets its statistics record
 * to "{}"; other threads' pairs are left as they are. Allocates nothing,
 * may be called any number of times, and is never required before other
 * calls. Returns 1. */
TARVEL_API int tarvel_init(void);

/* The same two resets as tarvel_init. There is nothing else to release. */
TARVEL_API void tarvel_cleanup(void);

/* The statistics record of the calling thread's last operation that wrote
 * one, or "{}". Never NULL; the text changes only when the library next
 * writes it on this thread, and lives as long as the thread. */
TARVEL_API const char *tarvel_stats(void);

/* The calling thread's last error text, empty when none is recorded (a
 * new thread starts with none, and with "{}" statistics). Never NULL; at
 * most 511 bytes on one line. No operation clears it when it starts; a
 * successful load of an input image empties it. */
TARVEL_API const char *tarvel_last_error(void);

/* Compresses input_path into output_path at quality (clamped to 1..100).
 * JPEG output: the quality goes to the encoder. PNG output: below 100 the
 * image is first shrunk to about quality per cent of its pixels (each side
 * times sqrt(quality/100), nearest neighbour), then stored losslessly as
 * the smallest of several encodings. BMP output: quality has no effect.
 * JPEG and BMP carry no alpha: transparent pixels are composited on white.
 *
 * Returns 1 when the output was written, 0 otherwise. NULL paths give
 * "quality: NULL input/output"; an encoding that fails gives "quality:
 * encode failed for <output_path>", a write that fails the writer's text
 * (see Outputs above). On success the statistics record holds the input
 * and output sizes; a failure leaves it unchanged. */
TARVEL_API int tarvel_quality(const char *input_path, const char *output_path, int quality);

/* Re-encodes input_path into output_path at full quality, never shrinking:
 * PNG keeps every decoded pixel exactly, JPEG is written at quality 100,
 * BMP at 24 bits. Returns 1 on success, 0 on failure ("lossless: NULL
 * input/output", the loader's text, "lossless: encode failed for
 * <output_path>", or the writer's text). Statistics as for tarvel_quality. */
TARVEL_API int tarvel_lossless(const char *input_path, const char *output_path);

/* Writes output_path so that it is at most target_bytes long. JPEG output:
 * bisection over the quality (at most seven probes). PNG and BMP output:
 * the image at 100, 80, 60, 40 and 20 per cent of each side, stopping at
 * the first that fits. Trials are encoded and measured in memory; only the
 * one that fits is written.
 *
 * Returns 1 when the file written fits. Otherwise 0 with one of
 * "target_size: NULL input/output", "target_size: target_bytes must be
 * > 0", the loader's text, "target_size: encode failed", the writer's text,
 * or "target_size: could not get output <= N bytes (best: M)"; in the last
 * case the statistics record holds the input size and the best size
 * reached, and output_path holds the last trial, unless output_path is the
 * input itself, which is left as it was. */
TARVEL_API int tarvel_target_size(const char *input_path, const char *output_path, int target_bytes);

/* Runs tarvel_quality over every entry of input_dir whose name ends in
 * .jpg, .jpeg, .png or .bmp (any letter case), writing each result under
 * the same name into output_dir, which is created (one level, mode 0755)
 * when missing. Subdirectories are not descended into; the listing is not
 * sorted.
 *
 * Returns the number of images written (>= 1); 0 and "batch: no images
 * found in <input_dir>" when no entry has an image extension; -1 for a NULL
 * argument, an input directory that cannot be opened, or image entries
 * that all failed (the error text is then the last image's). The
 * statistics record describes the last image that succeeded. */
TARVEL_API int tarvel_batch(const char *input_dir, const char *output_dir, int quality);

/* ------------------------------------------------------------------------
 * The options API
 *
 * Everything the eight functions above do, and more, through one call with
 * an options record and a result record. The record can grow: its first
 * field is its own size, set by tarvel_options_init, so a caller built
 * against an older, smaller record keeps working with a newer library (the
 * fields it does not know take their defaults).
 *
 *   tarvel_options o;
 *   tarvel_options_init(&o);
 *   o.quality = 60;
 *   tarvel_result r;
 *   if (!tarvel_compress("in.png", "out.jpg", &o, &r))
 *       fprintf(stderr, "%s\n", tarvel_last_error());
 *
 * Failures leave one line in tarvel_last_error(), as for the eight
 * functions; these calls never touch tarvel_stats(). Threads: the same rule
 * as above; a call starts threads of its own only when options.threads
 * asks for more than one.
 * ------------------------------------------------------------------------ */

#include <stddef.h>
#include <stdint.h>

/* Formats. TARVEL_FORMAT_AUTO: the output name's extension, else the
 * input's own format. */
enum {
    TARVEL_FORMAT_AUTO = 0,
    TARVEL_FORMAT_JPEG = 1,
    TARVEL_FORMAT_PNG = 2,
    TARVEL_FORMAT_BMP = 3,
    TARVEL_FORMAT_WEBP = 4,
    TARVEL_FORMAT_AVIF = 5
};

/* Operations. */
enum {
    TARVEL_OP_QUALITY = 0,     /* options.quality, as tarvel_quality */
    TARVEL_OP_LOSSLESS = 1,    /* as tarvel_lossless */
    TARVEL_OP_TARGET_SIZE = 2, /* at most options.target_bytes, as tarvel_target_size */
    TARVEL_OP_TARGET_LOOK = 3  /* the smallest file that looks like the input (look_distance or look_level) */
};

/* TARVEL_OP_TARGET_LOOK: how close to the input the output must look, as a
 * bound on the library's perceptual distance. The distance is on a
 * butteraugli-like scale: 0 for the same picture, about 1 where a
 * difference starts to be seen at 1:1, growing with visible damage. Each
 * level's distance was set so that the pictures it writes stay within a
 * butteraugli bound, measured on wallpapers and photos (bench/look_levels.py). */
enum {
    TARVEL_LOOK_HIGH = 0,   /* distance 1.2, butteraugli within 1.5: hard to tell from the input (the default) */
    TARVEL_LOOK_MEDIUM = 1, /* distance 2.4, butteraugli within 3.0: small differences on a close look */
    TARVEL_LOOK_LOW = 2     /* distance 3.4, butteraugli within 4.5: visible differences, the picture intact */
};

/* A set of formats for TARVEL_OP_TARGET_LOOK's choice: the bits
 * TARVEL_FORMAT_BIT(TARVEL_FORMAT_JPEG) | ... */
#define TARVEL_FORMAT_BIT(format) (1u << (format))

/* What becomes of the input's metadata. Every policy turns the pixels
 * upright by the EXIF orientation; camera EXIF, GPS, XMP and comments are
 * always dropped. */
enum {
    TARVEL_META_DEFAULT = 0,      /* keep an ICC profile unless it describes sRGB */
    TARVEL_META_KEEP_PROFILE = 1, /* keep every ICC profile */
    TARVEL_META_STRIP = 2         /* drop every ICC profile */
};

/* How a decoder's complaints are taken. */
enum {
    TARVEL_DECODE_STRICT = 0, /* refuse an input the decoder reports as corrupt or incomplete */
    TARVEL_DECODE_LENIENT = 1 /* decode what can be decoded */
};

typedef struct tarvel_options {
    size_t size;             /* sizeof(tarvel_options): set by tarvel_options_init */
    int operation;           /* TARVEL_OP_*, default TARVEL_OP_QUALITY */
    int quality;             /* 1 .. 100 (clamped), default 75 */
    int64_t target_bytes;    /* TARVEL_OP_TARGET_SIZE: the budget, 1 .. INT_MAX */
    int format;              /* TARVEL_FORMAT_*, default AUTO */
    const char *format_name; /* when not NULL and format is AUTO: "jpeg", "png", ... (any letter case) */
    int never_larger;        /* 1: an output not smaller than its input, in the input's format, is the input's bytes */
    int metadata;            /* TARVEL_META_*, default TARVEL_META_DEFAULT */
    int64_t max_pixels;      /* inputs of more pixels are refused; default (INT_MAX / 4), the largest allowed */
    int strictness;          /* TARVEL_DECODE_*, default TARVEL_DECODE_STRICT */
    int threads;             /* threads one call may use; default 1 (the calling thread alone) */
    int shrink_png;          /* 1 (default): PNG quality below 100 shrinks the picture, as tarvel_quality does */
    /* TARVEL_OP_TARGET_LOOK: the search over the encoder's quality keeps
     * the smallest file whose decoded pixels are within the bound of the
     * input's. A format whose quality changes nothing (PNG, BMP) is one
     * encoding, measured. When no quality meets the bound, the closest
     * encoding is written and the result says how close it came. */
    double look_distance;  /* > 0: the bound itself; 0 (default): the level's */
    int look_level;        /* TARVEL_LOOK_*, default TARVEL_LOOK_HIGH */
    unsigned look_formats; /* 0 (default): the one output format; else TARVEL_FORMAT_BIT()s to choose among:
                            * the smallest file within the bound wins (the closest when none is), and a
                            * path output takes the winner's extension (see tarvel_compress) */
    /* When no candidate meets the bound, the closest one that is no larger
     * than the input is written (the closest of all when every one is
     * larger), and result.look_missed is 1. With never_larger and the
     * input's format among those allowed, an output that would not be
     * smaller than the input, or that misses the bound, is the input's
     * bytes (distance 0). */
    int palette;    /* 1: PNG output at TARVEL_OP_QUALITY is redrawn with the fewest colours (at most
                       256) that keep it within the error the quality allows (from quality 96 up,
                       more of them, towards all 256 at 100), and is not shrunk; a picture that
                       needs more stays truecolour, its colours (not its alpha) moved within the
                       same error where that makes the file smaller (exact at quality 100).
                       Default 0 */
    int max_width;  /* > 0: the picture is resized (after turning it upright) to fit this width, */
    int max_height; /* and this height, aspect kept, with a cubic filter in linear light; PNG is then
                       not shrunk by its quality. 0: no bound on that side */
    int upscale;    /* 1: a picture smaller than the bounds is enlarged to meet them; default 0 */
} tarvel_options;

typedef struct tarvel_result {
    size_t size; /* sizeof(tarvel_result): set by the caller or left 0 for the whole record */
    int64_t input_bytes;
    int64_t output_bytes;
    int input_width, input_height; /* as decoded and turned upright; 0 when not decoded */
    int output_width, output_height;
    int format;      /* the output's TARVEL_FORMAT_* */
    int quality;     /* the encoder quality used, or -1 where none applies */
    int scale;       /* per cent of each side kept, 100 when not shrunk */
    int input_kept;  /* 1 when the output holds the input's own bytes (never_larger, lossless) */
    double distance; /* TARVEL_OP_TARGET_LOOK: the output's perceptual distance from the input; else -1 */
    int encodes;     /* TARVEL_OP_TARGET_LOOK: candidates encoded and measured, over every format tried */
    int look_missed; /* TARVEL_OP_TARGET_LOOK: 1 when no candidate came within the bound, else 0 */
    /* tarvel_compress and tarvel_compress_dir's callback: the path written
     * (with look_formats the winner's extension may replace the one asked
     * for); "" from memory. Every path a call can write fits. */
    char output_path[4096];
} tarvel_result;

/* Fills options with the defaults above. Returns 1, or 0 for NULL. */
TARVEL_API int tarvel_options_init(tarvel_options *options);

/* Compresses input_path into output_path as options say (NULL options: the
 * defaults). The output is written whole through a temporary file and a
 * rename; a replaced file keeps its mode, its owner where the process may
 * set it, and a symbolic link at the path stays a link to the replaced
 * file. An output that is the input itself is replaced only on success.
 * result, when not NULL, is filled on success. Returns 1, or 0 with the
 * error text set. With options->look_formats, the file written is
 * output_path when its extension names the winning format, else
 * output_path with its extension (or, without one, its end) replaced by
 * "." and the winner's tarvel_format_name ("photo.jpg" -> "photo.webp"). */
TARVEL_API int tarvel_compress(const char *input_path, const char *output_path, const tarvel_options *options,
                               tarvel_result *result);

/* The same from bytes to bytes: input holds input_size bytes of an image;
 * on success *output receives a block of *output_size bytes, to be released
 * with tarvel_free, and returns 1. On failure returns 0, sets the error
 * text, and leaves *output NULL. The output format is options->format or
 * options->format_name, else the input's. */
TARVEL_API int tarvel_compress_memory(const void *input, size_t input_size, void **output, size_t *output_size,
                                      const tarvel_options *options, tarvel_result *result);

/* Releases a block returned by tarvel_compress_memory; NULL is ignored. */
TARVEL_API void tarvel_free(void *block);

/* The format's short name ("jpeg", "png", "bmp", ...), or NULL for a code
 * the library does not know. */
TARVEL_API const char *tarvel_format_name(int format);

/* The index-th file extension of a format, the usual one first ("jpg",
 * then "jpeg"), without the dot; NULL past the last or for an unknown
 * format. */
TARVEL_API const char *tarvel_format_extension(int format, int index);

/* The TARVEL_FORMAT_* of a short name or an extension ("jpg", "JPEG",
 * "png"), 0 when none. */
TARVEL_API int tarvel_format_from_name(const char *name);

/* The formats this library reads, by code, in *formats (up to capacity of
 * them); returns how many there are. */
TARVEL_API int tarvel_formats(int *formats, int capacity);

/* The format of an image file from its leading bytes (size of them), 0
 * when it is none this library reads. */
TARVEL_API int tarvel_sniff(const void *data, size_t size);

/* The format an output name asks for by its extension (any letter case), 0
 * for a name with no extension and -1 for an extension that names no
 * format written. */
TARVEL_API int tarvel_format_of_path(const char *path);

/* 1 when both paths name one existing file (device and inode), else 0. */
TARVEL_API int tarvel_same_file(const char *a, const char *b);

/* Writes the result as one line of JSON into buffer (capacity bytes, always
 * terminated): the four keys of tarvel_stats() first, then the dimensions,
 * the format, the quality, the scale and whether the input was kept; for
 * TARVEL_OP_TARGET_LOOK (encodes > 0) the distance, the encodes and
 * look_missed too.
 * Returns the length the whole line needs (excluding the terminator). */
TARVEL_API int tarvel_result_json(const tarvel_result *result, char *buffer, size_t capacity);

/* Calls back once per image of a directory run, in the order worked. */
typedef void tarvel_dir_fn(void *context, const char *name, int ok, const tarvel_result *result, const char *error);

/* Compresses every image of input_dir into output_dir under the same name
 * (recursive: every level, mirrored; symbolic links to directories are not
 * entered). An image is an entry whose extension names a format this
 * library reads. output_dir is made when missing. input_dir == output_dir
 * (the same directory) is refused unless in_place is 1. fn, when not NULL,
 * hears of every file. Returns the number written, or -1 after a failure
 * that stops the run (the error text says why); 0 when there is no image. */
TARVEL_API int tarvel_compress_dir(const char *input_dir, const char *output_dir, const tarvel_options *options,
                                   int recursive, int in_place, tarvel_dir_fn *fn, void *context);

#ifdef __cplusplus
}
#endif

#endif /* TARVEL_H */
