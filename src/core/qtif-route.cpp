// SPDX-License-Identifier: LGPL-2.1-or-later
// The order in which the decoders are asked.
#include "qtif-route.h"

#include "qtif-ffmpeg.h"
#include "qtif-i18n.h"

// Picks who draws a picture by trying the candidates in a fixed order and stopping at the first
// match. The codec code from the kept description is tried against the core's own table, then the
// payload's first bytes are tested, and FFmpeg is asked by code last. The description is read the
// same way for the early answer without payload, for the full route and for the error wording, so
// the three agree on the code.
static gboolean qtif_kept_codec(const QtifKeptAtoms *kept, guint32 *codec)
{
    return kept->description != nullptr && qtif_description_codec(kept->description, kept->description_length, codec);
}

const QtifCodec *qtif_route_own(const QtifKeptAtoms *kept)
{
    guint32 codec = 0;
    return qtif_kept_codec(kept, &codec) ? qtif_codec_find(codec) : nullptr;
}

QtifRoute qtif_route_codec(gboolean has_codec, guint32 codec, const guint8 *head, gsize length)
{
    QtifRoute route = {QTIF_DRAWER_NONE, nullptr, nullptr, QTIF_EMBEDDED_NONE};
    // The code counts only when has_codec is set, as it is 0 otherwise. A failed lookup leaves
    // route.codec null for the later branches.
    if (has_codec && (route.codec = qtif_codec_find(codec)) != nullptr) {
        route.drawer = QTIF_DRAWER_OWN;
        return route;
    }
    // A payload in a format of its own is that format's, whatever the
    // description says; FFmpeg comes last.
    if (qtif_is_qtif_file(head, length)) {
        route.drawer = QTIF_DRAWER_NESTED;
    } else if ((route.embedded = qtif_embedded_format(head, length)) != QTIF_EMBEDDED_NONE) {
        route.drawer = QTIF_DRAWER_EMBEDDED;
    } else if (has_codec && (route.decoder = qtif_ffmpeg_decoder_name(codec)) != nullptr) {
        route.drawer = QTIF_DRAWER_FFMPEG;
        route.codec = &qtif_codec_ffmpeg;
    }
    return route;
}

QtifRoute qtif_route(const QtifKeptAtoms *kept, const guint8 *head, gsize length)
{
    guint32 codec = 0;
    const gboolean has_codec = qtif_kept_codec(kept, &codec);
    return qtif_route_codec(has_codec, codec, head, length);
}

void qtif_route_name_codec(const QtifKeptAtoms *kept, GError *error)
{
    guint32 codec = 0;
    // Other errors keep their text, since only an unrecognised payload is explained by its codec.
    if (error == nullptr || !g_error_matches(error, QTIF_ERROR, QTIF_ERROR_UNKNOWN_TYPE) ||
        !qtif_kept_codec(kept, &codec))
        return;
    // Payloads in the host's own formats keep the host's word for them.
    if (qtif_codec_is_host_format(codec))
        return;
    g_autofree gchar *label = qtif_codec_label(codec);
    gchar *message =
        qtif_codec_common_name(codec) != nullptr
            ? g_strdup_printf(_("QTIF image data in the %s format, which cannot be decoded here"), label)
            : g_strdup_printf(_("QTIF image data in the unknown %s format, which cannot be decoded here"), label);
    // The error owns its message, so the old one is freed before the new one takes its place;
    // domain and code stay as they were.
    g_free(error->message);
    error->message = message;
}
