// Fuzz harness: the AVIF row's decoder alone (see decode.h).
#include "decode.h"

extern const codec avif_codec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    decode_harness::run(avif_codec, data, size);
    return 0;
}
