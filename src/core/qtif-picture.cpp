// SPDX-License-Identifier: LGPL-2.1-or-later
// Pictures in QuickTime's own codecs, drawn by the core itself: the record
// that feeds a codec the payload and tells the host.
#include "qtif-picture.h"

#include <string.h>
#ifdef __linux__
#include <sys/mman.h>
#endif

#include "qtif-i18n.h"

// The canvas is asked for only once the bytes justify it: a whole-payload
// codec's when its payload is complete, a row codec's once it costs at most
// QTIF_CANVAS_PER_BYTE times the bytes received. Until then the host hears
// of the size alone.
struct QtifPicture {
    const QtifCodec *codec;
    QtifImageDescription description;
    QtifHost host;
    QtifCanvas canvas; // the host's; pixels NULL until it is allocated
    gboolean has_alpha;
    guint64 canvas_bytes;
    guint32 payload_length;
    guint32 received;
    // Row codecs: the rows drawn so far, and a row split across pieces.
    gsize row_bytes;
    gint rows_drawn;
    guint8 *partial_row; // g_try_malloc, row_bytes long
    gsize partial_fill;
    // The payload's rows are the canvas's bytes: a split row is gathered in
    // its place on the canvas, so that the rest can be read straight after it.
    gboolean rows_on_canvas;
    gboolean alpha_seen; // a pixel with non-zero alpha has been drawn
    // The payload as it arrives: a whole-payload codec's, or a row codec's
    // until its canvas is allocated. Where the source's size is known a
    // whole payload's buffer is taken once; elsewhere it grows with the
    // bytes, so that an atom size that lies costs nothing.
    guint8 *payload; // g_try_malloc or g_try_realloc
    guint32 payload_capacity;
};

// A large buffer is written once, page by page. Where the system offers huge
// pages on request, that is a fault every 2 MiB instead of every 4 KiB: at
// 12 Mpx, most of a load's time otherwise. Only the whole huge pages inside
// the buffer are asked for; a refusal changes nothing.
static void qtif_advise_huge(void *memory, gsize length)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr guintptr HUGE = 2 * 1024 * 1024;
    const guintptr start = (guintptr(memory) + HUGE - 1) & ~(HUGE - 1);
    const guintptr end = (guintptr(memory) + length) & ~(HUGE - 1);
    if (end > start)
        madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
#else
    (void)memory;
    (void)length;
#endif
}

void qtif_set_out_of_memory(GError **error, gint width, gint height)
{
    g_set_error(error, QTIF_ERROR, QTIF_ERROR_INSUFFICIENT_MEMORY, _("Not enough memory to load a %d by %d QTIF image"),
                width, height);
}

gpointer qtif_picture_host_data(const QtifPicture *picture)
{
    return picture->host.data;
}

void qtif_picture_free(QtifPicture *picture)
{
    if (picture == nullptr)
        return;
    if (picture->host.release != nullptr)
        picture->host.release(picture->host.data);
    g_free(picture->partial_row);
    g_free(picture->payload);
    g_free(picture);
}

// The payload ends before the picture: row codecs lack rows, the others
// their whole payload, which alone is the picture.
static void qtif_picture_set_cut(GError **error, const QtifCodec *codec, guint32 fourcc)
{
    qtif_codec_corrupt(error, fourcc,
                       codec->row_bytes != nullptr ? N_("the image data ends before the last row")
                                                   : N_("the image data ends early"));
}

// The bytes without which the payload is cut.
static guint64 qtif_picture_bytes_needed(const QtifCodec *codec, const QtifImageDescription *description,
                                         guint32 payload_length)
{
    if (codec->row_bytes == nullptr)
        return payload_length;
    return guint64(codec->row_bytes(description, payload_length)) * guint64(description->height);
}

QtifPicture *qtif_picture_new(const QtifCodec *codec, const QtifImageDescription *description, guint32 payload_length,
                              guint64 available, const QtifHost *host, GError **error)
{
    if (description->width == 0 || description->height == 0) {
        qtif_codec_corrupt(error, description->codec, N_("the picture has a width or height of 0"));
        return nullptr;
    }
    gboolean has_alpha = FALSE;
    if (!codec->check(description, payload_length, &has_alpha, error))
        return nullptr;

    const QtifLimits *limits = host->limits != nullptr ? host->limits : &QTIF_LIMITS_DEFAULT;
    if (guint32(description->width) > limits->max_width || guint32(description->height) > limits->max_height) {
        qtif_set_too_large(error, guint32(description->width), guint32(description->height), limits);
        return nullptr;
    }
    gint width = description->width, height = description->height;
    if (host->size != nullptr)
        host->size(&width, &height, host->data);
    // The host asks for no pixels when it only wants to know the size.
    if (width == 0 || height == 0) {
        g_set_error_literal(error, QTIF_ERROR, QTIF_ERROR_FAILED,
                            _("Transformed QTIF image has zero width or height."));
        return nullptr;
    }

    // Hosts index pixels with int: larger pictures are refused as too large
    // to hold, as the host's own pictures are.
    const guint64 bytes = guint64(description->width) * (has_alpha ? 4 : 3) * guint64(description->height);
    if (bytes > MIN(guint64(G_MAXINT), limits->max_bytes)) {
        qtif_set_out_of_memory(error, description->width, description->height);
        return nullptr;
    }
    // A source too short for the picture fails as its cut would, before
    // anything is allocated.
    if (available != QTIF_BYTES_UNKNOWN && available < qtif_picture_bytes_needed(codec, description, payload_length)) {
        qtif_picture_set_cut(error, codec, description->codec);
        return nullptr;
    }

    g_autoptr(QtifPicture) picture = g_try_new0(QtifPicture, 1);
    if (picture == nullptr) {
        qtif_set_out_of_memory(error, description->width, description->height);
        return nullptr;
    }
    picture->codec = codec;
    picture->description = *description;
    picture->host = *host;
    picture->host.release = nullptr; // until the picture is made
    picture->payload_length = payload_length;
    picture->has_alpha = has_alpha;
    picture->canvas_bytes = bytes;
    if (codec->row_bytes != nullptr) {
        picture->row_bytes = codec->row_bytes(description, payload_length);
    } else if (available != QTIF_BYTES_UNKNOWN && payload_length > 0) {
        // The source holds the whole payload: one buffer, never grown.
        picture->payload = static_cast<guint8 *>(g_try_malloc(payload_length));
        if (picture->payload == nullptr) {
            qtif_set_out_of_memory(error, description->width, description->height);
            return nullptr;
        }
        qtif_advise_huge(picture->payload, payload_length);
        picture->payload_capacity = payload_length;
    }
    picture->host.release = host->release;
    return g_steal_pointer(&picture);
}

static guint8 *qtif_canvas_row(const QtifCanvas *canvas, gint y)
{
    return canvas->pixels + gsize(y) * canvas->rowstride;
}

static gboolean qtif_rows_transparent(const QtifCanvas *canvas, gint y0, gint y1)
{
    for (gint y = y0; y < y1; y++) {
        const guint8 *p = qtif_canvas_row(canvas, y);
        for (gint x = 0; x < canvas->width; x++)
            if (p[4 * x + 3] != 0)
                return FALSE;
    }
    return TRUE;
}

static void qtif_rows_set_alpha(QtifCanvas *canvas, gint y0, gint y1, guint8 alpha)
{
    for (gint y = y0; y < y1; y++) {
        guint8 *p = qtif_canvas_row(canvas, y);
        for (gint x = 0; x < canvas->width; x++)
            p[4 * x + 3] = alpha;
    }
}

static void qtif_rows_clear(QtifCanvas *canvas, gint y0, gint y1)
{
    for (gint y = y0; y < y1; y++)
        memset(qtif_canvas_row(canvas, y), 0, gsize(canvas->width) * (canvas->has_alpha ? 4 : 3));
}

static void qtif_picture_updated(QtifPicture *picture, gint y0, gint y1)
{
    if (picture->host.updated != nullptr && y1 > y0)
        picture->host.updated(y0, y1 - y0, picture->host.data);
}

static void qtif_picture_prepared(QtifPicture *picture)
{
    if (picture->host.prepared != nullptr)
        picture->host.prepared(picture->host.data);
}

// Alpha that is zero everywhere means opaque: rows show opaque until a
// visible alpha value turns up, and then the rows before it get their zeros
// back. Returns the first row whose pixels changed.
static gint qtif_rows_settle_alpha(QtifPicture *picture, gint y0, gint y1)
{
    if (!picture->canvas.has_alpha || picture->alpha_seen)
        return y0;
    if (qtif_rows_transparent(&picture->canvas, y0, y1)) {
        qtif_rows_set_alpha(&picture->canvas, y0, y1, 0xFF);
        return y0;
    }
    picture->alpha_seen = TRUE;
    qtif_rows_set_alpha(&picture->canvas, 0, y0, 0);
    return 0;
}

static void qtif_picture_draw_rows(QtifPicture *picture, const guint8 *data, gint count)
{
    const gint y0 = picture->rows_drawn;
    picture->codec->draw_rows(&picture->description, data, picture->row_bytes, &picture->canvas, y0, count);
    picture->rows_drawn += count;
    const gint first = qtif_rows_settle_alpha(picture, y0, picture->rows_drawn);
    qtif_picture_updated(picture, first, picture->rows_drawn);
}

// Where the row split across pieces is gathered; NULL when it cannot be had.
static guint8 *qtif_picture_partial_row(QtifPicture *picture, GError **error)
{
    if (picture->rows_on_canvas)
        return qtif_canvas_row(&picture->canvas, picture->rows_drawn);
    if (picture->partial_row == nullptr) {
        picture->partial_row = static_cast<guint8 *>(g_try_malloc(picture->row_bytes));
        if (picture->partial_row == nullptr)
            qtif_set_out_of_memory(error, picture->canvas.width, picture->canvas.height);
    }
    return picture->partial_row;
}

static gboolean qtif_picture_take_rows(QtifPicture *picture, const guint8 *buf, gsize count, GError **error)
{
    const gsize row_bytes = picture->row_bytes;
    const gint height = picture->canvas.height;
    if (picture->partial_fill > 0) {
        guint8 *row = qtif_picture_partial_row(picture, error);
        const gsize n = MIN(count, row_bytes - picture->partial_fill);
        // Bytes read into the room are where they belong already.
        if (buf != row + picture->partial_fill)
            memcpy(row + picture->partial_fill, buf, n);
        picture->partial_fill += n;
        buf += n;
        count -= n;
        if (picture->partial_fill < row_bytes)
            return TRUE;
        picture->partial_fill = 0;
        qtif_picture_draw_rows(picture, row, 1);
    }
    const gsize whole_rows = MIN(count / row_bytes, gsize(height - picture->rows_drawn));
    if (whole_rows > 0) {
        qtif_picture_draw_rows(picture, buf, gint(whole_rows));
        buf += whole_rows * row_bytes;
        count -= whole_rows * row_bytes;
    }
    // Bytes past the last row are padding that no row needs.
    if (count == 0 || picture->rows_drawn == height)
        return TRUE;
    guint8 *row = qtif_picture_partial_row(picture, error);
    if (row == nullptr)
        return FALSE;
    if (buf != row)
        memcpy(row, buf, count);
    picture->partial_fill = count;
    return TRUE;
}

// The host's canvas, and the host told of it.
static gboolean qtif_picture_allocate(QtifPicture *picture, gboolean announce, GError **error)
{
    const QtifImageDescription *d = &picture->description;
    QtifCanvas canvas = {};
    const gsize row = gsize(d->width) * (picture->has_alpha ? 4 : 3);
    // The codecs draw the described size and layout without checking it.
    if (!picture->host.canvas(d->width, d->height, picture->has_alpha, &canvas, picture->host.data) ||
        canvas.pixels == nullptr || canvas.width != d->width || canvas.height != d->height ||
        !canvas.has_alpha != !picture->has_alpha || canvas.rowstride < row) {
        qtif_set_out_of_memory(error, d->width, d->height);
        return FALSE;
    }
    picture->canvas = canvas;
    picture->rows_on_canvas = picture->codec->row_bytes != nullptr &&
                              qtif_raw_rows_are_canvas(&picture->description, &canvas, picture->row_bytes);
    // The last row is only as long as its pixels.
    qtif_advise_huge(canvas.pixels, canvas.rowstride * gsize(d->height - 1) + row);
    if (announce)
        qtif_picture_prepared(picture);
    return TRUE;
}

// Keeps `count` bytes at `at` of the payload buffer, which grows as needed.
static gboolean qtif_picture_keep(QtifPicture *picture, guint32 at, const guint8 *buf, gsize count, GError **error)
{
    if (at + count > picture->payload_capacity) {
        const guint32 capacity = guint32(
            MIN(MAX(guint64(at + count), 2 * guint64(picture->payload_capacity)), guint64(picture->payload_length)));
        guint8 *grown = static_cast<guint8 *>(g_try_realloc(picture->payload, capacity));
        if (grown == nullptr) {
            qtif_set_out_of_memory(error, picture->description.width, picture->description.height);
            return FALSE;
        }
        picture->payload = grown;
        picture->payload_capacity = capacity;
        qtif_advise_huge(grown, capacity);
    }
    // Bytes read into the room are where they belong already.
    if (buf != picture->payload + at)
        memcpy(picture->payload + at, buf, count);
    return TRUE;
}

// Row codecs: the bytes are kept until they justify the canvas, then drawn.
static gboolean qtif_picture_take(QtifPicture *picture, const guint8 *buf, gsize count, GError **error)
{
    const guint32 before = picture->received;
    picture->received += guint32(count);
    if (picture->canvas.pixels == nullptr) {
        const guint64 needed = guint64(picture->row_bytes) * guint64(picture->description.height);
        if (picture->canvas_bytes > QTIF_CANVAS_PER_BYTE * picture->received && picture->received < needed)
            return qtif_picture_keep(picture, before, buf, count, error);
        if (!qtif_picture_allocate(picture, TRUE, error))
            return FALSE;
        if (before > 0) {
            const gboolean taken = qtif_picture_take_rows(picture, picture->payload, before, error);
            g_clear_pointer(&picture->payload, g_free);
            picture->payload_capacity = 0;
            if (!taken)
                return FALSE;
        }
    }
    return qtif_picture_take_rows(picture, buf, count, error);
}

guint8 *qtif_picture_room(QtifPicture *picture, gsize *room)
{
    QtifCanvas *canvas = &picture->canvas;
    if (picture->codec->row_bytes != nullptr) {
        // Rows that are the canvas's bytes, from the end of what has come.
        if (!picture->rows_on_canvas || picture->rows_drawn >= canvas->height)
            return nullptr;
        const gsize at = gsize(picture->rows_drawn) * picture->row_bytes + picture->partial_fill;
        *room = gsize(canvas->height) * picture->row_bytes - at;
        return canvas->pixels + at;
    }
    if (picture->payload == nullptr || picture->payload_capacity < picture->payload_length)
        return nullptr;
    *room = picture->payload_length - picture->received;
    return picture->payload + picture->received;
}

gboolean qtif_picture_write(QtifPicture *picture, const guint8 *buf, gsize count, GError **error)
{
    count = MIN(count, gsize(picture->payload_length - picture->received));
    if (count == 0)
        return TRUE;
    if (picture->codec->row_bytes != nullptr)
        return qtif_picture_take(picture, buf, count, error);
    if (!qtif_picture_keep(picture, picture->received, buf, count, error))
        return FALSE;
    picture->received += guint32(count);
    return TRUE;
}

gboolean qtif_picture_finish(QtifPicture *picture, GError **error)
{
    QtifCanvas *canvas = &picture->canvas;
    if (picture->codec->row_bytes != nullptr) {
        if (canvas->pixels != nullptr && picture->rows_drawn == canvas->height)
            return TRUE;
        // What no row reached is left defined, for a caller that was shown it.
        if (canvas->pixels != nullptr)
            qtif_rows_clear(canvas, picture->rows_drawn, canvas->height);
        qtif_picture_set_cut(error, picture->codec, picture->description.codec);
        return FALSE;
    }
    // A cut payload can still read as a valid bitstream: only the whole
    // payload is the picture.
    if (picture->received < picture->payload_length) {
        qtif_picture_set_cut(error, picture->codec, picture->description.codec);
        return FALSE;
    }
    static const guint8 nothing[1] = {0};
    const guint8 *payload = picture->payload != nullptr ? picture->payload : nothing;
    const QtifCodec *codec = picture->codec;
    if (codec->check_payload != nullptr &&
        !codec->check_payload(&picture->description, payload, picture->received, error))
        return FALSE;
    // The host is shown the picture only once it is drawn: a bad bitstream
    // leaves it no picture.
    if (!qtif_picture_allocate(picture, FALSE, error) ||
        !codec->draw_whole(&picture->description, payload, picture->received, canvas, error))
        return FALSE;
    g_clear_pointer(&picture->payload, g_free);
    qtif_rows_settle_alpha(picture, 0, canvas->height);
    qtif_picture_prepared(picture);
    qtif_picture_updated(picture, 0, canvas->height);
    return TRUE;
}
