// SPDX-License-Identifier: LGPL-2.1-or-later
// 'rle ': Animation, run-length coded at every depth.
#include "qtif-codec.h"

static gboolean qtif_rle_check(const QtifImageDescription *d, guint32, gboolean *, GError **error)
{
    qtif_codec_corrupt(error, d->codec, "not decoded yet");
    return FALSE;
}

const QtifCodec qtif_codec_rle = {qtif_fourcc("rle "), qtif_rle_check, nullptr, nullptr, nullptr};
