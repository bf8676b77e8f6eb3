// SPDX-License-Identifier: LGPL-2.1-or-later
// The codecs the module draws itself, by four-character code, and what
// several of them share: errors, colours and the block codecs' chunk.
#include "qtif-codec.h"

// Resolves four-character codes to the records that draw them, and gives those codecs their shared
// error reports, depth check, palette conversion and chunk bounds. The record lookup and the depth
// lookup both start from qtif_code_find, and a code counts here just when its entry says
// QTIF_DRAWN_BY_CORE. Checks report failure through a GError that carries the codec's label,
// except qtif_block_chunk, which hands back a reason for its caller to report.
const QtifCodec *qtif_codec_find(guint32 fourcc)
{
    static const QtifCodec *const codecs[] = {
        &qtif_codec_raw,  &qtif_codec_planar, &qtif_codec_2vuy, &qtif_codec_yuv2,
        &qtif_codec_yuvs, &qtif_codec_rle,    &qtif_codec_smc,  &qtif_codec_rpza,
    };
    // The table says which codes are drawn here; the records, how.
    const QtifCode *code = qtif_code_find(fourcc);
    if (code == nullptr || code->drawn_by != QTIF_DRAWN_BY_CORE)
        return nullptr;
    for (const QtifCodec *codec : codecs)
        if (codec->fourcc == fourcc)
            return codec;
    // A code marked as drawn by the core but absent from the array ends here too, so a new codec
    // needs both its table entry and a place in the array.
    return nullptr;
}

guint64 qtif_codec_depths(guint32 fourcc)
{
    const QtifCode *code = qtif_code_find(fourcc);
    return code != nullptr && code->drawn_by == QTIF_DRAWN_BY_CORE ? code->depths : G_MAXUINT64;
}

void qtif_codec_corrupt_text(GError **error, guint32 codec, const gchar *text)
{
    g_autofree gchar *label = qtif_codec_label(codec);
    g_set_error(error, QTIF_ERROR, QTIF_ERROR_CORRUPT_IMAGE, _("Corrupt QTIF %s data: %s"), label, text);
}

// The reason is an untranslated message id, looked up here. Text that is already translated or
// formatted goes to qtif_codec_corrupt_text.
void qtif_codec_corrupt(GError **error, guint32 codec, const gchar *reason)
{
    qtif_codec_corrupt_text(error, codec, _(reason));
}

void qtif_codec_out_of_memory(GError **error)
{
    g_set_error_literal(error, QTIF_ERROR, QTIF_ERROR_INSUFFICIENT_MEMORY, _("Not enough memory to load QTIF image"));
}

gboolean qtif_codec_check_depth(const QtifImageDescription *description, GError **error)
{
    if (qtif_depth_in(qtif_codec_depths(description->codec), description->depth))
        return TRUE;
    g_autofree gchar *text = g_strdup_printf(_("unsupported depth %u"), description->depth);
    qtif_codec_corrupt_text(error, description->codec, text);
    return FALSE;
}

void qtif_palette_pixels(const QtifImageDescription *description, guint entries, guint32 pixels[256])
{
    for (guint i = 0; i < MIN(entries, 256u); i++) {
        const guint32 c = description->palette[i];
        // The bytes are laid out as R, G, B, A in memory and copied, so the order holds on any
        // endianness: 0x00FF8000 becomes FF 80 00 FF. Pixels from index entries upwards are left
        // untouched.
        const guint8 bytes[4] = {guint8(c >> 16), guint8(c >> 8), guint8(c), 0xFF};
        memcpy(&pixels[i], bytes, 4);
    }
}

gboolean qtif_block_check(const QtifImageDescription *d, guint32 payload_length, guint blocks_per_byte,
                          gboolean *has_alpha, GError **error)
{
    if (!qtif_codec_check_depth(d, error))
        return FALSE;
    // Partial 4x4 blocks count as whole ones. At 640x480 that is 160 * 120 = 19200 blocks; with 32
    // blocks to a byte, the payload needs 600 bytes plus the 4-byte header.
    const guint64 blocks = ((guint64(d->width) + 3) / 4) * ((guint64(d->height) + 3) / 4);
    if (guint64(payload_length) < 4 + (blocks + blocks_per_byte - 1) / blocks_per_byte) {
        qtif_codec_corrupt(error, d->codec, QTIF_TOO_SHORT);
        return FALSE;
    }
    *has_alpha = FALSE;
    return TRUE;
}

const gchar *qtif_block_chunk(const guint8 *data, gsize length, bool wraps, QtifReader *blocks)
{
    QtifReader r = {data, data + length};
    guint32 header;
    if (!r.be32(&header))
        return QTIF_ENDS_EARLY;
    gsize chunk = header & 0xFFFFFF;
    // The length field holds 24 bits, so a longer chunk wraps. This adds the largest multiple of
    // 0x1000000 that fits: a field of 0x10 in 0x2000010 bytes gives 0x2000010. The guard keeps the
    // subtraction from going below zero.
    if (wraps && chunk <= length)
        chunk += (length - chunk) & ~gsize(0xFFFFFF);
    if (chunk > length)
        return QTIF_ENDS_EARLY;
    // The reader already stands 4 bytes in, so a smaller chunk would put its end before its start.
    if (chunk < 4)
        return N_("the length is smaller than its header");
    *blocks = {r.p, data + chunk};
    return nullptr;
}
