// Colour reduction: an 8-bit RGBA picture redrawn with a palette of at most
// 256 colours, chosen per picture as the fewest that keep it within the
// error a quality allows (more from quality 96 up, see below). The PNG encoder writes such a picture as a
// palette file of 1 to 8 bits a pixel.
//
// Colours are compared as they show: a pixel is composited in sRGB over
// black and over white, as viewers draw it, and the two composites taken
// to OKLab give the vector (Lb * 0.2^0.5, (Ab + Aw) / 2, (Bb + Bw) / 2,
// Lw * 0.8^0.5, 0.85 a) (b over black, w over white, a the alpha from 0 to
// 1). An opaque pixel's distances are then plain OKLab ones; a translucent
// one's colour and alpha count as much as they change what is seen, over
// white more than over black.
// Distances there track visible differences across hues and lightness,
// and a faint pixel's colour counts as little as it shows.
//
// The palette starts from a median cut of the picture's colour histogram
// (the box with the largest squared error is split where the error of the
// two halves is least, along its widest axis), then k-means iterations
// refine it (a translucent entry moves to the mean of its pixels'
// premultiplied sRGB colour and alpha, whose composite over any ground is
// their mean composite). Both weigh a pixel by its importance: more on smooth spots,
// where a step shows, than on edges and texture, which hide it. Opaque,
// translucent and fully transparent pixels keep to palette entries of
// their own kind, so that what was opaque stays opaque, what was clear
// stays clear, and soft edges and shadows keep their alpha. The picture is
// then redrawn with error diffusion (Floyd-Steinberg, serpentine) whose
// strength follows the local contrast (full on smooth gradients, none on
// flat areas, fading out across edges) and the palette's fineness (half as
// strong for a fine palette, whose steps hardly show). Qualities 96 to 99
// take more than the fewest colours, a fifth more of the way to all of
// them (on a log scale) each. Quality 100 takes
// every colour the palette may hold, and keeps a picture of few enough
// colours exactly.
//
// The target: the mean squared error of the palette over the picture's
// non-transparent pixels, in the space above, before dithering, must not
// exceed palette_error_bound(quality)^2.
#ifndef TARVEL_PIXELS_PALETTE_H
#define TARVEL_PIXELS_PALETTE_H

#include "core/types.h"

struct palette_options {
    int quality = 75;      // 1..100 (clamped): the target, see palette_error_bound
    int max_colours = 256; // 2..256 (clamped)
    bool dither = true;    // error diffusion (off: every pixel takes its nearest colour)
};

enum palette_status {
    PALETTE_FAILED = 0, // an allocation failed (nothing allocated is left behind)
    PALETTE_DONE = 1,   // out holds the picture in at most max_colours colours
    PALETTE_MISSED = 2, // even max_colours colours exceed the target: keep the picture as it is
};

struct palette_report {
    int colours = 0;    // palette entries used (the count tried last when missed)
    double error = 0;   // root mean squared error of that palette, as the target measures it
    double bound = 0;   // palette_error_bound(quality)
    bool exact = false; // the picture already had few enough colours: out is its own pixels
    bool few = false;   // the picture holds at most 256 colours (its clear pixels counted as one)
};

// The root mean squared error a quality allows: 0.0006 at 100 (below what
// the eye tells apart; there a picture of few enough colours is kept
// exactly), 0.046 at 1, growing as ((100 - quality) / 100)^1.5 in between.
double palette_error_bound(int quality);

// Redraws the 8-bit picture src with a palette. PALETTE_DONE: out receives
// a new pixel block (the caller frees it) of src's size, whose pixels take
// at most max_colours distinct values (every fully transparent pixel is
// (0, 0, 0, 0)). PALETTE_MISSED and PALETTE_FAILED leave out untouched; a
// 16-bit picture is always missed. report, when not null, says what was
// found. Records no error text.
palette_status quantize_palette(const rgba_image &src, const palette_options &options, rgba_image *out,
                                palette_report *report);

// The picture in full colour with its colours' precision reduced where the
// quality's bound allows, for a picture no palette serves. In reading
// order, each visible pixel's R, G and B become the Paeth prediction from
// the pixels already drawn plus a multiple of a step (no sample moves more
// than half of it), so the PNG filter finds few distinct values and runs
// of zeros. The steps go up a ladder: 3 in blue alone, in red and blue, in
// all three, then 5, 7, ... in all three; the picture takes the coarsest
// rung whose error by the measure above meets palette_error_bound(quality).
// Alpha is kept (clear pixels become (0, 0, 0, 0)). PALETTE_DONE: out
// receives a new pixel block (the caller frees it). PALETTE_MISSED:
// quality 100, a 16-bit picture, or not even the first rung meets the
// bound; out untouched. PALETTE_FAILED: an allocation failed. report, when
// not null, gets the bound and the error reached. Records no error text.
palette_status reduce_precision(const rgba_image &src, int quality, rgba_image *out, palette_report *report);

#endif
