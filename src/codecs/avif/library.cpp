// The libavif table, filled by dlopen and dlsym once per process.

#include "codecs/avif/library.h"

#include <dlfcn.h>

#include <cstdio>

#ifndef TARVEL_AVIF_SONAME
#error "TARVEL_AVIF_SONAME: the SONAME of the libavif the build found (set by CMakeLists.txt)"
#endif

namespace {

struct loaded {
    avif_library table{};
    bool ok = false;
    char problem[256] = "";

    // Each entry is set from the symbol of the same name; the first one
    // missing stops the load.
    template <typename F> bool take(void *handle, F *slot, const char *name) {
        void *symbol = dlsym(handle, name);
        if (!symbol) {
            const char *why = dlerror();
            snprintf(problem, sizeof problem, "libavif cannot be loaded: %s", why ? why : name);
            return false;
        }
        *slot = reinterpret_cast<F>(symbol);
        return true;
    }

    loaded() {
        // Never closed: the table points into it for the life of the process.
        // Its own calls are bound as they are first made, as they were when
        // it was linked (binding them all here cost a 16 x 16 AVIF command
        // 0.2-0.3 ms more than linking did).
        void *h = dlopen(TARVEL_AVIF_SONAME, RTLD_LAZY | RTLD_LOCAL);
        if (!h) {
            const char *why = dlerror();
            snprintf(problem, sizeof problem, "libavif cannot be loaded: %s", why ? why : TARVEL_AVIF_SONAME);
            return;
        }
        avif_library &t = table;
        ok = take(h, &t.decoder_create, "avifDecoderCreate") && take(h, &t.decoder_destroy, "avifDecoderDestroy") &&
             take(h, &t.decoder_set_io_memory, "avifDecoderSetIOMemory") &&
             take(h, &t.decoder_parse, "avifDecoderParse") &&
             take(h, &t.decoder_nth_image_max_extent, "avifDecoderNthImageMaxExtent") &&
             take(h, &t.decoder_next_image, "avifDecoderNextImage") &&
             take(h, &t.encoder_create, "avifEncoderCreate") && take(h, &t.encoder_destroy, "avifEncoderDestroy") &&
             take(h, &t.encoder_set_codec_specific_option, "avifEncoderSetCodecSpecificOption") &&
             take(h, &t.encoder_write, "avifEncoderWrite") && take(h, &t.image_create, "avifImageCreate") &&
             take(h, &t.image_destroy, "avifImageDestroy") &&
             take(h, &t.image_allocate_planes, "avifImageAllocatePlanes") &&
             take(h, &t.image_set_profile_icc, "avifImageSetProfileICC") &&
             take(h, &t.image_rgb_to_yuv, "avifImageRGBToYUV") && take(h, &t.image_yuv_to_rgb, "avifImageYUVToRGB") &&
             take(h, &t.rgb_image_set_defaults, "avifRGBImageSetDefaults") &&
             take(h, &t.rw_data_free, "avifRWDataFree") && take(h, &t.result_to_string, "avifResultToString");
    }
};

// Built once, on first use: a function-local static is initialised by the
// first thread to reach it while the others wait, and only read after.
const loaded &instance() {
    static const loaded l;
    return l;
}

} // namespace

const avif_library *avif_lib() {
    const loaded &l = instance();
    return l.ok ? &l.table : nullptr;
}

const char *avif_lib_problem() {
    const loaded &l = instance();
    return l.ok ? nullptr : l.problem;
}
