// The library's perceptual distance: how different a candidate picture looks
// from a reference, as one number on a butteraugli-like scale (0: the same;
// about 1: the limit of a difference that is hard to see; larger numbers:
// more visible damage).
//
// The measure follows the structure of SSIMULACRA 2 as its authors describe
// it: both pictures go to linear light, then to an opsin-like XYB space; a
// six-scale pyramid (each scale a 2x2 average of the one above, in linear
// light) compares them by a structural term and by two edge terms, one for
// detail that appeared (ringing, blocking) and one for detail that was lost
// (blur); each map is pooled by its mean, its 4-norm and its 8-norm. The pooled values
// are combined by non-negative weights fitted against butteraugli on
// wallpapers and made pictures (bench/look_fit.py refits them). The sum is
// then scaled up by the share of the reference that is nearly flat, where
// butteraugli reads banding and blocks as worse than the maps do.
//
// A target search measures many candidates against one reference, so the
// reference's own work (its conversion, its pyramid, its local means and
// variances) is done once by distance_prepare and reused by every
// distance_measure. Transparent pictures are judged composited on black and
// on white; the worse of the two counts.
#ifndef TARVEL_METRIC_DISTANCE_H
#define TARVEL_METRIC_DISTANCE_H

#include "core/types.h"

// Scales of the pyramid, channels compared, maps per channel, and the
// pooled values of each map.
constexpr int DISTANCE_SCALES = 6;
constexpr int DISTANCE_CHANNELS = 3;
constexpr int DISTANCE_MAPS = 4;
constexpr int DISTANCE_NORMS = 3; // the mean, the 4-norm and the 8-norm, which leans to the worst spots
constexpr int DISTANCE_FEATURES = DISTANCE_SCALES * DISTANCE_CHANNELS * DISTANCE_MAPS * DISTANCE_NORMS;

// Pictures with more pixels than this are judged from a 2x2 average of
// themselves, which keeps the reference's memory to about 50 bytes a pixel
// of that size.
constexpr int64_t DISTANCE_FULL_PIXELS = 4 * 1024 * 1024;

struct distance_reference;

// Prepares the reference (8- or 16-bit RGBA). 1, or 0 when the picture is
// empty or memory runs out (*out stays null).
int distance_prepare(const rgba_image &reference, distance_reference **out);

// The distance of a candidate of the reference's size. 1, or 0 when the
// sizes differ or memory runs out. Several threads may measure against one
// reference at once: the reference is only read.
int distance_measure(const distance_reference *reference, const rgba_image &candidate, double *out);

// As distance_prepare, for distance_features: every channel of every scale
// prepared, also those the weights leave out.
int distance_prepare_every(const rgba_image &reference, distance_reference **out);

// The pooled values the distance weighs (DISTANCE_FEATURES of them, scale
// by scale, then channel, then map, then norm), for the worse
// background, against a reference made by distance_prepare_every (else 0).
// Used to refit the weights.
int distance_features(const distance_reference *reference, const rgba_image &candidate, double *features);

// The share of the reference that is nearly flat (0 to 1), which scales
// the distance.
double distance_flat_share(const distance_reference *reference);

void distance_release(distance_reference *reference);

#endif
