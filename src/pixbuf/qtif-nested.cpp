// SPDX-License-Identifier: LGPL-2.1-or-later
// The nested host decoder: its creation by type, and the nesting guard.
#include "qtif-nested.h"

#include "qtif-i18n.h"
#include "qtif-signatures.h"

__thread gint qtif_nesting_depth __attribute__((tls_model("initial-exec"))) = 0;

GdkPixbufLoader *qtif_nested_new(const guint8 *head, gsize length, GError **error)
{
    if (const gchar *type = qtif_embedded_format_name(qtif_embedded_format(head, length))) {
        // A host without that loader sniffs as usual.
        if (GdkPixbufLoader *typed = gdk_pixbuf_loader_new_with_type(type, nullptr))
            return typed;
    }
    GdkPixbufLoader *decoder = gdk_pixbuf_loader_new();
    // gdk_pixbuf_loader_new() aborts rather than fail today; the check stays
    // for a host whose allocator does not.
    if (decoder == nullptr)
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                            _("Failed to create GdkPixbufLoader object."));
    return decoder;
}

gboolean qtif_nesting_allowed(GError **error)
{
    return qtif_depth_allowed(qtif_nesting_depth, error);
}

QtifHostCall::QtifHostCall() : saved_depth(qtif_nesting_depth)
{
    qtif_nesting_depth = 0;
}

QtifHostCall::~QtifHostCall()
{
    qtif_nesting_depth = saved_depth;
}
