// Fuzz harness: the WEBP row's decoder alone (see decode.h).
#include "decode.h"

extern const codec webp_codec;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    decode_harness::run(webp_codec, data, size);
    return 0;
}
