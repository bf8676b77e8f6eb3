// SPDX-License-Identifier: LGPL-2.1-or-later
// Renders the bundled sample picture and wraps it as a QTIF file.
#include <cstdio>
#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "qtif-writer.h"

// Draws a 96 x 64 RGBA picture in memory, encodes it as PNG and writes it inside a QTIF file to
// the path given as the only argument. A wrong argument count exits with 2, a failed encode or
// write with 1.
int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "Usage: %s OUTPUT.qtif\n", argv[0]);
        return 2;
    }
    const int width = 96, height = 64;
    g_autoptr(GdkPixbuf) picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
    guint8 *pixels = gdk_pixbuf_get_pixels(picture);
    const int stride = gdk_pixbuf_get_rowstride(picture);
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            guint8 *p = pixels + y * stride + x * 4;
            const int dx = x - width / 2, dy = y - height / 2;
            // Strictly inside radius 24 of the centre (48, 32): on the middle row x = 71 is in the
            // disc, x = 72 is not.
            const bool disc = dx * dx + dy * dy < 24 * 24;
            p[0] = guint8(x * 255 / (width - 1));
            p[1] = guint8(y * 255 / (height - 1));
            p[2] = disc ? 255 : 64;
            p[3] = disc ? 255 : 160;
        }
    }

    gchar *png = nullptr;
    gsize png_size = 0;
    g_autoptr(GError) error = nullptr;
    if (!gdk_pixbuf_save_to_buffer(picture, &png, &png_size, "png", &error, "compression", "9", nullptr)) {
        std::fprintf(stderr, "%s: cannot encode the picture: %s\n", argv[0], error->message);
        return 1;
    }
    // The PNG is binary, so its length goes along; file() copies the bytes, which lets the buffer
    // be freed next.
    const std::string qtif = qtif_writer::file("png ", width, height, std::string_view(png, png_size));
    g_free(png);
    if (!g_file_set_contents(argv[1], qtif.data(), gssize(qtif.size()), &error)) {
        std::fprintf(stderr, "%s: %s\n", argv[0], error->message);
        return 1;
    }
    return 0;
}
