// SPDX-License-Identifier: LGPL-2.1-or-later
// The embedded picture formats beyond PNG and JPEG that the glycin loader
// reads itself: TIFF and GIF with their libraries, BMP on its own. Each
// fills the image's pixels and size, or fails with an error in
// GDK_PIXBUF_ERROR worded as the host's own decoder words it.
#pragma once

#include "qtif-glycin-image.h"

// Zeroed rows of `channels` (1 to 4, as qtif_glycin_memory_format() takes
// them) of `channel_bytes` (1 or 2) a pixel for a picture of this size,
// within the limits; FALSE, with an error, when they cannot be had.
gboolean qtif_embedded_allocate(QtifGlycinImage *image, guint32 width, guint32 height, guint channels,
                                const QtifLimits *limits, GError **error, guint channel_bytes = 1);

gboolean qtif_decode_tiff(const guint8 *data, gsize length, const QtifLimits *limits, QtifGlycinImage *image,
                          GError **error);
gboolean qtif_decode_gif(const guint8 *data, gsize length, const QtifLimits *limits, QtifGlycinImage *image,
                         GError **error);
gboolean qtif_decode_bmp(const guint8 *data, gsize length, const QtifLimits *limits, QtifGlycinImage *image,
                         GError **error);
