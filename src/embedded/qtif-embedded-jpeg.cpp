// SPDX-License-Identifier: LGPL-2.1-or-later
// Embedded JPEG pictures through libjpeg, from memory: the header first,
// then the pixels at the scale that the host asks for.
#include <setjmp.h>
#include <stdio.h>
#include <string.h>

#include <jpeglib.h>
#include <jerror.h>

#include "qtif-embedded.h"
#include "qtif-error.h"
#include "qtif-i18n.h"

namespace
{

// libjpeg reports failures by longjmp(): what lives across it is in a
// record, and nothing between setjmp() and the jump has a destructor.
struct JpegSource {
    gchar message[JMSG_LENGTH_MAX + 64];
    jmp_buf jump;
    guint8 *row; // g_free'd
};

struct JpegError {
    jpeg_error_mgr manager;
    JpegSource *source;
};

void fail_jump(j_common_ptr jpeg)
{
    auto *failure = reinterpret_cast<JpegError *>(jpeg->err);
    jpeg->err->format_message(jpeg, failure->source->message);
    longjmp(failure->source->jump, 1);
}

void stay_quiet(j_common_ptr, int) {}

// A source that suspends at the end of the data, as a decoder that waits
// for more does: a picture cut inside its rows shows the rows that arrived,
// one cut before them fails.
void source_nothing(j_decompress_ptr) {}

boolean source_suspend(j_decompress_ptr)
{
    return FALSE;
}

void source_skip(j_decompress_ptr jpeg, long count)
{
    jpeg_source_mgr *source = jpeg->src;
    const size_t skipped = count > 0 ? MIN(size_t(count), source->bytes_in_buffer) : 0;
    source->next_input_byte += skipped;
    source->bytes_in_buffer -= skipped;
}

void set_jpeg_error(GError **error, const gchar *message)
{
    g_set_error(error, QTIF_ERROR, QTIF_ERROR_CORRUPT_IMAGE, _("Error interpreting JPEG image file (%s)"), message);
}

void set_ends_early(GError **error)
{
    set_jpeg_error(error, "Premature end of JPEG file");
}

// A profile may come in several APP2 markers, numbered from 1.
GBytes *saved_profile(jpeg_decompress_struct *jpeg)
{
    GByteArray *profile = nullptr;
    for (guint part = 1; part < 256; part++) {
        jpeg_saved_marker_ptr marker = jpeg->marker_list;
        while (marker != nullptr &&
               (marker->data_length <= 14 || memcmp(marker->data, "ICC_PROFILE", 12) != 0 || marker->data[12] != part))
            marker = marker->next;
        if (marker == nullptr)
            break;
        if (profile == nullptr)
            profile = g_byte_array_new();
        g_byte_array_append(profile, marker->data + 14, marker->data_length - 14);
    }
    return profile != nullptr ? g_byte_array_free_to_bytes(profile) : nullptr;
}

// Reads the header, the size and the colour profile; with `denominator`,
// the pixels at 1/denominator of the size instead.
gboolean read_jpeg(const guint8 *data, gsize length, const QtifLimits *limits, guint denominator,
                   const QtifEmbeddedSink *sink, guint32 *width, guint32 *height, JpegSource *source, GError **error)
{
    jpeg_decompress_struct jpeg;
    JpegError failure;
    jpeg.err = jpeg_std_error(&failure.manager);
    failure.manager.error_exit = fail_jump;
    failure.manager.emit_message = stay_quiet;
    failure.source = source;
    jpeg_create_decompress(&jpeg);
    if (setjmp(source->jump) != 0) {
        jpeg_destroy_decompress(&jpeg);
        if (error == nullptr || *error == nullptr)
            set_jpeg_error(error, source->message);
        return FALSE;
    }
    jpeg_source_mgr input = {};
    input.next_input_byte = data;
    input.bytes_in_buffer = length;
    input.init_source = source_nothing;
    input.fill_input_buffer = source_suspend;
    input.skip_input_data = source_skip;
    input.resync_to_restart = jpeg_resync_to_restart;
    input.term_source = source_nothing;
    jpeg.src = &input;
    if (denominator == 0)
        jpeg_save_markers(&jpeg, JPEG_APP0 + 2, 0xFFFF);
    if (jpeg_read_header(&jpeg, TRUE) != JPEG_HEADER_OK) {
        jpeg_destroy_decompress(&jpeg);
        set_ends_early(error);
        return FALSE;
    }
    if (jpeg.jpeg_color_space == JCS_CMYK || jpeg.jpeg_color_space == JCS_YCCK)
        jpeg.out_color_space = JCS_CMYK;
    else
        jpeg.out_color_space = JCS_RGB;
    if (denominator == 0) {
        if (jpeg.image_width > limits->max_width || jpeg.image_height > limits->max_height) {
            qtif_set_too_large(error, jpeg.image_width, jpeg.image_height, limits);
            ERREXIT(&jpeg, JERR_OUT_OF_MEMORY);
        }
        *width = jpeg.image_width;
        *height = jpeg.image_height;
        QtifEmbeddedDetails details = {saved_profile(&jpeg), {}, FALSE};
        if (sink->details != nullptr)
            sink->details(&details, sink->data);
        g_clear_pointer(&details.icc_profile, g_bytes_unref);
        jpeg_destroy_decompress(&jpeg);
        return TRUE;
    }
    jpeg.scale_num = 1;
    jpeg.scale_denom = denominator;
    jpeg_calc_output_dimensions(&jpeg);
    QtifLayoutCanvas canvas;
    if (!qtif_embedded_canvas(sink, limits, jpeg.output_width, jpeg.output_height, QTIF_EMBEDDED_JPEG_LAYOUT, &canvas,
                              error))
        ERREXIT(&jpeg, JERR_OUT_OF_MEMORY);
    // CMYK rows are wider than the RGB they become: one row of their own.
    source->row = static_cast<guint8 *>(g_try_malloc(gsize(jpeg.output_width) * 4));
    if (source->row == nullptr)
        ERREXIT(&jpeg, JERR_OUT_OF_MEMORY);
    if (!jpeg_start_decompress(&jpeg)) {
        jpeg_destroy_decompress(&jpeg);
        set_ends_early(error);
        return FALSE;
    }
    while (jpeg.output_scanline < jpeg.output_height) {
        guint8 *row = canvas.pixels + gsize(jpeg.output_scanline) * canvas.rowstride;
        if (jpeg.out_color_space == JCS_RGB) {
            if (jpeg_read_scanlines(&jpeg, &row, 1) == 0)
                break; // cut short: the rest stays black
            continue;
        }
        if (jpeg_read_scanlines(&jpeg, &source->row, 1) == 0)
            break;
        // CMYK is taken as Adobe's applications store it, inverted.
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
    return TRUE;
}

} // namespace

gboolean qtif_embedded_jpeg_size(const guint8 *data, gsize length, const QtifLimits *limits,
                                 const QtifEmbeddedSink *sink, guint32 *width, guint32 *height, GError **error)
{
    JpegSource source = {};
    return read_jpeg(data, length, limits, 0, sink, width, height, &source, error);
}

guint qtif_embedded_jpeg_denominator(guint32 width, guint32 height, guint32 wished_width, guint32 wished_height)
{
    guint denominator = 8;
    while (denominator > 1 &&
           (wished_width == 0 || wished_height == 0 || (width + denominator - 1) / denominator < wished_width ||
            (height + denominator - 1) / denominator < wished_height))
        denominator /= 2;
    return denominator;
}

gboolean qtif_embedded_jpeg_draw(const guint8 *data, gsize length, const QtifLimits *limits, guint denominator,
                                 const QtifEmbeddedSink *sink, GError **error)
{
    JpegSource source = {};
    const gboolean decoded = read_jpeg(data, length, limits, denominator, sink, nullptr, nullptr, &source, error);
    g_free(source.row);
    return decoded;
}
