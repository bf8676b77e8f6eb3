// SPDX-License-Identifier: LGPL-2.1-or-later
// '2vuy', 'yuv2' and 'yuvs': uncompressed 4:2:2 Y'CbCr, drawn row by row as
// they arrive.
#include "qtif-codec.h"

#include <math.h>

// Two pixels share one Cb and one Cr in 4 bytes; an odd width still ends in
// a whole pair, whose second Y has no pixel.
static gsize qtif_yuv_packed_row_bytes(const QtifImageDescription *d)
{
    return 4 * ((gsize(d->width) + 1) / 2);
}

// Rows are packed, unless the payload is exactly whole rows of a longer
// stride in whole pairs: libquicktime pads each row to a multiple of four
// pixels. A payload that holds packed rows and no such stride is read packed.
static gsize qtif_yuv_row_bytes(const QtifImageDescription *d, guint32 payload_length)
{
    const gsize packed = qtif_yuv_packed_row_bytes(d);
    if (d->height <= 0 || payload_length % guint32(d->height) != 0)
        return packed;
    const gsize stride = payload_length / guint32(d->height);
    return stride > packed && stride % 4 == 0 ? stride : packed;
}

// Any depth: the layout does not depend on it (see qtif_codec_depths()).
static gboolean qtif_yuv_check(const QtifImageDescription *d, guint32 payload_length, gboolean *has_alpha,
                               GError **error)
{
    const guint64 needed = guint64(qtif_yuv_packed_row_bytes(d)) * guint64(d->height);
    if (guint64(payload_length) < needed) {
        qtif_codec_corrupt(error, d->codec, QTIF_SHORTER);
        return FALSE;
    }
    *has_alpha = FALSE;
    return TRUE;
}

// Y'CbCr to full-range RGB in 16.16 fixed point, for luma weights Kr and Kb:
//   R = s (Y' - o) + 2 (1 - Kr) c (Cr - 128)
//   G = s (Y' - o) - 2 Kb (1 - Kb) / Kg c (Cb - 128) - 2 Kr (1 - Kr) / Kg c (Cr - 128)
//   B = s (Y' - o) + 2 (1 - Kb) c (Cb - 128)
// with Kg = 1 - Kr - Kb, and s = 255/219, o = 16, c = 255/224 at video range
// (s = c = 1, o = 0 at full range). Each coefficient is rounded to the nearest
// 1/65536, each sum rounded to the nearest integer (half up) and clamped to
// 0..255. A bias keeps the sums positive, so the shift never meets a
// negative number. Both pixels of a pair take the pair's chroma as it is,
// without interpolation.
struct QtifYuvMatrix {
    gint32 y, y_offset, cr_r, cb_g, cr_g, cb_b;
};

constexpr gint32 QTIF_YUV_BIAS = 512 << 16;
constexpr gint32 QTIF_YUV_ROUND = QTIF_YUV_BIAS + (1 << 15);

// The matrix a 'colr' atom names (ISO/IEC 23001-8 code points, which
// QuickTime's 'nclc' shares): BT.709, SMPTE 240M, BT.2020; BT.601 for the
// rest and without one. Video range unless an 'nclx' atom says full range,
// or the codec's own default when it says nothing.
static QtifYuvMatrix qtif_yuv_matrix(const QtifImageDescription *d, bool full_range_default)
{
    double kr = 0.299, kb = 0.114;
    // libquicktime ('lqt ') tags every picture 'nclc' BT.709 and codes it
    // BT.601: its tag says nothing.
    const bool believed = !(d->vendor == qtif_fourcc("lqt ") && d->ycbcr_full_range < 0);
    switch (believed ? d->ycbcr_matrix : 0) {
    case 1:
        kr = 0.2126, kb = 0.0722;
        break;
    case 7:
        kr = 0.212, kb = 0.087;
        break;
    case 9:
        kr = 0.2627, kb = 0.0593;
        break;
    default:
        break;
    }
    const bool full = d->ycbcr_full_range >= 0 ? d->ycbcr_full_range == 1 : full_range_default;
    const double s = full ? 1.0 : 255.0 / 219.0, c = full ? 1.0 : 255.0 / 224.0, kg = 1.0 - kr - kb;
    auto fixed = [](double v) { return gint32(lround(v * 65536.0)); };
    return {fixed(s),
            full ? 0 : 16,
            fixed(2 * (1 - kr) * c),
            fixed(2 * kb * (1 - kb) / kg * c),
            fixed(2 * kr * (1 - kr) / kg * c),
            fixed(2 * (1 - kb) * c)};
}

struct QtifYuvChroma {
    gint32 r, g, b;
};

// The matrix's products, worked out per pixel: for a few pixels.
struct QtifYuvProducts {
    const QtifYuvMatrix &m;
    gint32 luma(guint y) const { return m.y * (gint32(y) - m.y_offset); }
    QtifYuvChroma chroma(guint cb, guint cr) const
    {
        const gint32 u = gint32(cb) - 128, v = gint32(cr) - 128;
        return {m.cr_r * v + QTIF_YUV_ROUND, QTIF_YUV_ROUND - m.cb_g * u - m.cr_g * v, m.cb_b * u + QTIF_YUV_ROUND};
    }
};

// The same products looked up, the same sums: for many pixels, where the
// tables cost less than the products they save.
struct QtifYuvTables {
    gint32 y[256], r[256], g_cb[256], g_cr[256], b[256];
    explicit QtifYuvTables(const QtifYuvMatrix &m)
    {
        const QtifYuvProducts products{m};
        for (guint i = 0; i < 256; i++) {
            const gint32 c = gint32(i) - 128;
            y[i] = products.luma(i);
            r[i] = m.cr_r * c + QTIF_YUV_ROUND;
            g_cb[i] = QTIF_YUV_ROUND - m.cb_g * c;
            g_cr[i] = -m.cr_g * c;
            b[i] = m.cb_b * c + QTIF_YUV_ROUND;
        }
    }
    gint32 luma(guint v) const { return y[v]; }
    QtifYuvChroma chroma(guint cb, guint cr) const { return {r[cr], g_cb[cb] + g_cr[cr], b[cb]}; }
};

// The sums shifted down lie within -512..1535 for every matrix here; the
// table clamps them to 0..255.
struct QtifYuvClamp {
    guint8 v[2048];
    constexpr QtifYuvClamp() : v()
    {
        for (int i = 0; i < 2048; i++)
            v[i] = guint8(i < 512 ? 0 : i > 512 + 255 ? 255 : i - 512);
    }
};
static constexpr QtifYuvClamp qtif_yuv_clamp{};

template <int channels> static inline void qtif_yuv_pixel(guint8 *dst, gint32 luma, const QtifYuvChroma &c)
{
    dst[0] = qtif_yuv_clamp.v[guint32(luma + c.r) >> 16];
    dst[1] = qtif_yuv_clamp.v[guint32(luma + c.g) >> 16];
    dst[2] = qtif_yuv_clamp.v[guint32(luma + c.b) >> 16];
    if (channels == 4)
        dst[3] = 0xFF;
}

// The three byte orders: '2vuy' is Cb Y0 Cr Y1; 'yuv2' and 'yuvs' are
// Y0 Cb Y1 Cr, with signed chroma in 'yuv2'.
enum QtifYuvLayout { QTIF_2VUY, QTIF_YUV2, QTIF_YUVS };

template <QtifYuvLayout layout, int channels, class Products>
static void qtif_yuv_row(const guint8 *src, guint8 *dst, gint width, const Products &p)
{
    constexpr bool luma_first = layout != QTIF_2VUY;
    constexpr guint flip = layout == QTIF_YUV2 ? 0x80 : 0;
    auto chroma = [&](const guint8 *s) {
        return luma_first ? p.chroma(s[1] ^ flip, s[3] ^ flip) : p.chroma(s[0], s[2]);
    };
    gint x = 0;
    for (; x + 1 < width; x += 2, src += 4, dst += 2 * channels) {
        const QtifYuvChroma c = chroma(src);
        qtif_yuv_pixel<channels>(dst, p.luma(luma_first ? src[0] : src[1]), c);
        qtif_yuv_pixel<channels>(dst + channels, p.luma(luma_first ? src[2] : src[3]), c);
    }
    if (x < width)
        qtif_yuv_pixel<channels>(dst, p.luma(luma_first ? src[0] : src[1]), chroma(src));
}

template <QtifYuvLayout layout, class Products>
static void qtif_yuv_rows(const Products &p, const guint8 *data, gsize row_bytes, QtifCanvas *canvas, gint y, gint end,
                          gint width)
{
    for (gint row = y; row < end; row++, data += row_bytes) {
        guint8 *dst = canvas->pixels + gsize(row) * canvas->rowstride;
        if (canvas->has_alpha)
            qtif_yuv_row<layout, 4>(data, dst, width, p);
        else
            qtif_yuv_row<layout, 3>(data, dst, width, p);
    }
}

template <QtifYuvLayout layout>
static void qtif_yuv_draw_rows(const QtifImageDescription *d, const guint8 *data, gsize row_bytes, QtifCanvas *canvas,
                               gint y, gint count)
{
    const gint width = canvas->width;
    // Apple's Component Video ('yuv2') predates its video-range formats and
    // spans the full range, as libquicktime writes it; '2vuy' and 'yuvs' are
    // video range, as Apple defines them.
    const QtifYuvMatrix m = qtif_yuv_matrix(d, layout == QTIF_YUV2);
    const gint end = y + count;
    if (gint64(count) * width >= 1024)
        qtif_yuv_rows<layout>(QtifYuvTables(m), data, row_bytes, canvas, y, end, width);
    else
        qtif_yuv_rows<layout>(QtifYuvProducts{m}, data, row_bytes, canvas, y, end, width);
}

const QtifCodec qtif_codec_2vuy = {qtif_fourcc("2vuy"),           qtif_yuv_check, qtif_yuv_row_bytes,
                                   qtif_yuv_draw_rows<QTIF_2VUY>, nullptr,        nullptr};
const QtifCodec qtif_codec_yuv2 = {qtif_fourcc("yuv2"),           qtif_yuv_check, qtif_yuv_row_bytes,
                                   qtif_yuv_draw_rows<QTIF_YUV2>, nullptr,        nullptr};
const QtifCodec qtif_codec_yuvs = {qtif_fourcc("yuvs"),           qtif_yuv_check, qtif_yuv_row_bytes,
                                   qtif_yuv_draw_rows<QTIF_YUVS>, nullptr,        nullptr};
