// SPDX-License-Identifier: LGPL-2.1-or-later
// 'smc ': Graphics.
#include "qtif-codec.h"

// Answers each check with a corrupt-image error naming the codec, so the entry needs no drawing
// functions.
static gboolean qtif_smc_check(const QtifImageDescription *d, guint32, gboolean *, GError **error)
{
    qtif_codec_corrupt(error, d->codec, "not decoded yet");
    return FALSE;
}

const QtifCodec qtif_codec_smc = {qtif_fourcc("smc "), qtif_smc_check, nullptr, nullptr, nullptr};
