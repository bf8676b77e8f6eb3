// SPDX-License-Identifier: LGPL-2.1-or-later
// The compressors that FFmpeg may draw, and the least payload each needs for
// a picture of a size. Plain data, shared by the module's side and the
// bridge, so that neither hands FFmpeg a code or a canvas that the other
// would refuse.
#pragma once

#include <glib.h>
#include "qtif-limits.h"

struct QtifFfmpegCode {
    char code[5];
    const gchar *name;   // QuickTime's name for it, untranslated
    const char *decoder; // FFmpeg's
    // Every whole block of block_width x block_height pixels costs at least
    // `bits` / `per` bits of payload.
    guint16 block_width, block_height;
    guint16 bits, per;
};

// The entry for a code as the description holds it, or NULL when FFmpeg may
// not draw it.
const QtifFfmpegCode *qtif_ffmpeg_code_find(guint32 fourcc);

// The fewest payload bytes that can code a width x height picture.
guint64 qtif_ffmpeg_least_payload(const QtifFfmpegCode *code, gint width, gint height);
