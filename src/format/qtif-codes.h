// SPDX-License-Identifier: LGPL-2.1-or-later
// The one table of the compressors that a description may name: each one's
// name, who draws it, and what that drawer needs to know of it. Plain data,
// shared by the module's side and the FFmpeg bridge, so that neither hands
// FFmpeg a code or a canvas that the other would refuse.
#pragma once

#include "qtif-description.h"

enum QtifDrawnBy {
    QTIF_DRAWN_BY_CORE,   // one of the core's own codecs
    QTIF_DRAWN_BY_FFMPEG, // FFmpeg's bridge, where it is built
    QTIF_DRAWN_BY_HOST,   // a format of its own, which the hosts decode
    QTIF_DRAWN_BY_NONE,   // named in messages, drawn by no one here
};

struct QtifCode {
    char code[5];
    const gchar *name; // QuickTime's name for it, untranslated
    QtifDrawnBy drawn_by;
    guint64 depths; // the core's codecs: the depths drawn (qtif_depths())
    // FFmpeg's: its decoder, and that every whole block of block_width x
    // block_height pixels costs at least `bits` / `per` bits of payload.
    const char *decoder;
    guint16 block_width, block_height;
    guint16 bits, per;
};

// The entry for a code as the description holds it, or NULL.
const QtifCode *qtif_code_find(guint32 fourcc);

// The entry of a code that FFmpeg may draw, or NULL.
const QtifCode *qtif_ffmpeg_code_find(guint32 fourcc);

// The fewest payload bytes that can code a width x height picture.
guint64 qtif_ffmpeg_least_payload(const QtifCode *code, gint width, gint height);

// Whether the codec's payloads are in a format the host's decoders read.
bool qtif_codec_is_host_format(guint32 codec);

// The codec's common name ("Cinepak", "Animation"), translated, or NULL
// when unknown.
const gchar *qtif_codec_common_name(guint32 codec);

// How messages name the codec: "Animation ('rle ')", or "'abcd'" for one
// without a common name. Newly allocated.
gchar *qtif_codec_label(guint32 codec);
