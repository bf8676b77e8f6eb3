// SPDX-License-Identifier: LGPL-2.1-or-later
#include "qtif-nesting.h"

#include "qtif-i18n.h"

// Keeps the nesting depth per thread, refuses loads beyond the limit, and sets the depth aside
// during host calls.
__thread gint qtif_nesting_depth __attribute__((tls_model("initial-exec"))) = 0;

gboolean qtif_nesting_allowed(GError **error)
{
    // Depths 0 to 4 pass; 5 is refused.
    if (qtif_nesting_depth <= QTIF_NESTING_MAX)
        return TRUE;
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                gdk_pixbuf_gettext("QTIF image nested more than %d deep inside other QTIF images"), QTIF_NESTING_MAX);
    return FALSE;
}

QtifHostCall::QtifHostCall() : saved_depth(qtif_nesting_depth)
{
    // The host's own loads start from zero.
    qtif_nesting_depth = 0;
}

QtifHostCall::~QtifHostCall()
{
    qtif_nesting_depth = saved_depth;
}
