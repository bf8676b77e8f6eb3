// SPDX-License-Identifier: LGPL-2.1-or-later
// The whole-file loader: seeks past atoms and streams the image data into
// the picture's decoder.
#include "qtif-whole-file.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "qtif-i18n.h"
#include "qtif-image-data.h"
#include "qtif-nested.h"
#include "qtif-pixbuf-picture.h"

// Short reads are the end of the file unless the stream says otherwise.
static gboolean qtif_read(FILE *f, guint8 *buffer, gsize want, gsize *got, GError **error)
{
    *got = fread(buffer, 1, want, f);
    if (*got == want || !ferror(f))
        return TRUE;
    g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, _("File error when reading QTIF atom: %s"),
                g_strerror(errno));
    return FALSE;
}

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
        if (!qtif_read(f, into, want, &got, error) || !qtif_picture_write(picture, into, got, error))
            return nullptr;
        if (got == 0)
            break; // the file ends early: the codec judges what arrived
        payload_left -= guint32(got);
    }
    if (!qtif_picture_finish(picture, error))
        return nullptr;
    return g_object_ref(qtif_pixbuf_picture_image(picture));
}

// Streams the payload into a nested host decoder, or into FFmpeg's picture
// when its first bytes show none of the host's formats; `available` is what
// the file holds of it.
static GdkPixbuf *qtif_nest_payload(FILE *f, guint8 *buffer, guint32 payload_left, guint64 available,
                                    const QtifKeptAtoms *kept, GError **error)
{
    gsize got = 0;
    if (!qtif_read(f, buffer, MIN(gsize(payload_left), QTIF_READ_CHUNK), &got, error))
        return nullptr;
    QtifPicture *picture = nullptr;
    if (!qtif_pixbuf_image_start_ffmpeg(kept, buffer, got, payload_left, available, &no_one, &picture, error))
        return nullptr;
    if (picture != nullptr)
        return qtif_draw_payload(f, buffer, got, payload_left, picture, error);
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
        if (!qtif_read(f, buffer, MIN(gsize(payload_left), QTIF_READ_CHUNK), &got, error)) {
            qtif_nested_close(decoder, nullptr); // the host warns about a decoder dropped open
            return nullptr;
        }
    }
    GdkPixbuf *image = gdk_pixbuf_loader_get_pixbuf(decoder);
    if (reason == nullptr && image == nullptr)
        qtif_set_no_picture(&reason);
    if (reason != nullptr) {
        qtif_image_name_codec(kept, reason);
        g_propagate_error(error, g_steal_pointer(&reason));
        return nullptr;
    }
    qtif_pixbuf_annotate(image, kept);
    return g_object_ref(image);
}

// What a regular file still holds past the stream's position; other streams
// cannot tell.
static guint64 qtif_bytes_left(FILE *f)
{
    struct stat st;
    const int fd = fileno(f);
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return QTIF_BYTES_UNKNOWN;
    const long at = ftell(f);
    if (at < 0)
        return QTIF_BYTES_UNKNOWN;
    return st.st_size > at ? guint64(st.st_size - at) : 0;
}

static GdkPixbuf *qtif_decode_payload(FILE *f, guint32 payload_length, const QtifKeptAtoms *kept, GError **error)
{
    g_autofree guint8 *buffer = static_cast<guint8 *>(g_try_malloc(QTIF_READ_CHUNK));
    if (buffer == nullptr) {
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                    qtif_ngettext("Failed to allocate %d byte for file read buffer",
                                  "Failed to allocate %d bytes for file read buffer", QTIF_READ_CHUNK),
                    gint(QTIF_READ_CHUNK));
        return nullptr;
    }
    QtifPicture *picture = nullptr;
    const guint64 available = qtif_bytes_left(f);
    if (!qtif_pixbuf_image_start(kept, payload_length, available, &no_one, &picture, error))
        return nullptr;
    if (picture != nullptr)
        return qtif_draw_payload(f, buffer, 0, payload_length, picture, error);
    return qtif_nest_payload(f, buffer, payload_length, available, kept, error);
}

GdkPixbuf *qtif_load_whole(FILE *f, GError **error)
{
    if (f == nullptr) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION, _("Input file descriptor is NULL."));
        return nullptr;
    }

    g_auto(QtifAtomWalk) walk = {};
    qtif_atom_walk_init(&walk);
    while (qtif_atom_walk_charge(&walk, error)) {
        QtifAtomHeader header;
        // The end of the data and a read error alike.
        if (fread(&header, 1, sizeof header, f) < sizeof header) {
            qtif_set_no_header(error);
            return nullptr;
        }
        QtifAtom atom;
        switch (qtif_atom_walk_judge(&walk, &header, &atom, error)) {
        case QTIF_ATOM_FAILED:
            return nullptr;
        case QTIF_ATOM_IMAGE_DATA:
            return qtif_decode_payload(f, atom.length, &walk.kept, error);
        case QTIF_ATOM_KEEP: {
            gsize got = 0;
            if (!qtif_read(f, atom.keep, atom.length, &got, error) || !qtif_atom_walk_kept(&walk, got, error))
                return nullptr;
            break;
        }
        case QTIF_ATOM_SKIP:
            if (fseek(f, long(atom.length), SEEK_CUR) != 0) {
                g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                            qtif_ngettext("Failed to skip the next %d byte with seek().",
                                          "Failed to skip the next %d bytes with seek().", atom.length),
                            gint(atom.length));
                return nullptr;
            }
            break;
        }
    }
    return nullptr;
}
