// SPDX-License-Identifier: LGPL-2.1-or-later
// Writes the fuzz targets' seed corpus: small QTIF files of every shape the
// module meets, each followed by a cutting plan for the incremental target.
#include <cstdio>
#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "qtif-writer.h"

namespace qt = qtif_writer;

static std::string encode(int width, int height, const char *type)
{
    g_autoptr(GdkPixbuf) picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    gdk_pixbuf_fill(picture, 0x3366ccff);
    gchar *data = nullptr;
    gsize size = 0;
    if (!gdk_pixbuf_save_to_buffer(picture, &data, &size, type, nullptr, nullptr))
        return {};
    std::string bytes(data, size);
    g_free(data);
    return bytes;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "Usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::string png = encode(8, 6, "png"), jpeg = encode(8, 6, "jpeg"), bmp = encode(4, 3, "bmp");
    std::string nine;
    for (int i = 0; i < 9; i++)
        nine += qt::atom("free", std::string(size_t(i), 'x'));
    const std::string plan = std::string("\x01\x07\x00\x09\x81", 5) + "\x05";
    const struct {
        const char *name;
        std::string bytes;
    } seeds[] = {
        {"canonical-png", qt::file("png ", 8, 6, png)},
        {"image-data-only-jpeg", qt::atom("idat", jpeg)},
        {"bmp", qt::file("BMPf", 4, 3, bmp)},
        {"tenth-atom", nine + qt::atom("idat", png)},
        {"two-images", qt::atom("idat", png) + qt::atom("idat", jpeg)},
        {"nested", qt::atom("idat", qt::atom("idat", png))},
        {"empty-image-data", qt::atom("idat", "")},
        {"size-limit", qt::atom_sized(3, "idat", png)},
        {"cut", qt::file("png ", 8, 6, png).substr(0, 120)},
    };
    for (const auto &seed : seeds) {
        const std::string path = std::string(argv[1]) + "/seed-" + seed.name;
        const std::string bytes = seed.bytes + plan;
        if (!g_file_set_contents(path.c_str(), bytes.data(), gssize(bytes.size()), nullptr)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
