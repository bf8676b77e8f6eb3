// SPDX-License-Identifier: LGPL-2.1-or-later
// What the glycin loader makes of one file: the bytes read from glycin's
// socket, the atom walk over them, and the decoded frame with its details.
#pragma once

#include "qtif-image-data.h"

// glycin's `max_dimensions` when the client gives none; no bound on the bytes
// beyond them.
constexpr QtifLimits QTIF_GLYCIN_DEFAULT_LIMITS = {65535, 65535, G_MAXUINT64};

// glycin's memory formats that the loader hands out; 16-bit channels in the
// host's byte order.
enum QtifGlycinMemoryFormat : guint32 {
    QTIF_GLYCIN_R8G8B8A8 = 5,
    QTIF_GLYCIN_R8G8B8 = 7,
    QTIF_GLYCIN_R16G16B16 = 9,
    QTIF_GLYCIN_R16G16B16A16 = 11,
    QTIF_GLYCIN_G8A8 = 18,
    QTIF_GLYCIN_G8 = 19,
    QTIF_GLYCIN_G16A16 = 21,
    QTIF_GLYCIN_G16 = 22,
};

// The format of `channels` (1 grey, 2 grey and alpha, 3 RGB, 4 RGBA) of
// `channel_bytes` (1 or 2).
QtifGlycinMemoryFormat qtif_glycin_memory_format(guint channels, guint channel_bytes);

// What a frame of the format tells glycin of the picture.
gboolean qtif_glycin_format_has_alpha(QtifGlycinMemoryFormat format);
gboolean qtif_glycin_format_is_grey(QtifGlycinMemoryFormat format);
guint8 qtif_glycin_format_bits(QtifGlycinMemoryFormat format);
guint qtif_glycin_format_pixel_bytes(QtifGlycinMemoryFormat format);

// One decoded frame: tight rows of RGB or RGBA, 8 bits a channel; an
// embedded PNG's as glycin's own loader gives them, grey or 16 bits a channel
// where the picture is.
struct QtifGlycinImage {
    guint32 width;
    guint32 height;
    QtifGlycinMemoryFormat memory_format;
    gsize stride;        // bytes per row, width times the format's bytes a pixel
    guint8 *pixels;      // g_free'd
    GBytes *icc_profile; // the picture's own profile or the file's; NULL without one
    // An embedded PNG's cICP chunk: primaries, transfer, matrix, full range.
    guint8 cicp[4];
    gboolean has_cicp;
    guint x_dpi; // 0: the file gives no resolution
    guint y_dpi;
    gchar *format_name; // "QuickTime Image (Animation)"
    QtifKeptAtoms kept; // owned: the atoms the picture was drawn from, which it may refer to
    // An embedded JPEG picture is decoded for the frame: its bytes, its
    // full size, and the scale of the pixels decoded (0: none yet).
    GBytes *jpeg;
    guint32 jpeg_width;
    guint32 jpeg_height;
    guint jpeg_denominator;
};

void qtif_glycin_image_free(QtifGlycinImage *image);
G_DEFINE_AUTOPTR_CLEANUP_FUNC(QtifGlycinImage, qtif_glycin_image_free)

// Makes the frame's pixels for a client that would like about `scale_width`
// by `scale_height` (0 by 0: the full size); a JPEG picture is decoded here,
// at the smallest of its scales that is not smaller. FALSE, with an error,
// when its data turns out bad.
gboolean qtif_glycin_image_prepare(QtifGlycinImage *image, guint32 scale_width, guint32 scale_height, GError **error);

// The first byte of row `y`, once the frame is prepared.
const guint8 *qtif_glycin_image_row(const QtifGlycinImage *image, guint32 y);

// Reads `fd` to its end (glycin's writer fails if the loader stops early)
// and decodes the file. NULL, with an error in QTIF_ERROR, for a file the
// module refuses; QTIF_ERROR_UNKNOWN_TYPE when the picture is in a format
// that cannot be decoded here. Does not close `fd`.
QtifGlycinImage *qtif_glycin_image_read(int fd, const QtifLimits *limits, GError **error);

// The same over bytes in memory, all of the file.
QtifGlycinImage *qtif_glycin_image_decode(const guint8 *data, gsize length, const QtifLimits *limits, GError **error);

// Embedded pictures in the formats that the shared readers read (PNG, JPEG,
// TIFF, GIF, BMP): fills the image's pixels, size and own details; a JPEG
// picture's pixels wait for qtif_glycin_image_prepare(). FALSE with
// QTIF_ERROR_UNKNOWN_TYPE when the bytes are in none of them.
gboolean qtif_glycin_decode_embedded(const guint8 *data, gsize length, const QtifLimits *limits, QtifGlycinImage *image,
                                     GError **error);
