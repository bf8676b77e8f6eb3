// SPDX-License-Identifier: LGPL-2.1-or-later
#include "qtif-nesting.h"

#include "qtif-i18n.h"

// How many loads on this thread are inside a call into their nested decoder.
// Per thread: nesting happens within one thread's calls, and loads on other
// threads must not see it. A GPrivate rather than thread_local, which would
// give every thread dynamic TLS in this dlopen()ed module.
static GPrivate qtif_nesting_depth = G_PRIVATE_INIT(nullptr);

static gint qtif_depth()
{
    return GPOINTER_TO_INT(g_private_get(&qtif_nesting_depth));
}

static void qtif_set_depth(gint depth)
{
    g_private_set(&qtif_nesting_depth, GINT_TO_POINTER(depth));
}

namespace
{
struct NestedCall {
    NestedCall() { qtif_set_depth(qtif_depth() + 1); }
    ~NestedCall() { qtif_set_depth(qtif_depth() - 1); }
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
    if (qtif_depth() <= QTIF_NESTING_MAX)
        return TRUE;
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                gdk_pixbuf_gettext("QTIF image nested more than %d deep inside other QTIF images"), QTIF_NESTING_MAX);
    return FALSE;
}

QtifHostCall::QtifHostCall() : saved_depth(qtif_depth())
{
    qtif_set_depth(0);
}

QtifHostCall::~QtifHostCall()
{
    qtif_set_depth(saved_depth);
}
