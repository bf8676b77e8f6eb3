// SPDX-License-Identifier: LGPL-2.1-or-later
// The incremental path: the per-load context, the embedded decoder with its
// signal relays, and the feeder that walks atoms across pieces of input.
#pragma once

#include "qtif-container.h"

enum QtifPhase : guint32 {
    QTIF_PHASE_HEADER = 0,     // collecting the 8 bytes of an atom header
    QTIF_PHASE_IMAGE_DATA = 1, // passing an image-data payload to the decoder
    QTIF_PHASE_SKIP = 2,       // discarding the payload of any other atom
};

// One per load, from begin to stop; allocated zero-filled.
struct QtifIncrementalState {
    GdkPixbufLoader *decoder; // owned: one reference, while an image-data atom is open
    gpointer user_data;       // the host's, never dereferenced
    QtifPhase phase;
    guint32 pending; // header bytes held, or payload bytes still to come
    gint32 atoms_left;
    QtifAtomHeader header;
    GdkPixbufModuleSizeFunc size_func;
    GdkPixbufModulePreparedFunc prepared_func;
    GdkPixbufModuleUpdatedFunc updated_func;
    gint32 size_notices;      // size_func calls since the decoder was opened
    gint32 prepared_notices;  // prepared_func calls since the decoder was opened
    gboolean image_data_seen; // an image-data header has been parsed in this load
};

// Host slots.
gpointer qtif_incremental_begin(GdkPixbufModuleSizeFunc size_func, GdkPixbufModulePreparedFunc prepared_func,
                                GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data, GError **error);
gboolean qtif_incremental_stop(gpointer context, GError **error);
gboolean qtif_incremental_feed(gpointer context, const guchar *buf, guint count, GError **error);

// The embedded decoder.
gboolean qtif_decoder_open(QtifIncrementalState *context, GError **error);
gboolean qtif_decoder_finish(QtifIncrementalState *context, GError **error);

// Relays from the embedded decoder's signals to the host's callbacks.
void qtif_relay_size_prepared(GdkPixbufLoader *loader, gint width, gint height, gpointer context);
void qtif_relay_area_prepared(GdkPixbufLoader *loader, gpointer context);
void qtif_relay_area_updated(GdkPixbufLoader *loader, gint x, gint y, gint width, gint height, gpointer context);
