// SPDX-License-Identifier: LGPL-2.1-or-later
// Embedded BMP pictures, read here: the Windows and OS/2 headers, palettes
// of 1, 4 and 8 bits with their run-length forms, and 16, 24 and 32 bits
// with or without bit masks.
#include <string.h>

#include "qtif-embedded.h"
#include "qtif-error.h"
#include "qtif-i18n.h"

namespace
{

// Decodes a BMP from memory in two stages: the header is parsed into one Bmp record, then the
// pixels are written to a canvas obtained from the sink. The header stage must come first, as it
// settles the size, masks, palette and pixel offset that the drawing functions rely on without
// checking again. Stored rows and run-length data have separate loops, which share the row flip
// and the palette lookup. The canvas is requested only after the size checks have passed.
enum : guint32 { BMP_RGB = 0, BMP_RLE8 = 1, BMP_RLE4 = 2, BMP_BITFIELDS = 3, BMP_ALPHABITFIELDS = 6 };

guint32 le32(const guint8 *p)
{
    // The top byte is widened to unsigned first, because shifting a value of 0x80 or more left by
    // 24 would overflow an int.
    return p[0] | p[1] << 8 | p[2] << 16 | guint32(p[3]) << 24;
}

guint16 le16(const guint8 *p)
{
    return guint16(p[0] | p[1] << 8);
}

void bmp_bogus(GError **error)
{
    g_set_error_literal(error, QTIF_ERROR, QTIF_ERROR_CORRUPT_IMAGE, _("BMP image has bogus header data"));
}

// One channel's mask: where it starts, and its largest value.
struct BmpMask {
    guint shift;
    guint32 largest;
};

// Mask 0x03E0 has five trailing zero bits, so it gives shift 5 and largest 31. An empty mask
// returns early, as counting the trailing zeros of 0 is undefined.
BmpMask bmp_mask(guint32 mask)
{
    if (mask == 0)
        return {0, 0};
    const guint shift = guint(__builtin_ctz(mask));
    return {shift, mask >> shift};
}

// The channel scaled to 8 bits, rounded to the nearest.
guint8 bmp_channel(guint32 pixel, const BmpMask &m)
{
    if (m.largest == 0)
        return 0;
    // The product needs 64 bits, since a mask may be up to 32 bits wide. For a 5-bit value of 16,
    // (16 * 255 + 15) / 31 gives 132.
    const guint64 value = (pixel >> m.shift) & m.largest;
    return guint8((value * 255 + m.largest / 2) / m.largest);
}

struct Bmp {
    const guint8 *data;
    gsize length;
    gint32 width;
    gint32 height; // rows, whichever way they run
    gboolean top_down;
    guint bits;
    guint32 compression;
    BmpMask masks[4]; // red, green, blue, alpha
    guint8 palette[256][3];
    guint palette_size;
    gsize pixels_at;
};

gboolean bmp_header(Bmp *bmp, GError **error)
{
    const guint8 *d = bmp->data;
    const guint32 info = le32(d + 14);
    // This one check covers the fixed fields read below: a 12-byte header guarantees 26 bytes, a
    // 40-byte one 54.
    if (bmp->length < 14 + gsize(info) || info < 12) {
        bmp_bogus(error);
        return FALSE;
    }
    guint palette_entry = 4;
    guint32 colours_used = 0;
    // Held in 64 bits so that negating the lowest 32-bit value cannot overflow; the resulting
    // 2147483648 is then refused by the range check further down.
    gint64 height;
    if (info == 12) { // OS/2's core header
        bmp->width = le16(d + 18);
        height = le16(d + 20);
        bmp->bits = le16(d + 24);
        palette_entry = 3;
    } else if (info >= 40) {
        bmp->width = gint32(le32(d + 18));
        height = gint32(le32(d + 22));
        bmp->bits = le16(d + 28);
        bmp->compression = le32(d + 30);
        colours_used = le32(d + 46);
    } else {
        bmp_bogus(error);
        return FALSE;
    }
    bmp->top_down = height < 0;
    height = height < 0 ? -height : height;
    gsize at = 14 + info;
    // Defaults when the file gives no masks: five bits a channel at 16 bits, eight at 32. Alpha
    // stays empty, so such a picture gets no alpha channel.
    guint32 masks[4] = {};
    if (bmp->bits == 16)
        masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
    else if (bmp->bits == 32)
        masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF;
    if (bmp->compression == BMP_BITFIELDS || bmp->compression == BMP_ALPHABITFIELDS) {
        // The masks are in the header from its third version on, after a
        // first version's header otherwise.
        const guint count = bmp->compression == BMP_ALPHABITFIELDS ? 4 : 3;
        const gsize masks_at = info >= 52 ? 14 + 40 : at;
        if (bmp->length < masks_at + 4 * count || (bmp->bits != 16 && bmp->bits != 32)) {
            bmp_bogus(error);
            return FALSE;
        }
        // The alpha mask ends at byte 70, which a header of 56 bytes or more guarantees to be
        // present, even where only three masks were asked for.
        for (guint i = 0; i < 4; i++)
            masks[i] = i < count || (i == 3 && info >= 56) ? le32(d + masks_at + 4 * i) : 0;
        // Masks behind the header push back what follows: with a 40-byte header and three masks,
        // the palette or pixels start at 66 instead of 54.
        if (info < 52)
            at += 4 * count;
    } else if (bmp->compression != BMP_RGB && !(bmp->compression == BMP_RLE8 && bmp->bits == 8) &&
               !(bmp->compression == BMP_RLE4 && bmp->bits == 4)) {
        bmp_bogus(error);
        return FALSE;
    }
    for (guint i = 0; i < 4; i++)
        bmp->masks[i] = bmp_mask(masks[i]);
    if (bmp->bits <= 8) {
        if (bmp->bits != 1 && bmp->bits != 4 && bmp->bits != 8) {
            bmp_bogus(error);
            return FALSE;
        }
        // A count of 0 or one too large means the full palette, so 8 bits with 300 colours gives
        // 256, and the size stays within the array.
        bmp->palette_size = colours_used == 0 || colours_used > (1u << bmp->bits) ? 1u << bmp->bits : colours_used;
        // An OS/2 palette is always full.
        if (info == 12)
            bmp->palette_size = 1u << bmp->bits;
        // Entries are stored blue first. If the file ends inside the palette, the remaining
        // entries keep the zeros of the cleared record and draw black.
        for (guint i = 0; i < bmp->palette_size && at + palette_entry <= bmp->length; i++, at += palette_entry) {
            bmp->palette[i][0] = d[at + 2];
            bmp->palette[i][1] = d[at + 1];
            bmp->palette[i][2] = d[at];
        }
    } else if (bmp->bits != 16 && bmp->bits != 24 && bmp->bits != 32) {
        bmp_bogus(error);
        return FALSE;
    }
    if (bmp->width <= 0 || height == 0 || height > G_MAXINT32) {
        bmp_bogus(error);
        return FALSE;
    }
    bmp->height = gint32(height);
    bmp->pixels_at = le32(d + 10);
    // An unusable offset falls back to the end of the header, masks and palette. Either way
    // pixels_at is at most length, which the caller's subtraction depends on.
    if (bmp->pixels_at == 0 || bmp->pixels_at > bmp->length)
        bmp->pixels_at = at;
    return TRUE;
}

// Here y counts rows in file order. In a bottom-up picture of 10 rows, row 0 lands on canvas row
// 9.
guint8 *bmp_row(const Bmp *bmp, const QtifLayoutCanvas *canvas, gint64 y)
{
    const gint64 row = bmp->top_down ? y : bmp->height - 1 - y;
    return canvas->pixels + gsize(row) * canvas->rowstride;
}

void bmp_put_index(const Bmp *bmp, guint8 *pixel, guint index)
{
    // An index beyond the palette writes nothing, so the canvas keeps what it had there.
    if (index < bmp->palette_size)
        memcpy(pixel, bmp->palette[index], 3);
}

// Rows stored whole, padded to four bytes.
void bmp_rows(const Bmp *bmp, const QtifLayoutCanvas *canvas)
{
    // Three pixels of 24 bits are 72 bits, which round up to three 32-bit words, or 12 bytes.
    const gsize row_bytes = (gsize(bmp->width) * bmp->bits + 31) / 32 * 4;
    const guint channels = canvas->layout.channels;
    for (gint32 y = 0; y < bmp->height; y++) {
        const gsize at = bmp->pixels_at + gsize(y) * row_bytes;
        if (at > bmp->length || bmp->length - at < row_bytes)
            return;
        const guint8 *in = bmp->data + at;
        guint8 *out = bmp_row(bmp, canvas, y);
        for (gint32 x = 0; x < bmp->width; x++, out += channels) {
            if (bmp->bits <= 8) {
                // The leftmost pixel sits in the highest bits: at 4 bits, x = 0 shifts by 4 and x
                // = 1 by 0.
                const guint shift = 8 - bmp->bits - (guint(x) * bmp->bits) % 8;
                bmp_put_index(bmp, out, (in[guint(x) * bmp->bits / 8] >> shift) & ((1u << bmp->bits) - 1));
            } else if (bmp->bits == 24) {
                out[0] = in[3 * x + 2];
                out[1] = in[3 * x + 1];
                out[2] = in[3 * x];
            } else {
                const guint32 pixel = bmp->bits == 16 ? le16(in + 2 * x) : le32(in + 4 * x);
                for (guint c = 0; c < channels; c++)
                    out[c] = bmp_channel(pixel, bmp->masks[c]);
            }
        }
    }
}

// Runs of one or two alternating indices, literal stretches, and jumps;
// pixels jumped over stay black.
void bmp_runs(const Bmp *bmp, const QtifLayoutCanvas *canvas)
{
    const gboolean four = bmp->compression == BMP_RLE4;
    gint64 x = 0, y = 0;
    gsize at = bmp->pixels_at;
    // Pixels past the right edge are dropped but still move x on; they do not spill into the next
    // row. The step of 3 bytes fits because run-length pictures have 4 or 8 bits and so no alpha
    // channel.
    auto put = [&](guint index) {
        if (x < bmp->width && y < bmp->height)
            bmp_put_index(bmp, bmp_row(bmp, canvas, y) + x * 3, index);
        x++;
    };
    while (at + 2 <= bmp->length && y < bmp->height) {
        const guint count = bmp->data[at], value = bmp->data[at + 1];
        at += 2;
        if (count > 0) {
            // With 4 bits, count 5 and value 0x3A draw the indices 3, A, 3, A, 3.
            for (guint i = 0; i < count; i++)
                put(four ? (i % 2 == 0 ? value >> 4 : value & 0xF) : value);
        } else if (value == 0) { // end of line
            x = 0;
            y++;
        } else if (value == 1) { // end of picture
            return;
        } else if (value == 2) { // jump
            if (at + 2 > bmp->length)
                return;
            // Both distances are unsigned, so a jump goes only right and onward in file order. One
            // past the last row ends the loop.
            x += bmp->data[at];
            y += bmp->data[at + 1];
            at += 2;
        } else { // a literal stretch, padded to two bytes
            // The value is at least 3 here. Five 4-bit pixels take 3 bytes, and the position then
            // moves by 4.
            const gsize bytes = four ? (value + 1) / 2 : value;
            if (at + bytes > bmp->length)
                return;
            for (guint i = 0; i < value; i++)
                put(four ? (i % 2 == 0 ? bmp->data[at + i / 2] >> 4 : bmp->data[at + i / 2] & 0xF) : bmp->data[at + i]);
            at += (bytes + 1) / 2 * 2;
        }
    }
}

} // namespace

gboolean qtif_embedded_read_bmp(const guint8 *data, gsize length, const QtifLimits *limits,
                                const QtifEmbeddedSink *sink, GError **error)
{
    // Clearing the record matters: the 12-byte header sets no compression, which must then read as
    // BMP_RGB.
    Bmp bmp = {};
    bmp.data = data;
    bmp.length = length;
    if (length < 18) {
        bmp_bogus(error);
        return FALSE;
    }
    if (!bmp_header(&bmp, error))
        return FALSE;
    // Rows stored whole must all be there, or the picture fails; a header
    // alone claims no canvas. Runs may stop anywhere: the rest stays black.
    const gboolean runs = bmp.compression == BMP_RLE8 || bmp.compression == BMP_RLE4;
    // With width and height below 2^31 and at most 32 bits a pixel, the product of row size and
    // height still fits in 64 bits.
    const guint64 row_bytes = (guint64(bmp.width) * bmp.bits + 31) / 32 * 4;
    if (!runs && row_bytes * guint64(bmp.height) > length - bmp.pixels_at) {
        g_set_error_literal(error, QTIF_ERROR, QTIF_ERROR_CORRUPT_IMAGE, _("Premature end-of-file encountered"));
        return FALSE;
    }
    const gboolean alpha = bmp.bits == 32 && bmp.masks[3].largest > 0;
    QtifLayoutCanvas canvas;
    if (!qtif_embedded_canvas(sink, limits, guint32(bmp.width), guint32(bmp.height), {alpha ? 4u : 3u, 1}, &canvas,
                              error))
        return FALSE;
    if (runs)
        bmp_runs(&bmp, &canvas);
    else
        bmp_rows(&bmp, &canvas);
    return TRUE;
}
