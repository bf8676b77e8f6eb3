// SPDX-License-Identifier: LGPL-2.1-or-later
// Who draws a file's picture, in one order for every host: one of the core's
// own codecs, a QTIF file inside the image data, a format the host decodes,
// FFmpeg's bridge, or no one.
#pragma once

#include "qtif-atom-walk.h"
#include "qtif-codec.h"
#include "qtif-signatures.h"

enum QtifDrawer {
    QTIF_DRAWER_OWN,      // `codec`, one of the core's own
    QTIF_DRAWER_NESTED,   // a QTIF file in turn
    QTIF_DRAWER_EMBEDDED, // `embedded`, by the host's decoders
    QTIF_DRAWER_FFMPEG,   // `codec` is qtif_codec_ffmpeg, `decoder` FFmpeg's name
    QTIF_DRAWER_NONE,     // the host may try; qtif_route_name_codec() words its failure
};

struct QtifRoute {
    QtifDrawer drawer;
    const QtifCodec *codec;
    const gchar *decoder;
    QtifEmbeddedFormat embedded;
};

// The core's own codec for the described picture, which needs no payload
// byte to decide: hosts read its rows straight onto the canvas. NULL when
// the payload's first bytes decide.
const QtifCodec *qtif_route_own(const QtifKeptAtoms *kept);

// Who draws the picture, from the description and the payload's first
// bytes (all that the source holds, up to QTIF_READ_CHUNK). Asking about a
// code on FFmpeg's list loads the bridge.
QtifRoute qtif_route(const QtifKeptAtoms *kept, const guint8 *head, gsize length);

// The same for a codec alone, as a description names it (has_codec FALSE
// without one).
QtifRoute qtif_route_codec(gboolean has_codec, guint32 codec, const guint8 *head, gsize length);

// Gives an error of the host's decoder that did not recognise the payload
// the name of the codec that the description gives.
void qtif_route_name_codec(const QtifKeptAtoms *kept, GError *error);
