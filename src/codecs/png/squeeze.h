// A slow, thorough deflate compressor for small data: every match the
// window holds is found at each position, and the cheapest parse under a
// model of bit costs is found by dynamic programming. The model starts from
// the fixed codes and is then made again from the symbol counts of the last
// parse, several times over; the parse whose blocks come out smallest is
// written, split into blocks where separate codes pay for their headers.
#ifndef TARVEL_PNG_SQUEEZE_H
#define TARVEL_PNG_SQUEEZE_H

#include <cstddef>

// Data this large or smaller is worth the thorough compressor at the final
// pass (its time grows with the data and the parse rounds).
constexpr size_t squeeze_max_data = (size_t)256 << 10;

// Compresses in[0, n) as a zlib stream into out, which has room for avail
// bytes, with `rounds` rounds of the cost model (at least 1). Returns the
// size, or 0 when the stream does not fit in avail or memory runs out.
size_t squeeze_zlib(const unsigned char *in, size_t n, int rounds, unsigned char *out, size_t avail);

#endif
