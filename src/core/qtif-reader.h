// SPDX-License-Identifier: LGPL-2.1-or-later
// The one reading of a file's atoms up to its image data, over any source:
// a stream, bytes in memory, or reads of the caller's own. The incremental
// path takes the same walk in pieces (qtif-atom-walk.h).
#pragma once

#include <stdio.h>

#include "qtif-atom-walk.h"
#include "qtif-picture.h"

// Where the reading comes from. Only `read` is required.
struct QtifSource {
    // Up to `want` bytes into `buffer`, fewer only where the data ends; FALSE,
    // with an error, when the source fails.
    gboolean (*read)(gpointer data, guint8 *buffer, gsize want, gsize *got, GError **error);
    // Steps over `count` bytes, FALSE with an error; NULL: they are read and
    // dropped.
    gboolean (*skip)(gpointer data, guint32 count, GError **error);
    // What the source still holds, or QTIF_BYTES_UNKNOWN; NULL: unknown.
    guint64 (*left)(gpointer data);
    gpointer data;
};

// What the reading found.
struct QtifReading {
    QtifKeptAtoms kept;
    guint64 payload_offset; // of the image data's payload, from the first byte
    guint32 payload_length; // as its header says
    guint64 held;           // how much of it the source holds, or QTIF_BYTES_UNKNOWN
    // The codec that the first description names, even one cut short.
    gboolean has_codec;
    guint32 codec;
};

void qtif_reading_clear(QtifReading *reading);
G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC(QtifReading, qtif_reading_clear)

// Walks the atoms to the first image data within the atom budget, keeping
// the atoms that describe the picture; TRUE with the source at the payload's
// first byte. FALSE, with an error, as for a file the module refuses; what
// was read stays in `reading` all the same.
gboolean qtif_read_atoms(const QtifSource *source, QtifReading *reading, GError **error);

// The whole-file path's stream: seeks past atoms, and knows what a regular
// file holds.
gboolean qtif_read_stream(FILE *f, QtifReading *reading, GError **error);

// Bytes in memory, all of the file.
gboolean qtif_read_memory(const guint8 *data, gsize length, QtifReading *reading, GError **error);

// Reads of a stream, short only at its end or on the error below.
gboolean qtif_stream_read(FILE *f, guint8 *buffer, gsize want, gsize *got, GError **error);

// The errors of a source that fails, and of a buffer for its bytes that
// cannot be had.
void qtif_set_read_error(GError **error, int errsv);
void qtif_set_no_read_buffer(GError **error, gsize bytes);
