// SPDX-License-Identifier: LGPL-2.1-or-later
// The whole-file loader: seeks past atoms and streams the image data into
// the picture's decoder.
#include "qtif-whole-file.h"

#include "qtif-i18n.h"
#include "qtif-image-data.h"
#include "qtif-nested.h"
#include "qtif-pixbuf-picture.h"
#include "qtif-reader.h"

// The whole-file path has no callbacks to make.
static const QtifNotify no_one = {};

// Streams the payload into a picture that the module draws itself; takes it.
// The buffer holds the first `head` bytes of the payload already.
static GdkPixbuf *qtif_draw_payload(FILE *f, guint8 *buffer, gsize head, guint32 payload_left, QtifPicture *taken,
                                    GError **error)
{
    g_autoptr(QtifPicture) picture = taken;
    if (head > 0) {
        if (!qtif_picture_write(picture, buffer, head, error))
            return nullptr;
        payload_left -= guint32(head);
    }
    while (payload_left > 0) {
        // Read straight into the payload buffer or the canvas where they can be.
        gsize got = 0, room = 0;
        guint8 *into = qtif_picture_room(picture, &room);
        const gsize want = into != nullptr ? MIN(gsize(payload_left), room) : MIN(gsize(payload_left), QTIF_READ_CHUNK);
        if (into == nullptr)
            into = buffer;
        if (!qtif_stream_read(f, into, want, &got, error) || !qtif_picture_write(picture, into, got, error))
            return nullptr;
        if (got == 0)
            break; // the file ends early: the codec judges what arrived
        payload_left -= guint32(got);
    }
    if (!qtif_picture_finish(picture, error))
        return nullptr;
    return g_object_ref(qtif_pixbuf_picture_image(picture));
}

// Streams the payload into FFmpeg's picture or a nested host decoder, as
// its first bytes decide.
static GdkPixbuf *qtif_nest_payload(FILE *f, guint8 *buffer, const QtifReading *r, GError **error)
{
    guint32 payload_left = r->payload_length;
    const QtifKeptAtoms *kept = &r->kept;
    gsize got = 0;
    if (!qtif_stream_read(f, buffer, MIN(gsize(payload_left), QTIF_READ_CHUNK), &got, error))
        return nullptr;
    const QtifRoute route = qtif_route(kept, buffer, got);
    if (route.drawer == QTIF_DRAWER_FFMPEG) {
        QtifPicture *picture = qtif_pixbuf_image_start(route.codec, kept, payload_left, r->held, &no_one, error);
        return picture != nullptr ? qtif_draw_payload(f, buffer, got, payload_left, picture, error) : nullptr;
    }
    // A QTIF file, an embedded format or none: the host's own sniffing decides.
    g_autoptr(GdkPixbufLoader) decoder = qtif_nested_new(buffer, got, error);
    if (decoder == nullptr)
        return nullptr;

    g_autoptr(GError) reason = nullptr;
    for (;;) {
        if (got > 0 && !qtif_nested_write(decoder, buffer, got, &reason))
            break; // the decoder has closed itself
        payload_left -= guint32(got);
        if (payload_left == 0 || got == 0) {
            // Cut short or complete, the decoder judges the bytes it has.
            qtif_nested_close(decoder, &reason);
            break;
        }
        if (!qtif_stream_read(f, buffer, MIN(gsize(payload_left), QTIF_READ_CHUNK), &got, error)) {
            qtif_nested_close(decoder, nullptr); // the host warns about a decoder dropped open
            return nullptr;
        }
    }
    GdkPixbuf *image = gdk_pixbuf_loader_get_pixbuf(decoder);
    if (reason == nullptr && image == nullptr)
        qtif_set_no_picture(&reason);
    if (reason != nullptr) {
        qtif_route_name_codec(kept, reason);
        g_propagate_error(error, g_steal_pointer(&reason));
        return nullptr;
    }
    qtif_pixbuf_annotate(image, kept);
    return g_object_ref(image);
}

static GdkPixbuf *qtif_decode_payload(FILE *f, const QtifReading *r, GError **error)
{
    g_autofree guint8 *buffer = static_cast<guint8 *>(g_try_malloc(QTIF_READ_CHUNK));
    if (buffer == nullptr) {
        qtif_set_no_read_buffer(error, QTIF_READ_CHUNK);
        return nullptr;
    }
    // The core's own codecs need no payload byte to start.
    if (const QtifCodec *own = qtif_route_own(&r->kept)) {
        QtifPicture *picture = qtif_pixbuf_image_start(own, &r->kept, r->payload_length, r->held, &no_one, error);
        return picture != nullptr ? qtif_draw_payload(f, buffer, 0, r->payload_length, picture, error) : nullptr;
    }
    return qtif_nest_payload(f, buffer, r, error);
}

GdkPixbuf *qtif_load_whole(FILE *f, GError **error)
{
    if (f == nullptr) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION, _("Input file descriptor is NULL."));
        return nullptr;
    }
    g_auto(QtifReading) reading = {};
    if (!qtif_read_stream(f, &reading, error))
        return nullptr;
    return qtif_decode_payload(f, &reading, error);
}
