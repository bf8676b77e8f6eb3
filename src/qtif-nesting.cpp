// SPDX-License-Identifier: LGPL-2.1-or-later
#include "qtif-nesting.h"

#include "qtif-i18n.h"

// How many loads on this thread are inside a call into their nested decoder.
// Per thread: nesting happens within one thread's calls, and loads on other
// threads must not see it.
static thread_local gint qtif_nesting_depth = 0;

namespace
{
struct NestedCall {
    NestedCall() { qtif_nesting_depth++; }
    ~NestedCall() { qtif_nesting_depth--; }
};
} // namespace

gboolean qtif_decoder_write(GdkPixbufLoader *decoder, const guchar *buf, gsize count, GError **error)
{
    NestedCall nested;
    return gdk_pixbuf_loader_write(decoder, buf, count, error);
}

gboolean qtif_decoder_close(GdkPixbufLoader *decoder, GError **error)
{
    NestedCall nested;
    return gdk_pixbuf_loader_close(decoder, error);
}

gboolean qtif_nesting_allowed(GError **error)
{
    if (qtif_nesting_depth <= QTIF_NESTING_MAX)
        return TRUE;
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                gdk_pixbuf_gettext("QTIF image nested more than %d deep inside other QTIF images"), QTIF_NESTING_MAX);
    return FALSE;
}

QtifHostCall::QtifHostCall() : saved_depth(qtif_nesting_depth)
{
    qtif_nesting_depth = 0;
}

QtifHostCall::~QtifHostCall()
{
    qtif_nesting_depth = saved_depth;
}
