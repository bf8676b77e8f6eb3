// SPDX-License-Identifier: LGPL-2.1-or-later
// What every reading path does once the image data begins: choose between
// the core's own codecs, FFmpeg's and the host's decoders, and tell the host
// what the kept atoms say about the picture.
#pragma once

#include "qtif-atom-walk.h"
#include "qtif-picture.h"

// Starts the image data: *picture is the core's own picture for a codec it
// draws, on `host`'s canvas; NULL when the host's decoders are to read the
// payload. `available` is what the source can still deliver, or
// QTIF_BYTES_UNKNOWN. FALSE, with an error, when the description that the
// core's codec needs is corrupt or the codec refuses it. The picture owns
// the host's data as qtif_picture_new() says.
gboolean qtif_image_start(const QtifKeptAtoms *kept, guint32 payload_length, guint64 available, const QtifHost *host,
                          QtifPicture **picture, GError **error);

// The payload's first bytes have come and the core draws no picture of its
// own: when they show none of the embedded formats and FFmpeg's bridge
// decodes the description's codec, *picture is the picture it draws; NULL
// leaves the payload to the host's decoders. FALSE, with an error, as
// qtif_image_start().
gboolean qtif_image_start_ffmpeg(const QtifKeptAtoms *kept, const guint8 *head, gsize head_length,
                                 guint32 payload_length, guint64 available, const QtifHost *host, QtifPicture **picture,
                                 GError **error);

// Gives an error of the host's decoder that did not recognise the payload
// the name of the codec that the description gives.
void qtif_image_name_codec(const QtifKeptAtoms *kept, GError *error);

// What the kept atoms say about the picture.
void qtif_image_details(const QtifKeptAtoms *kept, QtifPictureDetails *details);
