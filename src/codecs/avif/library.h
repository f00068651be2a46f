// libavif, reached at run time: the library is loaded the first time AVIF
// is read or written, so a process that never touches AVIF does not load
// it and the codecs under it (libaom, dav1d, libgav1 with abseil, rav1e,
// SVT-AV1, libyuv: most of the libraries a process of ours would
// otherwise map at start-up). Private to the AVIF codec.
#ifndef TARVEL_CODEC_AVIF_LIBRARY_H
#define TARVEL_CODEC_AVIF_LIBRARY_H

#include <avif/avif.h>

// The libavif functions the codec calls, from the library the build was
// configured against (by its SONAME).
struct avif_library {
    decltype(&avifDecoderCreate) decoder_create;
    decltype(&avifDecoderDestroy) decoder_destroy;
    decltype(&avifDecoderSetIOMemory) decoder_set_io_memory;
    decltype(&avifDecoderParse) decoder_parse;
    decltype(&avifDecoderNthImageMaxExtent) decoder_nth_image_max_extent;
    decltype(&avifDecoderNextImage) decoder_next_image;
    decltype(&avifEncoderCreate) encoder_create;
    decltype(&avifEncoderDestroy) encoder_destroy;
    decltype(&avifEncoderSetCodecSpecificOption) encoder_set_codec_specific_option;
    decltype(&avifEncoderWrite) encoder_write;
    decltype(&avifImageCreate) image_create;
    decltype(&avifImageDestroy) image_destroy;
    decltype(&avifImageAllocatePlanes) image_allocate_planes;
    decltype(&avifImageSetProfileICC) image_set_profile_icc;
    decltype(&avifImageRGBToYUV) image_rgb_to_yuv;
    decltype(&avifImageYUVToRGB) image_yuv_to_rgb;
    decltype(&avifRGBImageSetDefaults) rgb_image_set_defaults;
    decltype(&avifRWDataFree) rw_data_free;
    decltype(&avifResultToString) result_to_string;
};

// The table, loaded on the first call (by whichever thread comes first; the
// others wait for it) and never changed or unloaded after; null when the
// library or one of its functions could not be found. The load is tried
// once a process: a failure stays, as a library that was linked and
// missing would have kept the process from starting at all.
const avif_library *avif_lib();
// Why avif_lib() is null, as one line ("libavif cannot be loaded: ..."),
// or null when it is not.
const char *avif_lib_problem();

#endif
