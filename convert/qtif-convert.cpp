// SPDX-License-Identifier: LGPL-2.1-or-later
// qtif-convert: converts pictures that the host reads, QTIF included, into a
// format it writes, and explains QTIF files that will not load.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "qtif-container.h"

namespace
{

const char *program = "qtif-convert";

gchar *output_dir = nullptr;
gchar *output_file = nullptr;
gchar *format_name = nullptr;
gboolean info = FALSE;
gboolean quiet = FALSE;
gboolean version = FALSE;
gchar **inputs = nullptr;

const GOptionEntry options[] = {
    {"output-dir", 'o', 0, G_OPTION_ARG_FILENAME, &output_dir, "Write converted files into DIR", "DIR"},
    {"output", 'O', 0, G_OPTION_ARG_FILENAME, &output_file, "Write the one converted file to FILE", "FILE"},
    {"format", 'f', 0, G_OPTION_ARG_STRING, &format_name, "Output format (default: png)", "FORMAT"},
    {"info", 'i', 0, G_OPTION_ARG_NONE, &info, "Describe each file's atoms and picture instead", nullptr},
    {"quiet", 'q', 0, G_OPTION_ARG_NONE, &quiet, "Print no progress line", nullptr},
    {"version", 'V', 0, G_OPTION_ARG_NONE, &version, "Print the version and exit", nullptr},
    {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &inputs, nullptr, "FILE..."},
    {},
};

// The formats the host can write, by name.
std::vector<GdkPixbufFormat *> writable_formats()
{
    std::vector<GdkPixbufFormat *> found;
    GSList *formats = gdk_pixbuf_get_formats();
    for (GSList *l = formats; l; l = l->next) {
        auto *format = static_cast<GdkPixbufFormat *>(l->data);
        if (gdk_pixbuf_format_is_writable(format))
            found.push_back(format);
    }
    g_slist_free(formats);
    return found;
}

std::string format_names(const std::vector<GdkPixbufFormat *> &formats)
{
    std::string names;
    for (GdkPixbufFormat *format : formats) {
        g_autofree gchar *name = gdk_pixbuf_format_get_name(format);
        names += (names.empty() ? "" : ", ") + std::string(name);
    }
    return names;
}

// Clears the progress line before anything else is printed.
bool progress_shown = false;

void clear_progress()
{
    if (progress_shown)
        std::fputs("\r\033[K", stderr);
    progress_shown = false;
}

void fail(const char *file, const char *message)
{
    clear_progress();
    std::fprintf(stderr, "%s: %s: %s\n", program, file, message);
}

std::string output_path_for(const char *input, const char *extension)
{
    if (output_file != nullptr)
        return output_file;
    g_autofree gchar *base = g_path_get_basename(input);
    if (gchar *dot = std::strrchr(base, '.'); dot != nullptr && dot != base)
        *dot = '\0';
    g_autofree gchar *dir = output_dir ? g_strdup(output_dir) : g_path_get_dirname(input);
    g_autofree gchar *name = g_strconcat(base, ".", extension, nullptr);
    g_autofree gchar *path = g_build_filename(dir, name, nullptr);
    return path;
}

bool same_file(const char *a, const char *b)
{
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool convert(const char *input, GdkPixbufFormat *format)
{
    g_autoptr(GError) error = nullptr;
    int width = 0, height = 0;
    GdkPixbufFormat *source = gdk_pixbuf_get_file_info(input, &width, &height);
    g_autoptr(GdkPixbuf) picture = gdk_pixbuf_new_from_file(input, &error);
    if (picture == nullptr) {
        fail(input, error->message);
        return false;
    }
    // A picture can come back with an error beside it when the file is cut short.
    if (error != nullptr) {
        clear_progress();
        std::fprintf(stderr, "%s: warning: %s: %s\n", program, input, error->message);
        g_clear_error(&error);
    }

    g_autofree gchar *type = gdk_pixbuf_format_get_name(format);
    g_auto(GStrv) extensions = gdk_pixbuf_format_get_extensions(format);
    const std::string output = output_path_for(input, extensions && extensions[0] ? extensions[0] : type);
    if (same_file(input, output.c_str())) {
        fail(input, ("would overwrite itself as " + output).c_str());
        return false;
    }
    if (!gdk_pixbuf_save(picture, output.c_str(), type, &error, nullptr)) {
        fail(input, error->message);
        return false;
    }
    g_autofree gchar *source_name = source ? gdk_pixbuf_format_get_name(source) : g_strdup("unknown");
    clear_progress();
    std::printf("%s: %s image, %dx%d, saved as %s\n", input, source_name, gdk_pixbuf_get_width(picture),
                gdk_pixbuf_get_height(picture), output.c_str());
    return true;
}

std::string printable_tag(const guint8 tag[4])
{
    std::string out;
    for (int i = 0; i < 4; i++) {
        if (g_ascii_isprint(tag[i]) && tag[i] != '"' && tag[i] != '\\') {
            out += char(tag[i]);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", tag[i]);
            out += hex;
        }
    }
    return out;
}

void on_size_prepared(GdkPixbufLoader *, gint width, gint height, gpointer data)
{
    auto *size = static_cast<int *>(data);
    size[0] = width;
    size[1] = height;
}

// What the host makes of a picture's first bytes: its format and size.
void describe_picture(FILE *f, guint32 length)
{
    g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new();
    int size[2] = {0, 0};
    g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), size);
    g_autoptr(GError) error = nullptr;
    guint8 buffer[QTIF_READ_CHUNK];
    for (guint32 left = length; left > 0 && size[0] == 0 && error == nullptr;) {
        const gsize n = fread(buffer, 1, MIN(gsize(left), sizeof buffer), f);
        if (n == 0 || !gdk_pixbuf_loader_write(loader, buffer, n, &error))
            break;
        left -= guint32(n);
    }
    GdkPixbufFormat *format = gdk_pixbuf_loader_get_format(loader);
    if (error == nullptr && size[0] == 0)
        gdk_pixbuf_loader_close(loader, &error);
    else
        gdk_pixbuf_loader_close(loader, nullptr);
    format = format ? format : gdk_pixbuf_loader_get_format(loader);
    if (format != nullptr && size[0] > 0) {
        g_autofree gchar *name = gdk_pixbuf_format_get_name(format);
        std::printf("  picture: %s, %dx%d\n", name, size[0], size[1]);
    } else {
        std::printf("  picture: not one the host reads (%s)\n", error ? error->message : "no data");
    }
}

// Lists the atoms with the module's own header steps, then asks the host.
bool describe(const char *path)
{
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr) {
        fail(path, g_strerror(errno));
        return false;
    }
    struct stat st = {};
    fstat(fileno(f), &st);
    const long long file_size = st.st_size;

    std::printf("%s:\n", path);
    long long offset = 0;
    int atom = 0, picture_atom = 0;
    for (; atom < 1000; atom++) {
        QtifAtomHeader header;
        if (fread(&header, 1, sizeof header, f) != sizeof header)
            break;
        const guint32 length = qtif_atom_payload_length(&header);
        const guint32 size = length + 8;
        std::printf("  offset %lld: \"%s\", size %u", offset, printable_tag(header.tag).c_str(), size);
        g_autoptr(GError) error = nullptr;
        if (!qtif_atom_within_limit(length, &error)) {
            std::printf(": %s\n", error->message);
            atom++;
            break;
        }
        const bool image_data = qtif_atom_is_image_data(&header) && picture_atom == 0;
        if (offset + 8 + length > file_size)
            std::printf(", cut short by %lld bytes", offset + 8 + length - file_size);
        std::printf("%s\n", image_data ? "  <- the picture" : "");
        if (image_data) {
            picture_atom = atom + 1;
            const long payload = std::ftell(f);
            describe_picture(f, length);
            std::fseek(f, payload, SEEK_SET);
        }
        if (std::fseek(f, long(length), SEEK_CUR) != 0)
            break;
        offset += 8 + length;
    }
    std::fclose(f);

    if (picture_atom == 0)
        std::printf("  no image-data atom\n");
    else if (picture_atom > QTIF_ATOM_BUDGET)
        std::printf("  the picture is atom %d, past the %d atoms that are examined\n", picture_atom, QTIF_ATOM_BUDGET);

    g_autoptr(GError) error = nullptr;
    g_autoptr(GdkPixbuf) picture = gdk_pixbuf_new_from_file(path, &error);
    if (picture != nullptr)
        std::printf("  loads: yes, %dx%d\n", gdk_pixbuf_get_width(picture), gdk_pixbuf_get_height(picture));
    else
        std::printf("  loads: no: %s\n", error ? error->message : "unknown reason");
    return picture != nullptr;
}

} // namespace

int main(int argc, char **argv)
{
    program = g_path_get_basename(argv[0]);
    g_autoptr(GOptionContext) context = g_option_context_new(nullptr);
    g_option_context_add_main_entries(context, options, nullptr);
    g_option_context_set_summary(context, "Converts pictures that gdk-pixbuf reads, QuickTime still images (QTIF)\n"
                                          "included, into a format it writes: PNG unless told otherwise.\n"
                                          "Each FILE becomes a file of the same name beside it, or in DIR.");
    g_option_context_set_description(context, "Exit status: 0 when every file succeeded, 1 when any failed, "
                                              "2 for a usage error.");
    g_autoptr(GError) error = nullptr;
    if (!g_option_context_parse(context, &argc, &argv, &error)) {
        std::fprintf(stderr, "%s: %s (see --help)\n", program, error->message);
        return 2;
    }
    if (version) {
        std::printf("qtif-convert %s\n", QTIF_VERSION);
        return 0;
    }
    const guint count = inputs ? g_strv_length(inputs) : 0;
    if (count == 0) {
        std::fprintf(stderr, "%s: no FILE given (see --help)\n", program);
        return 2;
    }
    if (output_file != nullptr && (count > 1 || output_dir != nullptr)) {
        std::fprintf(stderr, "%s: --output takes one FILE and no --output-dir\n", program);
        return 2;
    }

    if (info) {
        bool all = true;
        for (guint i = 0; i < count; i++)
            all = describe(inputs[i]) && all;
        return all ? 0 : 1;
    }

    const std::vector<GdkPixbufFormat *> formats = writable_formats();
    GdkPixbufFormat *format = nullptr;
    for (GdkPixbufFormat *candidate : formats) {
        g_autofree gchar *name = gdk_pixbuf_format_get_name(candidate);
        if (g_ascii_strcasecmp(name, format_name ? format_name : "png") == 0)
            format = candidate;
    }
    if (format == nullptr) {
        std::fprintf(stderr, "%s: cannot write \"%s\"; the host writes: %s\n", program,
                     format_name ? format_name : "png", format_names(formats).c_str());
        return 2;
    }
    if (output_dir != nullptr && g_mkdir_with_parents(output_dir, 0755) != 0) {
        std::fprintf(stderr, "%s: cannot create %s: %s\n", program, output_dir, g_strerror(errno));
        return 1;
    }

    const bool progress = !quiet && count > 1 && isatty(STDERR_FILENO);
    guint failed = 0;
    for (guint i = 0; i < count; i++) {
        if (progress) {
            g_autofree gchar *name = g_path_get_basename(inputs[i]);
            std::fprintf(stderr, "\r\033[K[%u/%u] %s", i + 1, count, name);
            progress_shown = true;
        }
        failed += !convert(inputs[i], format);
    }
    clear_progress();
    if (failed > 0 && count > 1)
        std::fprintf(stderr, "%s: %u of %u files failed\n", program, failed, count);
    return failed ? 1 : 0;
}
