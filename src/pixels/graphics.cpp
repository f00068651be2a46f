/*
 * Compares neighbouring pixels along each row and thresholds the equal share at one half.
 */
#include "pixels/graphics.h"

#include <cstring>

double flat_share(const rgba_image *image) {
    // Width 1 has no pairs and would make the divisor below zero.
    if (image->depth != 8 || image->width < 2 || image->height < 1) return 0;
    const size_t row = (size_t)image->width * 4;
    size_t same = 0;
    for (int y = 0; y < image->height; ++y) {
        const unsigned char *p = image->pixels + (size_t)y * row;
        for (size_t x = 4; x < row; x += 4) same += memcmp(p + x, p + x - 4, 4) == 0;
    }
    // A 4x2 picture has 3 * 2 = 6 pairs.
    return (double)same / ((double)(image->width - 1) * image->height);
}

bool looks_like_graphics(const rgba_image *image) { return flat_share(image) >= 0.5; }
