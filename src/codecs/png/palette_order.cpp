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
                   const uint32_t *adjacency, int *order, unsigned char *neighbours) {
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
    // it; of equal scores the lowest index). Every colour is tried as the
    // start (the ends of a gradient make the best ones), and the chain whose
    // neighbours touch most often wins.
    //
    // Each colour's neighbours are listed once, by falling score, so that a
    // step looks at the last colour's neighbours only, and at the colours by
    // falling count when every neighbour is placed.
    auto score = [&](const uint32_t *touch, int i) { return (uint64_t)touch[i] << 32 | count[i]; };
    int by_count[256], degree[256];
    for (int i = 0; i < n; ++i) by_count[i] = i;
    std::stable_sort(by_count, by_count + n, [&](int a, int b) { return count[a] > count[b]; });
    for (int c = 0; c < n; ++c) {
        const uint32_t *touch = adjacency + (size_t)c * n;
        unsigned char *list = neighbours + (size_t)c * n;
        int d = 0;
        for (int i = 0; i < n; ++i)
            if (touch[i]) list[d++] = (unsigned char)i;
        std::stable_sort(list, list + d, [&](int a, int b) { return score(touch, a) > score(touch, b); });
        degree[c] = d;
    }
    uint64_t best_weight = 0;
    bool have = false;
    int chain[256];
    for (int start = 0; start < n; ++start) {
        bool placed[256] = {};
        chain[0] = start;
        placed[start] = true;
        uint64_t weight = 0;
        int rarest = 0; // by_count before it are placed
        for (int k = 1; k < n; ++k) {
            const int last = chain[k - 1];
            const unsigned char *list = neighbours + (size_t)last * n;
            int next = -1;
            for (int j = 0; j < degree[last] && next < 0; ++j)
                if (!placed[list[j]]) next = list[j];
            if (next >= 0) {
                weight += adjacency[(size_t)last * n + next];
            } else {
                while (placed[by_count[rarest]]) ++rarest;
                next = by_count[rarest];
            }
            chain[k] = next;
            placed[next] = true;
        }
        if (!have || weight > best_weight) {
            have = true;
            best_weight = weight;
            std::copy(chain, chain + n, order);
        }
    }
}
