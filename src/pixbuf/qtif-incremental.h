// SPDX-License-Identifier: LGPL-2.1-or-later
// The incremental path: the host's begin, feed and stop slots. The context
// they share is the module's own; the host holds it only as a pointer.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

gpointer qtif_incremental_begin(GdkPixbufModuleSizeFunc size_func, GdkPixbufModulePreparedFunc prepared_func,
                                GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data, GError **error);
gboolean qtif_incremental_feed(gpointer context, const guchar *buf, guint count, GError **error);
gboolean qtif_incremental_stop(gpointer context, GError **error);
