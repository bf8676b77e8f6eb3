// SPDX-License-Identifier: LGPL-2.1-or-later
// The core's host interface over GdkPixbuf and the host's callbacks.
#include "qtif-pixbuf-picture.h"

#include "qtif-i18n.h"
#include "qtif-nested.h"

// The core reports its errors in the host's domain, with the host's codes.
static_assert(QTIF_ERROR_CORRUPT_IMAGE == int(GDK_PIXBUF_ERROR_CORRUPT_IMAGE), "error codes agree");
static_assert(QTIF_ERROR_INSUFFICIENT_MEMORY == int(GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY), "error codes agree");
static_assert(QTIF_ERROR_BAD_OPTION == int(GDK_PIXBUF_ERROR_BAD_OPTION), "error codes agree");
static_assert(QTIF_ERROR_UNKNOWN_TYPE == int(GDK_PIXBUF_ERROR_UNKNOWN_TYPE), "error codes agree");
static_assert(QTIF_ERROR_UNSUPPORTED_OPERATION == int(GDK_PIXBUF_ERROR_UNSUPPORTED_OPERATION), "error codes agree");
static_assert(QTIF_ERROR_FAILED == int(GDK_PIXBUF_ERROR_FAILED), "error codes agree");

void qtif_pixbuf_set_no_context(GError **error)
{
    g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                        _("Failed to allocate QTIF context structure."));
}

// One picture's host; the picture owns it.
struct QtifPixbufHost {
    // Copied by value, so the caller's record need not outlive the call that starts the picture.
    QtifNotify notify;
    // Borrowed, never freed here: the canvas callback reads it later, so it must still be there by
    // then.
    const QtifKeptAtoms *kept;
    GdkPixbuf *pixbuf; // owned; NULL until the canvas is allocated
};

// The host's callbacks may start loads of their own, which are not nested
// inside this one: each runs as a QtifHostCall.
static void qtif_pixbuf_size(gint *width, gint *height, gpointer data)
{
    auto *host = static_cast<QtifPixbufHost *>(data);
    // Without a callback the size stays as the caller set it; with one, the callback gets the
    // pointers themselves and may change both values.
    if (host->notify.size_func == nullptr)
        return;
    // Sets this thread's nesting depth to 0 until the function returns, then restores it: at depth
    // 2, a load that the callback starts counts from 0, and this load goes on at 2.
    QtifHostCall call;
    host->notify.size_func(width, height, host->notify.user_data);
}

static gboolean qtif_pixbuf_canvas(gint width, gint height, gboolean has_alpha, QtifCanvas *canvas, gpointer data)
{
    auto *host = static_cast<QtifPixbufHost *>(data);
    // NULL when the size overflows or memory runs out; no error is set here, only FALSE returned.
    // Rows may be padded, so the canvas carries the pixbuf's own rowstride: 5 RGB pixels take 15
    // bytes, but the next row starts at 16.
    host->pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, has_alpha, 8, width, height);
    if (host->pixbuf == nullptr)
        return FALSE;
    *canvas = {gdk_pixbuf_get_pixels(host->pixbuf), gsize(gdk_pixbuf_get_rowstride(host->pixbuf)), width, height,
               has_alpha};
    // Done as soon as the pixbuf exists, so the options are already set when the prepared callback
    // hands it out.
    qtif_pixbuf_annotate(host->pixbuf, host->kept);
    return TRUE;
}

static void qtif_pixbuf_prepared(gpointer data)
{
    auto *host = static_cast<QtifPixbufHost *>(data);
    if (host->notify.prepared_func == nullptr)
        return;
    QtifHostCall call;
    // The second argument is the animation, which a still picture has none of.
    host->notify.prepared_func(host->pixbuf, nullptr, host->notify.user_data);
}

static void qtif_pixbuf_updated(gint y, gint count, gpointer data)
{
    auto *host = static_cast<QtifPixbufHost *>(data);
    if (host->notify.updated_func == nullptr)
        return;
    QtifHostCall call;
    // Reports a band across the full width: y = 8 with count = 4 means rows 8 to 11.
    host->notify.updated_func(host->pixbuf, 0, y, gdk_pixbuf_get_width(host->pixbuf), count, host->notify.user_data);
}

static void qtif_pixbuf_release(gpointer data)
{
    auto *host = static_cast<QtifPixbufHost *>(data);
    // Drops only the picture's own reference, and copes with a canvas that was never allocated.
    // Whoever wants the pixbuf for longer takes a reference first, as the whole-file loader does.
    g_clear_object(&host->pixbuf);
    g_free(host);
}

// A host for one picture; NULL when it cannot be had.
static QtifPixbufHost *qtif_pixbuf_host_new(const QtifKeptAtoms *kept, const QtifNotify *notify, QtifHost *host,
                                            GError **error)
{
    // The zero fill leaves pixbuf NULL, which the release and the image getter rely on before
    // there is a canvas.
    auto *data = g_try_new0(QtifPixbufHost, 1);
    if (data == nullptr) {
        qtif_pixbuf_set_no_context(error);
        return nullptr;
    }
    data->notify = *notify;
    data->kept = kept;
    *host = {qtif_pixbuf_size,    qtif_pixbuf_canvas,  qtif_pixbuf_prepared,
             qtif_pixbuf_updated, qtif_pixbuf_release, data,
             &QTIF_LIMITS_DEFAULT};
    return data;
}

QtifPicture *qtif_pixbuf_image_start(const QtifCodec *codec, const QtifKeptAtoms *kept, guint32 payload_length,
                                     guint64 available, const QtifNotify *notify, GError **error)
{
    QtifHost host;
    QtifPixbufHost *data = qtif_pixbuf_host_new(kept, notify, &host, error);
    if (data == nullptr)
        return nullptr;
    QtifPicture *picture = qtif_image_start(codec, kept, payload_length, available, &host, error);
    // The picture owns the record only once there is one; until then it is freed here.
    if (picture == nullptr)
        g_free(data);
    return picture;
}

GdkPixbuf *qtif_pixbuf_picture_image(const QtifPicture *picture)
{
    // The cast holds only for pictures started by qtif_pixbuf_image_start(), whose host data is
    // this record.
    return static_cast<const QtifPixbufHost *>(qtif_picture_host_data(picture))->pixbuf;
}

static void qtif_annotate_dpi(GdkPixbuf *pixbuf, const gchar *key, guint dpi)
{
    // A resolution of 0 counts as none given, and an option already on the pixbuf wins.
    if (dpi == 0 || gdk_pixbuf_get_option(pixbuf, key) != nullptr)
        return;
    // Ample: the largest 32-bit value has 10 digits, 11 bytes with the terminator.
    gchar text[16];
    g_snprintf(text, sizeof text, "%u", dpi);
    gdk_pixbuf_set_option(pixbuf, key, text);
}

void qtif_pixbuf_annotate(GdkPixbuf *pixbuf, const QtifKeptAtoms *kept)
{
    QtifPictureDetails details;
    qtif_image_details(kept, &details);
    // A new canvas has no options yet, but a pixbuf from a nested decoder may bring its own
    // profile, which is kept.
    if (details.icc_profile != nullptr && gdk_pixbuf_get_option(pixbuf, "icc-profile") == nullptr) {
        // Option values are strings, so the binary profile goes in as base64, 4 characters for
        // every 3 bytes. The pixbuf copies the text, so this one is freed at the end of the block.
        g_autofree gchar *profile = g_base64_encode(details.icc_profile, details.icc_profile_length);
        gdk_pixbuf_set_option(pixbuf, "icc-profile", profile);
    }
    // Each axis is decided by itself, so one may come from the decoder and the other from the
    // file.
    qtif_annotate_dpi(pixbuf, "x-dpi", details.x_dpi);
    qtif_annotate_dpi(pixbuf, "y-dpi", details.y_dpi);
}
