// SPDX-License-Identifier: LGPL-2.1-or-later
// 'rpza': Video.
#include "qtif-codec.h"

// Refuses each description it is given with a corrupt-image error, so the entry's other slots stay
// null.
static gboolean qtif_rpza_check(const QtifImageDescription *d, guint32, gboolean *, GError **error)
{
    qtif_codec_corrupt(error, d->codec, "not decoded yet");
    return FALSE;
}

const QtifCodec qtif_codec_rpza = {qtif_fourcc("rpza"), qtif_rpza_check, nullptr, nullptr, nullptr};
