// SPDX-License-Identifier: LGPL-2.1-or-later
// Reads an input once, and recognises it as the host's own loaders do.
#include "convert-input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <gio/gio.h>

#include "qtif-codes.h"
#include "qtif-i18n.h"
#include "qtif-reader.h"
#include "qtif-signatures.h"

namespace
{

// Enough for the host to pick a module, as its own loaders read.
constexpr gsize SNIFF_LENGTH = 4096;

bool read_whole(int fd, std::string *data)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        data->append(buffer, gsize(n));
    }
}

// The input read in order, from its start, by the module's reader.
struct Cursor {
    const Source *source;
    guint64 at;
};

// A failed read ends the data, as a file cut there would.
gboolean cursor_read(gpointer data, guint8 *buffer, gsize want, gsize *got, GError **)
{
    auto *cursor = static_cast<Cursor *>(data);
    const gssize n = cursor->source->read_at(cursor->at, buffer, want);
    *got = n > 0 ? gsize(n) : 0;
    cursor->at += *got;
    return TRUE;
}

gboolean cursor_skip(gpointer data, guint32 count, GError **)
{
    static_cast<Cursor *>(data)->at += count;
    return TRUE;
}

// The atoms as the module walks them: the first description and the first
// image data within the atom budget, or the module's reason for refusing.
void read_atoms(Reading *r)
{
    Cursor cursor = {&r->source, 0};
    const QtifSource source = {cursor_read, cursor_skip, nullptr, &cursor};
    g_auto(QtifReading) reading = {};
    g_autoptr(GError) error = nullptr;
    r->has_image_data = qtif_read_atoms(&source, &reading, &error);
    // A description cut short still names its codec, which the report gives.
    r->has_codec = reading.has_codec;
    r->codec = reading.codec;
    r->payload_offset = reading.payload_offset;
    r->payload_length = reading.payload_length;
    if (error != nullptr)
        r->no_image_data = error->message;
}

Result failed_or_skipped(const Task &task, const std::string &message)
{
    return make_result(task.found ? Outcome::skipped : Outcome::failed, message);
}

// The host's own texts that put the file's name around a reason, with the
// text that replaces each; "" keeps the reason alone. The converter names
// the file at the head of its line already.
struct NameWrapper {
    const char *format; // the name's %s comes first
    const char *instead;
};
const NameWrapper NAME_WRAPPERS[] = {
    {"Failed to load image \u201c%s\u201d: %s", ""},
    {"Failed to open file \u201c%s\u201d: %s", ""},
    {"Couldn\u2019t recognize the image file format for file \u201c%s\u201d", "Unrecognized image file format"},
};

// The host's message less the file's name, as it would say it of a nameless
// stream; unchanged where no wrapper fits, a translation's among them.
std::string without_file_name(const std::string &path, const std::string &message)
{
    g_autofree gchar *name = g_filename_display_name(path.c_str());
    for (const NameWrapper &wrapper : NAME_WRAPPERS) {
        const std::string format = g_dgettext("gdk-pixbuf", wrapper.format);
        const size_t first = format.find("%s");
        const size_t second = first == std::string::npos ? first : format.find("%s", first + 2);
        if (first == std::string::npos || format.find('%', first + 2) != second)
            continue;
        const std::string head = format.substr(0, first) + name + format.substr(first + 2, second - first - 2);
        const std::string tail = second == std::string::npos ? "" : format.substr(second + 2);
        if (second == std::string::npos && message == head)
            return g_dgettext("gdk-pixbuf", wrapper.instead);
        if (second != std::string::npos && message.size() >= head.size() + tail.size() &&
            message.compare(0, head.size(), head) == 0 &&
            message.compare(message.size() - tail.size(), tail.size(), tail) == 0)
            return message.substr(head.size(), message.size() - head.size() - tail.size());
    }
    return message;
}

void on_size_prepared(GdkPixbufLoader *, gint width, gint height, gpointer data)
{
    auto *probe = static_cast<Probe *>(data);
    probe->width = width;
    probe->height = height;
}

} // namespace

Source::~Source()
{
    if (fd >= 0)
        close(fd);
}

gssize Source::read_at(guint64 offset, void *buffer, gsize length) const
{
    if (in_memory) {
        if (offset >= data.size())
            return 0;
        const gsize n = MIN(length, gsize(data.size() - offset));
        std::memcpy(buffer, data.data() + offset, n);
        return gssize(n);
    }
    gsize done = 0;
    while (done < length) {
        const ssize_t n = pread(fd, static_cast<char *>(buffer) + done, length - done, off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += gsize(n);
    }
    return gssize(done);
}

bool source_open(Source *source, const std::string &path, int *error)
{
    if (path == "-") {
        source->in_memory = true;
        if (!read_whole(STDIN_FILENO, &source->data)) {
            *error = errno;
            return false;
        }
        source->size = source->data.size();
        return true;
    }
    source->fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (source->fd < 0 || fstat(source->fd, &st) != 0) {
        *error = errno;
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        *error = EISDIR;
        return false;
    }
    source->size = guint64(st.st_size);
    if (!S_ISREG(st.st_mode)) {
        source->in_memory = true;
        if (!read_whole(source->fd, &source->data)) {
            *error = errno;
            return false;
        }
        source->size = source->data.size();
    }
    return true;
}

GdkPixbuf *load_picture(const std::string &path, const Source &source, GError **error)
{
    if (!source.in_memory) {
        GdkPixbuf *picture = gdk_pixbuf_new_from_file(path.c_str(), error);
        if (error != nullptr && *error != nullptr) {
            const std::string reason = without_file_name(path, (*error)->message);
            g_free((*error)->message);
            (*error)->message = g_strdup(reason.c_str());
        }
        return picture;
    }
    g_autoptr(GInputStream) stream =
        g_memory_input_stream_new_from_data(source.data.data(), gssize(source.data.size()), nullptr);
    return gdk_pixbuf_new_from_stream(stream, nullptr, error);
}

Probe probe_picture(const Source &source, guint64 offset, guint64 length)
{
    Probe probe;
    g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new();
    g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), &probe);
    g_autoptr(GError) error = nullptr;
    guint8 buffer[QTIF_READ_CHUNK];
    for (guint64 done = 0; done < length && probe.width == 0 && error == nullptr;) {
        const gssize n = source.read_at(offset + done, buffer, gsize(MIN(guint64(sizeof buffer), length - done)));
        if (n <= 0 || !gdk_pixbuf_loader_write(loader, buffer, gsize(n), &error))
            break;
        done += guint64(n);
    }
    probe.format = gdk_pixbuf_loader_get_format(loader);
    // Closing a loader that has failed already would only repeat the error.
    gdk_pixbuf_loader_close(loader, error == nullptr && probe.width == 0 ? &error : nullptr);
    if (probe.format == nullptr)
        probe.format = gdk_pixbuf_loader_get_format(loader);
    if (error != nullptr)
        probe.error = error->message;
    return probe;
}

std::string format_name(GdkPixbufFormat *format)
{
    g_autofree gchar *name = gdk_pixbuf_format_get_name(format);
    return name;
}

// As the host's own loaders choose, by the MIME type that the shared MIME
// database sniffs, with the name where the content leaves it in doubt. (The
// host built with GIO's sniffing, as on Linux, does not consult the formats'
// signatures.)
GdkPixbufFormat *recognise(const char *name, const guint8 *data, gsize length)
{
    static GSList *formats = gdk_pixbuf_get_formats();
    gboolean uncertain = FALSE;
    g_autofree gchar *type = g_content_type_guess(nullptr, data, length, &uncertain);
    if ((uncertain || g_str_equal(type, "text/plain") || g_str_equal(type, "application/gzip")) && name != nullptr) {
        g_free(type);
        type = g_content_type_guess(name, data, length, nullptr);
    }
    for (GSList *l = formats; l; l = l->next) {
        auto *format = static_cast<GdkPixbufFormat *>(l->data);
        if (gdk_pixbuf_format_is_disabled(format))
            continue;
        g_auto(GStrv) types = gdk_pixbuf_format_get_mime_types(format);
        for (gchar **t = types; t && *t; t++) {
            g_autofree gchar *content_type = g_content_type_from_mime_type(*t);
            if (content_type != nullptr && g_content_type_equals(content_type, type))
                return format;
        }
    }
    return nullptr;
}

std::string fourcc_text(guint32 codec)
{
    gchar text[5];
    qtif_fourcc_text(codec, text);
    return text;
}

std::string codec_label(guint32 codec)
{
    const gchar *name = qtif_codec_common_name(codec);
    return "'" + fourcc_text(codec) + "'" + (name ? std::string(" (") + name + ")" : std::string());
}

guint64 Reading::missing() const
{
    const guint64 end = payload_offset + payload_length;
    return has_image_data && end > source.size ? end - source.size : 0;
}

gboolean read_input(const Task &task, const Settings &settings, Reading *r, Result *result)
{
    Source &source = r->source;
    int open_error = 0;
    if (!source_open(&source, task.input, &open_error)) {
        if (task.input == "-")
            *result =
                make_result(Outcome::failed, printed(_("cannot read standard input: %s"), g_strerror(open_error)));
        else if (open_error == EISDIR)
            *result = make_result(Outcome::failed, _("is a folder (-r converts the files in it)"));
        else if (open_error == ENOENT && task.found)
            *result = make_result(Outcome::skipped, _("vanished during the run"));
        else
            *result = make_result(Outcome::failed, g_strerror(open_error));
        return FALSE;
    }

    guint8 head[SNIFF_LENGTH];
    const gssize n = source.read_at(0, head, sizeof head);
    if (n < 0) {
        *result = make_result(Outcome::failed, g_strerror(errno));
        return FALSE;
    }
    // No bytes at all leave the name to say what the file would be.
    r->format = recognise(task.input == "-" ? nullptr : task.input.c_str(), n > 0 ? head : nullptr, gsize(n));
    result->format = r->format ? format_name(r->format) : "";
    // The module's own signatures: without the MIME data that this project
    // installs, the host knows some QTIF layouts only by a .qtif name.
    const bool qtif_atoms = n > 0 && qtif_is_qtif_file(head, gsize(n));
    r->qtif = result->format == "qtif" || (r->format == nullptr && qtif_atoms && settings.extract);
    if (r->qtif)
        result->format = "qtif";
    // A file that is named outright goes to the host even so, which says why it fails.
    if (r->format == nullptr && task.found && !r->qtif) {
        *result = make_result(Outcome::skipped, qtif_atoms ? _("not a picture that gdk-pixbuf recognises, though it "
                                                               "looks like QTIF: the MIME data of qtif-pixbuf-loader "
                                                               "would make it one")
                                                           : _("not a picture that gdk-pixbuf reads"));
        return FALSE;
    }
    if (!r->qtif && (settings.only_qtif || settings.extract)) {
        const std::string format = result->format;
        *result = settings.only_qtif ? make_result(Outcome::skipped, _("not a QTIF file"))
                                     : failed_or_skipped(task, _("not a QTIF file: there is no image data to extract"));
        result->format = format;
        return FALSE;
    }
    // Bytes alone cannot tell the host anything of an empty file; its name
    // says it is a picture, or it was named outright.
    if (source.size == 0 && task.input != "-") {
        const std::string format = result->format;
        *result = make_result(Outcome::failed, _("the file is empty"));
        result->format = format;
        return FALSE;
    }
    if (!r->qtif)
        return TRUE;

    read_atoms(r);
    if (r->has_codec)
        result->codec = fourcc_text(r->codec);
    if (r->has_image_data) {
        guint8 payload_head[SNIFF_LENGTH];
        const gssize got =
            source.read_at(r->payload_offset, payload_head, MIN(gsize(r->payload_length), sizeof payload_head));
        if (got > 0)
            r->payload_format = recognise(nullptr, payload_head, gsize(got));
        if (r->payload_format != nullptr)
            result->picture = format_name(r->payload_format);
    }
    return TRUE;
}
