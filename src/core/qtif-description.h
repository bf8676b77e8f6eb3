// SPDX-License-Identifier: LGPL-2.1-or-later
// The image description ('idsc' payload): which codec wrote the picture, and
// the size, depth and colour table that a bare bitstream needs.
#pragma once

#include "qtif-error.h"

// A description larger than this is not one; it is stepped over unread.
constexpr guint32 QTIF_DESCRIPTION_MAX = 1024 * 1024;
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

// Reads the whole description; FALSE with QTIF_ERROR_CORRUPT_IMAGE when
// it is too short or its colour table claims more entries than it holds.
gboolean qtif_description_parse(const guint8 *payload, gsize length, QtifImageDescription *description, GError **error);

// 1, 2, 4, 8, 16, 24, 32 and the grey 33, 34, 36, 40: the depths a
// description may give.
bool qtif_depth_is_standard(guint16 depth);

// Bits per pixel of the depth (the low five bits of the grey depths).
guint qtif_depth_bits(guint16 depth);

// "raw " for 0x72617720; printable characters only, others as '?'.
void qtif_fourcc_text(guint32 codec, gchar text[5]);

// Whether the codec's payloads are in a format the host's decoders read.
bool qtif_codec_is_host_format(guint32 codec);

// The codec's common name ("Cinepak", "Animation"), translated, or NULL
// when unknown.
const gchar *qtif_codec_common_name(guint32 codec);
