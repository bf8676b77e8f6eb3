// SPDX-License-Identifier: LGPL-2.1-or-later
// '8BPS': Planar RGB.
#include "qtif-codec.h"

// Accepts no description: it reports the description's codec through qtif_codec_corrupt() and
// returns FALSE whatever the other arguments hold.
static gboolean qtif_planar_check(const QtifImageDescription *d, guint32, gboolean *, GError **error)
{
    qtif_codec_corrupt(error, d->codec, "not decoded yet");
    return FALSE;
}

const QtifCodec qtif_codec_planar = {qtif_fourcc("8BPS"), qtif_planar_check, nullptr, nullptr, nullptr};
