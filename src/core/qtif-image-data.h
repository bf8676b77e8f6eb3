// SPDX-License-Identifier: LGPL-2.1-or-later
// What both reading paths do once the image data begins: keep the atoms that
// describe the picture, choose between the module's own codecs and the
// nested host decoder, and tell the caller what the file says about the
// picture.
#pragma once

#include "qtif-atoms.h"
#include "qtif-picture.h"

// Starts the image data: *picture is the module's own picture for a codec it
// draws, NULL when the nested host decoder is to read the payload.
// `available` is what the source can still deliver, or QTIF_BYTES_UNKNOWN.
// FALSE, with an error, when the description that the module's codec needs
// is corrupt or the codec refuses it.
gboolean qtif_image_start(const QtifKeptAtoms *kept, guint32 payload_length, guint64 available,
                          const QtifNotify *notify, QtifPicture **picture, GError **error);

// The payload's first bytes have come and the module draws no picture of its
// own: when they show no format that the host reads and FFmpeg's bridge
// decodes the description's codec, *picture is the picture it draws; NULL
// leaves the payload to the nested host decoder. FALSE, with an error, as
// qtif_image_start().
gboolean qtif_image_start_ffmpeg(const QtifKeptAtoms *kept, const guint8 *head, gsize head_length,
                                 guint32 payload_length, guint64 available, const QtifNotify *notify,
                                 QtifPicture **picture, GError **error);

// Gives an error of the nested decoder that did not recognise the payload
// the name of the codec that the description gives.
void qtif_image_name_codec(const QtifKeptAtoms *kept, GError *error);

// The description's resolution in pixels per inch; 0 where it gives none
// or the default of 72, which says nothing.
void qtif_description_dpi(const QtifKeptAtoms *kept, guint *x_dpi, guint *y_dpi);

// The file's colour profile and the description's resolution, as options of
// the picture, where the picture has none of its own.
void qtif_image_annotate(GdkPixbuf *pixbuf, const QtifKeptAtoms *kept);
