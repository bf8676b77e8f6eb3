// SPDX-License-Identifier: LGPL-2.1-or-later
// A picture that the core draws itself from a QuickTime codec's payload,
// fed in pieces of any size by any reading path, onto its host's canvas.
#pragma once

#include "qtif-codec.h"
#include "qtif-host.h"

// One picture being drawn; the host sees it through the functions below.
struct QtifPicture;

// What a source can still deliver when it cannot tell (a pipe, a memory
// stream, the incremental path).
constexpr guint64 QTIF_BYTES_UNKNOWN = G_MAXUINT64;

// Announces the size to the host. `available` is
// what the source can still deliver of the payload, or QTIF_BYTES_UNKNOWN.
// The picture keeps a copy of `host`, and from its creation on owns the
// host's data as `release` says. NULL, with an error and nothing released,
// when the codec refuses the description or payload, the picture is beyond
// the host's limits, the source cannot hold what the picture needs, or the
// picture is too large to hold.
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

// The `data` of the host that the picture was made with.
gpointer qtif_picture_host_data(const QtifPicture *picture);

void qtif_picture_free(QtifPicture *picture);

G_DEFINE_AUTOPTR_CLEANUP_FUNC(QtifPicture, qtif_picture_free)

// The error of a picture whose memory cannot be had, or that is too large
// to hold.
void qtif_set_out_of_memory(GError **error, gint width, gint height);
