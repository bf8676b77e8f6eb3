// SPDX-License-Identifier: LGPL-2.1-or-later
// The incremental path: the per-load context, the embedded decoder with its
// signal relays, and the feeder that walks atoms across pieces of input.
#pragma once

#include "qtif-atoms.h"
#include "qtif-pixbuf-picture.h"

enum QtifPhase : guint32 {
    QTIF_PHASE_HEADER = 0,     // collecting the 8 bytes of an atom header
    QTIF_PHASE_IMAGE_DATA = 1, // passing an image-data payload to the decoder
    QTIF_PHASE_SKIP = 2,       // discarding the payload of any other atom
    QTIF_PHASE_KEEP = 3,       // collecting the payload of an atom that describes the picture
    QTIF_PHASE_DONE = 4,       // the first image data has ended: nothing after it is read
};

// Small pieces of a payload are gathered into one write of the nested
// decoder, which costs the host far more per call than per byte.
constexpr guint32 QTIF_HOLD_MAX = 4096;

// One per load, from begin to stop; allocated zero-filled.
struct QtifIncrementalState {
    GdkPixbufLoader *decoder; // owned: one reference, while an image-data atom is open
    GdkPixbuf *image;         // owned: the decoder's picture once fetched, while the decoder is open
    gpointer user_data;       // the host's, never dereferenced
    QtifPhase phase;
    guint32 pending; // header bytes held, or payload bytes still to come
    gint32 atoms_left;
    QtifAtomHeader header;
    GdkPixbufModuleSizeFunc size_func;
    GdkPixbufModulePreparedFunc prepared_func;
    GdkPixbufModuleUpdatedFunc updated_func;
    gint32 size_notices;       // size_func calls since the decoder was opened
    gint32 prepared_notices;   // prepared_func calls since the decoder was opened
    gboolean image_data_seen;  // an image-data header has been parsed in this load
    QtifPicture *picture;      // owned: the picture while the module or FFmpeg draws it
    guint32 image_data_length; // the image data's payload length, as its header says
    gboolean image_failed;     // the image data's decoder failed; the rest is counted off
    GError *failure;           // owned: why, given again to every later call
    QtifKeptAtoms kept;        // owned
    guint8 *keeping;           // in QTIF_PHASE_KEEP, where the payload goes
    guint32 *kept_length;      // and how much of it has come
    guint32 held_fill;
    guint8 held[QTIF_HOLD_MAX]; // payload bytes not yet written to the nested decoder
};

// Host slots.
gpointer qtif_incremental_begin(GdkPixbufModuleSizeFunc size_func, GdkPixbufModulePreparedFunc prepared_func,
                                GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data, GError **error);
gboolean qtif_incremental_stop(gpointer context, GError **error);
gboolean qtif_incremental_feed(gpointer context, const guchar *buf, guint count, GError **error);

// The embedded decoder.
// Opens the nested decoder for a payload that begins with `head`.
gboolean qtif_decoder_open(QtifIncrementalState *context, const guint8 *head, gsize length, GError **error);
gboolean qtif_decoder_finish(QtifIncrementalState *context, GError **error);

// Relays from the embedded decoder's signals to the host's callbacks.
void qtif_relay_size_prepared(GdkPixbufLoader *loader, gint width, gint height, gpointer context);
void qtif_relay_area_prepared(GdkPixbufLoader *loader, gpointer context);
void qtif_relay_area_updated(GdkPixbufLoader *loader, gint x, gint y, gint width, gint height, gpointer context);
