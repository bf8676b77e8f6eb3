// SPDX-License-Identifier: LGPL-2.1-or-later
// Incremental loading: the atom feeder streams image-data payloads straight
// from the host's pieces into an embedded decoder whose notifications are
// relayed to the host.
#include "qtif-incremental.h"

#include <string.h>

#include "qtif-i18n.h"
#include "qtif-nesting.h"

// GLib warns when an error is set over another; the first error of a call wins.
static GError **qtif_if_empty(GError **error)
{
    return error != nullptr && *error == nullptr ? error : nullptr;
}

static void qtif_hand_on(GError **error, GError *reason)
{
    if (reason == nullptr)
        return;
    if (GError **slot = qtif_if_empty(error))
        g_propagate_error(slot, reason);
    else
        g_error_free(reason);
}

static void qtif_set_no_image_data(GError **error)
{
    g_set_error_literal(qtif_if_empty(error), GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                        gdk_pixbuf_gettext("Failed to find an image data atom."));
}

gpointer qtif_incremental_begin(GdkPixbufModuleSizeFunc size_func, GdkPixbufModulePreparedFunc prepared_func,
                                GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data, GError **error)
{
    if (!qtif_nesting_allowed(error))
        return nullptr;
    auto *context = static_cast<QtifIncrementalState *>(g_malloc0(sizeof(QtifIncrementalState)));
    if (context == nullptr) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                            gdk_pixbuf_gettext("Failed to allocate QTIF context structure."));
        return nullptr;
    }
    context->decoder = nullptr;
    context->phase = QTIF_PHASE_HEADER;
    context->pending = 0;
    context->user_data = user_data;
    context->atoms_left = QTIF_ATOM_BUDGET;
    context->size_func = size_func;
    context->prepared_func = prepared_func;
    context->updated_func = updated_func;
    return context;
}

gboolean qtif_incremental_stop(gpointer data, GError **error)
{
    auto *context = static_cast<QtifIncrementalState *>(data);
    if (context == nullptr) {
        qtif_set_no_image_data(error);
        return FALSE;
    }
    gboolean result = TRUE;
    if (context->decoder != nullptr) {
        GError *finish_error = nullptr;
        result = qtif_decoder_finish(context, &finish_error);
        qtif_hand_on(error, finish_error);
    } else if (!context->image_data_seen) {
        // Ending with no picture at all must not pass for success.
        qtif_set_no_image_data(error);
        result = FALSE;
    }
    g_free(context);
    return result;
}

gboolean qtif_decoder_open(QtifIncrementalState *context, GError **error)
{
    context->decoder = gdk_pixbuf_loader_new();
    if (context->decoder == nullptr) {
        GError *reason = nullptr;
        g_set_error_literal(&reason, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                            gdk_pixbuf_gettext("Failed to create GdkPixbufLoader object."));
        qtif_hand_on(error, reason);
        return FALSE;
    }
    context->size_notices = 0;
    context->prepared_notices = 0;
    if (context->size_func != nullptr)
        g_signal_connect_data(context->decoder, "size-prepared", G_CALLBACK(qtif_relay_size_prepared), context, nullptr,
                              GConnectFlags(0));
    if (context->prepared_func != nullptr)
        g_signal_connect_data(context->decoder, "area-prepared", G_CALLBACK(qtif_relay_area_prepared), context, nullptr,
                              GConnectFlags(0));
    if (context->updated_func != nullptr)
        g_signal_connect_data(context->decoder, "area-updated", G_CALLBACK(qtif_relay_area_updated), context, nullptr,
                              GConnectFlags(0));
    return TRUE;
}

gboolean qtif_decoder_finish(QtifIncrementalState *context, GError **error)
{
    if (context == nullptr || context->decoder == nullptr)
        return FALSE;

    GError *close_error = nullptr;
    const gboolean closed = qtif_decoder_close(context->decoder, &close_error);
    qtif_hand_on(closed ? nullptr : error, close_error);

    // The image belongs to the decoder: hold it across the fallbacks.
    GdkPixbuf *image = gdk_pixbuf_loader_get_pixbuf(context->decoder);
    if (image != nullptr)
        g_object_ref(image);
    g_clear_object(&context->decoder);
    if (image == nullptr)
        return closed;

    // Each fallback covers a notification that the relays never passed on.
    QtifHostCall host;
    if (context->prepared_func != nullptr && context->size_notices == 0)
        context->prepared_func(image, nullptr, context->user_data);
    if (context->updated_func != nullptr && context->prepared_notices == 0) {
        const int width = gdk_pixbuf_get_width(image);
        const int height = gdk_pixbuf_get_height(image);
        context->updated_func(image, 0, 0, width, height, context->user_data);
    }
    g_object_unref(image);
    return closed;
}

void qtif_relay_size_prepared(GdkPixbufLoader *, gint width, gint height, gpointer data)
{
    auto *context = static_cast<QtifIncrementalState *>(data);
    if (context == nullptr || context->size_func == nullptr)
        return;
    // What the host writes back is not passed on to the embedded decoder.
    QtifHostCall host;
    context->size_func(&width, &height, context->user_data);
    context->size_notices++;
}

void qtif_relay_area_prepared(GdkPixbufLoader *loader, gpointer data)
{
    auto *context = static_cast<QtifIncrementalState *>(data);
    if (context == nullptr || loader == nullptr || context->prepared_func == nullptr)
        return;
    QtifHostCall host;
    context->prepared_func(gdk_pixbuf_loader_get_pixbuf(context->decoder), nullptr, context->user_data);
    context->prepared_notices++;
}

void qtif_relay_area_updated(GdkPixbufLoader *loader, gint x, gint y, gint width, gint height, gpointer data)
{
    auto *context = static_cast<QtifIncrementalState *>(data);
    if (context == nullptr || loader == nullptr || context->updated_func == nullptr)
        return;
    QtifHostCall host;
    context->updated_func(gdk_pixbuf_loader_get_pixbuf(context->decoder), x, y, width, height, context->user_data);
}

// One header step; FALSE is a failure that ends the call. A header is charged
// once, at its first byte, so a host that hands over one byte at a time pays
// no more.
static gboolean qtif_feed_header(QtifIncrementalState *context, const guchar **buf, guint *count, GError **error)
{
    if (context->pending == 0 || context->pending > 8) {
        if (context->atoms_left == 0) {
            qtif_set_no_image_data(error);
            return FALSE;
        }
        context->atoms_left--;
    }
    if (context->pending > 8) // the rest of a header refused by the size limit
        return TRUE;

    const guint n = MIN(8 - context->pending, *count);
    memcpy(reinterpret_cast<guint8 *>(&context->header) + context->pending, *buf, n);
    context->pending += n;
    *buf += n;
    *count -= n;
    if (context->pending < 8)
        return TRUE;

    context->pending = qtif_atom_payload_length(&context->header);
    if (!qtif_atom_within_limit(context->pending, qtif_if_empty(error)))
        return FALSE;
    if (!qtif_atom_is_image_data(&context->header)) {
        context->phase = QTIF_PHASE_SKIP;
        return TRUE;
    }
    context->phase = QTIF_PHASE_IMAGE_DATA;
    context->image_data_seen = TRUE;
    return qtif_decoder_open(context, error);
}

// After a failed write, or the write that ends a payload: hands the write's
// error on and finishes the decoder.
G_GNUC_NO_INLINE static gboolean qtif_settle_decoder(QtifIncrementalState *context, gboolean written,
                                                     GError *write_error, GError **error)
{
    gboolean result = written;
    qtif_hand_on(error, write_error);
    // A decoder that refused a write has closed itself and takes no more data.
    GError *finish_error = nullptr;
    if (!qtif_decoder_finish(context, &finish_error))
        result = FALSE;
    qtif_hand_on(error, finish_error);
    return result;
}

// Writes payload bytes to the open decoder, finishing it at the payload's end.
static inline gboolean qtif_feed_decoder(QtifIncrementalState *context, const guchar *buf, guint n, gboolean ends,
                                         GError **error)
{
    GError *write_error = nullptr;
    const gboolean written = qtif_decoder_write(context->decoder, buf, n, &write_error);
    if (G_LIKELY(written && !ends))
        return TRUE;
    return qtif_settle_decoder(context, written, write_error, error);
}

// The atom walk over one piece.
G_GNUC_NO_INLINE static gboolean qtif_feed_atoms(QtifIncrementalState *context, const guchar *buf, guint count,
                                                 GError **error)
{
    gboolean result = TRUE;
    while (count > 0 && result) {
        if (context->phase == QTIF_PHASE_HEADER) {
            result = qtif_feed_header(context, &buf, &count, error);
            continue;
        }
        const gboolean ends = count >= context->pending;
        const guint n = ends ? context->pending : count;
        if (context->phase == QTIF_PHASE_IMAGE_DATA) {
            if (context->decoder != nullptr)
                result = qtif_feed_decoder(context, buf, n, ends, error);
            else
                result = FALSE; // no decoder since a failure: counted off, no new error
        }
        buf += n;
        count -= n;
        context->pending -= n;
        if (ends)
            context->phase = QTIF_PHASE_HEADER;
    }
    return result;
}

gboolean qtif_incremental_feed(gpointer data, const guchar *buf, guint count, GError **error)
{
    auto *context = static_cast<QtifIncrementalState *>(data);
    // Most pieces lie inside a picture's payload: hand them straight on.
    if (context->phase == QTIF_PHASE_IMAGE_DATA && count > 0 && count < context->pending &&
        context->decoder != nullptr) {
        context->pending -= count;
        return qtif_feed_decoder(context, buf, count, FALSE, error);
    }
    return qtif_feed_atoms(context, buf, count, error);
}
