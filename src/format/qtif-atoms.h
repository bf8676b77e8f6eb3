// SPDX-License-Identifier: LGPL-2.1-or-later
// The QTIF atom layout: the header that opens every atom, the tags that
// matter, and the limits and errors of reading them.
#pragma once

#include "qtif-error.h"
#include "qtif-limits.h"

// The 8 bytes that open every atom, in file byte order.
struct QtifAtomHeader {
    guint8 size[4]; // big-endian length of the whole atom, header included
    guint8 tag[4];
};
static_assert(sizeof(QtifAtomHeader) == 8, "an atom header is 8 bytes");

constexpr char QTIF_TAG_IMAGE_DATA[4] = {'i', 'd', 'a', 't'};
constexpr char QTIF_TAG_IMAGE_DESCRIPTION[4] = {'i', 'd', 's', 'c'};
constexpr char QTIF_TAG_ICC_PROFILE[4] = {'i', 'i', 'c', 'c'};

// The whole-file path's reads: large enough that the nested decoder's cost per
// write no longer shows, small enough to stay in cache.
constexpr gsize QTIF_READ_CHUNK = 65536;

// `size` minus 8, modulo 2^32: sizes below 8 wrap far above the limit.
guint32 qtif_atom_payload_length(const QtifAtomHeader *header);

// FALSE, with the size-limit error set, when the payload is too long.
gboolean qtif_atom_within_limit(guint32 payload_length, GError **error);

gboolean qtif_atom_is_image_data(const QtifAtomHeader *header);

// The atom budget's error: as many atoms as the walk may examine, and none
// of them image data.
void qtif_set_no_image_data(GError **error);

// The error of data that ends where a header is due, or inside one.
void qtif_set_no_header(GError **error);

// The error of image data that its decoder accepts without a picture.
void qtif_set_no_picture(GError **error);
