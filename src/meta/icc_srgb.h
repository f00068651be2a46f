// Recognising an ICC profile that describes sRGB from what it says about
// colour, never from its name: an RGB display profile whose colorants are
// sRGB's primaries adapted to D50, whose three tone curves are the sRGB
// curve, and whose white is D50 or D65. Such a profile changes nothing a
// decoder shows (decoders assume sRGB), so it can be dropped.
#ifndef TARVEL_META_ICC_SRGB_H
#define TARVEL_META_ICC_SRGB_H

#include <cstddef>

// True when the size bytes at icc hold a whole, well-formed profile that
// describes sRGB. Any malformed, truncated or unknown construct gives false.
// Reads only inside [icc, icc + size); allocates nothing.
bool icc_describes_srgb(const unsigned char *icc, size_t size);

#endif
