// SPDX-License-Identifier: LGPL-2.1-or-later
// Reads the image description and supplies the default colour tables.
#include "qtif-description.h"

#include <string.h>

#include "qtif-bytes.h"
#include "qtif-i18n.h"

// Where the fields lie in the fixed part.
enum QtifDescriptionField : gsize {
    QTIF_FIELD_CODEC = 4,
    QTIF_FIELD_VENDOR = 20,
    QTIF_FIELD_WIDTH = 32,
    QTIF_FIELD_HEIGHT = 34,
    QTIF_FIELD_H_RESOLUTION = 36,
    QTIF_FIELD_V_RESOLUTION = 40,
    QTIF_FIELD_DATA_SIZE = 44,
    QTIF_FIELD_FRAME_COUNT = 48,
    QTIF_FIELD_COMPRESSOR_NAME = 50, // a Pascal string in 32 bytes
    QTIF_FIELD_DEPTH = 82,
    QTIF_FIELD_COLOR_TABLE_ID = 84,
};
static_assert(QTIF_FIELD_COLOR_TABLE_ID + 2 == QTIF_DESCRIPTION_FIXED, "the table ID ends the fixed part");

// A colour table: a 4-byte seed, 2 bytes of flags and the last index, then
// 8 bytes an entry (an index and three 16-bit channels).
constexpr gsize QTIF_TABLE_HEADER = 8;
constexpr gsize QTIF_TABLE_LAST_INDEX = 6;
constexpr gsize QTIF_TABLE_ENTRY = 8;

gboolean qtif_description_codec(const guint8 *payload, gsize length, guint32 *codec)
{
    if (length < QTIF_FIELD_CODEC + 4)
        return FALSE;
    *codec = qtif_be32(payload + QTIF_FIELD_CODEC);
    return TRUE;
}

gboolean qtif_description_resolution(const guint8 *payload, gsize length, guint32 *h_resolution, guint32 *v_resolution)
{
    if (length < QTIF_DESCRIPTION_FIXED)
        return FALSE;
    *h_resolution = qtif_be32(payload + QTIF_FIELD_H_RESOLUTION);
    *v_resolution = qtif_be32(payload + QTIF_FIELD_V_RESOLUTION);
    return TRUE;
}

guint qtif_depth_bits(guint16 depth)
{
    return depth > 32 ? depth & 0x1F : depth;
}

static const guint32 qtif_default_4bit[16] = {
    0xFFFFFF, 0xFCF305, 0xFF6402, 0xDD0806, 0xF20884, 0x4600A5, 0x0000D4, 0x02ABEA,
    0x1FB714, 0x006411, 0x562C05, 0x90713A, 0xC0C0C0, 0x808080, 0x404040, 0x000000,
};

// The Macintosh system palette: a 6x6x6 cube, four ramps of ten levels, black.
static void qtif_default_8bit(guint32 *palette)
{
    for (guint i = 0; i < 215; i++) {
        const guint r = 0xFF - 0x33 * (i / 36), g = 0xFF - 0x33 * ((i / 6) % 6), b = 0xFF - 0x33 * (i % 6);
        palette[i] = (r << 16) | (g << 8) | b;
    }
    static const guint8 levels[10] = {0xEE, 0xDD, 0xBB, 0xAA, 0x88, 0x77, 0x55, 0x44, 0x22, 0x11};
    for (guint i = 0; i < 10; i++) {
        const guint32 v = levels[i];
        palette[215 + i] = v << 16;
        palette[225 + i] = v << 8;
        palette[235 + i] = v;
        palette[245 + i] = (v << 16) | (v << 8) | v;
    }
    palette[255] = 0;
}

// White at index 0 down to black at the last index.
static void qtif_grey_ramp(guint32 *palette, guint entries)
{
    for (guint i = 0; i < entries; i++) {
        const guint32 v = 255 - (i * 255) / (entries - 1);
        palette[i] = (v << 16) | (v << 8) | v;
    }
}

static void qtif_default_palette(guint16 depth, guint32 *palette)
{
    if (qtif_depth_in(QTIF_DEPTHS_GREY, depth)) {
        qtif_grey_ramp(palette, 1u << qtif_depth_bits(depth));
        return;
    }
    switch (depth) {
    case 1:
        palette[0] = 0xFFFFFF;
        palette[1] = 0x000000;
        break;
    case 2:
        palette[0] = 0xFFFFFF;
        palette[1] = 0xACACAC;
        palette[2] = 0x555555;
        palette[3] = 0x000000;
        break;
    case 4:
        memcpy(palette, qtif_default_4bit, sizeof qtif_default_4bit);
        break;
    case 8:
        qtif_default_8bit(palette);
        break;
    default:
        break;
    }
}

static void qtif_set_corrupt(GError **error, const gchar *message)
{
    g_set_error_literal(error, QTIF_ERROR, QTIF_ERROR_CORRUPT_IMAGE, message);
}

// The extension atoms that say how to show the picture: 'colr' and 'gama'.
// The first of each counts; a malformed atom ends the list, since what
// follows it cannot be found.
static void qtif_description_extensions(const guint8 *p, gsize length, gsize at, QtifImageDescription *d)
{
    bool colour = false;
    while (length - at >= 8) {
        const guint32 size = qtif_be32(p + at);
        if (size < 8 || size > length - at)
            return;
        const guint8 *atom = p + at, *body = atom + 8;
        const gsize body_length = size - 8;
        if (memcmp(atom + 4, "colr", 4) == 0 && !colour && body_length >= 4) {
            colour = true;
            // 'nclc' (QuickTime) and 'nclx' (ISO) give primaries, transfer
            // and matrix; only 'nclx' has the range flag.
            if ((memcmp(body, "nclc", 4) == 0 && body_length >= 10) ||
                (memcmp(body, "nclx", 4) == 0 && body_length >= 11)) {
                d->ycbcr_matrix = guint16(qtif_be16(body + 8));
                if (body[3] == 'x')
                    d->ycbcr_full_range = gint8(body[10] >> 7);
            } else if ((memcmp(body, "prof", 4) == 0 || memcmp(body, "rICC", 4) == 0) && body_length > 4) {
                // 'rICC' is the ISO form's restricted profile, an ICC profile all the same.
                d->profile_offset = guint32(at + 12);
                d->profile_length = guint32(body_length - 4);
            }
        } else if (memcmp(atom + 4, "gama", 4) == 0 && d->gamma == 0 && body_length >= 4) {
            d->gamma = qtif_be32(body);
        }
        at += size;
    }
}

gboolean qtif_description_parse(const guint8 *payload, gsize length, QtifImageDescription *d, GError **error)
{
    memset(d, 0, sizeof *d);
    if (length < QTIF_DESCRIPTION_FIXED) {
        qtif_set_corrupt(error, _("QTIF image description is too short"));
        return FALSE;
    }
    d->raw = payload;
    d->raw_length = length;
    d->codec = qtif_be32(payload + QTIF_FIELD_CODEC);
    d->vendor = qtif_be32(payload + QTIF_FIELD_VENDOR);
    d->width = gint(qtif_be16(payload + QTIF_FIELD_WIDTH));
    d->height = gint(qtif_be16(payload + QTIF_FIELD_HEIGHT));
    qtif_description_resolution(payload, length, &d->h_resolution, &d->v_resolution);
    d->data_size = qtif_be32(payload + QTIF_FIELD_DATA_SIZE);
    d->frame_count = guint16(qtif_be16(payload + QTIF_FIELD_FRAME_COUNT));
    const guint8 *name = payload + QTIF_FIELD_COMPRESSOR_NAME;
    const guint name_length = MIN(name[0], guint(sizeof d->compressor_name - 1));
    memcpy(d->compressor_name, name + 1, name_length);
    d->depth = guint16(qtif_be16(payload + QTIF_FIELD_DEPTH));
    d->color_table_id = gint16(qtif_be16(payload + QTIF_FIELD_COLOR_TABLE_ID));

    qtif_default_palette(d->depth, d->palette);
    d->ycbcr_full_range = -1;
    // Only indexed depths carry a table; any other ID names a default one.
    if (d->color_table_id != 0 || d->depth > 8) {
        qtif_description_extensions(payload, length, QTIF_DESCRIPTION_FIXED, d);
        return TRUE;
    }
    if (length < QTIF_DESCRIPTION_FIXED + QTIF_TABLE_HEADER) {
        qtif_set_corrupt(error, _("QTIF image description ends before its colour table"));
        return FALSE;
    }
    const guint8 *table = payload + QTIF_DESCRIPTION_FIXED;
    const guint entries = qtif_be16(table + QTIF_TABLE_LAST_INDEX) + 1;
    if ((length - QTIF_DESCRIPTION_FIXED - QTIF_TABLE_HEADER) / QTIF_TABLE_ENTRY < entries) {
        qtif_set_corrupt(error, _("QTIF colour table claims more entries than the image description holds"));
        return FALSE;
    }
    d->own_table_entries = entries;
    // Entries are taken in order, the index field aside, as QuickTime's own
    // tables number them 0 upwards; the high byte of each 16-bit channel.
    for (guint i = 0; i < MIN(entries, 256u); i++) {
        const guint8 *e = table + QTIF_TABLE_HEADER + QTIF_TABLE_ENTRY * i;
        d->palette[i] = (guint32(e[2]) << 16) | (guint32(e[4]) << 8) | e[6];
    }
    const gsize table_end = QTIF_DESCRIPTION_FIXED + QTIF_TABLE_HEADER + QTIF_TABLE_ENTRY * gsize(entries);
    qtif_description_extensions(payload, length, table_end, d);
    return TRUE;
}
