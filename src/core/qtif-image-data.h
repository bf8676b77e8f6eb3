// SPDX-License-Identifier: LGPL-2.1-or-later
// What every reading path does once the image data begins: start the
// picture that the route names, and tell the host what the kept atoms say
// about the picture.
#pragma once

#include "qtif-atom-walk.h"
#include "qtif-picture.h"
#include "qtif-route.h"

// The picture that `codec` (a route's) draws from the image data on
// `host`'s canvas. `available` is what the source can still deliver, or
// QTIF_BYTES_UNKNOWN. NULL, with an error, when the description that the
// codec needs is corrupt or the codec refuses it. The picture owns the
// host's data as qtif_picture_new() says.
QtifPicture *qtif_image_start(const QtifCodec *codec, const QtifKeptAtoms *kept, guint32 payload_length,
                              guint64 available, const QtifHost *host, GError **error);

// What the kept atoms say about the picture.
void qtif_image_details(const QtifKeptAtoms *kept, QtifPictureDetails *details);
