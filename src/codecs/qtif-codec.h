// SPDX-License-Identifier: LGPL-2.1-or-later
// The codecs whose pictures the module draws itself: the interface each
// codec unit fills, and the codecs it offers.
#pragma once

#include <string.h>

#include "qtif-bytes.h"
#include "qtif-canvas.h"
#include "qtif-codes.h"
#include "qtif-i18n.h"

// A codec either draws rows as their bytes arrive (`row_bytes` and
// `draw_rows`) or needs the whole payload first (`draw_whole`). Its drawing
// slots run only after check() accepted the description and the payload's
// length, on a canvas of the described size, and never past its last row:
// they do not test what check() and the picture already hold.
struct QtifCodec {
    guint32 fourcc;
    // FALSE, with an error, when this codec cannot draw the described picture
    // from `payload_length` bytes (a depth it lacks, a payload too short for
    // the size). Runs before the picture is allocated, so it must refuse a
    // payload that cannot hold the claimed size. Sets *has_alpha.
    gboolean (*check)(const QtifImageDescription *description, guint32 payload_length, gboolean *has_alpha,
                      GError **error);
    // Row codecs: the bytes of one row, padding included, which the payload's
    // length may tell where writers pad differently.
    gsize (*row_bytes)(const QtifImageDescription *description, guint32 payload_length);
    // Row codecs: draws `count` rows from `y` on, from count * row_bytes bytes,
    // `row_bytes` being what the codec's row_bytes() said.
    void (*draw_rows)(const QtifImageDescription *description, const guint8 *data, gsize row_bytes, QtifCanvas *canvas,
                      gint y, gint count);
    // Whole-payload codecs: draws every pixel of the canvas (whose contents
    // are undefined on entry); FALSE, with an error, on a bad bitstream.
    gboolean (*draw_whole)(const QtifImageDescription *description, const guint8 *data, gsize length,
                           QtifCanvas *canvas, GError **error);
    // Whole-payload codecs, or NULL: FALSE, with an error, when the complete
    // payload's header already shows that it is no picture. Runs before the
    // canvas is allocated.
    gboolean (*check_payload)(const QtifImageDescription *description, const guint8 *data, gsize length,
                              GError **error);
};

// A 5-bit channel of RGB 5-5-5 as 8 bits, by bit replication.
inline guint8 qtif_expand5(guint v)
{
    return guint8((v << 3) | (v >> 2));
}

// RGB 5-5-5 words as pixels the way the canvas stores them (R, G, B, 0xFF in
// memory order), one lookup a byte: bit replication moves each bit to places
// of its own, so each byte's share is looked up alone and the two are ORed.
struct QtifExpand555 {
    guint32 high[256], low[256];

    QtifExpand555()
    {
        for (guint i = 0; i < 256; i++) {
            high[i] = pixel(i << 8);
            low[i] = pixel(i);
        }
    }
    // A big-endian word.
    guint32 operator()(const guint8 *p) const { return high[p[0]] | low[p[1]]; }

    static guint32 pixel(guint v)
    {
        const guint8 bytes[4] = {qtif_expand5((v >> 10) & 0x1F), qtif_expand5((v >> 5) & 0x1F), qtif_expand5(v & 0x1F),
                                 0xFF};
        guint32 out;
        memcpy(&out, bytes, 4);
        return out;
    }
};

// One ARGB pixel as RGBA: a rotation of the 32-bit word by one byte, which
// compilers vectorise where byte-by-byte copies stay scalar.
inline void qtif_argb_to_rgba(const guint8 *src, guint8 *dst)
{
    guint32 v;
    memcpy(&v, src, 4);
#if G_BYTE_ORDER == G_LITTLE_ENDIAN
    v = (v >> 8) | (v << 24);
#else
    v = (v << 8) | (v >> 24);
#endif
    memcpy(dst, &v, 4);
}

// The codec for a four-character code, or NULL when the module leaves it to
// the host's decoders.
const QtifCodec *qtif_codec_find(guint32 fourcc);

extern const QtifCodec qtif_codec_raw;    // 'raw ' uncompressed
extern const QtifCodec qtif_codec_planar; // '8BPS' Planar RGB
extern const QtifCodec qtif_codec_2vuy;   // '2vuy' 4:2:2 Y'CbCr
extern const QtifCodec qtif_codec_yuv2;   // 'yuv2' 4:2:2 Y'CbCr, signed chroma
extern const QtifCodec qtif_codec_yuvs;   // 'yuvs' 4:2:2 Y'CbCr, unsigned chroma
extern const QtifCodec qtif_codec_rle;    // 'rle ' Animation
extern const QtifCodec qtif_codec_smc;    // 'smc ' Graphics
extern const QtifCodec qtif_codec_rpza;   // 'rpza' Video

// The depths the codec draws, as the table of codes gives them (a set, see
// qtif_depths()); every depth for a code that is not the core's.
guint64 qtif_codec_depths(guint32 fourcc);

// 'raw ' rows that hold the canvas's bytes (RGB at depth 24, ARGB at 32, which
// is turned in place; a row as long as the canvas's): the payload may be read
// straight onto the canvas.
bool qtif_raw_rows_are_canvas(const QtifImageDescription *description, const QtifCanvas *canvas, gsize row_bytes);

// Why a bitstream is refused, shared by several codecs; marked for
// translation, which qtif_codec_corrupt() does.
inline constexpr const gchar *QTIF_ENDS_EARLY = N_("the data ends early");
inline constexpr const gchar *QTIF_TOO_SHORT = N_("the data is too short for the picture");
inline constexpr const gchar *QTIF_SHORTER = N_("the data is shorter than the picture"); // uncompressed
inline constexpr const gchar *QTIF_RUN_PAST_LINE = N_("a run goes past the end of a line");

// The CORRUPT_IMAGE error that names the codec, e.g. "Corrupt QTIF Animation
// ('rle ') data: a run goes past the end of a line". `reason` is a literal
// marked with N_(): this is where codec errors are translated.
void qtif_codec_corrupt(GError **error, guint32 codec, const gchar *reason);

// The same with a reason already in the reader's words (translated, or a
// library's own).
void qtif_codec_corrupt_text(GError **error, guint32 codec, const gchar *text);

// A codec's working memory could not be had.
void qtif_codec_out_of_memory(GError **error);

// FALSE, with the error for a depth the codec does not draw, when
// qtif_codec_depths() lacks the description's.
gboolean qtif_codec_check_depth(const QtifImageDescription *description, GError **error);

// The description's colours as the canvas stores them (R, G, B, 0xFF in
// memory order), so that an indexed pixel is one 32-bit store; only the
// first `entries`, the indices the depth can hold.
void qtif_palette_pixels(const QtifImageDescription *description, guint entries, guint32 pixels[256]);

// A row of 8-bit indices through qtif_palette_pixels()' colours. Without
// alpha each store's spare byte is covered by the next pixel's; the last
// pixel stores only its own, as the row may end the canvas.
template <int channels>
inline void qtif_indexed_row(const guint8 *index, guint8 *dst, gint width, const guint32 *pixels)
{
    const gint last = width - 1;
    for (gint x = 0; x < last; x++, dst += channels)
        memcpy(dst, &pixels[index[x]], 4);
    memcpy(dst, &pixels[index[last]], channels);
}

// 'smc ' and 'rpza': 4x4 blocks after a 4-byte chunk header, one byte coding
// at most `blocks_per_byte` blocks. Refuses a depth the codec lacks and a
// payload too short for the blocks.
gboolean qtif_block_check(const QtifImageDescription *description, guint32 payload_length, guint blocks_per_byte,
                          gboolean *has_alpha, GError **error);

// The blocks of a chunk whose header's low 24 bits count it, header
// included; bytes past it are padding, and a chunk past the payload is cut.
// With `wraps`, the count wraps past 16 MiB, as FFmpeg writes it: the
// longest chunk the payload holds with those low bits. NULL with `blocks` set,
// or the reason the chunk is refused.
const gchar *qtif_block_chunk(const guint8 *data, gsize length, bool wraps, QtifReader *blocks);
