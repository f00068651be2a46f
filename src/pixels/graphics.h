// Telling drawn pictures (flat areas, hard edges: screenshots, diagrams,
// icons) from photographs, for the encoders that code the two differently.
#ifndef TARVEL_PIXELS_GRAPHICS_H
#define TARVEL_PIXELS_GRAPHICS_H

#include "core/types.h"

// The share of pixels (0..1) of an 8-bit picture that repeat their left
// neighbour exactly, alpha included.
double flat_share(const rgba_image *image);
// True when flat_share says the picture is drawn rather than photographed:
// a camera's noise leaves few neighbours exactly equal.
bool looks_like_graphics(const rgba_image *image);

#endif
