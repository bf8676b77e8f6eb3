// SPDX-License-Identifier: LGPL-2.1-or-later
#include "module-slots.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include "harness.h"

void *module_symbol(const char *name)
{
    // The same handle as the host's, once it has loaded the module; the host
    // never unloads a module, and neither does this.
    static void *const handle = dlopen(built_module_path(), RTLD_NOW | RTLD_LOCAL);
    void *symbol = handle != nullptr ? dlsym(handle, name) : nullptr;
    if (symbol == nullptr)
        ADD_FAILURE() << "the built module has no " << name << ": " << dlerror();
    return symbol;
}

const GdkPixbufModule &module_slots()
{
    static const GdkPixbufModule slots = [] {
        GdkPixbufModule module = {};
        if (auto fill_vtable = reinterpret_cast<void (*)(GdkPixbufModule *)>(module_symbol("fill_vtable")))
            fill_vtable(&module);
        return module;
    }();
    return slots;
}

Loaded slot_load(FILE *f)
{
    Loaded loaded;
    loaded.image = module_slots().load(f, &loaded.error);
    EXPECT_EQ(loaded.image == nullptr, loaded.error != nullptr) << "whole file: a verdict with an error, or neither";
    return loaded;
}

Loaded slot_load(std::string_view bytes, long *position)
{
    FILE *f = temp_file_stream(bytes);
    Loaded loaded = slot_load(f);
    if (position != nullptr)
        *position = std::ftell(f);
    std::rewind(f);
    g_autoptr(GdkPixbuf) again = module_slots().load(f, nullptr);
    EXPECT_EQ(again != nullptr, loaded.image != nullptr) << "whole file, without an error location";
    std::fclose(f);
    return loaded;
}

namespace
{

struct Listener {
    Loaded *loaded;
    Ask ask;
};

void on_size(gint *width, gint *height, gpointer data)
{
    auto *listener = static_cast<Listener *>(data);
    listener->loaded->sizes++;
    listener->loaded->width = *width;
    listener->loaded->height = *height;
    if (listener->ask.width >= 0) {
        *width = listener->ask.width;
        *height = listener->ask.height;
    }
}

void on_prepared(GdkPixbuf *picture, GdkPixbufAnimation *, gpointer data)
{
    Loaded *loaded = static_cast<Listener *>(data)->loaded;
    loaded->prepared++;
    loaded->show(picture);
}

void on_updated(GdkPixbuf *picture, int, int y, int, int height, gpointer data)
{
    Loaded *loaded = static_cast<Listener *>(data)->loaded;
    loaded->updated++;
    loaded->updated_before_size = loaded->updated_before_size || loaded->sizes == 0;
    loaded->rows_shown = MAX(loaded->rows_shown, y + height);
    loaded->show(picture);
}

} // namespace

Loaded slot_load_in_pieces(std::string_view bytes, const std::vector<size_t> &pieces, Ask ask)
{
    Loaded loaded;
    Listener listener{&loaded, ask};
    const GdkPixbufModule &slots = module_slots();
    gpointer context = slots.begin_load(on_size, on_prepared, on_updated, &listener, &loaded.error);
    EXPECT_NE(context, nullptr) << "begin_load";
    EXPECT_EQ(context == nullptr, loaded.error != nullptr) << "begin_load";
    if (context == nullptr)
        return loaded;
    bool written = true;
    for (size_t at = 0, i = 0; written && at < bytes.size(); i++) {
        const size_t n = piece_size(pieces, i, bytes.size() - at);
        written =
            slots.load_increment(context, reinterpret_cast<const guchar *>(bytes.data() + at), guint(n), &loaded.error);
        EXPECT_EQ(written, loaded.error == nullptr) << "load_increment at " << at;
        at += n;
        loaded.rows_after_piece.push_back(loaded.rows_shown);
    }
    loaded.written = written;
    loaded.sizes_before_close = loaded.sizes;
    if (!written) {
        g_autoptr(GError) again = nullptr;
        g_autoptr(GError) stop_error = nullptr;
        // Each with the failure's own error again.
        const GError *failure = loaded.error;
        EXPECT_FALSE(slots.load_increment(context, reinterpret_cast<const guchar *>("more"), 4, &again));
        EXPECT_TRUE(has_error(again, failure->domain, failure->code, failure->message))
            << "load_increment after the failure";
        EXPECT_FALSE(slots.stop_load(context, &stop_error));
        EXPECT_TRUE(has_error(stop_error, failure->domain, failure->code, failure->message))
            << "stop_load after the failure";
        return loaded;
    }
    const gboolean stopped = slots.stop_load(context, &loaded.error);
    EXPECT_EQ(bool(stopped), loaded.error == nullptr) << "stop_load";
    return loaded;
}
