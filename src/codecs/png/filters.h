// PNG row filters and the per-row choice among them.
#ifndef TARVEL_PNG_FILTERS_H
#define TARVEL_PNG_FILTERS_H

#include <cstddef>
#include <cstdint>
#include <memory>

struct libdeflate_compressor;

// Filters one row of n bytes with type f (0 to 4) into out (n bytes, no
// type byte). prev is the row above (zeros for the first row), bpp the
// distance in bytes to the byte a sample is predicted from.
void png_filter_row(int f, const unsigned char *cur, const unsigned char *prev, size_t n, size_t bpp,
                    unsigned char *out);

// How a row's filter is chosen.
enum row_choice {
    CHOOSE_SUM,     // the smallest sum of absolute values (signed bytes)
    CHOOSE_ENTROPY, // the fewest bits by the row's own byte histogram
    CHOOSE_DEFLATE, // the fewest bytes once deflated after the rows before it
};

// The most history the deflate choice compresses a row after: the rest of
// what it is given is not read.
constexpr size_t row_chooser_history = 4096;

// The per-row choice with its working memory; one for each thread.
class row_chooser {
  public:
    row_chooser();
    ~row_chooser();
    row_chooser(const row_chooser &) = delete;
    row_chooser &operator=(const row_chooser &) = delete;

    // Rows of n bytes; level: the compression level of the deflate
    // choice's trials. False when memory runs out.
    bool init(row_choice kind, size_t n, int level);
    // Frees the working memory.
    void release();
    // Writes the chosen type byte and the filtered row (n + 1 bytes) at out.
    // history: the filtered rows written just before out (type bytes
    // included, history_len bytes of them), which the deflate choice
    // compresses the row after.
    void choose(const unsigned char *cur, const unsigned char *prev, size_t bpp, const unsigned char *history,
                size_t history_len, unsigned char *out);

  private:
    struct free_deleter {
        void operator()(void *p) const;
    };
    struct compressor_deleter {
        void operator()(libdeflate_compressor *c) const;
    };
    row_choice kind_ = CHOOSE_SUM;
    size_t n_ = 0;
    size_t context_ = 0;                                  // history bytes the deflate choice keeps before a row
    std::unique_ptr<unsigned char, free_deleter> trials_; // five filtered rows
    std::unique_ptr<unsigned char, free_deleter> work_;   // context + one row, then its deflated bytes
    std::unique_ptr<libdeflate_compressor, compressor_deleter> compressor_;
    // The entropy choice's c log c of the counts up to table_n_ (more
    // than entropy_table_max are worked out as they come), n log n first.
    static constexpr size_t entropy_table_max = 4096;
    std::unique_ptr<double, free_deleter> table_;
    size_t table_n_ = 0;
    size_t work_out_ = 0; // room for the deflated bytes
};

#endif
