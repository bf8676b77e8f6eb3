// SPDX-License-Identifier: LGPL-2.1-or-later
// 'rle ': Animation, run-length coded lines at every depth; drawn once the
// whole payload is there.
#include "qtif-codec.h"

#include <string.h>

namespace
{

// Why a bitstream is refused, as the error's reason.
const gchar *const SKIP_OUTSIDE_LINE = N_("a skip goes outside its line");
const gchar *const LINES_PAST_PICTURE = N_("the lines go past the end of the picture");
// A frame that codes no line leaves the whole picture fresh, which is no
// picture: a writer's first frame codes every line of it. FFmpeg's encoder,
// asked for one frame of a blank picture, codes every line at each depth.
const gchar *const NO_LINE = N_("the frame draws no line");

// Depths 16, 24 and 32, whose unit is one pixel, straight onto the canvas.
template <int bits, int channels> struct DirectLines {
    static constexpr gsize unit = bits / 8;
    QtifCanvas *canvas;
    const QtifExpand555 *expand = nullptr; // depth 16
    guint8 *row = nullptr;

    gsize units() const { return gsize(canvas->width); }

    void pixel(const guint8 *src, guint8 *dst) const
    {
        if (bits == 16) {
            const guint32 v = (*expand)(src);
            memcpy(dst, &v, channels);
            return;
        }
        if (bits == 24) {
            dst[0] = src[0];
            dst[1] = src[1];
            dst[2] = src[2];
        } else if (channels == 4) {
            qtif_argb_to_rgba(src, dst);
            return;
        } else {
            dst[0] = src[1];
            dst[1] = src[2];
            dst[2] = src[3];
        }
        if (channels == 4)
            dst[3] = 0xFF;
    }

    // A fresh frame: black, and zero alpha at depth 32.
    void fresh_span(guint8 *dst, gsize n)
    {
        if (channels == 3 || bits == 32) {
            memset(dst, 0, n * channels);
            return;
        }
        static const guint8 black[4] = {0, 0, 0, 0xFF};
        for (gsize x = 0; x < n; x++)
            memcpy(dst + x * 4, black, 4);
    }

    void fresh(gint y) { fresh_span(canvas->pixels + gsize(y) * canvas->rowstride, gsize(canvas->width)); }

    // Pixels no code reaches are filled as the codes pass them, so that each
    // pixel is written once.
    gsize filled = 0;

    void reach(gsize x, gsize n)
    {
        if (x > filled)
            fresh_span(row + filled * channels, x - filled);
        filled = MAX(filled, x + n);
    }

    void begin(gint y)
    {
        row = canvas->pixels + gsize(y) * canvas->rowstride;
        filled = 0;
    }

    void copy(gsize x, const guint8 *src, gsize n)
    {
        reach(x, n);
        guint8 *dst = row + x * channels;
        if (bits == 24 && channels == 3) {
            memcpy(dst, src, n * 3);
            return;
        }
        // A 32-bit store a pixel: the next pixel's covers the spare byte,
        // and the run's last stores only its own.
        if (bits == 16 && channels == 3 && n > 0) {
            for (gsize i = 0; i + 1 < n; i++, src += 2, dst += 3) {
                const guint32 v = (*expand)(src);
                memcpy(dst, &v, 4);
            }
            pixel(src, dst);
            return;
        }
        for (gsize i = 0; i < n; i++, src += unit, dst += channels)
            pixel(src, dst);
    }

    void repeat(gsize x, const guint8 *src, gsize n)
    {
        reach(x, n);
        guint8 one[4], four[4 * channels];
        pixel(src, one);
        if (n < 4) {
            // Short runs, as photographs have them: the pixel n times.
            guint8 *dst = row + x * channels;
            for (gsize i = 0; i < n; i++, dst += channels)
                memcpy(dst, one, channels);
            return;
        }
        for (int i = 0; i < 4; i++)
            memcpy(four + i * channels, one, channels);
        // Four pixels a store where the run allows: runs are what this codec
        // is made of. Without alpha, held as two words, which stay in
        // registers where the 12 bytes would be read again at each store.
        guint64 first8, last4 = 0;
        memcpy(&first8, four, 8);
        memcpy(&last4, four + 8, 4);
        guint8 *dst = row + x * channels;
        gsize i = 0;
        for (; i + 4 <= n; i += 4, dst += 4 * channels) {
            if (channels == 4) {
                memcpy(dst, four, 16);
            } else {
                memcpy(dst, &first8, 8);
                memcpy(dst + 8, &last4, 4);
            }
        }
        for (; i < n; i++, dst += channels)
            memcpy(dst, one, channels);
    }

    void end(gint) { reach(gsize(canvas->width), 0); }
};

// Depths 1, 2, 4 and 8 (and their grey twins): packed indices, gathered in a
// line as they stand and drawn through the palette once the line is done.
template <int channels> struct IndexedLines {
    static constexpr gsize unit = 4; // at depth 1 the pairs use 2-byte units
    QtifCanvas *canvas;
    guint bits;
    gsize line_units;
    guint8 *line; // line_bytes long
    gsize line_bytes;
    // Each colour as the canvas stores it, so that a pixel is one 32-bit
    // store; without alpha the next pixel's store covers the spare byte.
    guint32 rgb[256];
    // Below 8 bits, the pixels of every byte value, drawn a byte at a time.
    guint8 pixels_of[256][8 * channels];

    gsize units() const { return line_units; }

    void set_palette(const QtifImageDescription *d)
    {
        qtif_palette_pixels(d, 1u << bits, rgb);
        if (bits == 8)
            return;
        const guint per_byte = 8 / bits, mask = (1u << bits) - 1;
        for (guint v = 0; v < 256; v++)
            for (guint i = 0; i < per_byte; i++)
                memcpy(pixels_of[v] + i * channels, &rgb[(v >> (8 - bits * (i + 1))) & mask], channels);
    }

    guint8 *row(gint y) const { return canvas->pixels + gsize(y) * canvas->rowstride; }

    // Below 8 bits: whole bytes of pixels, then what is left of the width.
    void draw_packed_row(gint y, const guint8 *src)
    {
        guint8 *dst = row(y);
        const gsize per_byte = 8 / bits, bytes = per_byte * channels;
        const gsize whole = gsize(canvas->width) / per_byte;
        for (gsize i = 0; i < whole; i++, dst += bytes)
            memcpy(dst, pixels_of[src[i]], bytes);
        if (const gsize rest = gsize(canvas->width) % per_byte)
            memcpy(dst, pixels_of[src[whole]], rest * channels);
    }

    // A fresh frame: index 0.
    void fresh(gint y)
    {
        guint8 *dst = row(y);
        for (gint x = 0; x < canvas->width; x++, dst += channels)
            memcpy(dst, &rgb[0], channels);
    }

    void begin(gint) { memset(line, 0, line_bytes); }

    void copy(gsize x, const guint8 *src, gsize n) { memcpy(line + x * unit, src, n * unit); }

    void repeat(gsize x, const guint8 *src, gsize n)
    {
        // The line's start read once: the stores might otherwise change it.
        guint8 *dst = line + x * unit;
        for (gsize i = 0; i < n; i++)
            memcpy(dst + i * unit, src, unit);
    }

    // Most significant bits first; bits past the width are dropped.
    void end(gint y)
    {
        if (bits == 8)
            qtif_indexed_row<channels>(line, row(y), canvas->width, rgb);
        else
            draw_packed_row(y, line);
    }
};

// Every depth but 1: each line opens with a skip byte, then codes until -1.
template <class Lines> const gchar *coded_lines(QtifReader &s, Lines &lines, gint first, gint count)
{
    constexpr gsize unit = Lines::unit;
    const gint64 width = gint64(lines.units());
    for (gint y = first; y < first + count; y++) {
        lines.begin(y);
        guint skip;
        if (!s.byte(&skip))
            return QTIF_ENDS_EARLY;
        // Skips count from one: a skip byte s moves s - 1 units on.
        gint64 x = gint64(skip) - 1;
        if (x < 0 || x > width)
            return SKIP_OUTSIDE_LINE;
        for (;;) {
            guint byte;
            if (!s.byte(&byte))
                return QTIF_ENDS_EARLY;
            const gint code = gint8(byte);
            if (code == -1)
                break;
            if (code == 0) {
                if (!s.byte(&skip))
                    return QTIF_ENDS_EARLY;
                x += gint64(skip) - 1;
                if (x < 0 || x > width)
                    return SKIP_OUTSIDE_LINE;
            } else if (code > 0) {
                if (code > width - x)
                    return QTIF_RUN_PAST_LINE;
                const guint8 *src = s.take(gsize(code) * unit);
                if (src == nullptr)
                    return QTIF_ENDS_EARLY;
                lines.copy(gsize(x), src, gsize(code));
                x += code;
            } else {
                if (-code > width - x)
                    return QTIF_RUN_PAST_LINE;
                const guint8 *src = s.take(unit);
                if (src == nullptr)
                    return QTIF_ENDS_EARLY;
                lines.repeat(gsize(x), src, gsize(-code));
                x -= code;
            }
        }
        lines.end(y);
    }
    return nullptr;
}

// Depth 1: pairs of a skip byte and a code over 2-byte units, which move from
// line to line themselves and end the frame with a zero code. `*y` is left on
// the last line entered, which is still to be drawn.
template <int channels>
const gchar *mono_lines(QtifReader &s, IndexedLines<channels> &lines, gint first, gint count, gint *y)
{
    const gsize row_bytes = lines.line_bytes;
    guint8 *line = lines.line;
    // The frame starts above its first line: the first pair moves onto it.
    *y = first - 1;
    gsize x = 0;
    for (;;) {
        const guint8 *pair = s.take(2);
        if (pair == nullptr)
            return QTIF_ENDS_EARLY;
        const guint skip = pair[0];
        const gint code = gint8(pair[1]);
        if (code == 0)
            return nullptr;
        if (skip & 0x80) {
            if (*y >= first)
                lines.end(*y);
            if (*y + 1 >= first + count)
                return LINES_PAST_PICTURE;
            lines.begin(++*y);
            x = 2 * (skip & 0x7F);
        } else {
            if (*y < first)
                return SKIP_OUTSIDE_LINE;
            x += 2 * skip;
        }
        if (x > row_bytes)
            return SKIP_OUTSIDE_LINE;
        // -1 only moves: a single repeat would be coded as a copy, and at the
        // other depths -1 carries no data either.
        if (code == -1)
            continue;
        if (code > 0) {
            const gsize n = 2 * gsize(code);
            if (n > row_bytes - x)
                return QTIF_RUN_PAST_LINE;
            const guint8 *src = s.take(n);
            if (src == nullptr)
                return QTIF_ENDS_EARLY;
            memcpy(line + x, src, n);
            x += n;
        } else {
            const gsize n = 2 * gsize(-code);
            if (n > row_bytes - x)
                return QTIF_RUN_PAST_LINE;
            const guint8 *src = s.take(2);
            if (src == nullptr)
                return QTIF_ENDS_EARLY;
            for (gsize i = 0; i < n; i += 2)
                memcpy(line + x + i, src, 2);
            x += n;
        }
    }
}

// The coded lines `first` to `first + count`, and the fresh frame around them.
template <class Lines> const gchar *direct_frame(QtifReader &s, Lines lines, gint first, gint count)
{
    const gchar *reason = coded_lines(s, lines, first, count);
    // The fresh frame goes only where no line was drawn, once the lines hold.
    for (gint y = 0; y < first && reason == nullptr; y++)
        lines.fresh(y);
    for (gint y = first + count; y < lines.canvas->height && reason == nullptr; y++)
        lines.fresh(y);
    return reason;
}

template <int channels>
const gchar *draw_frame(const QtifImageDescription *d, QtifReader &s, QtifCanvas *canvas, gint first, gint count,
                        gboolean *out_of_memory)
{
    const guint bits = qtif_depth_bits(d->depth);
    switch (bits) {
    case 16: {
        const QtifExpand555 expand;
        return direct_frame(s, DirectLines<16, channels>{canvas, &expand}, first, count);
    }
    case 24:
        return direct_frame(s, DirectLines<24, channels>{canvas}, first, count);
    case 32:
        return direct_frame(s, DirectLines<32, channels>{canvas}, first, count);
    default:
        break;
    }

    IndexedLines<channels> lines;
    lines.canvas = canvas;
    lines.bits = bits;
    lines.set_palette(d);
    // A line holds whole units: 16 pixels at depth 1, 32 bits at the others.
    const gsize unit_pixels = bits == 1 ? 16 : 32 / bits;
    lines.line_units = (gsize(canvas->width) + unit_pixels - 1) / unit_pixels;
    lines.line_bytes = lines.line_units * (bits == 1 ? 2 : 4);
    lines.line = static_cast<guint8 *>(g_try_malloc(lines.line_bytes));
    if (lines.line == nullptr) {
        *out_of_memory = TRUE;
        return nullptr;
    }
    const gchar *reason;
    gint last = first + count - 1;
    if (bits == 1) {
        reason = mono_lines(s, lines, first, count, &last);
        if (reason == nullptr && last >= first)
            lines.end(last);
    } else {
        reason = coded_lines(s, lines, first, count);
    }
    g_free(lines.line);
    for (gint y = 0; y < first && reason == nullptr; y++)
        lines.fresh(y);
    for (gint y = MAX(last + 1, first); y < canvas->height && reason == nullptr; y++)
        lines.fresh(y);
    return reason;
}

} // namespace

static gboolean qtif_rle_check(const QtifImageDescription *d, guint32 payload_length, gboolean *has_alpha,
                               GError **error)
{
    if (!qtif_codec_check_depth(d, error))
        return FALSE;
    // Under 8 bytes the frame draws nothing. A first frame codes every line,
    // each in at least two bytes (a skip byte and an end code, or at depth 1
    // a pair that moves onto it): fewer bytes are no picture of this height,
    // however a line range or an early closing code would leave the other
    // lines fresh. So a picture costs at most half a line's pixels a byte.
    if (payload_length < 8) {
        qtif_codec_corrupt(error, d->codec, NO_LINE);
        return FALSE;
    }
    if (payload_length < 6 + 2 * guint64(d->height)) {
        qtif_codec_corrupt(error, d->codec, QTIF_TOO_SHORT);
        return FALSE;
    }
    *has_alpha = d->depth == 32;
    return TRUE;
}

// The frame's header: the line range and the stream of its lines; NULL, or
// the reason the frame cannot be drawn. Needs no canvas, so that a frame
// that is no picture costs none.
static const gchar *qtif_rle_frame(const QtifImageDescription *d, const guint8 *data, gsize length, gint *first,
                                   gint *count, QtifReader *s)
{
    // The chunk's size, then its flags: check() found the 8 bytes.
    const gsize chunk = qtif_be32(data);
    // Bytes past the chunk are padding; a chunk past the payload is cut.
    if (chunk > length)
        return QTIF_ENDS_EARLY;
    if (chunk < 6)
        return N_("the chunk size is smaller than its header");
    *s = {data + 6, data + chunk};
    *first = 0;
    *count = d->height;
    if (qtif_be16(data + 4) & 0x0008) {
        // The first line and the count, each followed by 2 unused bytes.
        const guint8 *range = s->take(8);
        if (range == nullptr)
            return QTIF_ENDS_EARLY;
        *first = gint(qtif_be16(range));
        *count = gint(qtif_be16(range + 4));
        if (*first + *count > d->height)
            return LINES_PAST_PICTURE;
        if (*count == 0)
            return NO_LINE;
    }
    const guint bits = qtif_depth_bits(d->depth);
    // Every line takes at least its skip byte and end code; at depth 1 a
    // closing code first ends the frame before any line.
    if (bits > 1 && s->left() < 2 * gsize(*count))
        return QTIF_ENDS_EARLY;
    if (bits == 1 && s->left() >= 2 && s->p[1] == 0)
        return NO_LINE;
    return nullptr;
}

static gboolean qtif_rle_check_payload(const QtifImageDescription *d, const guint8 *data, gsize length, GError **error)
{
    gint first, count;
    QtifReader s;
    if (const gchar *reason = qtif_rle_frame(d, data, length, &first, &count, &s)) {
        qtif_codec_corrupt(error, d->codec, reason);
        return FALSE;
    }
    return TRUE;
}

static gboolean qtif_rle_draw_whole(const QtifImageDescription *d, const guint8 *data, gsize length, QtifCanvas *canvas,
                                    GError **error)
{
    gint first = 0, count = 0;
    QtifReader s = {data, data};
    const gchar *reason = qtif_rle_frame(d, data, length, &first, &count, &s);
    gboolean out_of_memory = FALSE;
    if (reason == nullptr)
        reason = canvas->has_alpha ? draw_frame<4>(d, s, canvas, first, count, &out_of_memory)
                                   : draw_frame<3>(d, s, canvas, first, count, &out_of_memory);
    if (out_of_memory) {
        qtif_codec_out_of_memory(error);
        return FALSE;
    }
    if (reason != nullptr) {
        qtif_codec_corrupt(error, d->codec, reason);
        return FALSE;
    }
    return TRUE;
}

const QtifCodec qtif_codec_rle = {qtif_fourcc("rle "), qtif_rle_check,        nullptr, nullptr,
                                  qtif_rle_draw_whole, qtif_rle_check_payload};
