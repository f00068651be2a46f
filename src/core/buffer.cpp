// The byte buffer's growth.

#include <cstring>

#include "core/types.h"

// Grows the block for append, keeping the bytes already held; a request for 5000 from empty yields
// 8192.
bool byte_buffer::reserve(size_t needed) {
    if (!ok) return false;
    if (needed <= capacity) return true;
    size_t grown = capacity ? capacity : 4096;
    while (grown < needed) {
        if (grown > SIZE_MAX / 2) return ok = false;
        grown *= 2;
    }
    auto *p = (unsigned char *)realloc(data.get(), grown);
    if (!p) return ok = false;
    (void)data.release();
    // realloc has already disposed of the old pointer; without the release, reset would free it
    // again.
    data.reset(p);
    capacity = grown;
    return true;
}

bool byte_buffer::append(const void *bytes, size_t n) {
    // Null bytes with zero n never reach memcpy.
    if (n == 0) return ok;
    if (!reserve((size_t)size + n)) return false;
    memcpy(data.get() + size, bytes, n);
    size += (int64_t)n;
    return true;
}
