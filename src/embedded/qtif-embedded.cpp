// SPDX-License-Identifier: LGPL-2.1-or-later
// What every embedded picture's reader does before it draws: the limits,
// then the sink's canvas.
#include "qtif-embedded.h"

#include "qtif-error.h"
#include "qtif-i18n.h"

// Each FALSE return comes with the error already set, so a reader can just give up; the sink is
// called last, after both size checks.
gboolean qtif_embedded_canvas(const QtifEmbeddedSink *sink, const QtifLimits *limits, guint32 width, guint32 height,
                              QtifLayout layout, QtifLayoutCanvas *canvas, GError **error, guint room)
{
    if (width > limits->max_width || height > limits->max_height) {
        qtif_set_too_large(error, width, height, limits);
        return FALSE;
    }
    // Widening the width first keeps the product in 64 bits. At 100 by 50 in RGB, a room of 4 asks
    // for 20000 bytes, the layout alone for 15000.
    const guint64 bytes = guint64(width) * (room != 0 ? room : layout.channels * layout.channel_bytes) * height;
    // Over the byte limit, or G_MAXINT if lower, the sink is never asked to allocate.
    if (bytes > MIN(limits->max_bytes, guint64(G_MAXINT)) ||
        !sink->canvas(width, height, layout, bytes, canvas, sink->data)) {
        g_set_error(error, QTIF_ERROR, QTIF_ERROR_INSUFFICIENT_MEMORY,
                    _("Not enough memory to load a %d by %d QTIF image"), gint(width), gint(height));
        return FALSE;
    }
    return TRUE;
}

QtifEmbeddedReader qtif_embedded_reader(QtifEmbeddedFormat format)
{
    switch (format) {
    case QTIF_EMBEDDED_PNG:
        return qtif_embedded_read_png;
    case QTIF_EMBEDDED_TIFF:
        return qtif_embedded_read_tiff;
    case QTIF_EMBEDDED_GIF:
        return qtif_embedded_read_gif;
    case QTIF_EMBEDDED_BMP:
        return qtif_embedded_read_bmp;
    // JPEG shares the NULL result, so callers must test the pointer before calling through it.
    case QTIF_EMBEDDED_JPEG:
    case QTIF_EMBEDDED_NONE:
        break;
    }
    return nullptr;
}
