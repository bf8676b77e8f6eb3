// SPDX-License-Identifier: LGPL-2.1-or-later
// The nested host decoder that reads the pictures the host's own loaders
// decode: created for the payload's type, and guarded against QTIF files
// nested inside each other's image data.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "qtif-host.h"

// How many loads on this thread are inside a call into their nested decoder:
// a nested decoder that meets QTIF data is served by this same module, one
// level deeper each time, and loads deeper than QTIF_NESTING_MAX are refused.
// Per thread: nesting happens within one thread's calls, and loads on other
// threads must not see it. Touched on every write, so it lives in static TLS:
// the default model for a dlopen()ed module costs a call on each access, and
// its dynamic TLS trips LeakSanitizer up. __thread, unlike an extern
// thread_local, needs no wrapper call for dynamic initialisation.
extern __thread gint qtif_nesting_depth __attribute__((tls_model("initial-exec")));

// A decoder for the format that the payload's first bytes show, so that the
// host need not sniff them again; one that sniffs for itself when they show
// none that the host has a loader for. NULL, with an error, only if the host
// cannot make a decoder at all.
GdkPixbufLoader *qtif_nested_new(const guint8 *head, gsize length, GError **error);

// Every write to and close of a nested decoder goes through these, so that a
// load begun inside them counts as one level deeper.
inline gboolean qtif_nested_write(GdkPixbufLoader *decoder, const guint8 *buf, gsize count, GError **error)
{
    qtif_nesting_depth++;
    const gboolean written = gdk_pixbuf_loader_write(decoder, buf, count, error);
    qtif_nesting_depth--;
    return written;
}

inline gboolean qtif_nested_close(GdkPixbufLoader *decoder, GError **error)
{
    qtif_nesting_depth++;
    const gboolean closed = gdk_pixbuf_loader_close(decoder, error);
    qtif_nesting_depth--;
    return closed;
}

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
