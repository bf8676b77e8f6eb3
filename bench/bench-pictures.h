// SPDX-License-Identifier: LGPL-2.1-or-later
// The pictures the benchmarks load, and their loads through a
// GdkPixbufLoader with nothing connected to its signals.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace bench_pictures
{

// The file `name` in `dir`, holding `bytes`; the benchmark ends where it cannot be written.
inline std::string save(const std::string &dir, const std::string &name, const std::string &bytes)
{
    const std::string path = dir + "/" + name;
    if (!g_file_set_contents(path.c_str(), bytes.data(), gssize(bytes.size()), nullptr)) {
        std::fprintf(stderr, "cannot write %s\n", path.c_str());
        std::exit(1);
    }
    return path;
}

// Smooth shapes with a little grain, so that JPEG and PNG behave as on photographs.
inline GdkPixbuf *render(int width, int height, double grain)
{
    GdkPixbuf *pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    guint8 *pixels = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    guint32 seed = 1;
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            seed = seed * 1103515245u + 12345u;
            const double noise = grain * (double(seed >> 24) - 128.0);
            const double u = double(x) / width, v = double(y) / height;
            guint8 *p = pixels + y * stride + x * 3;
            p[0] = guint8(std::clamp(128 + 100 * std::sin(u * 9 + v * 3) + noise, 0.0, 255.0));
            p[1] = guint8(std::clamp(128 + 90 * std::cos(v * 7 - u * 2) + noise, 0.0, 255.0));
            p[2] = guint8(std::clamp(128 + 80 * std::sin((u + v) * 13) + noise, 0.0, 255.0));
        }
    }
    return pixbuf;
}

// The picture's rows as an uncompressed 24-bit QTIF payload, which the
// module draws itself: R, G, B, each row padded to an even length.
inline std::string raw_rows(GdkPixbuf *pixbuf)
{
    const int width = gdk_pixbuf_get_width(pixbuf), height = gdk_pixbuf_get_height(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    const size_t row = size_t(width) * 3, padded = (row + 1) & ~size_t(1);
    std::string rows(padded * size_t(height), '\0');
    for (int y = 0; y < height; y++)
        std::memcpy(&rows[size_t(y) * padded], gdk_pixbuf_read_pixels(pixbuf) + y * stride, row);
    return rows;
}

// Closes a loader whose writes went as `written` says: its picture, with a
// reference of the caller's, or NULL.
inline GdkPixbuf *close_loader(GdkPixbufLoader *loader, bool written)
{
    const bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf *pixbuf = closed && written ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf != nullptr)
        g_object_ref(pixbuf);
    g_object_unref(loader);
    return pixbuf;
}

// An empty type lets the loader recognise the format itself. No signal
// handler is connected: marshalling them would add the same cost to both
// sides of every ratio.
inline GdkPixbuf *load_in_pieces(const std::string &type, const std::string &bytes, size_t piece)
{
    GdkPixbufLoader *loader =
        type.empty() ? gdk_pixbuf_loader_new() : gdk_pixbuf_loader_new_with_type(type.c_str(), nullptr);
    const guchar *data = reinterpret_cast<const guchar *>(bytes.data());
    bool ok = true;
    for (size_t at = 0; ok && at < bytes.size(); at += piece)
        ok = gdk_pixbuf_loader_write(loader, data + at, std::min(piece, bytes.size() - at), nullptr);
    return close_loader(loader, ok);
}

} // namespace bench_pictures
