// SPDX-License-Identifier: LGPL-2.1-or-later
// Encoding pictures and loading bytes through the host.
#include "host-calls.h"

std::string encode(GdkPixbuf *picture, const char *type, const char *key, const char *value)
{
    Owned<char> data;
    gsize size = 0;
    if (!gdk_pixbuf_save_to_buffer(picture, data.out(), &size, type, nullptr, key, value, nullptr))
        return {};
    return std::string(data.get(), size);
}

static void on_size(GdkPixbufLoader *, gint width, gint height, gpointer data)
{
    auto *loaded = static_cast<Loaded *>(data);
    loaded->sizes++;
    loaded->width = width;
    loaded->height = height;
}

static void on_prepared(GdkPixbufLoader *, gpointer data)
{
    static_cast<Loaded *>(data)->prepared++;
}

static void on_updated(GdkPixbufLoader *, gint, gint, gint, gint, gpointer data)
{
    static_cast<Loaded *>(data)->updated++;
}

Loaded load_in_pieces(std::string_view bytes, const std::vector<size_t> &pieces, const char *type)
{
    Loaded loaded;
    auto loader =
        adopt(type != nullptr ? gdk_pixbuf_loader_new_with_type(type, loaded.error.out()) : gdk_pixbuf_loader_new());
    if (loader == nullptr)
        return loaded;
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size), &loaded);
    g_signal_connect(loader.get(), "area-prepared", G_CALLBACK(on_prepared), &loaded);
    g_signal_connect(loader.get(), "area-updated", G_CALLBACK(on_updated), &loaded);
    const auto *data = reinterpret_cast<const guchar *>(bytes.data());
    bool written = true;
    for (size_t at = 0, i = 0; written && at < bytes.size(); i++) {
        const size_t want = pieces.empty() || pieces[i % pieces.size()] == 0 ? bytes.size() : pieces[i % pieces.size()];
        const size_t n = MIN(want, bytes.size() - at);
        written = gdk_pixbuf_loader_write(loader, data + at, n, loaded.error.out());
        at += n;
    }
    loaded.written = written;
    gdk_pixbuf_loader_close(loader, written ? loaded.error.out() : nullptr);
    loaded.image = owned_ref(gdk_pixbuf_loader_get_pixbuf(loader));
    if (GdkPixbufFormat *format = gdk_pixbuf_loader_get_format(loader))
        loaded.format = Owned<char>(gdk_pixbuf_format_get_name(format)).get();
    return loaded;
}
