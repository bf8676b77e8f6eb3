// SPDX-License-Identifier: LGPL-2.1-or-later
// The image data's start and end, shared by both reading paths.
#include "qtif-image-data.h"

#include <string.h>

#include "ffmpeg/qtif-ffmpeg.h"
#include "qtif-i18n.h"
#include "qtif-nested.h"

void qtif_kept_atoms_clear(QtifKeptAtoms *kept)
{
    g_clear_pointer(&kept->description, g_free);
    g_clear_pointer(&kept->icc_profile, g_free);
    kept->description_length = kept->icc_profile_length = 0;
}

guint8 **qtif_kept_slot(QtifKeptAtoms *kept, const QtifAtomHeader *header, guint32 payload_length, guint32 **length)
{
    // A description too short to name its codec says nothing.
    if (memcmp(header->tag, QTIF_TAG_IMAGE_DESCRIPTION, 4) == 0 && kept->description == nullptr &&
        payload_length >= 8 && payload_length <= QTIF_DESCRIPTION_MAX) {
        *length = &kept->description_length;
        return &kept->description;
    }
    if (memcmp(header->tag, QTIF_TAG_ICC_PROFILE, 4) == 0 && kept->icc_profile == nullptr && payload_length > 0 &&
        payload_length <= QTIF_ICC_PROFILE_MAX) {
        *length = &kept->icc_profile_length;
        return &kept->icc_profile;
    }
    return nullptr;
}

static const QtifCodec *qtif_drawn_codec(const QtifKeptAtoms *kept)
{
    guint32 codec = 0;
    if (kept->description == nullptr || !qtif_description_codec(kept->description, kept->description_length, &codec))
        return nullptr;
    return qtif_codec_find(codec);
}

static gboolean qtif_picture_start(const QtifCodec *codec, const QtifKeptAtoms *kept, guint32 payload_length,
                                   guint64 available, const QtifNotify *notify, QtifPicture **picture, GError **error)
{
    QtifImageDescription description;
    if (!qtif_description_parse(kept->description, kept->description_length, &description, error))
        return FALSE;
    *picture = qtif_picture_new(codec, &description, payload_length, available, notify, error);
    if (*picture == nullptr)
        return FALSE;
    (*picture)->kept = kept;
    return TRUE;
}

gboolean qtif_image_start(const QtifKeptAtoms *kept, guint32 payload_length, guint64 available,
                          const QtifNotify *notify, QtifPicture **picture, GError **error)
{
    *picture = nullptr;
    const QtifCodec *codec = qtif_drawn_codec(kept);
    return codec == nullptr || qtif_picture_start(codec, kept, payload_length, available, notify, picture, error);
}

gboolean qtif_image_start_ffmpeg(const QtifKeptAtoms *kept, const guint8 *head, gsize head_length,
                                 guint32 payload_length, guint64 available, const QtifNotify *notify,
                                 QtifPicture **picture, GError **error)
{
    *picture = nullptr;
    guint32 codec = 0;
    // A payload in a format the host reads is the host's, whatever the
    // description says; FFmpeg comes last.
    if (kept->description == nullptr || !qtif_description_codec(kept->description, kept->description_length, &codec) ||
        qtif_nested_payload_type(head, head_length) != nullptr || qtif_ffmpeg_decoder_name(codec) == nullptr)
        return TRUE;
    return qtif_picture_start(&qtif_codec_ffmpeg, kept, payload_length, available, notify, picture, error);
}

void qtif_image_name_codec(const QtifKeptAtoms *kept, GError *error)
{
    guint32 codec = 0;
    if (error == nullptr || !g_error_matches(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_UNKNOWN_TYPE) ||
        kept->description == nullptr || !qtif_description_codec(kept->description, kept->description_length, &codec))
        return;
    // Payloads in the host's own formats keep the host's word for them.
    if (qtif_codec_is_host_format(codec))
        return;
    g_autofree gchar *label = qtif_codec_label(codec);
    gchar *message =
        qtif_codec_common_name(codec) != nullptr
            ? g_strdup_printf(_("QTIF image data in the %s format, which cannot be decoded here"), label)
            : g_strdup_printf(_("QTIF image data in the unknown %s format, which cannot be decoded here"), label);
    g_free(error->message);
    error->message = message;
}

// 16.16 fixed point, rounded; 72 dpi is the default that says nothing.
static guint qtif_resolution_dpi(guint32 resolution)
{
    const guint32 dpi = (resolution + 0x8000) >> 16;
    return dpi == 72 ? 0 : dpi;
}

void qtif_description_dpi(const QtifKeptAtoms *kept, guint *x_dpi, guint *y_dpi)
{
    *x_dpi = *y_dpi = 0;
    guint32 h = 0, v = 0;
    if (kept->description == nullptr ||
        !qtif_description_resolution(kept->description, kept->description_length, &h, &v))
        return;
    *x_dpi = qtif_resolution_dpi(h);
    *y_dpi = qtif_resolution_dpi(v);
}

static void qtif_annotate_dpi(GdkPixbuf *pixbuf, const gchar *key, guint dpi)
{
    if (dpi == 0 || gdk_pixbuf_get_option(pixbuf, key) != nullptr)
        return;
    gchar text[16];
    g_snprintf(text, sizeof text, "%u", dpi);
    gdk_pixbuf_set_option(pixbuf, key, text);
}

void qtif_image_annotate(GdkPixbuf *pixbuf, const QtifKeptAtoms *kept)
{
    // The file's own profile atom first, else one in the description's 'colr'.
    const guint8 *icc = kept->icc_profile;
    gsize icc_length = kept->icc_profile_length;
    QtifImageDescription description;
    if (icc == nullptr && kept->description != nullptr &&
        qtif_description_parse(kept->description, kept->description_length, &description, nullptr) &&
        description.profile_length > 0) {
        icc = kept->description + description.profile_offset;
        icc_length = description.profile_length;
    }
    if (icc != nullptr && gdk_pixbuf_get_option(pixbuf, "icc-profile") == nullptr) {
        g_autofree gchar *profile = g_base64_encode(icc, icc_length);
        gdk_pixbuf_set_option(pixbuf, "icc-profile", profile);
    }
    guint x_dpi, y_dpi;
    qtif_description_dpi(kept, &x_dpi, &y_dpi);
    qtif_annotate_dpi(pixbuf, "x-dpi", x_dpi);
    qtif_annotate_dpi(pixbuf, "y-dpi", y_dpi);
}
