// SPDX-License-Identifier: LGPL-2.1-or-later
// 'raw ': uncompressed pictures at every depth, drawn row by row as they arrive.
#include "qtif-codec.h"

#include <string.h>

// Turns uncompressed rows of pixels into the canvas's RGB or RGBA bytes. The check first refuses a
// payload shorter than the padded row size times the height. The row drawer then picks a converter
// by bit depth and by whether the canvas has alpha. When a row's layout matches the canvas, its
// bytes may already lie there, and drawing then reorders them in place or leaves them alone.
// Nothing is kept between calls.
static gsize qtif_raw_row_bytes(const QtifImageDescription *d, guint32 = 0)
{
    // At 4 bits a pixel, a width of 5 is 20 bits: 3 bytes once rounded up, then 4 once made even.
    const gsize bytes = (gsize(d->width) * qtif_depth_bits(d->depth) + 7) / 8;
    // Every row starts on an even byte.
    return (bytes + 1) & ~gsize(1);
}

static gboolean qtif_raw_check(const QtifImageDescription *d, guint32 payload_length, gboolean *has_alpha,
                               GError **error)
{
    if (!qtif_codec_check_depth(d, error))
        return FALSE;
    // 64 bits: a 65535x65535 picture at depth 32 needs more than 4 GiB.
    const guint64 needed = guint64(qtif_raw_row_bytes(d)) * guint64(d->height);
    // Only a shortfall is refused; a payload longer than the rows need passes.
    if (guint64(payload_length) < needed) {
        qtif_codec_corrupt(error, d->codec, QTIF_SHORTER);
        return FALSE;
    }
    *has_alpha = d->depth == 32;
    return TRUE;
}

// Indexed and grey depths: pixels packed most significant bits first.
template <int channels>
static void qtif_raw_indexed_row(const guint8 *src, guint8 *dst, gint width, guint bits, const guint32 *pixels)
{
    if (bits == 8) {
        qtif_indexed_row<channels>(src, dst, width, pixels);
        return;
    }
    const guint mask = (1u << bits) - 1;
    // The inner loop advances x, so this one only steps to the next byte.
    for (gint x = 0; x < width; src++) {
        guint byte = *src;
        const gint last = MIN(width, x + gint(8 / bits));
        // Capping at the width drops the last byte's padding bits. Bits shifted above the low 8
        // stay in `byte` until the mask removes them: at 2 bits, 0xB4 gives index 2, then 0x2D0 >>
        // 6 is 11, masked to 3.
        for (; x < last; x++, dst += channels, byte <<= bits)
            memcpy(dst, &pixels[(byte >> (8 - bits)) & mask], channels);
    }
}

template <int channels> static void qtif_raw_16_row(const guint8 *src, guint8 *dst, gint width)
{
    for (gint x = 0; x < width; x++, src += 2, dst += channels) {
        const guint v = qtif_be16(src);
        // The top bit of the 16 is ignored: 0x7FE0 gives red 31, green 31 and blue 0 before
        // expansion.
        dst[0] = qtif_expand5((v >> 10) & 0x1F);
        dst[1] = qtif_expand5((v >> 5) & 0x1F);
        dst[2] = qtif_expand5(v & 0x1F);
        if (channels == 4)
            dst[3] = 0xFF;
    }
}

static void qtif_raw_24_row_rgba(const guint8 *src, guint8 *dst, gint width)
{
    for (gint x = 0; x < width; x++, src += 3, dst += 4) {
        dst[0] = src[0];
        dst[1] = src[1];
        dst[2] = src[2];
        dst[3] = 0xFF;
    }
}

static void qtif_raw_32_row_rgba(const guint8 *src, guint8 *dst, gint width)
{
    for (gint x = 0; x < width; x++, src += 4, dst += 4)
        qtif_argb_to_rgba(src, dst);
}

// Rows read onto the canvas: each pixel turned where it lies, through one
// pointer, so that no overlap keeps the loop from vectorising.
static void qtif_raw_32_row_rgba_in_place(guint8 *row, gint width)
{
    for (gint x = 0; x < width; x++, row += 4)
        qtif_argb_to_rgba(row, row);
}

static void qtif_raw_32_row_rgb(const guint8 *src, guint8 *dst, gint width)
{
    for (gint x = 0; x < width; x++, src += 4, dst += 3) {
        // Byte 0 is the alpha, dropped because this canvas has no place for it.
        dst[0] = src[1];
        dst[1] = src[2];
        dst[2] = src[3];
    }
}

static void qtif_raw_draw_rows(const QtifImageDescription *d, const guint8 *data, gsize row_bytes, QtifCanvas *canvas,
                               gint y, gint count)
{
    const gint width = canvas->width;
    const bool alpha = canvas->has_alpha;
    const guint bits = qtif_depth_bits(d->depth);

    // Filled and read only at 8 bits or fewer, where at most 256 entries are needed.
    guint32 pixels[256];
    if (bits <= 8)
        qtif_palette_pixels(d, 1u << bits, pixels);

    // `data` points at row `y`, not at the picture's first row.
    for (gint row = y; row < y + count; row++, data += row_bytes) {
        guint8 *dst = canvas->pixels + gsize(row) * canvas->rowstride;
        switch (bits) {
        case 16:
            if (alpha)
                qtif_raw_16_row<4>(data, dst, width);
            else
                qtif_raw_16_row<3>(data, dst, width);
            break;
        case 24:
            if (alpha)
                qtif_raw_24_row_rgba(data, dst, width);
            else if (dst != data) // rows read onto the canvas are drawn
                memcpy(dst, data, gsize(width) * 3);
            break;
        case 32:
            // With equal strides both pointers advance together, so this holds for every row of a
            // call or for none.
            if (alpha && dst == data)
                qtif_raw_32_row_rgba_in_place(dst, width);
            else if (alpha)
                qtif_raw_32_row_rgba(data, dst, width);
            else
                qtif_raw_32_row_rgb(data, dst, width);
            break;
        default: // the indexed and grey depths
            if (alpha)
                qtif_raw_indexed_row<4>(data, dst, width, bits, pixels);
            else
                qtif_raw_indexed_row<3>(data, dst, width, bits, pixels);
            break;
        }
    }
}

bool qtif_raw_rows_are_canvas(const QtifImageDescription *d, const QtifCanvas *canvas, gsize row_bytes)
{
    // At depth 32 only the pixel size matches: ARGB must still be reordered by the row drawer.
    const bool as_drawn = (d->depth == 24 && !canvas->has_alpha) || (d->depth == 32 && canvas->has_alpha);
    // The padding must match too: 5 pixels at depth 24 take 16 bytes here, so a 15-byte rowstride
    // fails.
    return d->codec == qtif_fourcc("raw ") && as_drawn && d->width == canvas->width && row_bytes == canvas->rowstride;
}

const QtifCodec qtif_codec_raw = {qtif_fourcc("raw "), qtif_raw_check, qtif_raw_row_bytes,
                                  qtif_raw_draw_rows,  nullptr,        nullptr};
