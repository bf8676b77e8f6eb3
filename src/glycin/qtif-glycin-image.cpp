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

void qtif_glycin_set_too_large(GError **error, guint32 width, guint32 height, const QtifLimits *limits)
{
    qtif_set_too_large(error, width, height, limits);
}

enum class QtifWalk { more, found, failed };

// Where the image data lies.
struct QtifGlycinWalk {
    gsize payload_at;
    guint32 payload_length;
    gsize needed; // with QtifWalk::more: the bytes the walk needs to go on
};

// The core's walk over bytes in memory, as the module's paths take it over
// a file; a fresh `walk` keeps the atoms read. Before the end of the input it
// may ask for more; at the end it fails as a cut file does.
static QtifWalk qtif_glycin_walk(const guint8 *data, gsize length, gboolean at_end, QtifAtomWalk *walk,
                                 QtifGlycinWalk *found, GError **error)
{
    qtif_atom_walk_init(walk);
    while (qtif_atom_walk_charge(walk, error)) {
        QtifAtomHeader header;
        if (walk->offset > length || length - walk->offset < sizeof header) {
            found->needed = walk->offset + sizeof header;
            if (!at_end)
                return QtifWalk::more;
            qtif_set_no_header(error);
            return QtifWalk::failed;
        }
        memcpy(&header, data + walk->offset, sizeof header);
        QtifAtom atom;
        const QtifAtomAction action = qtif_atom_walk_judge(walk, &header, &atom, error);
        if (action == QTIF_ATOM_FAILED)
            return QtifWalk::failed;
        const gsize payload_at = atom.offset + sizeof header;
        const gsize available = MIN(length - payload_at, gsize(atom.length));
        found->needed = payload_at + atom.length;
        if (action != QTIF_ATOM_SKIP && available < atom.length && !at_end)
            return QtifWalk::more;
        if (action == QTIF_ATOM_IMAGE_DATA) {
            found->payload_at = payload_at;
            found->payload_length = atom.length;
            return QtifWalk::found;
        }
        if (action == QTIF_ATOM_KEEP) {
            memcpy(atom.keep, data + payload_at, available);
            if (!qtif_atom_walk_kept(walk, available, error))
                return QtifWalk::failed;
        }
    }
    return QtifWalk::failed;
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

// The core's host for its own pictures: the size is checked against the
// limits before the canvas is allocated, and the canvas is the image's own
// tight rows.
struct QtifGlycinHost {
    QtifGlycinImage *image;
    const QtifLimits *limits;
    gint width;
    gint height;
    gboolean exceeded;
};

static void qtif_glycin_check_size(gint *width, gint *height, gpointer data)
{
    auto *host = static_cast<QtifGlycinHost *>(data);
    if (guint32(*width) <= host->limits->max_width && guint32(*height) <= host->limits->max_height)
        return;
    host->exceeded = TRUE;
    host->width = *width;
    host->height = *height;
    *width = *height = 0; // the picture asks for no pixels
}

static gboolean qtif_glycin_canvas(gint width, gint height, gboolean has_alpha, QtifCanvas *canvas, gpointer data)
{
    QtifGlycinImage *image = static_cast<QtifGlycinHost *>(data)->image;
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

// A picture refused before its pixels: beyond the limits, or for `reason`.
static gboolean qtif_glycin_refuse(const QtifGlycinHost *host, GError **reason, GError **error)
{
    if (host->exceeded)
        qtif_glycin_set_too_large(error, guint32(host->width), guint32(host->height), host->limits);
    else
        g_propagate_error(error, g_steal_pointer(reason));
    return FALSE;
}

// A QTIF file inside the image data, as the MIME data tells the host's
// viewer: an image description or image data as the first atom.
static gboolean qtif_glycin_is_qtif(const guint8 *payload, gsize length)
{
    return length >= sizeof(QtifAtomHeader) && (memcmp(payload + 4, QTIF_TAG_IMAGE_DATA, 4) == 0 ||
                                                memcmp(payload + 4, QTIF_TAG_IMAGE_DESCRIPTION, 4) == 0);
}

static QtifGlycinImage *qtif_glycin_decode_at(const guint8 *data, gsize length, const QtifLimits *limits,
                                              gint depth, GError **error);

// The picture of the image data, `depth` files deep; a QTIF file inside it
// becomes *inner, decoded as the module decodes it, one level deeper,
// within the module's limit.
static gboolean qtif_glycin_draw(QtifGlycinImage *image, const guint8 *payload, gsize available, guint32 payload_length,
                                 const QtifLimits *limits, gint depth, QtifGlycinImage **inner, GError **error)
{
    QtifGlycinHost host_data = {image, limits, 0, 0, FALSE};
    const QtifHost host = {qtif_glycin_check_size, qtif_glycin_canvas, nullptr, nullptr, nullptr, &host_data};
    g_autoptr(GError) reason = nullptr;
    g_autoptr(QtifPicture) picture = nullptr;
    if (!qtif_image_start(&image->kept, payload_length, available, &host, &picture, &reason))
        return qtif_glycin_refuse(&host_data, &reason, error);
    if (picture == nullptr && qtif_glycin_is_qtif(payload, available)) {
        if (!qtif_depth_allowed(depth + 1, error))
            return FALSE;
        *inner = qtif_glycin_decode_at(payload, available, limits, depth + 1, error);
        return *inner != nullptr;
    }
    // FFmpeg's bridge, where it is built, draws the compressors it knows
    // when the payload is in none of the formats read here.
    if (picture == nullptr &&
        !qtif_image_start_ffmpeg(&image->kept, payload, available, payload_length, available, &host, &picture, &reason))
        return qtif_glycin_refuse(&host_data, &reason, error);
    if (picture != nullptr)
        return qtif_picture_write(picture, payload, available, error) && qtif_picture_finish(picture, error);
    if (qtif_glycin_decode_embedded(payload, available, limits, image, &reason))
        return TRUE;
    qtif_image_name_codec(&image->kept, reason);
    g_propagate_error(error, g_steal_pointer(&reason));
    return FALSE;
}

QtifGlycinImage *qtif_glycin_image_decode(const guint8 *data, gsize length, const QtifLimits *limits,
                                          GError **error)
{
    return qtif_glycin_decode_at(data, length, limits, 0, error);
}

static QtifGlycinImage *qtif_glycin_decode_at(const guint8 *data, gsize length, const QtifLimits *limits,
                                              gint depth, GError **error)
{
    g_auto(QtifAtomWalk) walk = {};
    QtifGlycinWalk found = {};
    if (qtif_glycin_walk(data, length, TRUE, &walk, &found, error) != QtifWalk::found)
        return nullptr;
    g_autoptr(QtifGlycinImage) image = g_new0(QtifGlycinImage, 1);
    image->kept = walk.kept;
    walk.kept = {};
    const gsize available = MIN(length - found.payload_at, gsize(found.payload_length));
    QtifGlycinImage *inner = nullptr;
    if (!qtif_glycin_draw(image, data + found.payload_at, available, found.payload_length, limits, depth, &inner,
                          error))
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

QtifGlycinImage *qtif_glycin_image_read(int fd, const QtifLimits *limits, GError **error)
{
    // Bytes are kept until the walk has what it needs; the rest is drained.
    g_autofree guint8 *data = nullptr;
    gsize length = 0, capacity = 0, needed = sizeof(QtifAtomHeader);
    gboolean keeping = TRUE;
    guint8 chunk[QTIF_READ_CHUNK];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            g_set_error(error, QTIF_ERROR, QTIF_ERROR_CORRUPT_IMAGE, _("File error when reading QTIF atom: %s"),
                        g_strerror(errno));
            return nullptr;
        }
        if (got == 0)
            break;
        if (!keeping)
            continue;
        if (length + gsize(got) > capacity) {
            const gsize grown_capacity = MAX(length + gsize(got), 2 * capacity);
            guint8 *grown = static_cast<guint8 *>(g_try_realloc(data, grown_capacity));
            if (grown == nullptr) {
                g_set_error(error, QTIF_ERROR, QTIF_ERROR_INSUFFICIENT_MEMORY,
                            qtif_ngettext("Failed to allocate %d byte for file read buffer",
                                          "Failed to allocate %d bytes for file read buffer", grown_capacity),
                            gint(MIN(grown_capacity, gsize(G_MAXINT))));
                return nullptr;
            }
            data = grown;
            capacity = grown_capacity;
        }
        memcpy(data + length, chunk, gsize(got));
        length += gsize(got);
        if (length < needed)
            continue;
        g_auto(QtifAtomWalk) walk = {};
        QtifGlycinWalk found = {};
        if (qtif_glycin_walk(data, length, FALSE, &walk, &found, nullptr) == QtifWalk::more)
            needed = found.needed;
        else
            keeping = FALSE;
    }
    return qtif_glycin_image_decode(data, length, limits, error);
}
