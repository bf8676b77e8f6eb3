// SPDX-License-Identifier: LGPL-2.1-or-later
// The glycin loader's reading of a file: the socket drained to its end, the
// core's atom walk, as the module's paths take it, and the picture drawn by
// the core's codecs onto the loader's own rows or decoded by the embedded
// format's library.
#include "qtif-glycin-image.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include "qtif-i18n.h"
#include "qtif-reader.h"

void qtif_glycin_image_free(QtifGlycinImage *image)
{
    if (image == nullptr)
        return;
    g_free(image->pixels);
    g_clear_pointer(&image->icc_profile, g_bytes_unref);
    g_free(image->format_name);
    qtif_kept_atoms_clear(&image->kept);
    g_clear_pointer(&image->jpeg, g_bytes_unref);
    g_free(image);
}

QtifGlycinMemoryFormat qtif_glycin_memory_format(guint channels, guint channel_bytes)
{
    static const QtifGlycinMemoryFormat formats[2][4] = {
        {QTIF_GLYCIN_G8, QTIF_GLYCIN_G8A8, QTIF_GLYCIN_R8G8B8, QTIF_GLYCIN_R8G8B8A8},
        {QTIF_GLYCIN_G16, QTIF_GLYCIN_G16A16, QTIF_GLYCIN_R16G16B16, QTIF_GLYCIN_R16G16B16A16},
    };
    return formats[channel_bytes - 1][channels - 1];
}

gboolean qtif_glycin_format_has_alpha(QtifGlycinMemoryFormat format)
{
    return format == QTIF_GLYCIN_R8G8B8A8 || format == QTIF_GLYCIN_R16G16B16A16 || format == QTIF_GLYCIN_G8A8 ||
           format == QTIF_GLYCIN_G16A16;
}

gboolean qtif_glycin_format_is_grey(QtifGlycinMemoryFormat format)
{
    return format >= QTIF_GLYCIN_G8A8;
}

guint8 qtif_glycin_format_bits(QtifGlycinMemoryFormat format)
{
    return format == QTIF_GLYCIN_R16G16B16 || format == QTIF_GLYCIN_R16G16B16A16 || format == QTIF_GLYCIN_G16A16 ||
                   format == QTIF_GLYCIN_G16
               ? 16
               : 8;
}

guint qtif_glycin_format_pixel_bytes(QtifGlycinMemoryFormat format)
{
    const guint channels = (qtif_glycin_format_is_grey(format) ? 1 : 3) + qtif_glycin_format_has_alpha(format);
    return channels * qtif_glycin_format_bits(format) / 8;
}

const guint8 *qtif_glycin_image_row(const QtifGlycinImage *image, guint32 y)
{
    return image->pixels + gsize(y) * image->stride;
}

static gchar *qtif_glycin_format_name(const QtifKeptAtoms *kept)
{
    guint32 codec = 0;
    if (kept->description == nullptr || !qtif_description_codec(kept->description, kept->description_length, &codec))
        return g_strdup(_("QuickTime Image"));
    // The common name alone, where there is one.
    const gchar *name = qtif_codec_common_name(codec);
    g_autofree gchar *label = name != nullptr ? nullptr : qtif_codec_label(codec);
    return g_strdup_printf(_("QuickTime Image (%s)"), name != nullptr ? name : label);
}

// The core's pictures are drawn onto the image's own tight rows.
static gboolean qtif_glycin_canvas(gint width, gint height, gboolean has_alpha, QtifCanvas *canvas, gpointer data)
{
    auto *image = static_cast<QtifGlycinImage *>(data);
    const gsize stride = gsize(width) * (has_alpha ? 4 : 3);
    // Every pixel is drawn, or the picture fails.
    image->pixels = static_cast<guint8 *>(g_try_malloc(stride * gsize(height)));
    if (image->pixels == nullptr)
        return FALSE;
    image->width = guint32(width);
    image->height = guint32(height);
    image->stride = stride;
    image->memory_format = has_alpha ? QTIF_GLYCIN_R8G8B8A8 : QTIF_GLYCIN_R8G8B8;
    *canvas = {image->pixels, stride, width, height, has_alpha};
    return TRUE;
}

static QtifGlycinImage *qtif_glycin_decode_at(const guint8 *data, gsize length, const QtifLimits *limits, gint depth,
                                              GError **error);

// The picture of the image data, `depth` files deep; a QTIF file inside it
// becomes *inner, decoded as the module decodes it, one level deeper,
// within the module's limit.
static gboolean qtif_glycin_draw(QtifGlycinImage *image, const guint8 *payload, gsize available, guint32 payload_length,
                                 const QtifLimits *limits, gint depth, QtifGlycinImage **inner, GError **error)
{
    const QtifRoute route = qtif_route(&image->kept, payload, available);
    switch (route.drawer) {
    case QTIF_DRAWER_OWN:
    case QTIF_DRAWER_FFMPEG: {
        const QtifHost host = {nullptr, qtif_glycin_canvas, nullptr, nullptr, nullptr, image, limits};
        g_autoptr(QtifPicture) picture =
            qtif_image_start(route.codec, &image->kept, payload_length, available, &host, error);
        return picture != nullptr && qtif_picture_write(picture, payload, available, error) &&
               qtif_picture_finish(picture, error);
    }
    case QTIF_DRAWER_NESTED:
        if (!qtif_depth_allowed(depth + 1, error))
            return FALSE;
        *inner = qtif_glycin_decode_at(payload, available, limits, depth + 1, error);
        return *inner != nullptr;
    case QTIF_DRAWER_EMBEDDED:
    case QTIF_DRAWER_NONE:
        break;
    }
    g_autoptr(GError) reason = nullptr;
    if (qtif_glycin_decode_embedded(payload, available, limits, image, &reason))
        return TRUE;
    qtif_route_name_codec(&image->kept, reason);
    g_propagate_error(error, g_steal_pointer(&reason));
    return FALSE;
}

QtifGlycinImage *qtif_glycin_image_decode(const guint8 *data, gsize length, const QtifLimits *limits, GError **error)
{
    return qtif_glycin_decode_at(data, length, limits, 0, error);
}

// The picture of a file whose atoms are read, from what there is of its
// payload.
static QtifGlycinImage *qtif_glycin_serve(QtifReading *reading, const guint8 *payload, gsize available,
                                          const QtifLimits *limits, gint depth, GError **error)
{
    g_autoptr(QtifGlycinImage) image = g_new0(QtifGlycinImage, 1);
    image->kept = reading->kept;
    reading->kept = {};
    QtifGlycinImage *inner = nullptr;
    if (!qtif_glycin_draw(image, payload, available, reading->payload_length, limits, depth, &inner, error))
        return nullptr;
    // A nested file's picture, with the outer file's name and, where it has
    // none of its own, its profile and resolution.
    QtifGlycinImage *served = inner != nullptr ? inner : image;
    const QtifKeptAtoms *kept = &image->kept;
    g_free(served->format_name);
    served->format_name = qtif_glycin_format_name(kept);
    QtifPictureDetails details;
    qtif_image_details(kept, &details);
    if (served->icc_profile == nullptr && details.icc_profile != nullptr)
        served->icc_profile = g_bytes_new(details.icc_profile, details.icc_profile_length);
    served->x_dpi = served->x_dpi != 0 ? served->x_dpi : details.x_dpi;
    served->y_dpi = served->y_dpi != 0 ? served->y_dpi : details.y_dpi;
    if (inner != nullptr)
        return inner;
    return g_steal_pointer(&image);
}

static QtifGlycinImage *qtif_glycin_decode_at(const guint8 *data, gsize length, const QtifLimits *limits, gint depth,
                                              GError **error)
{
    g_auto(QtifReading) reading = {};
    if (!qtif_read_memory(data, length, &reading, error))
        return nullptr;
    return qtif_glycin_serve(&reading, data + reading.payload_offset, gsize(reading.held), limits, depth, error);
}

namespace
{
// glycin's socket, read to its end.
struct QtifGlycinFd {
    int fd;
    int failure; // the errno of a read that failed, 0 while none has
};
} // namespace

static gboolean qtif_glycin_fd_read(gpointer data, guint8 *buffer, gsize want, gsize *got, GError **error)
{
    auto *in = static_cast<QtifGlycinFd *>(data);
    for (*got = 0; *got < want;) {
        const ssize_t n = read(in->fd, buffer + *got, want - *got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            in->failure = errno;
            qtif_set_read_error(error, in->failure);
            return FALSE;
        }
        if (n == 0)
            break;
        *got += gsize(n);
    }
    return TRUE;
}

// The payload as far as the socket holds it, in a buffer that grows with
// the bytes, so that an atom size that lies costs nothing.
static guint8 *qtif_glycin_read_payload(QtifGlycinFd *in, guint32 payload_length, gsize *have, GError **error)
{
    g_autofree guint8 *payload = nullptr;
    gsize capacity = 0;
    for (*have = 0; *have < payload_length;) {
        if (*have == capacity) {
            const gsize grown_capacity = MIN(MAX(QTIF_READ_CHUNK, 2 * capacity), gsize(payload_length));
            guint8 *grown = static_cast<guint8 *>(g_try_realloc(payload, grown_capacity));
            if (grown == nullptr) {
                qtif_set_no_read_buffer(error, grown_capacity);
                return nullptr;
            }
            payload = grown;
            capacity = grown_capacity;
        }
        gsize got = 0;
        if (!qtif_glycin_fd_read(in, payload + *have, capacity - *have, &got, error))
            return nullptr;
        if (got == 0)
            break;
        *have += got;
    }
    return g_steal_pointer(&payload);
}

QtifGlycinImage *qtif_glycin_image_read(int fd, const QtifLimits *limits, GError **error)
{
    // Bytes are kept until the walk has what it needs; the rest is drained.
    QtifGlycinFd in = {fd, 0};
    const QtifSource source = {qtif_glycin_fd_read, nullptr, nullptr, &in};
    g_auto(QtifReading) reading = {};
    g_autoptr(GError) reason = nullptr;
    g_autofree guint8 *payload = nullptr;
    gsize have = 0;
    if (qtif_read_atoms(&source, &reading, &reason))
        payload = qtif_glycin_read_payload(&in, reading.payload_length, &have, &reason);
    guint8 chunk[QTIF_READ_CHUNK];
    for (gsize got = 0; in.failure == 0 && qtif_glycin_fd_read(&in, chunk, sizeof chunk, &got, nullptr) && got > 0;)
        ;
    // A failed read is the verdict, wherever it came.
    if (in.failure != 0) {
        qtif_set_read_error(error, in.failure);
        return nullptr;
    }
    if (reason != nullptr) {
        g_propagate_error(error, g_steal_pointer(&reason));
        return nullptr;
    }
    static const guint8 nothing[1] = {0};
    return qtif_glycin_serve(&reading, payload != nullptr ? payload : nothing, have, limits, 0, error);
}
