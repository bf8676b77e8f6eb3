// SPDX-License-Identifier: LGPL-2.1-or-later
// '2vuy' and 'yuv2': uncompressed 4:2:2 Y'CbCr.
#include "qtif-codec.h"

static gboolean qtif_yuv_check(const QtifImageDescription *d, guint32, gboolean *, GError **error)
{
    qtif_codec_corrupt(error, d->codec, "not decoded yet");
    return FALSE;
}

const QtifCodec qtif_codec_2vuy = {qtif_fourcc("2vuy"), qtif_yuv_check, nullptr, nullptr, nullptr};
const QtifCodec qtif_codec_yuv2 = {qtif_fourcc("yuv2"), qtif_yuv_check, nullptr, nullptr, nullptr};
