// SPDX-License-Identifier: LGPL-2.1-or-later
// Atom header steps, and the whole-file loader that seeks past atoms and
// streams the image data into a nested decoder.
#include "qtif-container.h"

#include <errno.h>
#include <string.h>

#include "qtif-i18n.h"
#include "qtif-nesting.h"

// Walks a file atom by atom until it meets image data. Each 8-byte header yields a payload length
// and a tag; payloads of other atoms are seeked past, and the first image-data payload goes chunk
// by chunk into a fresh GdkPixbufLoader, whose image is returned. The header helpers also serve
// the incremental feeder, so both paths share the length arithmetic and the limit. A length must
// pass the limit before anything skips or reads by it.
guint32 qtif_atom_payload_length(const QtifAtomHeader *header)
{
    const guint32 size = (guint32(header->size[0]) << 24) | (guint32(header->size[1]) << 16) |
                         (guint32(header->size[2]) << 8) | guint32(header->size[3]);
    // The stored size is big-endian and counts the 8 header bytes: 00 00 01 08 is 264, leaving
    // 256. A size below 8 wraps round, 0 giving 4294967288.
    return size - 8;
}

gboolean qtif_atom_within_limit(guint32 payload_length, GError **error)
{
    if (payload_length <= QTIF_ATOM_PAYLOAD_MAX)
        return TRUE;
    // %d on purpose: a wrapped length below 8 reads as -8 to -1.
    g_set_error(
        error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
        qtif_ngettext("QTIF atom size too large (%d byte)", "QTIF atom size too large (%d bytes)", payload_length),
        gint(payload_length));
    return FALSE;
}

gboolean qtif_atom_is_image_data(const QtifAtomHeader *header)
{
    return memcmp(header->tag, QTIF_TAG_IMAGE_DATA, sizeof header->tag) == 0;
}

// Copies the image-data payload into a fresh decoder and returns its image.
static GdkPixbuf *qtif_decode_payload(FILE *f, guint32 payload_left, GError **error)
{
    // g_try_malloc returns null where g_malloc would abort the process, so a shortage can be
    // reported.
    g_autofree guint8 *buffer = static_cast<guint8 *>(g_try_malloc(QTIF_READ_CHUNK));
    if (buffer == nullptr) {
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                    qtif_ngettext("Failed to allocate %d byte for file read buffer",
                                  "Failed to allocate %d bytes for file read buffer", QTIF_READ_CHUNK),
                    gint(QTIF_READ_CHUNK));
        return nullptr;
    }
    // Declared after the buffer, so the decoder is released first.
    g_autoptr(GdkPixbufLoader) decoder = gdk_pixbuf_loader_new();
    if (decoder == nullptr) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED,
                            gdk_pixbuf_gettext("Failed to create GdkPixbufLoader object."));
        return nullptr;
    }

    // Set once error has been filled in, so that the end of the function does not set another over
    // it.
    gboolean reported = FALSE;
    while (payload_left > 0) {
        const gsize n = MIN(gsize(payload_left), QTIF_READ_CHUNK);
        if (fread(buffer, 1, n, f) < n) {
            const gchar *reason = g_strerror(errno);
            g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                        gdk_pixbuf_gettext("File error when reading QTIF atom: %s"), reason);
            reported = TRUE;
            break;
        }
        GError *write_error = nullptr;
        if (!qtif_decoder_write(decoder, buffer, n, &write_error)) {
            // A write may fail without giving a reason; the fallback message below then still
            // applies.
            reported = write_error != nullptr;
            g_propagate_error(error, write_error);
            break;
        }
        payload_left -= guint32(n);
    }

    // A close failure is only news when there is no image to show for it.
    g_autoptr(GError) close_error = nullptr;
    // A loader must be closed before its last reference goes, so each way out of the loop passes
    // here.
    qtif_decoder_close(decoder, &close_error);
    // The loader owns this image; the caller gets a reference of its own before the loader is
    // released.
    GdkPixbuf *image = gdk_pixbuf_loader_get_pixbuf(decoder);
    if (image != nullptr)
        return GDK_PIXBUF(g_object_ref(image));

    if (!reported) {
        if (close_error != nullptr)
            g_propagate_error(error, static_cast<GError *>(g_steal_pointer(&close_error)));
        else
            g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                                gdk_pixbuf_gettext("The QTIF image data holds no picture."));
    }
    return nullptr;
}

// Reads from the current position and leaves f open. The first image-data atom decides the result:
// if it fails to decode, no later atom is tried.
GdkPixbuf *qtif_load_whole(FILE *f, GError **error)
{
    if (f == nullptr) {
        g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION,
                            gdk_pixbuf_gettext("Input file descriptor is NULL."));
        return nullptr;
    }

    // An atom with an empty payload advances the file by just 8 bytes, so the budget bounds the
    // number of headers read, whatever the file's length.
    for (gint atoms_left = QTIF_ATOM_BUDGET; atoms_left > 0; atoms_left--) {
        QtifAtomHeader header;
        // A file that ends without image data also stops here, with a short read.
        if (fread(&header, 1, sizeof header, f) < sizeof header) {
            g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                                gdk_pixbuf_gettext("Failed to read QTIF header"));
            return nullptr;
        }
        const guint32 payload_length = qtif_atom_payload_length(&header);
        if (!qtif_atom_within_limit(payload_length, error))
            return nullptr;
        if (qtif_atom_is_image_data(&header))
            return qtif_decode_payload(f, payload_length, error);
        // Seeking past the end of a regular file succeeds, so a truncated atom is noticed at the
        // next header read.
        if (fseek(f, long(payload_length), SEEK_CUR) != 0) {
            g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                        qtif_ngettext("Failed to skip the next %d byte with seek().",
                                      "Failed to skip the next %d bytes with seek().", payload_length),
                        gint(payload_length));
            return nullptr;
        }
    }

    g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                        gdk_pixbuf_gettext("Failed to find an image data atom."));
    return nullptr;
}
