// SPDX-License-Identifier: LGPL-2.1-or-later
// The nested host decoder: its creation by type, and the nesting guard.
#include "qtif-nested.h"

#include <string.h>

#include "qtif-i18n.h"

__thread gint qtif_nesting_depth __attribute__((tls_model("initial-exec"))) = 0;

static gboolean qtif_starts_with(const guint8 *head, gsize length, const char *signature, gsize n)
{
    return length >= n && memcmp(head, signature, n) == 0;
}

const gchar *qtif_nested_payload_type(const guint8 *head, gsize length)
{
    if (qtif_starts_with(head, length, "\x89PNG\r\n\x1a\n", 8))
        return "png";
    if (qtif_starts_with(head, length, "\xff\xd8\xff", 3))
        return "jpeg";
    if (qtif_starts_with(head, length, "GIF87a", 6) || qtif_starts_with(head, length, "GIF89a", 6))
        return "gif";
    if (qtif_starts_with(head, length, "II*\0", 4) || qtif_starts_with(head, length, "MM\0*", 4))
        return "tiff";
    // "BM" alone is too weak; the header size that follows the file header
    // names one of the BMP versions.
    if (qtif_starts_with(head, length, "BM", 2) && length >= 18) {
        const guint32 info_size = head[14] | (head[15] << 8) | (head[16] << 16) | (guint32(head[17]) << 24);
        static const guint32 known_sizes[] = {12, 40, 52, 56, 64, 108, 124};
        for (guint32 known : known_sizes)
            if (info_size == known)
                return "bmp";
    }
    return nullptr;
}

GdkPixbufLoader *qtif_nested_new(const guint8 *head, gsize length, GError **error)
{
    if (const gchar *type = qtif_nested_payload_type(head, length)) {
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
    if (qtif_nesting_depth <= QTIF_NESTING_MAX)
        return TRUE;
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                _("QTIF image nested more than %d deep inside other QTIF images"), QTIF_NESTING_MAX);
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
