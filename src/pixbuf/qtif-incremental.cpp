// SPDX-License-Identifier: LGPL-2.1-or-later
// Incremental loading: the atom feeder streams the image data from the
// host's pieces into the module's own picture or an embedded decoder whose
// notifications are relayed to the host.
#include "qtif-incremental.h"

#include <string.h>

#include "qtif-i18n.h"
#include "qtif-nested.h"
#include "qtif-pixbuf-picture.h"

enum QtifPhase {
    QTIF_PHASE_HEADER,     // collecting the 8 bytes of an atom header
    QTIF_PHASE_IMAGE_DATA, // passing an image-data payload to the decoder
    QTIF_PHASE_SKIP,       // discarding the payload of any other atom
    QTIF_PHASE_KEEP,       // collecting the payload of an atom that describes the picture
    QTIF_PHASE_DONE,       // the first image data has ended: nothing after it is read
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
    guint32 pending;   // payload bytes still to come
    QtifAtomWalk walk; // owned: the budget, the header being collected, the atoms kept
    GdkPixbufModuleSizeFunc size_func;
    GdkPixbufModulePreparedFunc prepared_func;
    GdkPixbufModuleUpdatedFunc updated_func;
    gint32 size_notices;       // size_func calls since the decoder was opened
    gint32 prepared_notices;   // prepared_func calls since the decoder was opened
    QtifPicture *picture;      // owned: the picture while the module or FFmpeg draws it
    guint32 image_data_length; // the image data's payload length, as its header says
    GError *failure;           // owned: why the load failed, given again to every later call
    guint8 *keeping;           // in QTIF_PHASE_KEEP, where the payload goes
    guint32 kept_fill;         // and how much of it has come
    guint32 held_fill;
    guint8 held[QTIF_HOLD_MAX]; // payload bytes not yet written to the nested decoder
};

// Moves `reason` into `error` unless an earlier error of the call is there
// already: a call reports its first error.
static void qtif_keep_first_error(GError **error, GError *reason)
{
    if (reason == nullptr)
        return;
    if (*error == nullptr)
        g_propagate_error(error, reason);
    else
        g_error_free(reason);
}

// The load has failed: FALSE, with why, unless the caller's location holds
// an error of its own already.
static gboolean qtif_report_failure(const QtifIncrementalState *context, GError **error)
{
    if (error != nullptr && *error == nullptr)
        *error = g_error_copy(context->failure);
    return FALSE;
}

// Every failure is kept, so that each later call and the stop give it again.
static void qtif_remember_failure(QtifIncrementalState *context, GError *reason)
{
    // A nested decoder may fail without saying why.
    if (reason == nullptr)
        qtif_set_no_picture(&reason);
    context->failure = reason;
}

gpointer qtif_incremental_begin(GdkPixbufModuleSizeFunc size_func, GdkPixbufModulePreparedFunc prepared_func,
                                GdkPixbufModuleUpdatedFunc updated_func, gpointer user_data, GError **error)
{
    if (!qtif_nesting_allowed(error))
        return nullptr;
    auto *context = static_cast<QtifIncrementalState *>(g_try_malloc0(sizeof(QtifIncrementalState)));
    if (context == nullptr) {
        qtif_pixbuf_set_no_context(error);
        return nullptr;
    }
    context->phase = QTIF_PHASE_HEADER;
    context->user_data = user_data;
    qtif_atom_walk_init(&context->walk);
    context->size_func = size_func;
    context->prepared_func = prepared_func;
    context->updated_func = updated_func;
    return context;
}

static void qtif_relay_size_prepared(GdkPixbufLoader *, gint width, gint height, gpointer data)
{
    auto *context = static_cast<QtifIncrementalState *>(data);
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

static void qtif_relay_area_prepared(GdkPixbufLoader *, gpointer data)
{
    auto *context = static_cast<QtifIncrementalState *>(data);
    QtifHostCall host;
    context->prepared_func(qtif_decoded_image(context), nullptr, context->user_data);
    context->prepared_notices++;
}

static void qtif_relay_area_updated(GdkPixbufLoader *, gint x, gint y, gint width, gint height, gpointer data)
{
    auto *context = static_cast<QtifIncrementalState *>(data);
    // A host's decoder that reports an area before its picture is not relayed.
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

// Opens the nested decoder for a payload that begins with `head`, its
// notifications relayed to the host's callbacks that are given.
static gboolean qtif_decoder_open(QtifIncrementalState *context, const guint8 *head, gsize length, GError **error)
{
    context->decoder = qtif_nested_new(head, length, error);
    if (context->decoder == nullptr)
        return FALSE;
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

// Closes and releases the nested decoder. Its picture reaches the host even
// when the relays passed nothing on: a prepared notice where the host heard
// no size, a whole-picture update where it heard of no prepared picture.
static gboolean qtif_decoder_finish(QtifIncrementalState *context, GError **error)
{
    GError *close_error = nullptr;
    const gboolean closed = qtif_nested_close(context->decoder, &close_error);
    qtif_route_name_codec(&context->walk.kept, close_error);
    qtif_keep_first_error(error, close_error);

    // Held across the fallbacks, after the decoder is gone.
    g_autoptr(GdkPixbuf) image = nullptr;
    if (GdkPixbuf *decoded = qtif_decoded_image(context))
        image = g_object_ref(decoded);
    g_clear_object(&context->image);
    g_clear_object(&context->decoder);
    if (image == nullptr) {
        // A decoder that accepts the data without a picture has failed too.
        // After a refused write it closes without a word, and the write's
        // error stands.
        if (*error == nullptr)
            qtif_set_no_picture(error);
        return FALSE;
    }
    qtif_pixbuf_annotate(image, &context->walk.kept);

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

// The picture that `codec` draws, if any.
static gboolean qtif_picture_open(QtifIncrementalState *context, const QtifCodec *codec, GError **error)
{
    if (codec == nullptr)
        return TRUE;
    const QtifNotify notify = {context->size_func, context->prepared_func, context->updated_func, context->user_data};
    context->picture = qtif_pixbuf_image_start(codec, &context->walk.kept, context->image_data_length,
                                               QTIF_BYTES_UNKNOWN, &notify, error);
    return context->picture != nullptr;
}

// The image data begins: the module's own picture, or a nested decoder that
// waits for the payload's first bytes to know its type.
static gboolean qtif_start_image(QtifIncrementalState *context, GError **error)
{
    context->phase = QTIF_PHASE_IMAGE_DATA;
    context->image_data_length = context->pending;
    return qtif_picture_open(context, qtif_route_own(&context->walk.kept), error);
}

// One header step; FALSE is a failure that ends the call. A header is charged
// once, at its first byte, so a host that hands over one byte at a time pays
// no more.
static gboolean qtif_feed_header(QtifIncrementalState *context, const guchar **buf, guint *count, GError **error)
{
    if (context->walk.header_fill == 0 && !qtif_atom_walk_charge(&context->walk, error))
        return FALSE;
    gsize left = *count;
    const gboolean whole = qtif_atom_walk_collect(&context->walk, buf, &left);
    *count = guint(left);
    if (!whole)
        return TRUE;

    QtifAtom atom;
    const QtifAtomAction action = qtif_atom_walk_judge(&context->walk, &context->walk.header, &atom, error);
    context->pending = atom.length;
    switch (action) {
    case QTIF_ATOM_FAILED:
        return FALSE;
    case QTIF_ATOM_IMAGE_DATA:
        return qtif_start_image(context, error);
    case QTIF_ATOM_KEEP:
        context->keeping = atom.keep;
        context->kept_fill = 0;
        context->phase = QTIF_PHASE_KEEP;
        return TRUE;
    case QTIF_ATOM_SKIP:
        context->phase = QTIF_PHASE_SKIP;
        return TRUE;
    }
    return FALSE;
}

// Writes to the module's or FFmpeg's picture; `ends` with the payload's last
// bytes. The picture is let go once it is finished or has failed: the host
// holds it since it was prepared.
static gboolean qtif_feed_picture(QtifIncrementalState *context, const guint8 *buf, guint n, gboolean ends,
                                  GError **error)
{
    gboolean result = qtif_picture_write(context->picture, buf, n, error);
    if (result && ends)
        result = qtif_picture_finish(context->picture, error);
    if (!result || ends)
        g_clear_pointer(&context->picture, qtif_picture_free);
    return result;
}

// The payload's first bytes decide between FFmpeg and the nested decoder.
static gboolean qtif_ffmpeg_open(QtifIncrementalState *context, const guint8 *head, gsize length, GError **error)
{
    const QtifRoute route = qtif_route(&context->walk.kept, head, length);
    return qtif_picture_open(context, route.drawer == QTIF_DRAWER_FFMPEG ? route.codec : nullptr, error);
}

// Writes payload bytes to the nested decoder, opening it with the payload's
// first bytes. A decoder that refuses a write has closed itself and takes no
// more data: it is finished at once.
G_GNUC_NO_INLINE static gboolean qtif_nested_put(QtifIncrementalState *context, const guint8 *buf, gsize n,
                                                 GError **error)
{
    if (context->decoder == nullptr) {
        if (context->picture == nullptr && !qtif_ffmpeg_open(context, buf, n, error))
            return FALSE;
        if (context->picture != nullptr)
            return qtif_feed_picture(context, buf, guint(n), FALSE, error);
        if (!qtif_decoder_open(context, buf, n, error))
            return FALSE;
    }
    GError *write_error = nullptr;
    if (n == 0 || qtif_nested_write(context->decoder, buf, n, &write_error))
        return TRUE;
    qtif_route_name_codec(&context->walk.kept, write_error);
    qtif_keep_first_error(error, write_error);
    qtif_decoder_finish(context, error);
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
    return qtif_decoder_finish(context, error);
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

// The atom walk over one piece.
G_GNUC_NO_INLINE static gboolean qtif_feed_atoms(QtifIncrementalState *context, const guchar *buf, guint count,
                                                 GError **error)
{
    while (count > 0) {
        if (context->phase == QTIF_PHASE_DONE)
            return TRUE;
        if (context->phase == QTIF_PHASE_HEADER) {
            if (!qtif_feed_header(context, &buf, &count, error))
                return FALSE;
            continue;
        }
        const gboolean ends = count >= context->pending;
        const guint n = ends ? context->pending : count;
        if (context->phase == QTIF_PHASE_KEEP) {
            memcpy(context->keeping + context->kept_fill, buf, n);
            context->kept_fill += n;
            if (ends)
                qtif_atom_walk_kept(&context->walk, context->kept_fill, nullptr); // whole, so it cannot fail
        } else if (context->phase == QTIF_PHASE_IMAGE_DATA) {
            const gboolean fed = context->picture != nullptr ? qtif_feed_picture(context, buf, n, ends, error)
                                                             : qtif_feed_nested(context, buf, n, ends, error);
            if (!fed)
                return FALSE;
        }
        buf += n;
        count -= n;
        context->pending -= n;
        if (ends)
            context->phase = context->phase == QTIF_PHASE_IMAGE_DATA ? QTIF_PHASE_DONE : QTIF_PHASE_HEADER;
    }
    return TRUE;
}

static gboolean qtif_feed_piece(QtifIncrementalState *context, const guchar *buf, guint count, GError **error)
{
    // Most pieces lie inside a picture's payload: large ones go straight on.
    if (context->phase == QTIF_PHASE_IMAGE_DATA && count >= QTIF_HOLD_MAX && count < context->pending &&
        context->held_fill == 0 && context->decoder != nullptr) {
        context->pending -= count;
        return qtif_nested_put(context, buf, count, error);
    }
    return qtif_feed_atoms(context, buf, count, error);
}

gboolean qtif_incremental_feed(gpointer data, const guchar *buf, guint count, GError **error)
{
    auto *context = static_cast<QtifIncrementalState *>(data);
    if (context->failure == nullptr) {
        GError *reason = nullptr;
        if (qtif_feed_piece(context, buf, count, &reason))
            return TRUE;
        qtif_remember_failure(context, reason);
    }
    return qtif_report_failure(context, error);
}

// The data has ended: the picture's verdict, or the load's failure to reach one.
static gboolean qtif_end_of_data(QtifIncrementalState *context, GError **error)
{
    switch (context->phase) {
    case QTIF_PHASE_DONE:
        return TRUE;
    case QTIF_PHASE_IMAGE_DATA:
        if (context->picture != nullptr)
            return qtif_picture_finish(context->picture, error);
        return qtif_nested_end(context, error);
    case QTIF_PHASE_HEADER:
    case QTIF_PHASE_SKIP:
    case QTIF_PHASE_KEEP:
        break;
    }
    qtif_atom_walk_ended(&context->walk, error);
    return FALSE;
}

gboolean qtif_incremental_stop(gpointer data, GError **error)
{
    auto *context = static_cast<QtifIncrementalState *>(data);
    if (context->failure == nullptr) {
        GError *reason = nullptr;
        if (!qtif_end_of_data(context, &reason))
            qtif_remember_failure(context, reason);
    }
    const gboolean result = context->failure != nullptr ? qtif_report_failure(context, error) : TRUE;
    qtif_picture_free(context->picture);
    qtif_atom_walk_clear(&context->walk);
    g_clear_error(&context->failure);
    g_free(context);
    return result;
}
