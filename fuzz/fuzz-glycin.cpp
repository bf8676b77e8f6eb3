// SPDX-License-Identifier: LGPL-2.1-or-later
// The glycin loader's reading of a file, and its frames at full size and at
// a thumbnail's.
#include <cstdint>
#include <initializer_list>

#include <glib.h>

#include "fuzz-guard.h"
#include "qtif-glycin-image.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_use_test_cache();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // glycin's own default limits allow 65535 by 65535; smaller ones keep the
    // fuzzer's memory for the inputs.
    static const QtifLimits limits = {4096, 4096, G_MAXUINT64};
    g_autoptr(GError) error = nullptr;
    QtifGlycinImage *image = qtif_glycin_image_decode(data, size, &limits, &error);
    // An image and no error, or no image and an error that says why.
    FUZZ_REQUIRE((image != nullptr) != (error != nullptr));
    if (image == nullptr)
        return 0;
    for (guint32 scale : {128u, 0u}) {
        const gboolean prepared = qtif_glycin_image_prepare(image, scale, scale, &error);
        FUZZ_REQUIRE(prepared == (error == nullptr));
        if (!prepared)
            break;
        FUZZ_REQUIRE(image->width > 0 && image->height > 0 && image->width <= limits.max_width &&
                     image->height <= limits.max_height);
        FUZZ_REQUIRE(image->stride == gsize(image->width) * qtif_glycin_format_pixel_bytes(image->memory_format));
        // Every byte of the frame is there to be copied out.
        volatile guint8 sink = 0;
        for (guint32 y = 0; y < image->height; y++) {
            const guint8 *row = qtif_glycin_image_row(image, y);
            sink = sink ^ row[0] ^ row[image->stride - 1];
        }
    }
    qtif_glycin_image_free(image);
    return 0;
}
