// SPDX-License-Identifier: LGPL-2.1-or-later
// '8BPS': Planar RGB, each plane's lines run-length coded after a table of
// line lengths; drawn once the whole payload is there.
#include "qtif-codec.h"

#include <string.h>

// One plane a channel: palette indices at depth 8, R G B at 24, R G B A at 32.
static guint qtif_planar_planes(guint16 depth)
{
    return depth == 8 ? 1 : depth / 8;
}

static gboolean qtif_planar_check(const QtifImageDescription *d, guint32 payload_length, gboolean *has_alpha,
                                  GError **error)
{
    if (!qtif_codec_check_depth(d, error))
        return FALSE;
    const guint planes = qtif_planar_planes(d->depth);
    // The densest coding: a 2-byte length per line, and lines made of
    // repeats of at most 129 bytes, each 2 bytes long.
    const guint64 lines = guint64(planes) * guint64(d->height);
    const guint64 least = lines * (2 + 2 * ((guint64(d->width) + 128) / 129));
    if (guint64(payload_length) < least) {
        qtif_codec_corrupt(error, d->codec, QTIF_TOO_SHORT);
        return FALSE;
    }
    *has_alpha = planes == 4;
    return TRUE;
}

// One line's runs into `line`; NULL, or the reason it is corrupt.
// Runs of up to 16 bytes, most of a photograph's, are copied as 16 bytes at
// once: the line has 16 bytes of room after it, and reading past a run stays
// within the payload, which ends at `payload_end`.
constexpr gsize QTIF_PLANAR_SLACK = 16;

static const gchar *qtif_planar_line(QtifReader r, const guint8 *payload_end, guint8 *line, gint width)
{
    gint x = 0;
    while (x < width) {
        guint c;
        if (!r.byte(&c))
            return N_("a line comes out short");
        // c + 1 bytes as they are, or one byte 257 - c times.
        const gint n = c <= 127 ? gint(c) + 1 : 257 - gint(c);
        if (n > width - x)
            return QTIF_RUN_PAST_LINE;
        if (c <= 127) {
            const guint8 *src = r.take(gsize(n));
            if (src == nullptr)
                return N_("a run needs more bytes than its line holds");
            // Constant lengths, which compilers copy without a call.
            if (n <= 16 && payload_end - src >= 16)
                memcpy(line + x, src, 16);
            else
                memcpy(line + x, src, gsize(n));
        } else {
            guint v;
            if (!r.byte(&v))
                return N_("a run needs more bytes than its line holds");
            if (n <= 16)
                memset(line + x, int(v), 16);
            else
                memset(line + x, int(v), gsize(n));
        }
        x += n;
    }
    if (r.left() != 0)
        return N_("a line's length disagrees with its runs");
    return nullptr;
}

static gboolean qtif_planar_draw_whole(const QtifImageDescription *d, const guint8 *data, gsize length,
                                       QtifCanvas *canvas, GError **error)
{
    const guint planes = qtif_planar_planes(d->depth);
    const gint width = canvas->width;
    const gint height = canvas->height;
    const guint channels = canvas->has_alpha ? 4 : 3;
    // The table of line lengths, which check() found room for, plane by plane.
    const gsize lines = gsize(planes) * gsize(height);
    auto line_length = [data, height](guint plane, gint y) {
        return gsize(qtif_be16(data + 2 * (gsize(plane) * gsize(height) + gsize(y))));
    };
    // Each plane's lines follow the previous plane's: where each plane
    // starts. Trailing bytes after the last line are tolerated, as atoms are
    // often padded; a line past the payload is not.
    gsize start[4], offset = 2 * lines;
    for (guint plane = 0; plane < planes; plane++) {
        start[plane] = offset;
        for (gint y = 0; y < height; y++)
            offset += line_length(plane, y);
    }
    if (offset > length) {
        qtif_codec_corrupt(error, d->codec, QTIF_ENDS_EARLY);
        return FALSE;
    }
    // A row's lines of every plane at once, so that each row of the canvas
    // is written in one pass.
    guint8 *line = static_cast<guint8 *>(g_try_malloc(gsize(planes) * gsize(width) + QTIF_PLANAR_SLACK));
    if (line == nullptr) {
        qtif_codec_out_of_memory(error);
        return FALSE;
    }
    guint32 pixels[256];
    if (planes == 1)
        qtif_palette_pixels(d, 256, pixels);
    const gchar *reason = nullptr;
    for (gint y = 0; y < height && reason == nullptr; y++) {
        for (guint plane = 0; plane < planes && reason == nullptr; plane++) {
            const gsize n = line_length(plane, y);
            // A line's spill lands in the next plane's, drawn after it.
            reason = qtif_planar_line({data + start[plane], data + start[plane] + n}, data + length,
                                      line + gsize(plane) * gsize(width), width);
            start[plane] += n;
        }
        if (reason != nullptr)
            break;
        guint8 *dst = canvas->pixels + gsize(y) * canvas->rowstride;
        const guint8 *r = line, *g = line + width, *b = line + 2 * gsize(width), *a = line + 3 * gsize(width);
        if (planes == 1) {
            if (channels == 4)
                qtif_indexed_row<4>(line, dst, width, pixels);
            else
                qtif_indexed_row<3>(line, dst, width, pixels);
        } else if (channels == 3) {
            for (gint x = 0; x < width; x++, dst += 3) {
                dst[0] = r[x];
                dst[1] = g[x];
                dst[2] = b[x];
            }
        } else {
            // A canvas with alpha that no plane fills is opaque.
            for (gint x = 0; x < width; x++, dst += 4) {
                dst[0] = r[x];
                dst[1] = g[x];
                dst[2] = b[x];
                dst[3] = planes == 4 ? a[x] : 0xFF;
            }
        }
    }
    g_free(line);
    if (reason != nullptr) {
        qtif_codec_corrupt(error, d->codec, reason);
        return FALSE;
    }
    return TRUE;
}

const QtifCodec qtif_codec_planar = {
    qtif_fourcc("8BPS"), qtif_planar_check, nullptr, nullptr, qtif_planar_draw_whole, nullptr};
