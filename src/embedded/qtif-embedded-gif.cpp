// SPDX-License-Identifier: LGPL-2.1-or-later
// Embedded GIF pictures through giflib: the first frame, drawn where it
// lies on a transparent canvas of the logical screen's size, as a still
// picture.
#include <string.h>

#include <gif_lib.h>

#include "qtif-embedded.h"
#include "qtif-error.h"
#include "qtif-i18n.h"

namespace
{

struct GifSource {
    const guint8 *data;
    gsize length;
    gsize at;
    guint8 fill;     // what stands for the bytes past the end
    gboolean filled; // a read went past the end
};

// Past the end, a block's length reads as zero, the empty block that ends a
// frame's data, and the rest of a block as `fill`.
int gif_read(GifFileType *gif, GifByteType *out, int count)
{
    auto *source = static_cast<GifSource *>(gif->UserData);
    const gsize wanted = gsize(MAX(count, 0));
    const gsize copied = MIN(wanted, source->length - source->at);
    memcpy(out, source->data + source->at, copied);
    source->at += copied;
    if (copied < wanted) {
        memset(out + copied, count == 1 ? 0 : source->fill, wanted - copied);
        source->filled = TRUE;
    }
    return count;
}

void gif_fail(GError **error, int code)
{
    if (error != nullptr && *error != nullptr)
        return;
    switch (code) {
    case D_GIF_ERR_NOT_ENOUGH_MEM:
        g_set_error_literal(error, QTIF_ERROR, QTIF_ERROR_INSUFFICIENT_MEMORY, _("Not enough memory to load GIF file"));
        break;
    case D_GIF_ERR_NOT_GIF_FILE:
        g_set_error_literal(error, QTIF_ERROR, QTIF_ERROR_CORRUPT_IMAGE, _("File does not appear to be a GIF file"));
        break;
    case D_GIF_ERR_READ_FAILED:
    case D_GIF_ERR_EOF_TOO_SOON:
        g_set_error_literal(error, QTIF_ERROR, QTIF_ERROR_CORRUPT_IMAGE,
                            _("GIF file was missing some data (perhaps it was truncated somehow?)"));
        break;
    default:
        g_set_error(error, QTIF_ERROR, QTIF_ERROR_CORRUPT_IMAGE, _("GIF image is corrupt (%s)"), GifErrorString(code));
    }
}

void gif_no_frames(GError **error)
{
    g_set_error_literal(error, QTIF_ERROR, QTIF_ERROR_CORRUPT_IMAGE, _("GIF image has no frames"));
}

// The first frame's rows onto the canvas; `transparent` is the index left
// clear, or -1.
gboolean gif_draw_frame(GifFileType *gif, int transparent, const QtifLayoutCanvas *canvas)
{
    const GifImageDesc *frame = &gif->Image;
    const ColorMapObject *colours = frame->ColorMap != nullptr ? frame->ColorMap : gif->SColorMap;
    if (frame->Width <= 0 || frame->Height <= 0)
        return TRUE;
    g_autofree GifPixelType *line = static_cast<GifPixelType *>(g_try_malloc(gsize(frame->Width)));
    if (line == nullptr) {
        gif->Error = D_GIF_ERR_NOT_ENOUGH_MEM;
        return FALSE;
    }
    // Interlaced rows come in four passes.
    static const int starts[] = {0, 4, 2, 1}, steps[] = {8, 8, 4, 2};
    const int passes = frame->Interlace ? 4 : 1;
    for (int pass = 0; pass < passes; pass++) {
        const int start = frame->Interlace ? starts[pass] : 0, step = frame->Interlace ? steps[pass] : 1;
        for (int row = start; row < frame->Height; row += step) {
            if (DGifGetLine(gif, line, frame->Width) != GIF_OK)
                return FALSE;
            const gint64 y = gint64(frame->Top) + row;
            if (y >= canvas->height)
                continue;
            guint8 *out = canvas->pixels + gsize(y) * canvas->rowstride;
            for (int x = 0; x < frame->Width; x++) {
                const gint64 at = gint64(frame->Left) + x;
                if (at >= canvas->width || line[x] == transparent || colours == nullptr ||
                    line[x] >= colours->ColorCount)
                    continue;
                const GifColorType &c = colours->Colors[line[x]];
                guint8 *pixel = out + at * 4;
                pixel[0] = c.Red;
                pixel[1] = c.Green;
                pixel[2] = c.Blue;
                pixel[3] = 0xFF;
            }
        }
    }
    return TRUE;
}

gboolean gif_first_frame(GifFileType *gif, const QtifLimits *limits, const QtifEmbeddedSink *sink,
                         QtifLayoutCanvas *canvas, GError **error)
{
    int transparent = -1;
    for (;;) {
        GifRecordType record;
        if (DGifGetRecordType(gif, &record) != GIF_OK)
            return FALSE;
        if (record == TERMINATE_RECORD_TYPE) {
            gif_no_frames(error);
            return FALSE;
        }
        if (record == EXTENSION_RECORD_TYPE) {
            int code = 0;
            GifByteType *block = nullptr;
            if (DGifGetExtension(gif, &code, &block) != GIF_OK)
                return FALSE;
            // The graphic control extension before the frame names its
            // transparent colour.
            if (code == GRAPHICS_EXT_FUNC_CODE && block != nullptr && block[0] >= 4)
                transparent = (block[1] & 1) != 0 ? block[4] : -1;
            while (block != nullptr)
                if (DGifGetExtensionNext(gif, &block) != GIF_OK)
                    return FALSE;
            continue;
        }
        if (record != IMAGE_DESC_RECORD_TYPE)
            continue;
        if (DGifGetImageDesc(gif) != GIF_OK)
            return FALSE;
        // A screen of no size is the first frame's.
        guint32 width = guint32(gif->SWidth), height = guint32(gif->SHeight);
        if (width == 0 || height == 0) {
            width = guint32(MAX(gif->Image.Left + gif->Image.Width, 0));
            height = guint32(MAX(gif->Image.Top + gif->Image.Height, 0));
        }
        if (width == 0 || height == 0) {
            gif_no_frames(error);
            return FALSE;
        }
        return qtif_embedded_canvas(sink, limits, width, height, {4, 1}, canvas, error) &&
               gif_draw_frame(gif, transparent, canvas);
    }
}

// One decoding of the first frame, with the bytes past the end read as
// `fill`; *filled tells whether any were.
gboolean gif_decode(const guint8 *data, gsize length, const QtifLimits *limits, guint8 fill,
                    const QtifEmbeddedSink *sink, QtifLayoutCanvas *canvas, gboolean *filled, GError **error)
{
    GifSource source = {data, length, 0, fill, FALSE};
    int code = 0;
    GifFileType *gif = DGifOpen(&source, gif_read, &code);
    if (gif == nullptr) {
        gif_fail(error, source.filled ? D_GIF_ERR_EOF_TOO_SOON : code);
        return FALSE;
    }
    const gboolean decoded = gif_first_frame(gif, limits, sink, canvas, error);
    if (!decoded)
        gif_fail(error, source.filled ? D_GIF_ERR_EOF_TOO_SOON : gif->Error);
    DGifCloseFile(gif, &code);
    *filled = source.filled;
    return decoded;
}

// The second decoding's own rows, which it is compared by.
gboolean gif_scratch(guint32 width, guint32 height, QtifLayout layout, guint64 bytes, QtifLayoutCanvas *canvas,
                     gpointer data)
{
    auto **pixels = static_cast<guint8 **>(data);
    *pixels = static_cast<guint8 *>(g_try_malloc0(bytes));
    *canvas = {*pixels, gsize(width) * layout.channels, width, height, layout};
    return *pixels != nullptr;
}

gboolean gif_same_rows(const QtifLayoutCanvas *a, const QtifLayoutCanvas *b)
{
    if (a->width != b->width || a->height != b->height)
        return FALSE;
    for (guint32 y = 0; y < a->height; y++)
        if (memcmp(a->pixels + y * a->rowstride, b->pixels + y * b->rowstride, gsize(a->width) * 4) != 0)
            return FALSE;
    return TRUE;
}

} // namespace

gboolean qtif_embedded_read_gif(const guint8 *data, gsize length, const QtifLimits *limits,
                                const QtifEmbeddedSink *sink, GError **error)
{
    gboolean filled = FALSE;
    QtifLayoutCanvas canvas;
    if (!gif_decode(data, length, limits, 0x00, sink, &canvas, &filled, error))
        return FALSE;
    if (!filled)
        return TRUE;
    // A file cut short shows its frame when every pixel came from its bytes:
    // decoded again with other bytes past the end, it must come out the same.
    g_autofree guint8 *pixels = nullptr;
    const QtifEmbeddedSink scratch = {gif_scratch, nullptr, &pixels};
    QtifLayoutCanvas again;
    const gboolean same =
        gif_decode(data, length, limits, 0xFF, &scratch, &again, &filled, nullptr) && gif_same_rows(&canvas, &again);
    if (!same)
        gif_fail(error, D_GIF_ERR_EOF_TOO_SOON);
    return same;
}
