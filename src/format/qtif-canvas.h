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
