// SPDX-License-Identifier: LGPL-2.1-or-later
// 'smc ': Graphics, 8-bit indices in 4x4 blocks with caches of two, four and
// eight colours; drawn once the whole payload is there.
#include "qtif-codec.h"

#include <string.h>

namespace
{

const gchar *const PAST_PICTURE = N_("the blocks go past the end of the picture");
const gchar *const NEVER_FILLED = N_("a colour cache index was never filled");
const gchar *const REPEAT_TOO_EARLY = N_("a block repeats before any block");

// A circular cache of `n`-colour sets; an index is good once its slot is filled.
template <int n> struct ColourCache {
    guint8 colours[256][n];
    guint next = 0;
    guint filled = 0;

    const guint8 *add(const guint8 *src)
    {
        guint8 *slot = colours[next];
        memcpy(slot, src, n);
        next = (next + 1) & 0xFF;
        filled = MIN(filled + 1, 256u);
        return slot;
    }

    const guint8 *get(guint index) const { return index < filled ? colours[index] : nullptr; }
};

// The work area: whole 4x4 blocks of indices, so that a block at the edge is
// complete when a later opcode repeats it.
struct Blocks {
    guint8 *area;
    gsize stride; // bytes of a line, a multiple of 4
    gsize across;
    gsize total;
};

// The block being decoded, walked in raster order without a division a block;
// an offset, which may step past the area once the last block is done.
struct Cursor {
    const Blocks &blocks;
    gsize offset = 0;
    gsize column = 0;

    guint8 *at() const { return blocks.area + offset; }

    void seek(gsize block)
    {
        column = block % blocks.across;
        offset = (block / blocks.across) * 4 * blocks.stride + column * 4;
    }

    void next()
    {
        offset += 4;
        if (++column == blocks.across) {
            column = 0;
            offset += 3 * blocks.stride;
        }
    }

    // The block `k` (1 or 2) places back, which the caller knows exists.
    const guint8 *back(gsize k) const
    {
        if (blocks.across == 1)
            return at() - 4 * k * blocks.stride;
        return at() - 4 * k - (column < k ? 3 * blocks.stride : 0);
    }

    void copy_back(gsize k)
    {
        const guint8 *src = back(k);
        guint8 *dst = at();
        for (gsize row = 0; row < 4; row++)
            memcpy(dst + row * blocks.stride, src + row * blocks.stride, 4);
        next();
    }
};

// A colour set: new from the stream into the cache, or one the cache holds,
// by index. NULL, with `reason` set, when it is neither.
template <int n> const guint8 *colour_set(QtifReader &s, ColourCache<n> &cache, bool is_new, const gchar **reason)
{
    *reason = QTIF_ENDS_EARLY;
    if (is_new) {
        const guint8 *colours = s.take(n);
        return colours != nullptr ? cache.add(colours) : nullptr;
    }
    guint index;
    if (!s.byte(&index))
        return nullptr;
    *reason = NEVER_FILLED;
    return cache.get(index);
}

const gchar *decode(QtifReader s, const Blocks &blocks)
{
    ColourCache<2> pairs;
    ColourCache<4> quads;
    ColourCache<8> octets;
    const gsize stride = blocks.stride;
    gsize block = 0;
    Cursor cursor = {blocks};
    while (block < blocks.total) {
        guint op;
        if (!s.byte(&op))
            return QTIF_ENDS_EARLY;
        const guint family = op & 0xF0;
        gsize n = (op & 0x0F) + 1;
        if (family == 0x10 || family == 0x30 || family == 0x50 || family == 0x70) {
            guint count;
            if (!s.byte(&count))
                return QTIF_ENDS_EARLY;
            n = gsize(count) + 1;
        }
        const gsize left = blocks.total - block;
        switch (family) {
        case 0x00:
        case 0x10: // skip: the blocks keep the fresh frame's index 0
            if (n > left)
                return PAST_PICTURE;
            block += n;
            cursor.seek(block);
            break;
        case 0x20:
        case 0x30: // repeat the previous block
            if (block < 1)
                return REPEAT_TOO_EARLY;
            if (n > left)
                return PAST_PICTURE;
            for (gsize i = 0; i < n; i++, block++)
                cursor.copy_back(1);
            break;
        case 0x40:
        case 0x50: // repeat the previous two blocks
            if (block < 2)
                return REPEAT_TOO_EARLY;
            if (n > left / 2)
                return PAST_PICTURE;
            for (gsize i = 0; i < 2 * n; i++, block++)
                cursor.copy_back(2);
            break;
        case 0x60:
        case 0x70: { // one colour
            guint colour;
            if (!s.byte(&colour))
                return QTIF_ENDS_EARLY;
            if (n > left)
                return PAST_PICTURE;
            for (gsize i = 0; i < n; i++, block++, cursor.next()) {
                guint8 *dst = cursor.at();
                for (int row = 0; row < 4; row++)
                    memset(dst + row * stride, int(colour), 4);
            }
            break;
        }
        case 0x80:
        case 0x90: { // two colours, a bit a pixel
            const gchar *reason;
            const guint8 *c = colour_set(s, pairs, family == 0x80, &reason);
            if (c == nullptr)
                return reason;
            if (n > left)
                return PAST_PICTURE;
            const guint8 *p = s.take(2 * n);
            if (p == nullptr)
                return QTIF_ENDS_EARLY;
            for (gsize i = 0; i < n; i++, block++, cursor.next(), p += 2) {
                guint flags = qtif_be16(p);
                guint8 *dst = cursor.at();
                for (int row = 0; row < 4; row++, dst += stride)
                    for (int x = 0; x < 4; x++, flags <<= 1)
                        dst[x] = c[(flags >> 15) & 1];
            }
            break;
        }
        case 0xA0:
        case 0xB0: { // four colours, two bits a pixel
            const gchar *reason;
            const guint8 *c = colour_set(s, quads, family == 0xA0, &reason);
            if (c == nullptr)
                return reason;
            if (n > left)
                return PAST_PICTURE;
            const guint8 *p = s.take(4 * n);
            if (p == nullptr)
                return QTIF_ENDS_EARLY;
            for (gsize i = 0; i < n; i++, block++, cursor.next(), p += 4) {
                guint8 *dst = cursor.at();
                for (int row = 0; row < 4; row++, dst += stride) {
                    const guint bits = p[row];
                    dst[0] = c[bits >> 6];
                    dst[1] = c[(bits >> 4) & 3];
                    dst[2] = c[(bits >> 2) & 3];
                    dst[3] = c[bits & 3];
                }
            }
            break;
        }
        case 0xC0:
        case 0xD0: { // eight colours, three bits a pixel
            const gchar *reason;
            const guint8 *c = colour_set(s, octets, family == 0xC0, &reason);
            if (c == nullptr)
                return reason;
            if (n > left)
                return PAST_PICTURE;
            const guint8 *p = s.take(6 * n);
            if (p == nullptr)
                return QTIF_ENDS_EARLY;
            for (gsize i = 0; i < n; i++, block++, cursor.next(), p += 6) {
                // The rows' 3-bit indices are interleaved over the six bytes.
                const guint v1 = qtif_be16(p), v2 = qtif_be16(p + 2), v3 = qtif_be16(p + 4);
                const guint32 halves[2] = {
                    ((v1 & 0xFFF0) << 8) | (v2 >> 4),
                    ((v3 & 0xFFF0) << 8) | ((v1 & 0xF) << 8) | ((v2 & 0xF) << 4) | (v3 & 0xF),
                };
                guint8 *dst = cursor.at();
                for (int row = 0; row < 4; row++, dst += stride) {
                    const guint32 bits = halves[row / 2] >> (row % 2 == 0 ? 12 : 0);
                    dst[0] = c[(bits >> 9) & 7];
                    dst[1] = c[(bits >> 6) & 7];
                    dst[2] = c[(bits >> 3) & 7];
                    dst[3] = c[bits & 7];
                }
            }
            break;
        }
        case 0xE0: { // sixteen indices
            if (n > left)
                return PAST_PICTURE;
            const guint8 *p = s.take(16 * n);
            if (p == nullptr)
                return QTIF_ENDS_EARLY;
            for (gsize i = 0; i < n; i++, block++, cursor.next(), p += 16) {
                guint8 *dst = cursor.at();
                for (int row = 0; row < 4; row++)
                    memcpy(dst + row * stride, p + 4 * row, 4);
            }
            break;
        }
        default:
            return N_("an undefined opcode");
        }
    }
    return nullptr;
}

template <int channels> void draw(const Blocks &blocks, const QtifImageDescription *d, QtifCanvas *canvas)
{
    guint32 pixels[256];
    qtif_palette_pixels(d, 256, pixels);
    for (gint y = 0; y < canvas->height; y++)
        qtif_indexed_row<channels>(blocks.area + gsize(y) * blocks.stride,
                                   canvas->pixels + gsize(y) * canvas->rowstride, canvas->width, pixels);
}

} // namespace

// The header, then at most 256 blocks a byte (a two-byte repeat of two
// blocks 256 times).
static gboolean qtif_smc_check(const QtifImageDescription *d, guint32 payload_length, gboolean *has_alpha,
                               GError **error)
{
    return qtif_block_check(d, payload_length, 256, has_alpha, error);
}

static gboolean qtif_smc_draw_whole(const QtifImageDescription *d, const guint8 *data, gsize length, QtifCanvas *canvas,
                                    GError **error)
{
    // The header's first byte is a flag no picture needs.
    QtifReader s;
    if (const gchar *reason = qtif_block_chunk(data, length, false, &s)) {
        qtif_codec_corrupt(error, d->codec, reason);
        return FALSE;
    }
    Blocks blocks;
    blocks.across = (gsize(canvas->width) + 3) / 4;
    blocks.stride = 4 * blocks.across;
    const gsize down = (gsize(canvas->height) + 3) / 4;
    blocks.total = blocks.across * down;
    // Zeroed: the fresh frame is index 0 wherever a block is skipped.
    blocks.area = static_cast<guint8 *>(g_try_malloc0(blocks.stride * 4 * down));
    if (blocks.area == nullptr) {
        qtif_codec_out_of_memory(error);
        return FALSE;
    }
    const gchar *reason = decode(s, blocks);
    if (reason == nullptr) {
        if (canvas->has_alpha)
            draw<4>(blocks, d, canvas);
        else
            draw<3>(blocks, d, canvas);
    }
    g_free(blocks.area);
    if (reason != nullptr) {
        qtif_codec_corrupt(error, d->codec, reason);
        return FALSE;
    }
    return TRUE;
}

const QtifCodec qtif_codec_smc = {qtif_fourcc("smc "), qtif_smc_check, nullptr, nullptr, qtif_smc_draw_whole, nullptr};
