// SPDX-License-Identifier: LGPL-2.1-or-later
// Registration: the two entry points through which the host learns the
// format and the module's operations. The only unit that exports symbols.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gmodule.h>

#include "qtif-i18n.h"
#include "qtif-whole-file.h"
#include "qtif-incremental.h"

// The host's records are not const-qualified but it never writes through
// them; keeping the tables const lets the linker place them read-only.
#define QTIF_STR(s) const_cast<gchar *>(s)

static const GdkPixbufModulePattern qtif_signature_patterns[] = {
    {QTIF_STR("abcdidsc"), QTIF_STR("xxxx    "), 100},
    {QTIF_STR("abcdidat"), QTIF_STR("xxxx    "), 100},
    {nullptr, nullptr, 0},
};

static const gchar *const qtif_mime_types[] = {"image/x-quicktime", "image/qtif", nullptr};

static const gchar *const qtif_extensions[] = {"qtif", "qti", "qif", nullptr};

extern "C" G_MODULE_EXPORT void fill_info(GdkPixbufFormat *info);
extern "C" G_MODULE_EXPORT void fill_vtable(GdkPixbufModule *module);

void fill_info(GdkPixbufFormat *info)
{
    info->name = QTIF_STR("qtif");
    info->signature = const_cast<GdkPixbufModulePattern *>(qtif_signature_patterns);
    info->description = QTIF_STR("The QTIF image format");
    info->mime_types = const_cast<gchar **>(qtif_mime_types);
    info->extensions = const_cast<gchar **>(qtif_extensions);
    info->flags = GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = QTIF_STR("LGPL");
}

void fill_vtable(GdkPixbufModule *module)
{
    // The host calls this once as it loads the module, before any image;
    // fill_info only the query tool calls, as it writes the loaders cache.
    qtif_bind_text_domain();
    module->load = qtif_load_whole;
    module->begin_load = qtif_incremental_begin;
    module->stop_load = qtif_incremental_stop;
    module->load_increment = qtif_incremental_feed;
}
