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
 * Inputs that cannot hold the pixels they claim are refused from their
 * bytes: "cannot decode <path> (truncated)", "(image too large)", or for a
 * JPEG of over 500 scans "(too many scans)".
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

#ifdef __cplusplus
}
#endif

#endif /* TARVEL_H */
