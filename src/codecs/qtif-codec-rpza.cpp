// SPDX-License-Identifier: LGPL-2.1-or-later
// 'rpza': Video, RGB 5-5-5 in 4x4 blocks of one, four or sixteen colours;
// drawn once the whole payload is there.
#include "qtif-codec.h"

#include <string.h>

namespace
{

// A 5-5-5 colour as the canvas stores it, 0xAABBGGRR in memory order.
inline guint32 rgb(guint c)
{
    const guint32 r = qtif_expand5((c >> 10) & 0x1F), g = qtif_expand5((c >> 5) & 0x1F), b = qtif_expand5(c & 0x1F);
#if G_BYTE_ORDER == G_LITTLE_ENDIAN
    return 0xFF000000u | (b << 16) | (g << 8) | r;
#else
    return (r << 24) | (g << 16) | (b << 8) | 0xFF;
#endif
}

// B, two colours between, and A, each 5-bit channel on its own.
void four_colours(guint a, guint b, guint32 colours[4])
{
    guint mix1 = 0, mix2 = 0;
    for (int shift = 0; shift <= 10; shift += 5) {
        const guint ca = (a >> shift) & 0x1F, cb = (b >> shift) & 0x1F;
        mix1 |= ((11 * ca + 21 * cb) >> 5) << shift;
        mix2 |= ((21 * ca + 11 * cb) >> 5) << shift;
    }
    colours[0] = rgb(b);
    colours[1] = rgb(mix1);
    colours[2] = rgb(mix2);
    colours[3] = rgb(a);
}

// The block being drawn, walked in raster order, and how much of it is
// inside the picture.
template <int channels> struct Blocks {
    QtifCanvas *canvas;
    gsize across;
    gsize column = 0;
    gsize top = 0; // the block row's first line
    gsize offset = 0;
    int rows;

    Blocks(QtifCanvas *c) : canvas(c), across((gsize(c->width) + 3) / 4), rows(MIN(4, c->height)) {}

    // Each pixel is one 32-bit store of 0xAABBGGRR in memory order; without
    // alpha the next pixel's store covers the spare byte, except at the end
    // of a line, which may end the canvas.
    template <class Colour> void draw(Colour colour)
    {
        const bool edge = column + 1 == across;
        const int columns = edge ? int(gsize(canvas->width) - 4 * column) : 4;
        guint8 *dst = canvas->pixels + offset;
        for (int y = 0; y < rows; y++, dst += canvas->rowstride) {
            if (channels == 4 || !edge) {
                for (int x = 0; x < columns; x++) {
                    const guint32 c = colour(x, y);
                    memcpy(dst + x * channels, &c, 4);
                }
            } else {
                for (int x = 0; x < columns; x++) {
                    const guint32 c = colour(x, y);
                    if (x + 1 < columns)
                        memcpy(dst + x * channels, &c, 4);
                    else
                        memcpy(dst + x * channels, &c, 3);
                }
            }
        }
        offset += 4 * channels;
        if (++column == across) {
            column = 0;
            top += 4;
            offset = top * canvas->rowstride;
            rows = int(MIN(gsize(4), gsize(canvas->height) - MIN(top, gsize(canvas->height))));
        }
    }

    void fill(guint32 colour)
    {
        draw([colour](int, int) { return colour; });
    }

    // Four bytes, a row each, of 2-bit indices, most significant first.
    void indexed(const guint8 *bits, const guint32 colours[4])
    {
        draw([bits, colours](int x, int y) { return colours[(bits[y] >> (6 - 2 * x)) & 3]; });
    }

    void sixteen(const guint8 *src, const QtifExpand555 &expand)
    {
        draw([src, &expand](int x, int y) { return expand(src + 8 * y + 2 * x); });
    }
};

template <int channels> const gchar *decode(QtifReader s, QtifCanvas *canvas)
{
    Blocks<channels> out(canvas);
    const QtifExpand555 expand;
    const gsize total = out.across * ((gsize(canvas->height) + 3) / 4);
    const guint32 black = rgb(0);
    gsize block = 0;
    while (block < total) {
        guint op;
        if (!s.byte(&op))
            return QTIF_ENDS_EARLY;
        if ((op & 0x80) == 0) {
            // Colour A; the top bit of the next colour tells the block's kind.
            const guint8 *a = s.take(1);
            if (a == nullptr)
                return QTIF_ENDS_EARLY;
            if (s.left() > 0 && (*s.p & 0x80)) {
                const guint8 *p = s.take(6);
                if (p == nullptr)
                    return QTIF_ENDS_EARLY;
                guint32 colours[4];
                four_colours((op << 8) | *a, qtif_be16(p) & 0x7FFF, colours);
                out.indexed(p + 2, colours);
            } else {
                // Colour A is the block's first, the two bytes just read.
                if (s.take(30) == nullptr)
                    return QTIF_ENDS_EARLY;
                out.sixteen(a - 1, expand);
            }
            block++;
            continue;
        }
        const gsize n = (op & 0x1F) + 1;
        if (n > total - block)
            return N_("the blocks go past the end of the picture");
        switch (op & 0xE0) {
        case 0x80: // skip: the blocks keep the fresh frame's black
            for (gsize i = 0; i < n; i++, block++)
                out.fill(black);
            break;
        case 0xA0: { // one colour
            guint c;
            if (!s.be16(&c))
                return QTIF_ENDS_EARLY;
            const guint32 colour = rgb(c);
            for (gsize i = 0; i < n; i++, block++)
                out.fill(colour);
            break;
        }
        case 0xC0: { // four colours, then n blocks of indices
            const guint8 *p = s.take(4 + 4 * n);
            if (p == nullptr)
                return QTIF_ENDS_EARLY;
            guint32 colours[4];
            four_colours(qtif_be16(p) & 0x7FFF, qtif_be16(p + 2) & 0x7FFF, colours);
            p += 4;
            for (gsize i = 0; i < n; i++, block++, p += 4)
                out.indexed(p, colours);
            break;
        }
        default:
            return N_("an undefined opcode");
        }
    }
    return nullptr;
}

} // namespace

// The header, then at most 32 blocks a byte (a one-byte skip).
static gboolean qtif_rpza_check(const QtifImageDescription *d, guint32 payload_length, gboolean *has_alpha,
                                GError **error)
{
    return qtif_block_check(d, payload_length, 32, has_alpha, error);
}

static gboolean qtif_rpza_draw_whole(const QtifImageDescription *d, const guint8 *data, gsize length,
                                     QtifCanvas *canvas, GError **error)
{
    QtifReader s;
    const gchar *reason =
        data[0] != 0xE1 ? N_("the chunk does not start with 0xE1") : qtif_block_chunk(data, length, true, &s);
    if (reason == nullptr)
        reason = canvas->has_alpha ? decode<4>(s, canvas) : decode<3>(s, canvas);
    if (reason != nullptr) {
        qtif_codec_corrupt(error, d->codec, reason);
        return FALSE;
    }
    return TRUE;
}

const QtifCodec qtif_codec_rpza = {qtif_fourcc("rpza"),  qtif_rpza_check, nullptr, nullptr,
                                   qtif_rpza_draw_whole, nullptr};
