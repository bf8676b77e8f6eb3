// SPDX-License-Identifier: LGPL-2.1-or-later
// Embedded pictures, drawn by the shared readers onto the frame's own tight
// rows: inside glycin's sandbox no other loader can be started, and the host
// library's loaders would be found through the host's default cache.
#include <string.h>

#include "qtif-embedded.h"
#include "qtif-glycin-image.h"
#include "qtif-i18n.h"

// A canvas replaces the frame's pixels: a JPEG's are drawn again at each
// new scale.
static gboolean qtif_glycin_embedded_canvas(guint32 width, guint32 height, QtifLayout layout, guint64 bytes,
                                            QtifLayoutCanvas *canvas, gpointer data)
{
    auto *image = static_cast<QtifGlycinImage *>(data);
    g_free(image->pixels);
    image->pixels = static_cast<guint8 *>(g_try_malloc0(bytes));
    if (image->pixels == nullptr)
        return FALSE;
    image->width = width;
    image->height = height;
    image->stride = gsize(width) * layout.channels * layout.channel_bytes;
    image->memory_format = qtif_glycin_memory_format(layout.channels, layout.channel_bytes);
    *canvas = {image->pixels, image->stride, width, height, layout};
    return TRUE;
}

static void qtif_glycin_embedded_details(const QtifEmbeddedDetails *details, gpointer data)
{
    auto *image = static_cast<QtifGlycinImage *>(data);
    if (details->icc_profile != nullptr)
        image->icc_profile = g_bytes_ref(details->icc_profile);
    memcpy(image->cicp, details->cicp, sizeof image->cicp);
    image->has_cicp = details->has_cicp;
}

gboolean qtif_glycin_image_prepare(QtifGlycinImage *image, guint32 scale_width, guint32 scale_height, GError **error)
{
    if (image->jpeg == nullptr)
        return TRUE;
    const guint denominator =
        qtif_embedded_jpeg_denominator(image->jpeg_width, image->jpeg_height, scale_width, scale_height);
    if (denominator == image->jpeg_denominator)
        return TRUE;
    gsize length;
    const auto *data = static_cast<const guint8 *>(g_bytes_get_data(image->jpeg, &length));
    const QtifEmbeddedSink sink = {qtif_glycin_embedded_canvas, nullptr, image};
    if (!qtif_embedded_jpeg_draw(data, length, &QTIF_GLYCIN_DEFAULT_LIMITS, denominator, &sink, error)) {
        // A frame that failed once fails alike the next time.
        image->jpeg_denominator = 0;
        g_clear_pointer(&image->pixels, g_free);
        return FALSE;
    }
    image->jpeg_denominator = denominator;
    return TRUE;
}

gboolean qtif_glycin_decode_embedded(const guint8 *data, gsize length, const QtifLimits *limits, QtifGlycinImage *image,
                                     GError **error)
{
    const QtifEmbeddedSink sink = {qtif_glycin_embedded_canvas, qtif_glycin_embedded_details, image};
    // The formats as the module's nested decoder tells them apart.
    const QtifEmbeddedFormat format = qtif_embedded_format(data, length);
    if (const QtifEmbeddedReader read = qtif_embedded_reader(format))
        return read(data, length, limits, &sink, error);
    if (format != QTIF_EMBEDDED_JPEG) {
        g_set_error_literal(error, QTIF_ERROR, QTIF_ERROR_UNKNOWN_TYPE, _("Unrecognized image file format"));
        return FALSE;
    }
    // The header alone: the pixels are decoded for the first frame, at the
    // scale that it asks for.
    if (!qtif_embedded_jpeg_size(data, length, limits, &sink, &image->width, &image->height, error))
        return FALSE;
    const QtifLayout layout = QTIF_EMBEDDED_JPEG_LAYOUT;
    image->stride = gsize(image->width) * layout.channels * layout.channel_bytes;
    image->memory_format = qtif_glycin_memory_format(layout.channels, layout.channel_bytes);
    image->jpeg = g_bytes_new(data, length);
    image->jpeg_width = image->width;
    image->jpeg_height = image->height;
    return TRUE;
}
