// SPDX-License-Identifier: LGPL-2.1-or-later
// Embedded TIFF pictures through libtiff, from memory. Plain 8-bit strips
// of RGB or grey are read row by row as they are stored, grey made RGB;
// everything else goes through libtiff's RGBA rendering, which
// premultiplies its alpha. A picture short of any of its data fails.
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include <tiffio.h>

#include "qtif-embedded.h"
#include "qtif-error.h"
#include "qtif-i18n.h"

namespace
{

// A single allocation inside libtiff larger than this is refused: the
// largest strip of a picture of 65535 pixels a side is far smaller than
// what a hostile header can claim.
constexpr tmsize_t TIFF_ALLOCATION_MAX = tmsize_t(512) * 1024 * 1024;

struct TiffSource {
    const guint8 *data;
    gsize length;
    gsize at;
    gchar message[256]; // libtiff's first complaint
};

tmsize_t tiff_read(thandle_t handle, void *out, tmsize_t count)
{
    auto *source = static_cast<TiffSource *>(handle);
    const gsize copied = MIN(gsize(count), source->length - source->at);
    memcpy(out, source->data + source->at, copied);
    source->at += copied;
    return tmsize_t(copied);
}

tmsize_t tiff_write(thandle_t, void *, tmsize_t)
{
    return -1;
}

toff_t tiff_seek(thandle_t handle, toff_t offset, int whence)
{
    auto *source = static_cast<TiffSource *>(handle);
    guint64 base = whence == SEEK_CUR ? source->at : whence == SEEK_END ? source->length : 0;
    if (offset > G_MAXUINT64 - base)
        return toff_t(-1);
    // Beyond the end reads nothing, as a file does.
    source->at = gsize(MIN(base + offset, guint64(source->length)));
    return base + offset;
}

int tiff_close(thandle_t)
{
    return 0;
}

toff_t tiff_size(thandle_t handle)
{
    return static_cast<TiffSource *>(handle)->length;
}

int tiff_map(thandle_t, void **, toff_t *)
{
    return 0;
}

void tiff_unmap(thandle_t, void *, toff_t) {}

int tiff_complaint(TIFF *, void *user_data, const char *, const char *format, va_list arguments)
{
    auto *source = static_cast<TiffSource *>(user_data);
    if (source->message[0] == '\0')
        g_vsnprintf(source->message, sizeof source->message, format, arguments);
    return 1; // handled: libtiff prints nothing
}

int tiff_warning(TIFF *, void *, const char *, const char *, va_list)
{
    return 1;
}

void tiff_fail(GError **error, const TiffSource *source, const gchar *what)
{
    if (error != nullptr && *error != nullptr)
        return;
    if (source->message[0] != '\0')
        g_set_error(error, QTIF_ERROR, QTIF_ERROR_CORRUPT_IMAGE, "%s: %s", what, source->message);
    else
        g_set_error_literal(error, QTIF_ERROR, QTIF_ERROR_CORRUPT_IMAGE, what);
}

guint8 unpremultiply(guint value, guint alpha)
{
    return alpha == 0 ? 0 : guint8(MIN(255u, (value * 255 + alpha / 2) / alpha));
}

// Rows as they are stored: 8 bits a sample, RGB or grey, with or without an
// extra sample taken as alpha, top row first.
gboolean tiff_plain(TIFF *tiff, guint16 photometric, guint16 samples)
{
    guint16 bits = 0, planar = 0, orientation = ORIENTATION_TOPLEFT;
    TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_ORIENTATION, &orientation);
    const gboolean colour = photometric == PHOTOMETRIC_RGB && (samples == 3 || samples == 4);
    const gboolean grey = photometric == PHOTOMETRIC_MINISBLACK && (samples == 1 || samples == 2);
    return bits == 8 && planar == PLANARCONFIG_CONTIG && orientation == ORIENTATION_TOPLEFT && !TIFFIsTiled(tiff) &&
           (colour || grey);
}

gboolean tiff_read_plain(TIFF *tiff, guint16 samples, gboolean associated, const QtifLayoutCanvas *canvas)
{
    g_autofree guint8 *row = static_cast<guint8 *>(g_try_malloc(TIFFScanlineSize(tiff)));
    if (row == nullptr)
        return FALSE;
    const guint channels = canvas->layout.channels;
    for (guint32 y = 0; y < canvas->height; y++) {
        if (TIFFReadScanline(tiff, row, y, 0) < 0)
            return FALSE;
        guint8 *out = canvas->pixels + gsize(y) * canvas->rowstride;
        const guint8 *in = row;
        for (guint32 x = 0; x < canvas->width; x++, in += samples, out += channels) {
            if (samples <= 2) {
                out[0] = out[1] = out[2] = in[0];
            } else {
                memcpy(out, in, 3);
            }
            if (channels == 4) {
                const guint8 alpha = in[samples - 1];
                out[3] = alpha;
                if (associated)
                    for (guint c = 0; c < 3; c++)
                        out[c] = unpremultiply(out[c], alpha);
            }
        }
    }
    return TRUE;
}

// libtiff's rendering of any other layout, four bytes a pixel from the
// canvas's first byte, then packed into its rows: no row is more than four
// bytes a pixel long, so no pixel is written before it is read.
gboolean tiff_read_rendered(TIFF *tiff, const QtifLayoutCanvas *canvas)
{
    auto *raster = reinterpret_cast<uint32_t *>(canvas->pixels);
    if (!TIFFReadRGBAImageOriented(tiff, canvas->width, canvas->height, raster, ORIENTATION_TOPLEFT, 1))
        return FALSE;
    // Each pixel is R, G, B, A in memory order; alpha comes premultiplied.
    const gboolean alpha = canvas->layout.channels == 4;
    const guint8 *in = canvas->pixels;
    for (guint32 y = 0; y < canvas->height; y++) {
        guint8 *out = canvas->pixels + gsize(y) * canvas->rowstride;
        for (guint32 x = 0; x < canvas->width; x++, in += 4) {
            const guint8 a = in[3];
            if (alpha) {
                for (guint c = 0; c < 3; c++)
                    out[c] = unpremultiply(in[c], a);
                out[3] = a;
                out += 4;
            } else {
                memmove(out, in, 3);
                out += 3;
            }
        }
    }
    return TRUE;
}

} // namespace

gboolean qtif_embedded_read_tiff(const guint8 *data, gsize length, const QtifLimits *limits,
                                 const QtifEmbeddedSink *sink, GError **error)
{
    TiffSource source = {data, length, 0, {}};
    TIFFOpenOptions *options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, tiff_complaint, &source);
    TIFFOpenOptionsSetWarningHandlerExtR(options, tiff_warning, &source);
    TIFFOpenOptionsSetMaxSingleMemAlloc(options, TIFF_ALLOCATION_MAX);
    // No memory mapping: libtiff must not write into the file's bytes.
    TIFF *tiff = TIFFClientOpenExt("embedded TIFF", "rm", &source, tiff_read, tiff_write, tiff_seek, tiff_close,
                                   tiff_size, tiff_map, tiff_unmap, options);
    TIFFOpenOptionsFree(options);
    if (tiff == nullptr) {
        tiff_fail(error, &source, _("Failed to open TIFF image"));
        return FALSE;
    }
    guint32 width = 0, height = 0;
    guint16 photometric = 0, samples = 1, extra_count = 0;
    guint16 *extra = nullptr;
    TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
    TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
    if (!TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric))
        photometric = samples >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
    gboolean decoded = FALSE;
    if (width == 0 || height == 0) {
        g_set_error_literal(error, QTIF_ERROR, QTIF_ERROR_CORRUPT_IMAGE, _("Width or height of TIFF image is zero"));
    } else {
        const gboolean alpha = extra_count > 0 && samples > (photometric == PHOTOMETRIC_RGB ? 3 : 1);
        const gboolean plain = tiff_plain(tiff, photometric, samples);
        QtifLayoutCanvas canvas;
        // The rendering needs four bytes a pixel whatever it keeps.
        if (qtif_embedded_canvas(sink, limits, width, height, {alpha ? 4u : 3u, 1}, &canvas, error, plain ? 0 : 4)) {
            guint32 *profile = nullptr;
            guint32 profile_length = 0;
            QtifEmbeddedDetails details = {};
            if (TIFFGetField(tiff, TIFFTAG_ICCPROFILE, &profile_length, &profile) && profile_length > 0)
                details.icc_profile = g_bytes_new(profile, profile_length);
            if (sink->details != nullptr)
                sink->details(&details, sink->data);
            g_clear_pointer(&details.icc_profile, g_bytes_unref);
            decoded = plain ? tiff_read_plain(tiff, samples, alpha && extra[0] == EXTRASAMPLE_ASSOCALPHA, &canvas)
                            : tiff_read_rendered(tiff, &canvas);
            if (!decoded)
                tiff_fail(error, &source, _("Failed to load RGB data from TIFF file"));
        }
    }
    TIFFClose(tiff);
    return decoded;
}
