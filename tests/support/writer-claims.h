// SPDX-License-Identifier: LGPL-2.1-or-later
// Small pictures in the host's formats whose headers claim a huge size: the
// costliest inputs for their bytes that a host's own decoders meet, bare or
// inside a QTIF file.
#pragma once

#include <cstdint>
#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace writer_claims
{

inline std::string be(uint32_t v, int bytes)
{
    std::string out;
    for (int i = bytes - 1; i >= 0; i--)
        out += char(v >> (8 * i));
    return out;
}

inline uint32_t crc32(const std::string &bytes)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

inline std::string png_chunk(const char *type, const std::string &data)
{
    const std::string body = type + data;
    return be(uint32_t(data.size()), 4) + body + be(crc32(body), 4);
}

inline std::string encoded(int width, int height, const char *type)
{
    GdkPixbuf *picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    gdk_pixbuf_fill(picture, 0x80808000);
    gchar *buffer = nullptr;
    gsize size = 0;
    gdk_pixbuf_save_to_buffer(picture, &buffer, &size, type, nullptr, nullptr);
    std::string out(buffer, size);
    g_free(buffer);
    g_object_unref(picture);
    return out;
}

// A baseline JPEG whose frame header claims a large size, cut a few bytes
// into its scan.
inline std::string jpeg_claiming(int width, int height)
{
    std::string jpeg = encoded(16, 16, "jpeg");
    const size_t sof = jpeg.find("\xFF\xC0");
    jpeg.replace(sof + 5, 2, be(uint32_t(height), 2));
    jpeg.replace(sof + 7, 2, be(uint32_t(width), 2));
    return jpeg.substr(0, jpeg.find("\xFF\xDA") + 20);
}

// A PNG whose header claims a large size, with one row of image data.
inline std::string png_claiming(int width, int height)
{
    const std::string ihdr = be(uint32_t(width), 4) + be(uint32_t(height), 4) + std::string("\x08\x02\x00\x00\x00", 5);
    // A stored zlib block of one filter byte and a few pixels.
    const std::string idat = std::string("\x78\x01\x01\x04\x00\xFB\xFF\x00\x00\x00\x00", 11);
    return std::string("\x89PNG\r\n\x1A\n", 8) + png_chunk("IHDR", ihdr) + png_chunk("IDAT", idat) +
           png_chunk("IEND", "");
}

// A GIF whose screen and image claim a large size, with no pixel data.
inline std::string gif_claiming(int width, int height)
{
    auto le16 = [](int v) { return std::string{char(v & 0xFF), char(v >> 8)}; };
    return "GIF89a" + le16(width) + le16(height) + std::string("\x00\x00\x00", 3) + "," + le16(0) + le16(0) +
           le16(width) + le16(height) + std::string("\x00\x02\x02\x4C\x01\x00;", 7);
}

} // namespace writer_claims
