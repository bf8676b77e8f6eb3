// SPDX-License-Identifier: LGPL-2.1-or-later
// The errors of the core: in the image host's own domain and with its own
// codes, so that the gdk-pixbuf module reports them as they stand and other
// hosts map them once.
#pragma once

#include <glib.h>

// GDK_PIXBUF_ERROR, which is this quark's name.
#define QTIF_ERROR (g_quark_from_static_string("gdk-pixbuf-error-quark"))

// GdkPixbufError's values.
enum QtifErrorCode {
    QTIF_ERROR_CORRUPT_IMAGE = 0,
    QTIF_ERROR_INSUFFICIENT_MEMORY = 1,
    QTIF_ERROR_BAD_OPTION = 2,
    QTIF_ERROR_UNKNOWN_TYPE = 3,
    QTIF_ERROR_UNSUPPORTED_OPERATION = 4,
    QTIF_ERROR_FAILED = 5,
};
