// SPDX-License-Identifier: LGPL-2.1-or-later
// '8BPS': Planar RGB, each plane's lines run-length coded after a table of
// line lengths; drawn once the whole payload is there.
#include "qtif-codec.h"

#include <string.h>

#include "qtif-i18n.h"

static guint qtif_planar_planes(guint16 depth)
{
    switch (depth) {
    case 8:
        return 1; // palette indices
    case 24:
        return 3; // R, G, B
    case 32:
        return 4; // R, G, B, A
    default:
        return 0;
    }
}

static gboolean qtif_planar_check(const QtifImageDescription *d, guint32 payload_length, gboolean *has_alpha,
                                  GError **error)
{
    const guint planes = qtif_planar_planes(d->depth);
    if (planes == 0) {
        qtif_codec_bad_depth(error, d);
        return FALSE;
    }
    // The densest coding: a 2-byte length per line, and lines made of
    // repeats of at most 129 bytes, each 2 bytes long.
    const guint64 lines = guint64(planes) * guint64(d->height);
    const guint64 least = lines * (2 + 2 * ((guint64(d->width) + 128) / 129));
    if (guint64(payload_length) < least) {
        qtif_codec_corrupt(error, d->codec, _("the data is too short for the picture"));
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

static const gchar *qtif_planar_line(const guint8 *p, const guint8 *end, const guint8 *payload_end, guint8 *line,
                                     gint width)
{
    gint x = 0;
    while (x < width) {
        if (p == end)
            return "a line comes out short";
        const guint c = *p++;
        if (c <= 127) {
            const gint n = gint(c) + 1;
            if (n > width - x)
                return "a run goes past the end of a line";
            if (n > end - p)
                return "a run needs more bytes than its line holds";
            if (n <= 16 && payload_end - p >= 16)
                memcpy(line + x, p, 16);
            else
                memcpy(line + x, p, gsize(n));
            p += n;
            x += n;
        } else {
            const gint n = 257 - gint(c);
            if (n > width - x)
                return "a run goes past the end of a line";
            if (p == end)
                return "a run needs more bytes than its line holds";
            const guint8 v = *p++;
            if (n <= 16)
                memset(line + x, v, 16);
            else
                memset(line + x, v, gsize(n));
            x += n;
        }
    }
    if (p != end)
        return "a line's length disagrees with its runs";
    return nullptr;
}

static gboolean qtif_planar_draw_whole(const QtifImageDescription *d, const guint8 *data, gsize length,
                                       QtifCanvas *canvas, GError **error)
{
    const guint planes = qtif_planar_planes(d->depth);
    const gint width = canvas->width;
    const gint height = canvas->height;
    const guint channels = canvas->has_alpha ? 4 : 3;
    if (planes == 0 || width <= 0 || height <= 0 || d->width != width || d->height != height) {
        qtif_codec_corrupt(error, d->codec, _("the picture is not the described size"));
        return FALSE;
    }
    const gsize lines = gsize(planes) * gsize(height);
    if (length < 2 * lines) {
        qtif_codec_corrupt(error, d->codec, _("the data ends early"));
        return FALSE;
    }
    // Each plane's lines follow the previous plane's: where each plane
    // starts. Trailing bytes after the last line are tolerated, as atoms are
    // often padded; a line past the payload is not.
    gsize start[4], offset = 2 * lines;
    for (guint plane = 0; plane < planes; plane++) {
        start[plane] = offset;
        for (gint y = 0; y < height; y++) {
            const guint8 *entry = data + 2 * (gsize(plane) * gsize(height) + gsize(y));
            offset += (gsize(entry[0]) << 8) | entry[1];
        }
    }
    if (offset > length) {
        qtif_codec_corrupt(error, d->codec, _("the data ends early"));
        return FALSE;
    }
    // A row's lines of every plane at once, so that each row of the canvas
    // is written in one pass.
    guint8 *line = static_cast<guint8 *>(g_try_malloc(gsize(planes) * gsize(width) + QTIF_PLANAR_SLACK));
    if (line == nullptr) {
        g_set_error_literal(error, QTIF_ERROR, QTIF_ERROR_INSUFFICIENT_MEMORY,
                            _("Not enough memory to load QTIF image"));
        return FALSE;
    }
    const gchar *reason = nullptr;
    for (gint y = 0; y < height && reason == nullptr; y++) {
        for (guint plane = 0; plane < planes && reason == nullptr; plane++) {
            const guint8 *entry = data + 2 * (gsize(plane) * gsize(height) + gsize(y));
            const gsize line_length = (gsize(entry[0]) << 8) | entry[1];
            // A line's spill lands in the next plane's, drawn after it.
            reason = qtif_planar_line(data + start[plane], data + start[plane] + line_length, data + length,
                                      line + gsize(plane) * gsize(width), width);
            start[plane] += line_length;
        }
        if (reason != nullptr)
            break;
        guint8 *dst = canvas->pixels + gsize(y) * canvas->rowstride;
        const guint8 *r = line, *g = line + width, *b = line + 2 * gsize(width), *a = line + 3 * gsize(width);
        if (planes == 1) {
            for (gint x = 0; x < width; x++, dst += channels) {
                const guint32 rgb = d->palette[line[x]];
                dst[0] = guint8(rgb >> 16);
                dst[1] = guint8(rgb >> 8);
                dst[2] = guint8(rgb);
                if (channels == 4)
                    dst[3] = 0xFF;
            }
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
        qtif_codec_corrupt(error, d->codec, _(reason));
        return FALSE;
    }
    return TRUE;
}

const QtifCodec qtif_codec_planar = {
    qtif_fourcc("8BPS"), qtif_planar_check, nullptr, nullptr, qtif_planar_draw_whole, nullptr};
