// SPDX-License-Identifier: LGPL-2.1-or-later
// The image description ('idsc' payload): which codec wrote the picture, and
// the size, depth and colour table that a bare bitstream needs.
#pragma once

#include <initializer_list>

#include "qtif-error.h"
#include "qtif-limits.h"

// The fixed part, up to and including the colour table ID.
constexpr gsize QTIF_DESCRIPTION_FIXED = 86;

constexpr guint32 qtif_fourcc(const char (&code)[5])
{
    return (guint32(guint8(code[0])) << 24) | (guint32(guint8(code[1])) << 16) | (guint32(guint8(code[2])) << 8) |
           guint32(guint8(code[3]));
}

struct QtifImageDescription {
    guint32 codec;  // cType, big-endian four-character code
    guint32 vendor; // the writer's four-character code, e.g. 'appl'
    gint width;
    gint height;
    guint32 h_resolution; // 16.16 fixed point, pixels per inch
    guint32 v_resolution;
    guint32 data_size;
    guint16 frame_count;
    gchar compressor_name[32]; // NUL-terminated, from the Pascal string
    guint16 depth;             // 1, 2, 4, 8, 16, 24, 32; 33, 34, 36, 40 grey
    gint16 color_table_id;     // -1 default table, 0 a table follows
    guint own_table_entries;   // entries of a table that follows, 0 without one
    // 0xRRGGBB for every index of an indexed or grey depth: the
    // description's own table, or the default one for the depth.
    guint32 palette[256];
    // From the extension atoms after the fixed part and the table.
    guint16 ycbcr_matrix;   // a 'colr' atom's matrix coefficients; 0 without one
    gint8 ycbcr_full_range; // 'nclx' says: 1 full, 0 video range; -1 unsaid
    guint32 profile_offset; // a 'colr' 'prof' ICC profile within the payload
    guint32 profile_length; // 0 without one
    guint32 gamma;          // 'gama', 16.16 fixed point; 0 without one
    // The payload it was read from, extension atoms and all, which the
    // caller keeps for as long as this record.
    const guint8 *raw;
    gsize raw_length;
};

// The codec's four-character code, when the payload is long enough to name
// one; does not look further.
gboolean qtif_description_codec(const guint8 *payload, gsize length, guint32 *codec);

// The resolutions, 16.16 fixed point pixels per inch, when the payload holds
// the fixed part; does not look further.
gboolean qtif_description_resolution(const guint8 *payload, gsize length, guint32 *h_resolution, guint32 *v_resolution);

// Reads the whole description; FALSE with QTIF_ERROR_CORRUPT_IMAGE when
// it is too short or its colour table claims more entries than it holds.
gboolean qtif_description_parse(const guint8 *payload, gsize length, QtifImageDescription *description, GError **error);

// A set of depths, a bit for each: every depth a description may give is
// below 64.
constexpr guint64 qtif_depths(std::initializer_list<guint> depths)
{
    guint64 set = 0;
    for (guint depth : depths)
        set |= guint64(1) << depth;
    return set;
}

constexpr bool qtif_depth_in(guint64 set, guint16 depth)
{
    return depth < 64 && ((set >> depth) & 1) != 0;
}

// The grey depths, whose low five bits give the bits of an index.
constexpr guint64 QTIF_DEPTHS_GREY = qtif_depths({33, 34, 36, 40});
// The depths a description may give: indexed, 5-5-5 RGB, RGB, ARGB and grey.
constexpr guint64 QTIF_DEPTHS_STANDARD = qtif_depths({1, 2, 4, 8, 16, 24, 32}) | QTIF_DEPTHS_GREY;

// Bits per pixel of the depth (the low five bits of the grey depths).
guint qtif_depth_bits(guint16 depth);

// "raw " for 0x72617720; printable characters only, others as '?'.
inline void qtif_fourcc_text(guint32 codec, gchar text[5])
{
    for (int i = 0; i < 4; i++) {
        const gchar c = gchar(codec >> (24 - 8 * i));
        text[i] = g_ascii_isprint(c) ? c : '?';
    }
    text[4] = '\0';
}
