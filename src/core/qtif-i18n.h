// SPDX-License-Identifier: LGPL-2.1-or-later
// Message translation in the host library's own catalogue.
#pragma once

#include <glib.h>

// The host does not export its gettext wrapper, so the module looks its
// messages up in the host's domain itself; the plain ngettext would search
// the application's catalogue instead.
#define QTIF_GETTEXT_DOMAIN "gdk-pixbuf"

static inline const gchar *gdk_pixbuf_gettext(const gchar *msgid)
{
    return g_dgettext(QTIF_GETTEXT_DOMAIN, msgid);
}

static inline const gchar *qtif_ngettext(const gchar *singular, const gchar *plural, gulong n)
{
    return g_dngettext(QTIF_GETTEXT_DOMAIN, singular, plural, n);
}
