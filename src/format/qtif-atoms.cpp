// SPDX-License-Identifier: LGPL-2.1-or-later
// One atom header's length, tag and limit, and the errors of a file whose
// atoms lead to no picture.
#include "qtif-atoms.h"

#include <string.h>

#include "qtif-description.h"
#include "qtif-i18n.h"

guint32 qtif_atom_payload_length(const QtifAtomHeader *header)
{
    const guint32 size = (guint32(header->size[0]) << 24) | (guint32(header->size[1]) << 16) |
                         (guint32(header->size[2]) << 8) | guint32(header->size[3]);
    return size - 8;
}

gboolean qtif_atom_within_limit(guint32 payload_length, GError **error)
{
    if (payload_length <= QTIF_ATOM_PAYLOAD_MAX)
        return TRUE;
    // %d on purpose: a wrapped length below 8 reads as -8 to -1.
    g_set_error(
        error, QTIF_ERROR, QTIF_ERROR_CORRUPT_IMAGE,
        qtif_ngettext("QTIF atom size too large (%d byte)", "QTIF atom size too large (%d bytes)", payload_length),
        gint(payload_length));
    return FALSE;
}

gboolean qtif_atom_is_image_data(const QtifAtomHeader *header)
{
    return memcmp(header->tag, QTIF_TAG_IMAGE_DATA, sizeof header->tag) == 0;
}

void qtif_set_no_image_data(GError **error)
{
    g_set_error_literal(error, QTIF_ERROR, QTIF_ERROR_CORRUPT_IMAGE, _("Failed to find an image data atom."));
}

void qtif_set_no_header(GError **error)
{
    g_set_error_literal(error, QTIF_ERROR, QTIF_ERROR_CORRUPT_IMAGE, _("Failed to read QTIF header"));
}

void qtif_set_no_picture(GError **error)
{
    g_set_error_literal(error, QTIF_ERROR, QTIF_ERROR_CORRUPT_IMAGE, _("The QTIF image data holds no picture."));
}
