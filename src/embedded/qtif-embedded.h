// SPDX-License-Identifier: LGPL-2.1-or-later
// The readers of embedded pictures, for hosts that cannot start a decoder of
// their own for them (glycin's sandbox has none): PNG, JPEG, TIFF and GIF
// with their formats' libraries, BMP read here. A reader asks its sink for a
// canvas of the size and layout that it draws, within the host's limits,
// hands it the picture's own details, and fails with an error in QTIF_ERROR
// in each format's own words for a bad file.
#pragma once

#include "qtif-canvas.h"
#include "qtif-limits.h"
#include "qtif-signatures.h"

// What a picture says of itself beside its pixels.
struct QtifEmbeddedDetails {
    GBytes *icc_profile; // NULL without one
    // PNG's cICP chunk: primaries, transfer, matrix, full range.
    guint8 cicp[4];
    gboolean has_cicp;
};

struct QtifEmbeddedSink {
    // Zeroed rows for a picture of `width` by `height` in `layout`, in a block
    // of at least `bytes`, which may be more than the rows take: TIFF's
    // rendering draws four bytes a pixel, then packs them into the rows. Rows
    // are at most four bytes a pixel apart. FALSE when there is no memory.
    gboolean (*canvas)(guint32 width, guint32 height, QtifLayout layout, guint64 bytes, QtifLayoutCanvas *canvas,
                       gpointer data);
    // The details, once, before any pixel is drawn; the sink takes its own
    // reference to the profile. NULL: the sink keeps none.
    void (*details)(const QtifEmbeddedDetails *details, gpointer data);
    gpointer data;
};

// The canvas from the sink, once the size is within the limits; `room` is the
// bytes a pixel that the reader draws in, the layout's when 0.
gboolean qtif_embedded_canvas(const QtifEmbeddedSink *sink, const QtifLimits *limits, guint32 width, guint32 height,
                              QtifLayout layout, QtifLayoutCanvas *canvas, GError **error, guint room = 0);

// The readers of a whole picture. PNG comes grey or colour, 16 bits a
// channel where the picture has them, with its profile and cICP chunk;
// palettes become RGB, transparency alpha. TIFF, GIF and BMP come RGB, or
// RGBA where they have alpha (a GIF always).
typedef gboolean (*QtifEmbeddedReader)(const guint8 *data, gsize length, const QtifLimits *limits,
                                       const QtifEmbeddedSink *sink, GError **error);
gboolean qtif_embedded_read_png(const guint8 *data, gsize length, const QtifLimits *limits,
                                const QtifEmbeddedSink *sink, GError **error);
gboolean qtif_embedded_read_tiff(const guint8 *data, gsize length, const QtifLimits *limits,
                                 const QtifEmbeddedSink *sink, GError **error);
gboolean qtif_embedded_read_gif(const guint8 *data, gsize length, const QtifLimits *limits,
                                const QtifEmbeddedSink *sink, GError **error);
gboolean qtif_embedded_read_bmp(const guint8 *data, gsize length, const QtifLimits *limits,
                                const QtifEmbeddedSink *sink, GError **error);

// The reader of a whole picture in `format` (PNG, TIFF, GIF, BMP); NULL for
// JPEG, which comes in steps, and for no format.
QtifEmbeddedReader qtif_embedded_reader(QtifEmbeddedFormat format);

// JPEG in two steps, so that a host that wants a smaller picture has libjpeg
// draw it at a reduced scale, for little more than that fraction of the cost.
// Always RGB, 8 bits a channel.
constexpr QtifLayout QTIF_EMBEDDED_JPEG_LAYOUT = {3, 1};
// The full size, within the limits, and the profile, to the sink's details.
gboolean qtif_embedded_jpeg_size(const guint8 *data, gsize length, const QtifLimits *limits,
                                 const QtifEmbeddedSink *sink, guint32 *width, guint32 *height, GError **error);
// The smallest of libjpeg's scales, 1/8 to 1/1, that is not smaller than
// `wished_width` by `wished_height` (0 by 0: the full size) for a picture of
// `width` by `height`.
guint qtif_embedded_jpeg_denominator(guint32 width, guint32 height, guint32 wished_width, guint32 wished_height);
// The pixels at 1/denominator of the size.
gboolean qtif_embedded_jpeg_draw(const guint8 *data, gsize length, const QtifLimits *limits, guint denominator,
                                 const QtifEmbeddedSink *sink, GError **error);
