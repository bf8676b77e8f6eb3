// SPDX-License-Identifier: LGPL-2.1-or-later
// Incremental loading: the atom feeder streams the image data from the
// host's pieces into the module's own picture or an embedded decoder whose
// notifications are relayed to the host.
#include "qtif-incremental.h"

#include <string.h>

#include "qtif-i18n.h"
#include "qtif-nested.h"
#include "qtif-pixbuf-picture.h"

// GLib warns when an error is set over another; the first error of a call wins.
static GError **qtif_if_empty(GError **error)
{
    return error != nullptr && *error == nullptr ? error : nullptr;
}

// Takes `reason`: it ends in the caller's location or is freed.
static void qtif_hand_on(GError **error, GError *reason)
{
    if (reason == nullptr)
        return;
    if (GError **slot = qtif_if_empty(error))
        g_propagate_error(slot, reason);
    else
        g_error_free(reason);
}

// The image data failed for `reason`: every later call fails with it too.
static void qtif_image_fails(QtifIncrementalState *context, GError **error, GError *reason)
{
    context->image_failed = TRUE;
    if (reason == nullptr)
        qtif_set_no_picture(&reason);
    if (context->failure == nullptr)
        context->failure = g_error_copy(reason);
    qtif_hand_on(error, reason);
}

// A call after the image data failed: FALSE, with the reason again.
static gboolean qtif_failed_again(QtifIncrementalState *context, GError **error)
{
    if (GError **slot = qtif_if_empty(error))
        *slot = g_error_copy(context->failure);
    return FALSE;
}

gpointer qtif_incremental_begin(GdkPixbufModuleSizeFunc size_func, GdkPixbufModulePreparedFunc prepared_func,
                                GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data, GError **error)
{
    if (!qtif_nesting_allowed(error))
        return nullptr;
    auto *context = static_cast<QtifIncrementalState *>(g_try_malloc0(sizeof(QtifIncrementalState)));
    if (context == nullptr) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                            _("Failed to allocate QTIF context structure."));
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

static gboolean qtif_nested_end(QtifIncrementalState *context, GError **error);

gboolean qtif_incremental_stop(gpointer data, GError **error)
{
    auto *context = static_cast<QtifIncrementalState *>(data);
    if (context == nullptr) {
        qtif_set_no_image_data(qtif_if_empty(error));
        return FALSE;
    }
    gboolean result = TRUE;
    if (context->image_failed) {
        result = qtif_failed_again(context, error);
    } else if (context->phase == QTIF_PHASE_IMAGE_DATA && context->picture != nullptr) {
        GError *reason = nullptr;
        result = qtif_picture_finish(context->picture, &reason);
        qtif_hand_on(error, reason);
    } else if (context->phase == QTIF_PHASE_IMAGE_DATA) {
        result = qtif_nested_end(context, error);
    } else if (!context->image_data_seen) {
        // Ending with no picture at all must not pass for success.
        qtif_set_no_image_data(qtif_if_empty(error));
        result = FALSE;
    }
    qtif_picture_free(context->picture);
    qtif_kept_atoms_clear(&context->kept);
    g_clear_error(&context->failure);
    g_free(context);
    return result;
}

gboolean qtif_decoder_open(QtifIncrementalState *context, const guint8 *head, gsize length, GError **error)
{
    GError *reason = nullptr;
    context->decoder = qtif_nested_new(head, length, &reason);
    if (context->decoder == nullptr) {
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

// The decoder's picture, fetched once: a decoder that scales for the host
// makes a new copy of it on every fetch.
static GdkPixbuf *qtif_decoded_image(QtifIncrementalState *context)
{
    if (context->image == nullptr) {
        if (GdkPixbuf *image = gdk_pixbuf_loader_get_pixbuf(context->decoder))
            context->image = GDK_PIXBUF(g_object_ref(image));
    }
    return context->image;
}

gboolean qtif_decoder_finish(QtifIncrementalState *context, GError **error)
{
    if (context == nullptr || context->decoder == nullptr)
        return FALSE;

    GError *close_error = nullptr;
    const gboolean closed = qtif_nested_close(context->decoder, &close_error);
    qtif_image_name_codec(&context->kept, close_error);
    qtif_hand_on(closed ? nullptr : error, close_error);

    // Held across the fallbacks, after the decoder is gone.
    g_autoptr(GdkPixbuf) image = nullptr;
    if (GdkPixbuf *decoded = qtif_decoded_image(context))
        image = g_object_ref(decoded);
    g_clear_object(&context->image);
    g_clear_object(&context->decoder);
    if (image == nullptr) {
        // Accepted without a picture: no picture is no success.
        if (closed)
            qtif_set_no_picture(qtif_if_empty(error));
        return FALSE;
    }
    qtif_pixbuf_annotate(image, &context->kept);

    // Each fallback covers a notification that the relays never passed on.
    QtifHostCall host;
    if (context->prepared_func != nullptr && context->size_notices == 0)
        context->prepared_func(image, nullptr, context->user_data);
    if (context->updated_func != nullptr && context->prepared_notices == 0) {
        const int width = gdk_pixbuf_get_width(image);
        const int height = gdk_pixbuf_get_height(image);
        context->updated_func(image, 0, 0, width, height, context->user_data);
    }
    return closed;
}

void qtif_relay_size_prepared(GdkPixbufLoader *, gint width, gint height, gpointer data)
{
    auto *context = static_cast<QtifIncrementalState *>(data);
    if (context == nullptr || context->size_func == nullptr)
        return;
    gint asked_width = width, asked_height = height;
    {
        QtifHostCall host;
        context->size_func(&asked_width, &asked_height, context->user_data);
    }
    context->size_notices++;
    // The decoder learns the host's answer as the bare picture's decoder
    // would: it decodes at about that size, or, for 0x0, stops at once.
    if ((asked_width != width || asked_height != height) && asked_width >= 0 && asked_height >= 0)
        gdk_pixbuf_loader_set_size(context->decoder, asked_width, asked_height);
}

void qtif_relay_area_prepared(GdkPixbufLoader *loader, gpointer data)
{
    auto *context = static_cast<QtifIncrementalState *>(data);
    if (context == nullptr || loader == nullptr || context->prepared_func == nullptr)
        return;
    QtifHostCall host;
    context->prepared_func(qtif_decoded_image(context), nullptr, context->user_data);
    context->prepared_notices++;
}

void qtif_relay_area_updated(GdkPixbufLoader *loader, gint x, gint y, gint width, gint height, gpointer data)
{
    auto *context = static_cast<QtifIncrementalState *>(data);
    if (context == nullptr || loader == nullptr || context->updated_func == nullptr)
        return;
    GdkPixbuf *image = qtif_decoded_image(context);
    if (image == nullptr)
        return;
    // The rectangle is in the nested picture's coordinates, which at a size
    // the host asked for are the scaled picture's; one that strays past the
    // picture is cut to it, so that the host never reads outside it.
    const gint64 right = MIN(gint64(x) + width, gint64(gdk_pixbuf_get_width(image)));
    const gint64 bottom = MIN(gint64(y) + height, gint64(gdk_pixbuf_get_height(image)));
    x = MAX(x, 0);
    y = MAX(y, 0);
    if (right <= x || bottom <= y)
        return;
    QtifHostCall host;
    context->updated_func(image, x, y, gint(right - x), gint(bottom - y), context->user_data);
}

// The image data begins: the module's own picture, or a nested decoder that
// waits for the payload's first bytes to know its type.
static gboolean qtif_start_image(QtifIncrementalState *context, GError **error)
{
    context->phase = QTIF_PHASE_IMAGE_DATA;
    context->image_data_seen = TRUE;
    context->image_data_length = context->pending;
    const QtifNotify notify = {context->size_func, context->prepared_func, context->updated_func, context->user_data};
    GError *reason = nullptr;
    if (qtif_pixbuf_image_start(&context->kept, context->pending, QTIF_BYTES_UNKNOWN, &notify, &context->picture,
                                &reason))
        return TRUE;
    qtif_image_fails(context, error, reason);
    return FALSE;
}

// An atom that describes the picture: its payload is collected.
static gboolean qtif_start_keeping(QtifIncrementalState *context, guint8 **slot, guint32 *length, GError **error)
{
    *slot = static_cast<guint8 *>(g_try_malloc(context->pending));
    if (*slot == nullptr) {
        g_set_error_literal(qtif_if_empty(error), GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                            _("Not enough memory to load QTIF atom"));
        return FALSE;
    }
    *length = 0;
    context->keeping = *slot;
    context->kept_length = length;
    context->phase = QTIF_PHASE_KEEP;
    return TRUE;
}

// One header step; FALSE is a failure that ends the call. A header is charged
// once, at its first byte, so a host that hands over one byte at a time pays
// no more.
static gboolean qtif_feed_header(QtifIncrementalState *context, const guchar **buf, guint *count, GError **error)
{
    if (context->pending == 0 || context->pending > 8) {
        if (context->atoms_left == 0) {
            qtif_set_no_image_data(qtif_if_empty(error));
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
    if (qtif_atom_is_image_data(&context->header))
        return qtif_start_image(context, error);
    guint32 *length = nullptr;
    if (guint8 **slot = qtif_kept_slot(&context->kept, &context->header, context->pending, &length))
        return qtif_start_keeping(context, slot, length, error);
    context->phase = QTIF_PHASE_SKIP;
    return TRUE;
}

static gboolean qtif_feed_picture(QtifIncrementalState *context, const guint8 *buf, guint n, gboolean ends,
                                  GError **error);

// The payload's first bytes decide between FFmpeg and the nested decoder.
static gboolean qtif_ffmpeg_open(QtifIncrementalState *context, const guint8 *head, gsize length, GError **error)
{
    const QtifNotify notify = {context->size_func, context->prepared_func, context->updated_func, context->user_data};
    GError *reason = nullptr;
    if (qtif_pixbuf_image_start_ffmpeg(&context->kept, head, length, context->image_data_length, QTIF_BYTES_UNKNOWN,
                                       &notify, &context->picture, &reason))
        return TRUE;
    qtif_hand_on(error, reason);
    return FALSE;
}

// Writes payload bytes to the nested decoder, opening it with the payload's
// first bytes. A decoder that refuses a write has closed itself and takes no
// more data: it is finished at once.
G_GNUC_NO_INLINE static gboolean qtif_nested_put(QtifIncrementalState *context, const guint8 *buf, gsize n,
                                                 GError **error)
{
    if (context->decoder == nullptr) {
        if (context->picture == nullptr && !qtif_ffmpeg_open(context, buf, n, error)) {
            context->image_failed = TRUE;
            return FALSE;
        }
        if (context->picture != nullptr)
            return qtif_feed_picture(context, buf, guint(n), FALSE, error);
        if (!qtif_decoder_open(context, buf, n, error)) {
            context->image_failed = TRUE;
            return FALSE;
        }
    }
    GError *write_error = nullptr;
    if (n == 0 || qtif_nested_write(context->decoder, buf, n, &write_error))
        return TRUE;
    qtif_image_name_codec(&context->kept, write_error);
    qtif_hand_on(error, write_error);
    GError *finish_error = nullptr;
    qtif_decoder_finish(context, &finish_error);
    qtif_hand_on(error, finish_error);
    context->image_failed = TRUE;
    return FALSE;
}

// The payload is complete, or the stream ended inside it: whatever is held
// goes to the decoder, which then gives its verdict.
static gboolean qtif_nested_end(QtifIncrementalState *context, GError **error)
{
    const guint32 held = context->held_fill;
    context->held_fill = 0;
    if ((held > 0 || context->decoder == nullptr) && !qtif_nested_put(context, context->held, held, error))
        return FALSE;
    if (context->picture != nullptr)
        return qtif_feed_picture(context, nullptr, 0, TRUE, error);
    GError *finish_error = nullptr;
    const gboolean finished = qtif_decoder_finish(context, &finish_error);
    qtif_hand_on(error, finish_error);
    return finished;
}

static gboolean qtif_feed_nested(QtifIncrementalState *context, const guint8 *buf, guint n, gboolean ends,
                                 GError **error)
{
    if (context->held_fill > 0 || n < QTIF_HOLD_MAX) {
        const guint k = MIN(n, QTIF_HOLD_MAX - context->held_fill);
        memcpy(context->held + context->held_fill, buf, k);
        context->held_fill += k;
        buf += k;
        n -= k;
        if (context->held_fill < QTIF_HOLD_MAX && !ends)
            return TRUE;
        if (!ends || n > 0) {
            const guint32 held = context->held_fill;
            context->held_fill = 0;
            if (!qtif_nested_put(context, context->held, held, error))
                return FALSE;
            // FFmpeg's picture, chosen by those bytes, takes the rest as it comes.
            if (context->picture != nullptr)
                return qtif_feed_picture(context, buf, n, ends, error);
            if (n < QTIF_HOLD_MAX && !ends) {
                memcpy(context->held, buf, n);
                context->held_fill = n;
                return TRUE;
            }
        }
    }
    if (n > 0 && !qtif_nested_put(context, buf, n, error))
        return FALSE;
    return ends ? qtif_nested_end(context, error) : TRUE;
}

static gboolean qtif_feed_picture(QtifIncrementalState *context, const guint8 *buf, guint n, gboolean ends,
                                  GError **error)
{
    GError *reason = nullptr;
    gboolean result = qtif_picture_write(context->picture, buf, n, &reason);
    if (result && ends)
        result = qtif_picture_finish(context->picture, &reason);
    qtif_hand_on(error, reason);
    if (!result || ends) {
        // The host holds the picture since it was prepared.
        g_clear_pointer(&context->picture, qtif_picture_free);
        context->image_failed = !result;
    }
    return result;
}

// The atom walk over one piece.
G_GNUC_NO_INLINE static gboolean qtif_feed_atoms(QtifIncrementalState *context, const guchar *buf, guint count,
                                                 GError **error)
{
    gboolean result = TRUE;
    while (count > 0 && result) {
        if (context->phase == QTIF_PHASE_DONE)
            return TRUE;
        if (context->phase == QTIF_PHASE_HEADER) {
            result = qtif_feed_header(context, &buf, &count, error);
            continue;
        }
        const gboolean ends = count >= context->pending;
        const guint n = ends ? context->pending : count;
        if (context->phase == QTIF_PHASE_KEEP) {
            memcpy(context->keeping + *context->kept_length, buf, n);
            *context->kept_length += n;
        } else if (context->phase == QTIF_PHASE_IMAGE_DATA) {
            GError *reason = nullptr;
            result = context->picture != nullptr ? qtif_feed_picture(context, buf, n, ends, &reason)
                                                 : qtif_feed_nested(context, buf, n, ends, &reason);
            if (!result)
                qtif_image_fails(context, error, reason);
        }
        buf += n;
        count -= n;
        context->pending -= n;
        if (ends)
            context->phase = context->phase == QTIF_PHASE_IMAGE_DATA ? QTIF_PHASE_DONE : QTIF_PHASE_HEADER;
    }
    return result;
}

gboolean qtif_incremental_feed(gpointer data, const guchar *buf, guint count, GError **error)
{
    auto *context = static_cast<QtifIncrementalState *>(data);
    if (context->image_failed)
        return qtif_failed_again(context, error);
    // Most pieces lie inside a picture's payload: large ones go straight on.
    if (context->phase == QTIF_PHASE_IMAGE_DATA && count >= QTIF_HOLD_MAX && count < context->pending &&
        context->held_fill == 0 && context->decoder != nullptr) {
        context->pending -= count;
        GError *reason = nullptr;
        if (qtif_nested_put(context, buf, count, &reason))
            return TRUE;
        qtif_image_fails(context, error, reason);
        return FALSE;
    }
    return qtif_feed_atoms(context, buf, count, error);
}
