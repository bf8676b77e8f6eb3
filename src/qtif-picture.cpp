// SPDX-License-Identifier: LGPL-2.1-or-later
// Pictures in QuickTime's own codecs, drawn by the module itself: the codec
// table, and the record that feeds a codec the payload and tells the host.
#include "qtif-picture.h"

#include "qtif-i18n.h"

const QtifCodec *qtif_codec_find(guint32 fourcc)
{
    static const QtifCodec *const codecs[] = {
        &qtif_codec_raw, &qtif_codec_planar, &qtif_codec_2vuy, &qtif_codec_yuv2,
        &qtif_codec_rle, &qtif_codec_smc,    &qtif_codec_rpza,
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
    const gchar *name = qtif_codec_common_name(codec);
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                gdk_pixbuf_gettext("Corrupt QTIF %s ('%s') data: %s"), name != nullptr ? name : "", code, reason);
}
