// SPDX-License-Identifier: LGPL-2.1-or-later
// Message translation in the project's own catalogue.
#pragma once

#ifndef GETTEXT_PACKAGE
#define GETTEXT_PACKAGE "qtif-pixbuf-loader"
#endif
#include <glib/gi18n-lib.h>

// gi18n-lib.h has no plural form; the plain ngettext would search the
// application's catalogue.
#define qtif_ngettext(singular, plural, n) g_dngettext(GETTEXT_PACKAGE, singular, plural, n)
