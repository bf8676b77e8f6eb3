// SPDX-License-Identifier: LGPL-2.1-or-later
// Encoding pictures and loading bytes through the host.
#include "host-calls.h"

#include <utility>

#include <gio/gio.h>

// Runs gdk-pixbuf loads and gathers each outcome in one Loaded record. File and stream loads fill
// in only the picture and the error. A load in pieces also connects three signal callbacks, which
// reach the same record through a Listener on the stack and log each notification as it arrives.
// The record then goes to the caller, whose copy frees the picture and error.
std::string encode(GdkPixbuf *picture, const char *type, const char *key, const char *value)
{
    g_autofree gchar *data = nullptr;
    gsize size = 0;
    if (!gdk_pixbuf_save_to_buffer(picture, &data, &size, type, nullptr, key, value, nullptr))
        return {};
    return std::string(data, size);
}

size_t Heard::count(const char *prefix) const
{
    size_t n = 0;
    // Searching back from position 0 can match only at the start of the text, so "prepared" also
    // counts "prepared with animation".
    for (const std::string &call : calls)
        n += call.rfind(prefix, 0) == 0;
    return n;
}

void Heard::note_size(int w, int h)
{
    calls.push_back("size " + std::to_string(w) + "x" + std::to_string(h));
    sizes++;
    width = w;
    height = h;
}

void Heard::note_update(int x, int y, int w, int h)
{
    calls.push_back("updated " + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(w) + "x" +
                    std::to_string(h));
    updated++;
    // Once set, this stays set: a size that arrives later does not clear it.
    updated_before_size = updated_before_size || sizes == 0;
    rows_shown = MAX(rows_shown, y + h);
}

Loaded &Loaded::operator=(Loaded &&other) noexcept
{
    if (this != &other) {
        static_cast<Heard &>(*this) = std::move(other);
        // Swapping hands any picture and error held here to `other`, whose destructor frees them.
        // The move constructor relies on both members starting out null.
        std::swap(image, other.image);
        std::swap(error, other.error);
    }
    return *this;
}

Loaded::~Loaded()
{
    g_clear_object(&image);
    g_clear_error(&error);
}

Loaded load_file(const std::string &path, int width, int height, bool keep_aspect)
{
    Loaded loaded;
    // One non-negative side is enough to scale: 40 and -1 fix the width and leave the height
    // unconstrained.
    loaded.image = width < 0 && height < 0
                       ? gdk_pixbuf_new_from_file(path.c_str(), &loaded.error)
                       : gdk_pixbuf_new_from_file_at_scale(path.c_str(), width, height, keep_aspect, &loaded.error);
    return loaded;
}

Loaded load_stream(std::string_view bytes, int width, int height, bool keep_aspect)
{
    Loaded loaded;
    // The stream borrows `bytes` and has no function to free them, so they must outlive the load.
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_data(bytes.data(), gssize(bytes.size()), nullptr);
    loaded.image = width < 0 && height < 0 ? gdk_pixbuf_new_from_stream(stream, nullptr, &loaded.error)
                                           : gdk_pixbuf_new_from_stream_at_scale(stream, width, height, keep_aspect,
                                                                                 nullptr, &loaded.error);
    return loaded;
}

namespace
{

struct Listener {
    Loaded *loaded;
    Ask ask;
};

void on_size(GdkPixbufLoader *loader, gint width, gint height, gpointer data)
{
    auto *listener = static_cast<Listener *>(data);
    listener->loaded->note_size(width, height);
    // Only the width is tested, so a height alone asks for nothing, while 0x0 is passed on.
    if (!listener->ask.early && listener->ask.width >= 0)
        gdk_pixbuf_loader_set_size(loader, listener->ask.width, listener->ask.height);
}

void on_prepared(GdkPixbufLoader *, gpointer data)
{
    Loaded *loaded = static_cast<Listener *>(data)->loaded;
    loaded->calls.push_back("prepared");
    loaded->prepared++;
}

void on_updated(GdkPixbufLoader *, gint x, gint y, gint width, gint height, gpointer data)
{
    static_cast<Listener *>(data)->loaded->note_update(x, y, width, height);
}

} // namespace

Loaded load_in_pieces(std::string_view bytes, const std::vector<size_t> &pieces, const char *type, Ask ask)
{
    Loaded loaded;
    Listener listener{&loaded, ask};
    g_autoptr(GdkPixbufLoader) loader =
        type != nullptr ? gdk_pixbuf_loader_new_with_type(type, &loaded.error) : gdk_pixbuf_loader_new();
    if (loader == nullptr)
        return loaded;
    if (ask.early)
        gdk_pixbuf_loader_set_size(loader, ask.width, ask.height);
    g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size), &listener);
    g_signal_connect(loader, "area-prepared", G_CALLBACK(on_prepared), &listener);
    g_signal_connect(loader, "area-updated", G_CALLBACK(on_updated), &listener);
    const auto *data = reinterpret_cast<const guchar *>(bytes.data());
    bool written = true;
    for (size_t at = 0, i = 0; written && at < bytes.size(); i++) {
        // Pieces {3, 5} over 10 bytes give writes of 3, 5 and 2.
        const size_t n = piece_size(pieces, i, bytes.size() - at);
        written = gdk_pixbuf_loader_write(loader, data + at, n, &loaded.error);
        at += n;
        loaded.rows_after_piece.push_back(loaded.rows_shown);
    }
    loaded.written = written;
    loaded.sizes_before_close = loaded.sizes;
    // After a failed write the error is already set, and a GError must not be set twice, so the
    // close reports none.
    gdk_pixbuf_loader_close(loader, written ? &loaded.error : nullptr);
    // Takes its own reference, since the loader is released on return.
    loaded.show(gdk_pixbuf_loader_get_pixbuf(loader));
    if (GdkPixbufFormat *format = gdk_pixbuf_loader_get_format(loader)) {
        g_autofree gchar *name = gdk_pixbuf_format_get_name(format);
        loaded.format = name;
    }
    // The handlers point at this frame's `listener`, so they must not outlive it.
    g_signal_handlers_disconnect_by_data(loader, &listener);
    return loaded;
}
