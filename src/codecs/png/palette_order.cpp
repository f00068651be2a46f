// Palette orders: by luminance, and a greedy chain through the colours that
// touch most often, so that runs of neighbouring colours become runs of
// neighbouring indices.

#include "codecs/png/palette_order.h"

#include <algorithm>

void palette_adjacency(const unsigned char *plane, int w, int h, int n, uint32_t *adjacency) {
    std::fill(adjacency, adjacency + (size_t)n * n, 0u);
    for (int y = 0; y < h; ++y) {
        const unsigned char *row = plane + (size_t)y * w;
        for (int x = 0; x < w; ++x) {
            const unsigned a = row[x];
            if (x + 1 < w && row[x + 1] != a) {
                ++adjacency[a * n + row[x + 1]];
                ++adjacency[row[x + 1] * (size_t)n + a];
            }
            if (y + 1 < h && row[x + w] != a) {
                ++adjacency[a * n + row[x + w]];
                ++adjacency[row[x + w] * (size_t)n + a];
            }
        }
    }
}

namespace {

// Luminance of a colour in thousandths (Rec. 601 weights).
unsigned luma(uint32_t c) { return 299u * (c & 0xFF) + 587u * ((c >> 8) & 0xFF) + 114u * ((c >> 16) & 0xFF); }

} // namespace

void palette_order(palette_order_kind kind, const uint32_t *palette, const uint32_t *count, int n,
                   const uint32_t *adjacency, int *order) {
    for (int i = 0; i < n; ++i) order[i] = i;
    if (kind == ORDER_LUMA) {
        std::stable_sort(order, order + n, [&](int a, int b) {
            unsigned la = luma(palette[a]), lb = luma(palette[b]);
            if (la != lb) return la < lb;
            return (palette[a] >> 24) < (palette[b] >> 24);
        });
        return;
    }
    // The chain goes from its start to the unplaced colour that touches the
    // last placed one most often (the most frequent one when none touches
    // it). Every colour is tried as the start (the ends of a gradient make
    // the best ones), and the chain whose neighbours touch most often wins.
    uint64_t best_weight = 0;
    bool have = false;
    int chain[256];
    for (int start = 0; start < n; ++start) {
        // The colours not yet placed, in index order (so that of equal
        // scores the lowest index wins).
        int left[256], left_n = 0;
        for (int i = 0; i < n; ++i)
            if (i != start) left[left_n++] = i;
        chain[0] = start;
        uint64_t weight = 0;
        for (int k = 1; k < n; ++k) {
            const uint32_t *touch = adjacency + (size_t)chain[k - 1] * n;
            int at = 0;
            uint64_t best = (uint64_t)touch[left[0]] << 32 | count[left[0]];
            for (int j = 1; j < left_n; ++j) {
                const uint64_t score = (uint64_t)touch[left[j]] << 32 | count[left[j]];
                if (score > best) best = score, at = j;
            }
            chain[k] = left[at];
            std::copy(left + at + 1, left + left_n, left + at);
            --left_n;
            weight += best >> 32;
        }
        if (!have || weight > best_weight) {
            have = true;
            best_weight = weight;
            std::copy(chain, chain + n, order);
        }
    }
}
