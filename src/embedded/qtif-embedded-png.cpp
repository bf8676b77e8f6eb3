// SPDX-License-Identifier: LGPL-2.1-or-later
// Embedded PNG pictures through libpng, from memory.
#include <setjmp.h>
#include <string.h>

#include <png.h>

#include "qtif-embedded.h"
#include "qtif-error.h"
#include "qtif-i18n.h"

namespace
{

// libpng reports failures by longjmp(): what lives across it is in a
// record, and nothing between setjmp() and the jump has a destructor.
struct PngSource {
    const guint8 *data;
    gsize length;
    // Stays at or below length, so length - at cannot wrap.
    gsize at;
    gchar message[264];
    jmp_buf jump;
    // Kept in the record so that the caller can free it after a normal return and after a jump
    // alike.
    guint8 **rows; // g_free'd; the rows point into the canvas
    // The picture's rows have begun; the data ended before they did.
    gboolean drawing;
    // Set only when a read asks for more than is left, which tells a short file from a damaged
    // one.
    gboolean cut;
};

// A read is filled completely or not at all: png_error() does not return, so the copy runs only
// when enough bytes remain.
void read_bytes(png_structp png, png_bytep out, png_size_t count)
{
    auto *source = static_cast<PngSource *>(png_get_io_ptr(png));
    if (count > source->length - source->at) {
        source->cut = TRUE;
        png_error(png, _("the data ends early"));
    }
    memcpy(out, source->data + source->at, count);
    source->at += count;
}

// libpng requires that its error handler not return. The text is copied into the record first, cut
// to fit, because the landing point destroys the png structure before using it.
void fail_jump(png_structp png, png_const_charp message)
{
    auto *source = static_cast<PngSource *>(png_get_error_ptr(png));
    g_strlcpy(source->message, message, sizeof source->message);
    longjmp(source->jump, 1);
}

void ignore_warning(png_structp, png_const_charp) {}

gboolean read_png(PngSource *source, const QtifLimits *limits, const QtifEmbeddedSink *sink, GError **error)
{
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, source, fail_jump, ignore_warning);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_read_struct(&png, nullptr, nullptr);
        g_set_error_literal(error, QTIF_ERROR, QTIF_ERROR_INSUFFICIENT_MEMORY,
                            _("Insufficient memory to load PNG file"));
        return FALSE;
    }
    if (setjmp(source->jump) != 0) {
        png_destroy_read_struct(&png, &info, nullptr);
        // A picture cut once its rows have begun shows the rows that
        // arrived; one cut before them fails.
        if (source->drawing && source->cut)
            return TRUE;
        // An error that qtif_embedded_canvas() has already set is kept; the empty message raised
        // after its failure only serves to reach this point.
        if (error == nullptr || *error == nullptr)
            g_set_error(error, QTIF_ERROR, QTIF_ERROR_CORRUPT_IMAGE, _("Fatal error in PNG image file: %s"),
                        source->message);
        return FALSE;
    }
    png_set_read_fn(png, source, read_bytes);
    // Kept as it stands, whether or not this libpng knows the chunk.
    static const png_byte cicp[] = {'c', 'I', 'C', 'P', '\0'};
    png_set_keep_unknown_chunks(png, PNG_HANDLE_CHUNK_ALWAYS, cicp, 1);
    png_read_info(png, info);
    QtifEmbeddedDetails details = {};
    png_charp name;
    int compression;
    png_bytep profile;
    png_uint_32 profile_length;
    // The profile belongs to the info structure, so its bytes are copied.
    if (png_get_iCCP(png, info, &name, &compression, &profile, &profile_length) != 0 && profile_length > 0)
        details.icc_profile = g_bytes_new(profile, profile_length);
    png_unknown_chunkp chunks;
    // Walking backwards lets the first matching chunk win if there are several. A chunk of any
    // other size is ignored.
    for (int i = png_get_unknown_chunks(png, info, &chunks) - 1; i >= 0; i--) {
        if (memcmp(chunks[i].name, cicp, 4) == 0 && chunks[i].size == sizeof details.cicp) {
            memcpy(details.cicp, chunks[i].data, sizeof details.cicp);
            details.has_cicp = TRUE;
        }
    }
    if (sink->details != nullptr)
        sink->details(&details, sink->data);
    // This reference ends right after the callback has run.
    g_clear_pointer(&details.icc_profile, g_bytes_unref);
    // Palettes become RGB, low-depth grey becomes 8 bits and a transparency chunk becomes alpha,
    // so samples come out at 8 or 16 bits.
    png_set_expand(png);
    // PNG stores 16-bit samples high byte first, so little-endian machines need them swapped.
    if (G_BYTE_ORDER == G_LITTLE_ENDIAN)
        png_set_swap(png);
    png_set_interlace_handling(png);
    // Must follow the transformations above, so that the channel count and depth read next
    // describe the converted rows.
    png_read_update_info(png, info);
    const QtifLayout layout = {png_get_channels(png, info), png_get_bit_depth(png, info) == 16 ? 2u : 1u};
    if (layout.channels < 1 || layout.channels > 4)
        png_error(png, _("unexpected channel count"));
    QtifLayoutCanvas canvas;
    if (!qtif_embedded_canvas(sink, limits, png_get_image_width(png, info), png_get_image_height(png, info), layout,
                              &canvas, error))
        png_error(png, "");
    source->rows = g_try_new(guint8 *, canvas.height);
    if (source->rows == nullptr)
        png_error(png, _("out of memory"));
    for (guint32 y = 0; y < canvas.height; y++)
        source->rows[y] = canvas.pixels + y * canvas.rowstride;
    // Set only once the canvas and row pointers exist, so an earlier cut is reported as a failure.
    source->drawing = TRUE;
    png_read_image(png, source->rows);
    // Data that ends after the rows also jumps with cut set and still counts as decoded, while any
    // other error here fails the picture.
    png_read_end(png, nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return TRUE;
}

} // namespace

gboolean qtif_embedded_read_png(const guint8 *data, gsize length, const QtifLimits *limits,
                                const QtifEmbeddedSink *sink, GError **error)
{
    PngSource source = {data, length, 0, {}, {}, nullptr, FALSE, FALSE};
    const gboolean decoded = read_png(&source, limits, sink, error);
    g_free(source.rows);
    return decoded;
}
