// SPDX-License-Identifier: LGPL-2.1-or-later
// Embedded pictures, decoded with their formats' own libraries (PNG and JPEG
// here, the others in units of their own): inside glycin's sandbox no other
// loader can be started, and the host library's loaders would be found
// through the host's default cache.
#include <setjmp.h>
#include <stdio.h>
#include <string.h>

#include <jpeglib.h>
#include <jerror.h>
#include <png.h>

#include "qtif-glycin-formats.h"
#include "qtif-i18n.h"

// The libraries report failures by longjmp(): what lives across it is in a
// record, and nothing between setjmp() and the jump has a destructor.
struct QtifEmbedded {
    const guint8 *data;
    gsize length;
    gsize at;
    gchar message[JMSG_LENGTH_MAX + 64];
    jmp_buf jump;
    guint8 **rows; // g_free'd; the rows point into the image
    guint8 *row;   // g_free'd
    // The picture's rows have begun; the data ended before they did.
    gboolean drawing;
    gboolean cut;
};

static void qtif_embedded_fail(GError **error, const gchar *format, const gchar *message)
{
    g_set_error(error, QTIF_ERROR, QTIF_ERROR_CORRUPT_IMAGE, format, message);
}

gboolean qtif_embedded_allocate(QtifGlycinImage *image, guint32 width, guint32 height, guint channels,
                                const QtifLimits *limits, GError **error, guint channel_bytes)
{
    if (width > limits->max_width || height > limits->max_height) {
        qtif_glycin_set_too_large(error, width, height, limits);
        return FALSE;
    }
    const guint64 bytes = guint64(width) * channels * channel_bytes * height;
    // Rows that a cut picture never reaches are left black.
    image->pixels = bytes <= G_MAXINT ? static_cast<guint8 *>(g_try_malloc0(bytes)) : nullptr;
    if (image->pixels == nullptr) {
        g_set_error(error, QTIF_ERROR, QTIF_ERROR_INSUFFICIENT_MEMORY,
                    _("Not enough memory to load a %d by %d QTIF image"), gint(width), gint(height));
        return FALSE;
    }
    image->width = width;
    image->height = height;
    image->stride = gsize(width) * channels * channel_bytes;
    image->memory_format = qtif_glycin_memory_format(channels, channel_bytes);
    return TRUE;
}

static void qtif_png_read(png_structp png, png_bytep out, png_size_t count)
{
    auto *source = static_cast<QtifEmbedded *>(png_get_io_ptr(png));
    if (count > source->length - source->at) {
        source->cut = TRUE;
        png_error(png, _("the data ends early"));
    }
    memcpy(out, source->data + source->at, count);
    source->at += count;
}

static void qtif_png_error(png_structp png, png_const_charp message)
{
    auto *source = static_cast<QtifEmbedded *>(png_get_error_ptr(png));
    g_strlcpy(source->message, message, sizeof source->message);
    longjmp(source->jump, 1);
}

static void qtif_png_warning(png_structp, png_const_charp) {}

// As glycin's own loader gives a PNG: grey or colour, 16 bits a channel
// where the picture has them, 8 otherwise, and its cICP chunk; palettes
// expanded to RGB, transparency as alpha.
static gboolean qtif_decode_png(QtifEmbedded *source, const QtifLimits *limits, QtifGlycinImage *image,
                                GError **error)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, source, qtif_png_error, qtif_png_warning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        g_set_error_literal(error, QTIF_ERROR, QTIF_ERROR_INSUFFICIENT_MEMORY,
                            _("Insufficient memory to load PNG file"));
        return FALSE;
    }
    if (setjmp(source->jump) != 0) {
        png_destroy_read_struct(&png, &info, nullptr);
        // As the host's viewer does, a picture cut once its rows have begun
        // shows what arrived.
        if (source->drawing && source->cut)
            return TRUE;
        if (error == nullptr || *error == nullptr)
            qtif_embedded_fail(error, _("Fatal error in PNG image file: %s"), source->message);
        return FALSE;
    }
    png_set_read_fn(png, source, qtif_png_read);
    // Kept as it stands, whether or not this libpng knows the chunk.
    static const png_byte cicp[] = {'c', 'I', 'C', 'P', '\0'};
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, cicp, 1);
    png_read_info(png, info);
    png_charp name;
    int compression;
    png_bytep profile;
    png_uint_32 profile_length;
    if (png_get_iCCP(png, info, &name, &compression, &profile, &profile_length) != 0 && profile_length > 0)
        image->icc_profile = g_bytes_new(profile, profile_length);
    png_unknown_chunkp chunks;
    for (int i = png_get_unknown_chunks(png, info, &chunks) - 1; i >= 0; i--) {
        if (memcmp(chunks[i].name, cicp, 4) == 0 && chunks[i].size == sizeof image->cicp) {
            memcpy(image->cicp, chunks[i].data, sizeof image->cicp);
            image->has_cicp = TRUE;
        }
    }
    png_set_expand(png);
    if (G_BYTE_ORDER == G_LITTLE_ENDIAN)
        png_set_swap(png);
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const guint channels = png_get_channels(png, info);
    if (channels < 1 || channels > 4)
        png_error(png, _("unexpected channel count"));
    if (!qtif_embedded_allocate(image, png_get_image_width(png, info), png_get_image_height(png, info), channels,
                                limits, error, png_get_bit_depth(png, info) == 16 ? 2 : 1))
        png_error(png, "");
    source->rows = g_try_new(guint8 *, image->height);
    if (source->rows == nullptr)
        png_error(png, _("out of memory"));
    for (guint32 y = 0; y < image->height; y++)
        source->rows[y] = image->pixels + y * image->stride;
    source->drawing = TRUE;
    png_read_image(png, source->rows);
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return TRUE;
}

struct QtifJpegError {
    jpeg_error_mgr manager;
    QtifEmbedded *source;
};

static void qtif_jpeg_error(j_common_ptr jpeg)
{
    auto *failure = reinterpret_cast<QtifJpegError *>(jpeg->err);
    jpeg->err->format_message(jpeg, failure->source->message);
    longjmp(failure->source->jump, 1);
}

static void qtif_jpeg_message(j_common_ptr, int) {}

// A source that suspends at the end of the data, as the host's viewer's
// decoder does while it waits for more: a picture cut inside its rows shows
// the rows that arrived, one cut before them fails.
static void qtif_jpeg_source_nothing(j_decompress_ptr) {}

static boolean qtif_jpeg_source_suspend(j_decompress_ptr)
{
    return FALSE;
}

static void qtif_jpeg_source_skip(j_decompress_ptr jpeg, long count)
{
    jpeg_source_mgr *source = jpeg->src;
    const size_t skipped = count > 0 ? MIN(size_t(count), source->bytes_in_buffer) : 0;
    source->next_input_byte += skipped;
    source->bytes_in_buffer -= skipped;
}

static void qtif_jpeg_ends_early(QtifEmbedded *source, GError **error)
{
    g_strlcpy(source->message, "Premature end of JPEG file", sizeof source->message);
    qtif_embedded_fail(error, _("Error interpreting JPEG image file (%s)"), source->message);
}

// Reads the header, the size and the colour profile; with `denominator`,
// also the pixels at 1/denominator of the size, which libjpeg draws at
// little more than that fraction of the cost.
static gboolean qtif_read_jpeg(QtifEmbedded *source, const QtifLimits *limits, guint denominator,
                               QtifGlycinImage *image, GError **error)
{
    jpeg_decompress_struct jpeg;
    QtifJpegError failure;
    jpeg.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = qtif_jpeg_error;
    failure.manager.emit_message = qtif_jpeg_message;
    failure.source = source;
    jpeg_create_decompress(&jpeg);
    if (setjmp(source->jump) != 0) {
        jpeg_destroy_decompress(&jpeg);
        if (error == nullptr || *error == nullptr)
            qtif_embedded_fail(error, _("Error interpreting JPEG image file (%s)"), source->message);
        return FALSE;
    }
    jpeg_source_mgr input = {};
    input.next_input_byte = source->data;
    input.bytes_in_buffer = source->length;
    input.init_source = qtif_jpeg_source_nothing;
    input.fill_input_buffer = qtif_jpeg_source_suspend;
    input.skip_input_data = qtif_jpeg_source_skip;
    input.resync_to_restart = jpeg_resync_to_restart;
    input.term_source = qtif_jpeg_source_nothing;
    jpeg.src = &input;
    if (denominator == 0)
        jpeg_save_markers(&jpeg, JPEG_APP0 + 2, 0xFFFF);
    if (jpeg_read_header(&jpeg, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&jpeg);
        qtif_jpeg_ends_early(source, error);
        return FALSE;
    }
    if (jpeg.jpeg_color_space == JCS_CMYK || jpeg.jpeg_color_space == JCS_YCCK)
        jpeg.out_color_space = JCS_CMYK;
    else
        jpeg.out_color_space = JCS_RGB;
    if (denominator == 0) {
        if (jpeg.image_width > limits->max_width || jpeg.image_height > limits->max_height) {
            qtif_glycin_set_too_large(error, jpeg.image_width, jpeg.image_height, limits);
            ERREXIT(&jpeg, JERR_OUT_OF_MEMORY);
        }
        image->width = jpeg.image_width;
        image->height = jpeg.image_height;
        image->stride = gsize(image->width) * 3;
        image->memory_format = QTIF_GLYCIN_R8G8B8;
        // A profile may come in several APP2 markers, numbered from 1.
        GByteArray *profile = nullptr;
        for (guint part = 1; part < 256; part++) {
            jpeg_saved_marker_ptr marker = jpeg.marker_list;
            while (marker != nullptr && (marker->data_length <= 14 || memcmp(marker->data, "ICC_PROFILE", 12) != 0 ||
                                         marker->data[12] != part))
                marker = marker->next;
            if (marker == nullptr)
                break;
            if (profile == nullptr)
                profile = g_byte_array_new();
            g_byte_array_append(profile, marker->data + 14, marker->data_length - 14);
        }
        if (profile != nullptr)
            image->icc_profile = g_byte_array_free_to_bytes(profile);
        jpeg_destroy_decompress(&jpeg);
        return TRUE;
    }
    jpeg.scale_num = 1;
    jpeg.scale_denom = denominator;
    jpeg_calc_output_dimensions(&jpeg);
    g_clear_pointer(&image->pixels, g_free);
    if (!qtif_embedded_allocate(image, jpeg.output_width, jpeg.output_height, 3, limits, error))
        ERREXIT(&jpeg, JERR_OUT_OF_MEMORY);
    // CMYK rows are wider than the RGB they become: one row of their own.
    source->row = static_cast<guint8 *>(g_try_malloc(gsize(jpeg.output_width) * 4));
    if (source->row == nullptr)
        ERREXIT(&jpeg, JERR_OUT_OF_MEMORY);
    if (!jpeg_start_decompress(&jpeg)) {
        jpeg_destroy_decompress(&jpeg);
        qtif_jpeg_ends_early(source, error);
        return FALSE;
    }
    while (jpeg.output_scanline < jpeg.output_height) {
        guint8 *row = image->pixels + gsize(jpeg.output_scanline) * image->stride;
        if (jpeg.out_color_space == JCS_RGB) {
            if (jpeg_read_scanlines(&jpeg, &row, 1) == 0)
                break; // cut short: the rest stays black
            continue;
        }
        if (jpeg_read_scanlines(&jpeg, &source->row, 1) == 0)
            break;
        // Adobe's CMYK is stored inverted, as the host's viewer assumes.
        const guint8 *cmyk = source->row;
        for (guint x = 0; x < jpeg.output_width; x++, cmyk += 4, row += 3) {
            const guint k = cmyk[3];
            row[0] = guint8(cmyk[0] * k / 255);
            row[1] = guint8(cmyk[1] * k / 255);
            row[2] = guint8(cmyk[2] * k / 255);
        }
    }
    // Whatever follows the rows (even nothing) changes no pixel.
    jpeg_destroy_decompress(&jpeg);
    image->jpeg_denominator = denominator;
    return TRUE;
}

gboolean qtif_glycin_image_prepare(QtifGlycinImage *image, guint32 scale_width, guint32 scale_height, GError **error)
{
    if (image->jpeg == nullptr)
        return TRUE;
    guint denominator = 8;
    while (denominator > 1 && (scale_width == 0 || scale_height == 0 ||
                               (image->jpeg_width + denominator - 1) / denominator < scale_width ||
                               (image->jpeg_height + denominator - 1) / denominator < scale_height))
        denominator /= 2;
    if (denominator == image->jpeg_denominator)
        return TRUE;
    QtifEmbedded source = {};
    source.data = static_cast<const guint8 *>(g_bytes_get_data(image->jpeg, &source.length));
    const gboolean decoded = qtif_read_jpeg(&source, &QTIF_GLYCIN_DEFAULT_LIMITS, denominator, image, error);
    g_free(source.row);
    if (!decoded) {
        // A frame that failed once fails alike the next time.
        image->jpeg_denominator = 0;
        g_clear_pointer(&image->pixels, g_free);
    }
    return decoded;
}

gboolean qtif_glycin_decode_embedded(const guint8 *data, gsize length, const QtifLimits *limits,
                                     QtifGlycinImage *image, GError **error)
{
    QtifEmbedded source = {};
    source.data = data;
    source.length = length;
    // The formats as the module's nested decoder tells them apart.
    const gchar *type = qtif_embedded_type(data, length);
    gboolean decoded = FALSE;
    if (g_strcmp0(type, "png") == 0) {
        decoded = qtif_decode_png(&source, limits, image, error);
    } else if (g_strcmp0(type, "jpeg") == 0) {
        decoded = qtif_read_jpeg(&source, limits, 0, image, error);
        if (decoded) {
            // Decoded for the first frame, at the scale that it asks for.
            image->jpeg = g_bytes_new(data, length);
            image->jpeg_width = image->width;
            image->jpeg_height = image->height;
        }
    } else if (g_strcmp0(type, "tiff") == 0) {
        decoded = qtif_decode_tiff(data, length, limits, image, error);
    } else if (g_strcmp0(type, "gif") == 0) {
        decoded = qtif_decode_gif(data, length, limits, image, error);
    } else if (g_strcmp0(type, "bmp") == 0) {
        decoded = qtif_decode_bmp(data, length, limits, image, error);
    } else {
        g_set_error_literal(error, QTIF_ERROR, QTIF_ERROR_UNKNOWN_TYPE, _("Unrecognized image file format"));
    }
    g_free(source.rows);
    g_free(source.row);
    return decoded;
}
