// SPDX-License-Identifier: LGPL-2.1-or-later
// The pixels that every decoder draws into, whoever owns them.
#pragma once

#include <glib.h>

// The pixels a codec draws into: 8-bit RGB, or RGBA when `has_alpha`.
struct QtifCanvas {
    guint8 *pixels;
    gsize rowstride;
    gint width;
    gint height;
    gboolean has_alpha;
};

// How an embedded picture's canvas holds a pixel: 1 grey, 2 grey and alpha,
// 3 RGB or 4 RGBA channels of 1 or 2 bytes, 2 in the host's byte order.
struct QtifLayout {
    guint channels;
    guint channel_bytes;
};

// The pixels an embedded picture's reader draws into, zeroed: rows that a cut
// picture never reaches stay black.
struct QtifLayoutCanvas {
    guint8 *pixels;
    gsize rowstride;
    guint32 width;
    guint32 height;
    QtifLayout layout;
};
