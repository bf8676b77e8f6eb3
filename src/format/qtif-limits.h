// SPDX-License-Identifier: LGPL-2.1-or-later
// Every bound that the reading of a file keeps, in one place: those of the
// format, fixed, and those that a host sets for its own pictures.
#pragma once

#include <glib.h>

// The atoms: the longest payload read, how many headers are examined for
// the image data, and the longest colour profile kept.
constexpr guint32 QTIF_ATOM_PAYLOAD_MAX = 100000000;
constexpr gint QTIF_ATOM_BUDGET = 10;
// A colour profile larger than this is stepped over unread.
constexpr guint32 QTIF_ICC_PROFILE_MAX = 16 * 1024 * 1024;

// A description larger than this is not one; it is stepped over unread.
constexpr guint32 QTIF_DESCRIPTION_MAX = 1024 * 1024;

// A QTIF file inside another's image data is read one level deeper each
// time; a crafted file could nest until the stack runs out.
constexpr gint QTIF_NESTING_MAX = 4;

// A row codec's canvas costs at most this many times the bytes received
// when it is allocated; depth 1, the costliest, is 24 bytes a byte.
constexpr guint64 QTIF_CANVAS_PER_BYTE = 32;

// The most pixels that FFmpeg draws for one picture. Its frame and the
// conversion beside the canvas cost up to 17 bytes a pixel (JPEG 2000
// 4:4:4), which keeps one load within a converter worker's 2.25 GiB.
constexpr guint64 QTIF_FFMPEG_MAX_PIXELS = 100000000;

// What a host allows one picture, checked before any of its pixels are
// allocated: glycin's `max_dimensions`, say.
struct QtifLimits {
    guint32 max_width;
    guint32 max_height;
    guint64 max_bytes; // of the picture's pixels
};

// The error for a picture of `width` by `height` beyond the limits.
void qtif_set_too_large(GError **error, guint32 width, guint32 height, const QtifLimits *limits);

// A host's own pictures are GdkPixbufs, whose sizes and rowstrides are ints.
constexpr QtifLimits QTIF_LIMITS_DEFAULT = {G_MAXINT, G_MAXINT, G_MAXINT};
