// Other orders of a palette. The filters predict a palette index from its
// neighbours' indices, which helps only where neighbouring colours have
// near indices: these orders try to make them so.
#ifndef TARVEL_PNG_PALETTE_ORDER_H
#define TARVEL_PNG_PALETTE_ORDER_H

#include <cstddef>
#include <cstdint>

enum palette_order_kind {
    ORDER_LUMA,  // by luminance, then alpha
    ORDER_CHAIN, // a chain that follows the colours most often side by side
};

// Counts, for n colours, how often each pair is side by side (left-right or
// one above the other) in the w x h index plane: adjacency[a * n + b].
void palette_adjacency(const unsigned char *plane, int w, int h, int n, uint32_t *adjacency);

// Writes into order[0, n) the indices of palette (R | G << 8 | B << 16 |
// A << 24) in their new order. count: each colour's pixel count;
// adjacency: palette_adjacency's counts; neighbours: room for n * n bytes
// (only ORDER_CHAIN reads or writes them).
void palette_order(palette_order_kind kind, const uint32_t *palette, const uint32_t *count, int n,
                   const uint32_t *adjacency, int *order, unsigned char *neighbours);

#endif
