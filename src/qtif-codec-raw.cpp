// SPDX-License-Identifier: LGPL-2.1-or-later
// 'raw ': uncompressed pictures at every depth.
#include "qtif-codec.h"

static gboolean qtif_raw_check(const QtifImageDescription *d, guint32, gboolean *, GError **error)
{
    qtif_codec_corrupt(error, d->codec, "not decoded yet");
    return FALSE;
}

const QtifCodec qtif_codec_raw = {qtif_fourcc("raw "), qtif_raw_check, nullptr, nullptr, nullptr};
