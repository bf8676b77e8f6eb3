// SPDX-License-Identifier: LGPL-2.1-or-later
// The codecs the module draws itself, by four-character code, and the
// errors they share.
#include "qtif-codec.h"

#include "qtif-i18n.h"

const QtifCodec *qtif_codec_find(guint32 fourcc)
{
    static const QtifCodec *const codecs[] = {
        &qtif_codec_raw,  &qtif_codec_planar, &qtif_codec_2vuy, &qtif_codec_yuv2,
        &qtif_codec_yuvs, &qtif_codec_rle,    &qtif_codec_smc,  &qtif_codec_rpza,
    };
    for (const QtifCodec *codec : codecs)
        if (codec->fourcc == fourcc)
            return codec;
    return nullptr;
}

void qtif_codec_corrupt(GError **error, guint32 codec, const gchar *reason)
{
    gchar code[5];
    qtif_fourcc_text(codec, code);
    if (const gchar *name = qtif_codec_common_name(codec))
        g_set_error(error, QTIF_ERROR, QTIF_ERROR_CORRUPT_IMAGE, _("Corrupt QTIF %s ('%s') data: %s"), name, code,
                    reason);
    else
        g_set_error(error, QTIF_ERROR, QTIF_ERROR_CORRUPT_IMAGE, _("Corrupt QTIF '%s' data: %s"), code, reason);
}

void qtif_codec_bad_depth(GError **error, const QtifImageDescription *description)
{
    g_autofree gchar *reason = g_strdup_printf(_("unsupported depth %u"), description->depth);
    qtif_codec_corrupt(error, description->codec, reason);
}
