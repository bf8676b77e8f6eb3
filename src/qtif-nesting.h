// SPDX-License-Identifier: LGPL-2.1-or-later
// The guard against QTIF files nested inside each other's image data.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

// A nested decoder that meets QTIF data is served by this same module, one
// level deeper each time; a crafted file could recurse until the stack runs
// out. Loads nested deeper than this are refused.
constexpr gint QTIF_NESTING_MAX = 4;

// Every write to and close of a nested decoder goes through these, so that a
// load begun inside them counts as one level deeper.
gboolean qtif_decoder_write(GdkPixbufLoader *decoder, const guchar *buf, gsize count, GError **error);
gboolean qtif_decoder_close(GdkPixbufLoader *decoder, GError **error);

// FALSE, with an error, when a load begun now would be nested too deeply.
gboolean qtif_nesting_allowed(GError **error);

// While one lives, this thread is calling out to the host, whose own loads are
// not nested inside ours.
class QtifHostCall
{
public:
    QtifHostCall();
    ~QtifHostCall();
    QtifHostCall(const QtifHostCall &) = delete;
    QtifHostCall &operator=(const QtifHostCall &) = delete;

private:
    gint saved_depth;
};
