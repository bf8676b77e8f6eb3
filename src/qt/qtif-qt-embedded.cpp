// SPDX-License-Identifier: LGPL-2.1-or-later
// Embedded pictures that no Qt plugin here reads (TIFF without Qt's image
// formats package), drawn by the shared readers and made a QImage.
#include "qtif-qt-image.h"

#include "qtif-i18n.h"
#ifdef QTIF_QT_EMBEDDED
#include <string.h>

#include <QColorSpace>

#include "qtif-embedded.h"

namespace
{
// The reader's canvas, freed with the record.
struct QtifQtDrawn {
    guint8 *pixels = nullptr;
    QtifLayoutCanvas canvas = {};
    GBytes *icc_profile = nullptr;
    // Runs on every return path of the decode; g_free takes null and g_clear_pointer skips it, so
    // a reader that fails before asking for a canvas needs no special case.
    ~QtifQtDrawn()
    {
        g_free(pixels);
        g_clear_pointer(&icc_profile, g_bytes_unref);
    }
};
} // namespace

// Hands the reader a zeroed buffer with tightly packed rows and keeps a copy of the canvas in the
// record, which is where the conversion to a QImage finds its size and layout. A second call
// replaces the first buffer.
static gboolean qtif_qt_embedded_canvas(guint32 width, guint32 height, QtifLayout layout, guint64 bytes,
                                        QtifLayoutCanvas *canvas, gpointer data)
{
    auto *drawn = static_cast<QtifQtDrawn *>(data);
    g_free(drawn->pixels);
    // The try variant returns null instead of aborting on a huge size, and also for zero bytes, so
    // both are reported as a refusal.
    drawn->pixels = static_cast<guint8 *>(g_try_malloc0(bytes));
    if (drawn->pixels == nullptr)
        return FALSE;
    *canvas = {drawn->pixels, gsize(width) * layout.channels * layout.channel_bytes, width, height, layout};
    drawn->canvas = *canvas;
    return TRUE;
}

static void qtif_qt_embedded_details(const QtifEmbeddedDetails *details, gpointer data)
{
    auto *drawn = static_cast<QtifQtDrawn *>(data);
    // Holds its own reference, so the profile lasts until the QImage is made, whatever the reader
    // does with its own.
    if (details->icc_profile != nullptr)
        drawn->icc_profile = g_bytes_ref(details->icc_profile);
}

// The drawn rows in the QImage format nearest them: grey, RGB or RGBA of 8
// bits, and 16-bit pictures as RGBA64.
static gboolean qtif_qt_embedded_image(const QtifQtDrawn *drawn, QImage *image, GError **error)
{
    const QtifLayoutCanvas &c = drawn->canvas;
    const guint channels = c.layout.channels;
    const bool wide = c.layout.channel_bytes == 2;
    const QImage::Format format = wide            ? QImage::Format_RGBA64
                                  : channels == 1 ? QImage::Format_Grayscale8
                                  : channels == 3 ? QImage::Format_RGB888
                                                  : QImage::Format_RGBA8888;
    if (!qtif_qt_allocate({int(c.width), int(c.height)}, format, image)) {
        qtif_set_out_of_memory(error, gint(c.width), gint(c.height));
        return FALSE;
    }
    // Grey, RGB and RGBA of 8 bits match their QImage format byte for byte; grey with alpha has no
    // such format and is widened to RGBA below.
    const bool same = !wide && channels != 2;
    for (guint32 y = 0; y < c.height; y++) {
        const guint8 *from = c.pixels + gsize(y) * c.rowstride;
        guint8 *to = image->scanLine(int(y));
        if (same) {
            // Copies the canvas's row length, not the QImage's, whose rows are padded to four
            // bytes: 5 RGB pixels are 15 bytes in a 16-byte row.
            memcpy(to, from, c.rowstride);
            continue;
        }
        const guint bytes = c.layout.channel_bytes;
        for (guint32 x = 0; x < c.width; x++, from += channels * bytes) {
            guint16 v[4] = {0, 0, 0, 0};
            // Wide channels are in the host's byte order, as RGBA64's are.
            for (guint i = 0; i < channels; i++) {
                if (wide)
                    memcpy(&v[i], from + 2 * i, 2);
                else
                    v[i] = from[i];
            }
            // Grey is repeated over the three colours and a missing alpha becomes opaque: 8-bit
            // grey 0x80 with alpha 0x40 gives 80 80 80 40, and 16-bit RGB gets alpha 0xFFFF.
            const guint16 grey = v[0], alpha = channels == 2 ? v[1] : channels == 4 ? v[3] : (wide ? 0xFFFF : 0xFF);
            const guint16 out[4] = {channels < 3 ? grey : v[0], channels < 3 ? grey : v[1], channels < 3 ? grey : v[2],
                                    alpha};
            if (wide)
                memcpy(to + 8 * gsize(x), out, 8);
            else
                for (guint i = 0; i < 4; i++)
                    to[4 * gsize(x) + i] = guint8(out[i]);
        }
    }
#if QT_VERSION >= QT_VERSION_CHECK(5, 14, 0)
    // Set here, the picture's own profile wins, since qtif_qt_decode applies the file's only where
    // the image has no valid colour space.
    if (drawn->icc_profile != nullptr) {
        gsize length = 0;
        const auto *data = static_cast<const char *>(g_bytes_get_data(drawn->icc_profile, &length));
        image->setColorSpace(QColorSpace::fromIccProfile(QByteArray(data, int(length))));
    }
#endif
    return TRUE;
}

gboolean qtif_qt_decode_embedded(const QByteArray &payload, const QtifLimits *limits, QSize scaled, QImage *image,
                                 GError **error)
{
    const auto *data = reinterpret_cast<const guint8 *>(payload.constData());
    const gsize length = gsize(payload.size());
    QtifQtDrawn drawn;
    const QtifEmbeddedSink sink = {qtif_qt_embedded_canvas, qtif_qt_embedded_details, &drawn};
    const QtifEmbeddedFormat format = qtif_embedded_format(data, length);
    const QtifEmbeddedReader reader = qtif_embedded_reader(format);
    const bool known = reader != nullptr || format == QTIF_EMBEDDED_JPEG;
    gboolean read = FALSE;
    if (reader != nullptr) {
        read = reader(data, length, limits, &sink, error);
    } else if (format == QTIF_EMBEDDED_JPEG) {
        guint32 width = 0, height = 0;
        // The size is read first because the reduction depends on it. An invalid QSize is -1 by
        // -1, which would turn into 4294967295 unsigned, so it is raised to 0.
        read = qtif_embedded_jpeg_size(data, length, limits, &sink, &width, &height, error) &&
               qtif_embedded_jpeg_draw(data, length, limits,
                                       qtif_embedded_jpeg_denominator(width, height, guint32(qMax(0, scaled.width())),
                                                                      guint32(qMax(0, scaled.height()))),
                                       &sink, error);
    }
    // Comes before the test of `read`, because no reader has run here to set an error, and the
    // caller passes the error on.
    if (!known) {
        g_set_error_literal(error, QTIF_ERROR, QTIF_ERROR_UNKNOWN_TYPE, _("Unrecognized image file format"));
        return FALSE;
    }
    if (!read || !qtif_qt_embedded_image(&drawn, image, error))
        return FALSE;
    // Other readers are given no target size and a reduced JPEG may still miss it, so the exact
    // size is made here.
    if (scaled.isValid() && scaled != image->size())
        *image = image->scaled(scaled, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    return TRUE;
}
#else
gboolean qtif_qt_decode_embedded(const QByteArray &, const QtifLimits *, QSize, QImage *, GError **error)
{
    g_set_error_literal(error, QTIF_ERROR, QTIF_ERROR_UNKNOWN_TYPE, _("Unrecognized image file format"));
    return FALSE;
}
#endif
