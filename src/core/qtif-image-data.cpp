// SPDX-License-Identifier: LGPL-2.1-or-later
// The image data's start and details, shared by every reading path.
#include "qtif-image-data.h"

#include <string.h>

#include "qtif-i18n.h"

QtifPicture *qtif_image_start(const QtifCodec *codec, const QtifKeptAtoms *kept, guint32 payload_length,
                              guint64 available, const QtifHost *host, GError **error)
{
    // A local is enough here: qtif_picture_new() copies the description into the picture by value.
    QtifImageDescription description;
    if (!qtif_description_parse(kept->description, kept->description_length, &description, error))
        return nullptr;
    return qtif_picture_new(codec, &description, payload_length, available, host, error);
}

// 16.16 fixed point, rounded; 72 dpi is the default that says nothing.
static guint qtif_resolution_dpi(guint32 resolution)
{
    // Adding 0x8000, half of one in 16.16, before the shift rounds to the nearest whole number:
    // 0x012C8000 is 300.5 and gives 301.
    const guint32 dpi = (resolution + 0x8000) >> 16;
    // The test follows the rounding, so 72.25 (0x00484000) also becomes 72 and is reported as 0.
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
    // The parse gets no error to fill: a description that can't be read costs only the embedded
    // profile, and the details still come out.
    if (details->icc_profile == nullptr && kept->description != nullptr &&
        qtif_description_parse(kept->description, kept->description_length, &description, nullptr) &&
        description.profile_length > 0) {
        // This points into the kept description and copies nothing, so the details must not be
        // used after the kept atoms are cleared.
        details->icc_profile = kept->description + description.profile_offset;
        details->icc_profile_length = description.profile_length;
    }
    qtif_description_dpi(kept, &details->x_dpi, &details->y_dpi);
}

gboolean qtif_depth_allowed(gint depth, GError **error)
{
    // The limit itself still passes; the first depth refused is QTIF_NESTING_MAX + 1.
    if (depth <= QTIF_NESTING_MAX)
        return TRUE;
    g_set_error(error, QTIF_ERROR, QTIF_ERROR_CORRUPT_IMAGE,
                _("QTIF image nested more than %d deep inside other QTIF images"), QTIF_NESTING_MAX);
    return FALSE;
}
