// SPDX-License-Identifier: LGPL-2.1-or-later
// qtif-convert: decodes any picture the host reads, QTIF included, and saves it as PNG.
#include <cstdio>

#include <gdk-pixbuf/gdk-pixbuf.h>

static int usage(const char *self, FILE *to)
{
    std::fprintf(to,
                 "Usage: %s INPUT OUTPUT.png\n"
                 "Decodes INPUT with gdk-pixbuf and saves the picture as PNG.\n",
                 self);
    return to == stdout ? 0 : 2;
}

int main(int argc, char **argv)
{
    if (argc == 2 && (g_str_equal(argv[1], "--help") || g_str_equal(argv[1], "-h")))
        return usage(argv[0], stdout);
    if (argc != 3)
        return usage(argv[0], stderr);
    const char *input = argv[1], *output = argv[2];

    g_autoptr(GError) error = nullptr;
    g_autoptr(GdkPixbuf) picture = gdk_pixbuf_new_from_file(input, &error);
    if (picture == nullptr) {
        std::fprintf(stderr, "%s: cannot read %s: %s\n", argv[0], input, error->message);
        return 1;
    }
    // A picture can come back with an error beside it when the file is cut short.
    if (error != nullptr)
        std::fprintf(stderr, "%s: warning: %s: %s\n", argv[0], input, error->message);
    g_clear_error(&error);

    if (!gdk_pixbuf_save(picture, output, "png", &error, nullptr)) {
        std::fprintf(stderr, "%s: cannot write %s: %s\n", argv[0], output, error->message);
        return 1;
    }
    GdkPixbufFormat *format = gdk_pixbuf_get_file_info(input, nullptr, nullptr);
    g_autofree gchar *name = format != nullptr ? gdk_pixbuf_format_get_name(format) : g_strdup("unknown");
    std::printf("%s: %s image, %dx%d, saved as %s\n", input, name, gdk_pixbuf_get_width(picture),
                gdk_pixbuf_get_height(picture), output);
    return 0;
}
