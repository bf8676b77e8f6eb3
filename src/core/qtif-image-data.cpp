// SPDX-License-Identifier: LGPL-2.1-or-later
// The image data's start and end, shared by both reading paths.
#include "qtif-image-data.h"

#include <string.h>

#include "qtif-ffmpeg.h"
#include "qtif-i18n.h"

static const QtifCodec *qtif_drawn_codec(const QtifKeptAtoms *kept)
{
    guint32 codec = 0;
    if (kept->description == nullptr || !qtif_description_codec(kept->description, kept->description_length, &codec))
        return nullptr;
    return qtif_codec_find(codec);
}

static gboolean qtif_picture_start(const QtifCodec *codec, const QtifKeptAtoms *kept, guint32 payload_length,
                                   guint64 available, const QtifHost *host, QtifPicture **picture, GError **error)
{
    QtifImageDescription description;
    if (!qtif_description_parse(kept->description, kept->description_length, &description, error))
        return FALSE;
    *picture = qtif_picture_new(codec, &description, payload_length, available, host, error);
    return *picture != nullptr;
}

gboolean qtif_image_start(const QtifKeptAtoms *kept, guint32 payload_length, guint64 available, const QtifHost *host,
                          QtifPicture **picture, GError **error)
{
    *picture = nullptr;
    const QtifCodec *codec = qtif_drawn_codec(kept);
    return codec == nullptr || qtif_picture_start(codec, kept, payload_length, available, host, picture, error);
}

gboolean qtif_image_start_ffmpeg(const QtifKeptAtoms *kept, const guint8 *head, gsize head_length,
                                 guint32 payload_length, guint64 available, const QtifHost *host, QtifPicture **picture,
                                 GError **error)
{
    *picture = nullptr;
    guint32 codec = 0;
    // A payload in a format the host reads is the host's, whatever the
    // description says; FFmpeg comes last.
    if (kept->description == nullptr || !qtif_description_codec(kept->description, kept->description_length, &codec) ||
        qtif_embedded_type(head, head_length) != nullptr || qtif_ffmpeg_decoder_name(codec) == nullptr)
        return TRUE;
    return qtif_picture_start(&qtif_codec_ffmpeg, kept, payload_length, available, host, picture, error);
}

void qtif_image_name_codec(const QtifKeptAtoms *kept, GError *error)
{
    guint32 codec = 0;
    if (error == nullptr || !g_error_matches(error, QTIF_ERROR, QTIF_ERROR_UNKNOWN_TYPE) ||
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

static void qtif_description_dpi(const QtifKeptAtoms *kept, guint *x_dpi, guint *y_dpi)
{
    *x_dpi = *y_dpi = 0;
    guint32 h = 0, v = 0;
    if (kept->description == nullptr ||
        !qtif_description_resolution(kept->description, kept->description_length, &h, &v))
        return;
    *x_dpi = qtif_resolution_dpi(h);
    *y_dpi = qtif_resolution_dpi(v);
}

void qtif_image_details(const QtifKeptAtoms *kept, QtifPictureDetails *details)
{
    // The file's own profile atom first, else one in the description's 'colr'.
    details->icc_profile = kept->icc_profile;
    details->icc_profile_length = kept->icc_profile_length;
    QtifImageDescription description;
    if (details->icc_profile == nullptr && kept->description != nullptr &&
        qtif_description_parse(kept->description, kept->description_length, &description, nullptr) &&
        description.profile_length > 0) {
        details->icc_profile = kept->description + description.profile_offset;
        details->icc_profile_length = description.profile_length;
    }
    qtif_description_dpi(kept, &details->x_dpi, &details->y_dpi);
}

static gboolean qtif_starts_with(const guint8 *head, gsize length, const char *signature, gsize n)
{
    return length >= n && memcmp(head, signature, n) == 0;
}

const gchar *qtif_embedded_type(const guint8 *head, gsize length)
{
    if (qtif_starts_with(head, length, "\x89PNG\r\n\x1a\n", 8))
        return "png";
    if (qtif_starts_with(head, length, "\xff\xd8\xff", 3))
        return "jpeg";
    if (qtif_starts_with(head, length, "GIF87a", 6) || qtif_starts_with(head, length, "GIF89a", 6))
        return "gif";
    if (qtif_starts_with(head, length, "II*\0", 4) || qtif_starts_with(head, length, "MM\0*", 4))
        return "tiff";
    // "BM" alone is too weak; the header size that follows the file header
    // names one of the BMP versions.
    if (qtif_starts_with(head, length, "BM", 2) && length >= 18) {
        const guint32 info_size = head[14] | (head[15] << 8) | (head[16] << 16) | (guint32(head[17]) << 24);
        static const guint32 known_sizes[] = {12, 40, 52, 56, 64, 108, 124};
        for (guint32 known : known_sizes)
            if (info_size == known)
                return "bmp";
    }
    return nullptr;
}

gboolean qtif_depth_allowed(gint depth, GError **error)
{
    if (depth <= QTIF_NESTING_MAX)
        return TRUE;
    g_set_error(error, QTIF_ERROR, QTIF_ERROR_CORRUPT_IMAGE,
                _("QTIF image nested more than %d deep inside other QTIF images"), QTIF_NESTING_MAX);
    return FALSE;
}
