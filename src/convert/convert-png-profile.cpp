// SPDX-License-Identifier: LGPL-2.1-or-later
// Splices an iCCP chunk into the PNG that the host's saver writes.
#include "convert-png-profile.h"

#include <zlib.h>

namespace
{

void put_be32(std::string &out, guint32 v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += char(v >> shift);
}

} // namespace

std::string iccp_chunk(const gchar *base64)
{
    gsize length = 0;
    g_autofree guchar *profile = g_base64_decode(base64, &length);
    uLongf packed_length = compressBound(uLong(length));
    std::string packed(packed_length, '\0');
    if (length == 0 ||
        compress(reinterpret_cast<Bytef *>(packed.data()), &packed_length, profile, uLong(length)) != Z_OK)
        return "";
    packed.resize(packed_length);
    // The first zero byte ends the keyword; the second is the compression method, 0 for deflate,
    // and the packed profile follows.
    const std::string body = std::string("iCCP") + "ICC profile" + '\0' + '\0' + packed;
    std::string chunk;
    // The length leaves out the four bytes of the chunk type, while the CRC below covers them.
    put_be32(chunk, guint32(body.size() - 4));
    chunk += body;
    put_be32(chunk, guint32(crc32(0, reinterpret_cast<const Bytef *>(body.data()), uInt(body.size()))));
    return chunk;
}

gboolean write_png_with_profile(const gchar *buffer, gsize count, GError **, gpointer data)
{
    auto *png = static_cast<PngWithProfile *>(data);
    constexpr gsize HEAD = 8 + 8 + 13 + 4;
    // The saver may hand over pieces of any size, so 33 bytes are gathered before anything is
    // written. With calls of 20 and 50 bytes, 20 are held, 13 complete the head, the chunk goes
    // out and the other 37 follow.
    if (png->head.size() < HEAD) {
        const gsize take = MIN(count, HEAD - png->head.size());
        png->head.append(buffer, take);
        buffer += take;
        count -= take;
        if (png->head.size() < HEAD)
            return TRUE;
        png->output->write(png->head.data(), png->head.size());
        if (png->head.compare(12, 4, "IHDR") == 0)
            png->output->write(png->chunk.data(), png->chunk.size());
    }
    png->output->write(buffer, count);
    return TRUE;
}
