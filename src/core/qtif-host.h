// SPDX-License-Identifier: LGPL-2.1-or-later
// What the core asks of the program that shows its pictures (the gdk-pixbuf
// module, glycin's loader): it includes no header of theirs, so each of them
// answers through this record.
#pragma once

#include "qtif-canvas.h"
#include "qtif-limits.h"
#include "qtif-signatures.h"

// One picture's host: called from inside the picture's calls, on their
// thread. Only `canvas` is required.
struct QtifHost {
    // The picture's size, which the host may change: 0 by 0 says that it
    // wants no pixels, and the picture stops. The picture is drawn at the
    // file's size whatever the answer; a host scales for itself.
    void (*size)(gint *width, gint *height, gpointer data);
    // The pixels the picture is drawn onto: 8-bit RGB, or RGBA with
    // `has_alpha`, `width` by `height`. FALSE when they cannot be had. The
    // host owns them; they must last as long as the picture.
    gboolean (*canvas)(gint width, gint height, gboolean has_alpha, QtifCanvas *canvas, gpointer data);
    // The canvas may be shown: once, before the first update.
    void (*prepared)(gpointer data);
    // Rows `y` to `y + count` are drawn. The verdict is qtif_picture_finish()'s.
    void (*updated)(gint y, gint count, gpointer data);
    // Called with `data` when the picture is freed, if set.
    void (*release)(gpointer data);
    gpointer data;
    // The host's bounds, checked before any pixel is allocated; NULL for
    // QTIF_LIMITS_DEFAULT.
    const QtifLimits *limits;
};

// The details a host gives its picture where the picture has none of its
// own: the file's colour profile (its 'iicc' atom, else the description's
// 'colr'), and the description's resolution in pixels per inch, 0 where it
// gives none or the default of 72, which says nothing.
struct QtifPictureDetails {
    const guint8 *icc_profile; // into the kept atoms; NULL without one
    gsize icc_profile_length;
    guint x_dpi;
    guint y_dpi;
};

// FALSE, with an error, when a load `depth` levels inside other QTIF files
// is nested too deeply.
gboolean qtif_depth_allowed(gint depth, GError **error);
