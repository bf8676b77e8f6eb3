// SPDX-License-Identifier: LGPL-2.1-or-later
// A picture that the core draws itself from a QuickTime codec's payload,
// fed in pieces of any size by any reading path, onto its host's canvas.
#pragma once

#include "qtif-host.h"

// The canvas is asked for only once the bytes justify it: a whole-payload
// codec's when its payload is complete, a row codec's once it costs at most
// QTIF_CANVAS_PER_BYTE times the bytes received. Until then the host hears
// of the size alone.
struct QtifPicture {
    const QtifCodec *codec;
    QtifImageDescription description;
    QtifHost host;
    QtifCanvas canvas; // the host's; pixels NULL until it is allocated
    gboolean has_alpha;
    guint64 canvas_bytes;
    guint32 payload_length;
    guint32 received;
    // Row codecs: the rows drawn so far, and a row split across pieces.
    gsize row_bytes;
    gint rows_drawn;
    guint8 *partial_row; // g_try_malloc, row_bytes long
    gsize partial_fill;
    gboolean alpha_seen; // a pixel with non-zero alpha has been drawn
    // The payload as it arrives: a whole-payload codec's, or a row codec's
    // until its canvas is allocated. Where the source's size is known a
    // whole payload's buffer is taken once; elsewhere it grows with the
    // bytes, so that an atom size that lies costs nothing.
    guint8 *payload; // g_try_malloc or g_try_realloc
    guint32 payload_capacity;
};

// A row codec's canvas costs at most this many times the bytes received
// when it is allocated; depth 1, the costliest, is 24 bytes a byte.
constexpr guint64 QTIF_CANVAS_PER_BYTE = 32;

// What a source can still deliver when it cannot tell (a pipe, a memory
// stream, the incremental path).
constexpr guint64 QTIF_BYTES_UNKNOWN = G_MAXUINT64;

// Announces the size to the host. `available` is
// what the source can still deliver of the payload, or QTIF_BYTES_UNKNOWN.
// The picture keeps a copy of `host`, and from its creation on owns the
// host's data as `release` says. NULL, with an error and nothing released,
// when the codec refuses the description or payload, the source cannot hold
// what the picture needs, or the picture is too large to hold.
QtifPicture *qtif_picture_new(const QtifCodec *codec, const QtifImageDescription *description, guint32 payload_length,
                              guint64 available, const QtifHost *host, GError **error);

// Where the next bytes may be read straight in, and how many: the rest of a
// whole payload once its buffer is taken whole, or rows that are the
// canvas's own bytes; NULL otherwise. Bytes read there are then passed to
// qtif_picture_write() from where they lie.
guint8 *qtif_picture_room(QtifPicture *picture, gsize *room);

// Takes the next payload bytes; never more than the payload length in all.
// A row codec's host hears of the prepared canvas once it is allocated, and
// of the rows as they are drawn.
gboolean qtif_picture_write(QtifPicture *picture, const guint8 *buf, gsize count, GError **error);

// The verdict once no more bytes will come: FALSE, with an error, when the
// payload was cut short or its bitstream is bad. TRUE only with the whole
// picture on the canvas; a whole-payload codec's host hears of it only then.
gboolean qtif_picture_finish(QtifPicture *picture, GError **error);

void qtif_picture_free(QtifPicture *picture);

G_DEFINE_AUTOPTR_CLEANUP_FUNC(QtifPicture, qtif_picture_free)
