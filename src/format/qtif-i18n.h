// SPDX-License-Identifier: LGPL-2.1-or-later
// Message translation in the project's own catalogue. GETTEXT_PACKAGE and
// LOCALEDIR come from the build.
#pragma once

#include <glib/gi18n-lib.h>

// gi18n-lib.h has no plural form; the plain ngettext would search the
// application's catalogue.
#define qtif_ngettext(singular, plural, n) g_dngettext(GETTEXT_PACKAGE, singular, plural, n)

// Where the catalogue is, and that its messages come out in UTF-8, as GLib
// expects of a GError's message whatever the locale's encoding. Each program
// and the module call it once as they start.
static inline void qtif_bind_text_domain()
{
    bindtextdomain(GETTEXT_PACKAGE, LOCALEDIR);
    bind_textdomain_codeset(GETTEXT_PACKAGE, "UTF-8");
}
