// SPDX-License-Identifier: LGPL-2.1-or-later
// What an image-data payload's first bytes show it to be: one of the formats
// that hosts decode with decoders of their own, or a QTIF file in turn.
#pragma once

#include <glib.h>

enum QtifEmbeddedFormat {
    QTIF_EMBEDDED_NONE,
    QTIF_EMBEDDED_PNG,
    QTIF_EMBEDDED_JPEG,
    QTIF_EMBEDDED_GIF,
    QTIF_EMBEDDED_TIFF,
    QTIF_EMBEDDED_BMP,
};

// The format whose signature the payload begins with. Only signatures that
// no other of these formats can begin with, so that a host that picks its
// decoder by this decides as one that sniffs would.
QtifEmbeddedFormat qtif_embedded_format(const guint8 *head, gsize length);

// The host's name of the format ("png"), NULL for QTIF_EMBEDDED_NONE.
const gchar *qtif_embedded_format_name(QtifEmbeddedFormat format);

// A QTIF file, as the MIME data tells the host's viewer: an image
// description or image data as the first atom.
bool qtif_is_qtif_file(const guint8 *head, gsize length);
