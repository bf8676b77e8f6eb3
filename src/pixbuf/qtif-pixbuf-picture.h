// SPDX-License-Identifier: LGPL-2.1-or-later
// The module as the core's host: the core's pictures drawn onto a GdkPixbuf
// that the host's callbacks hear of, and what the file says about a picture
// given to it as the pixbuf's options.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "qtif-image-data.h"

// The host's callbacks on the incremental path; each may be NULL, and all are
// on the whole-file path.
struct QtifNotify {
    GdkPixbufModuleSizeFunc size_func;
    GdkPixbufModulePreparedFunc prepared_func;
    GdkPixbufModuleUpdatedFunc updated_func;
    gpointer user_data;
};

// qtif_image_start() for a picture on a GdkPixbuf, within the host's
// default limits, annotated from `kept`, which outlives it.
QtifPicture *qtif_pixbuf_image_start(const QtifCodec *codec, const QtifKeptAtoms *kept, guint32 payload_length,
                                     guint64 available, const QtifNotify *notify, GError **error);

// A load's or a picture's record could not be had.
void qtif_pixbuf_set_no_context(GError **error);

// The pixbuf of a picture that one of those started; NULL until its canvas
// is allocated. The picture holds it.
GdkPixbuf *qtif_pixbuf_picture_image(const QtifPicture *picture);

// The file's colour profile and the description's resolution, as options of
// the picture, where the picture has none of its own.
void qtif_pixbuf_annotate(GdkPixbuf *pixbuf, const QtifKeptAtoms *kept);
