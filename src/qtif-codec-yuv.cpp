// SPDX-License-Identifier: LGPL-2.1-or-later
// '2vuy' and 'yuv2': uncompressed 4:2:2 Y'CbCr, drawn row by row as they arrive.
#include "qtif-codec.h"

#include "qtif-i18n.h"

// Two pixels share one Cb and one Cr in 4 bytes; an odd width still ends in
// a whole pair, whose second Y has no pixel.
static gsize qtif_yuv_row_bytes(const QtifImageDescription *d)
{
    return 4 * ((gsize(d->width) + 1) / 2);
}

// The depth field is not checked: the layout does not depend on it, and
// writers disagree on what to put there (16 or 24).
static gboolean qtif_yuv_check(const QtifImageDescription *d, guint32 payload_length, gboolean *has_alpha,
                               GError **error)
{
    const guint64 needed = guint64(qtif_yuv_row_bytes(d)) * guint64(d->height);
    if (guint64(payload_length) < needed) {
        qtif_codec_corrupt(error, d->codec, gdk_pixbuf_gettext("the data is shorter than the picture"));
        return FALSE;
    }
    *has_alpha = FALSE;
    return TRUE;
}

// BT.601 video range (Y' 16-235, Cb and Cr 16-240 around 128) to full-range
// RGB, in 16.16 fixed point:
//   R = 255/219 (Y' - 16) + 1.402    * 255/224 (Cr - 128)
//   G = 255/219 (Y' - 16) - 0.344136 * 255/224 (Cb - 128) - 0.714136 * 255/224 (Cr - 128)
//   B = 255/219 (Y' - 16) + 1.772    * 255/224 (Cb - 128)
// Each coefficient is rounded to the nearest 1/65536, each sum rounded to
// the nearest integer (half up) and clamped to 0..255. A bias keeps the sums
// positive, so the shift never meets a negative number. Both pixels of a
// pair take the pair's chroma as it is, without interpolation.
constexpr gint32 QTIF_YUV_Y = 76309;
constexpr gint32 QTIF_YUV_CR_R = 104597;
constexpr gint32 QTIF_YUV_CB_G = 25675;
constexpr gint32 QTIF_YUV_CR_G = 53279;
constexpr gint32 QTIF_YUV_CB_B = 132201;
constexpr gint32 QTIF_YUV_BIAS = 512 << 16;
constexpr gint32 QTIF_YUV_ROUND = QTIF_YUV_BIAS + (1 << 15);

static inline guint8 qtif_yuv_clamp(gint32 sum)
{
    const gint32 v = gint32(guint32(sum) >> 16) - 512;
    return guint8(v < 0 ? 0 : v > 255 ? 255 : v);
}

struct QtifYuvChroma {
    gint32 r, g, b;
};

static inline QtifYuvChroma qtif_yuv_chroma(guint cb, guint cr)
{
    const gint32 u = gint32(cb) - 128, v = gint32(cr) - 128;
    return {QTIF_YUV_CR_R * v + QTIF_YUV_ROUND, QTIF_YUV_ROUND - QTIF_YUV_CB_G * u - QTIF_YUV_CR_G * v,
            QTIF_YUV_CB_B * u + QTIF_YUV_ROUND};
}

template <int channels> static inline void qtif_yuv_pixel(guint8 *dst, guint y, const QtifYuvChroma &c)
{
    const gint32 luma = QTIF_YUV_Y * (gint32(y) - 16);
    dst[0] = qtif_yuv_clamp(luma + c.r);
    dst[1] = qtif_yuv_clamp(luma + c.g);
    dst[2] = qtif_yuv_clamp(luma + c.b);
    if (channels == 4)
        dst[3] = 0xFF;
}

// '2vuy' is Cb Y0 Cr Y1; 'yuv2' is Y0 Cb Y1 Cr with signed chroma.
template <bool yuv2, int channels> static void qtif_yuv_row(const guint8 *src, guint8 *dst, gint width)
{
    const guint flip = yuv2 ? 0x80 : 0;
    gint x = 0;
    for (; x + 1 < width; x += 2, src += 4, dst += 2 * channels) {
        const guint y0 = yuv2 ? src[0] : src[1], y1 = yuv2 ? src[2] : src[3];
        const QtifYuvChroma c = yuv2 ? qtif_yuv_chroma(src[1] ^ flip, src[3] ^ flip) : qtif_yuv_chroma(src[0], src[2]);
        qtif_yuv_pixel<channels>(dst, y0, c);
        qtif_yuv_pixel<channels>(dst + channels, y1, c);
    }
    if (x < width) {
        const QtifYuvChroma c = yuv2 ? qtif_yuv_chroma(src[1] ^ flip, src[3] ^ flip) : qtif_yuv_chroma(src[0], src[2]);
        qtif_yuv_pixel<channels>(dst, yuv2 ? src[0] : src[1], c);
    }
}

template <bool yuv2>
static void qtif_yuv_draw_rows(const QtifImageDescription *d, const guint8 *data, QtifCanvas *canvas, gint y,
                               gint count)
{
    const gsize row_bytes = qtif_yuv_row_bytes(d);
    // The canvas is the described size; the bounds keep a mismatch harmless.
    const gint width = MIN(d->width, canvas->width);
    if (y < 0 || width <= 0)
        return;
    const gint end = gint(MIN(gint64(y) + count, gint64(canvas->height)));
    for (gint row = y; row < end; row++, data += row_bytes) {
        guint8 *dst = canvas->pixels + gsize(row) * canvas->rowstride;
        if (canvas->has_alpha)
            qtif_yuv_row<yuv2, 4>(data, dst, width);
        else
            qtif_yuv_row<yuv2, 3>(data, dst, width);
    }
}

const QtifCodec qtif_codec_2vuy = {qtif_fourcc("2vuy"),       qtif_yuv_check, qtif_yuv_row_bytes,
                                   qtif_yuv_draw_rows<false>, nullptr,        nullptr};
const QtifCodec qtif_codec_yuv2 = {qtif_fourcc("yuv2"),      qtif_yuv_check, qtif_yuv_row_bytes,
                                   qtif_yuv_draw_rows<true>, nullptr,        nullptr};
