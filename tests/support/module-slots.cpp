// SPDX-License-Identifier: LGPL-2.1-or-later
#include "module-slots.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include "harness.h"

// Drives the built module's load functions directly and checks their results as it goes.
// module_symbol() opens the module once, module_slots() fills one table from it, and the load
// helpers call through that table. The callbacks get the SlotLoad as their data and write what
// they hear into its Loaded, which slot_load_in_pieces() hands back. A SlotLoad is begun by its
// constructor and stopped by stop() or, failing that, by its destructor.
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
    // Filled once, on first use. Starting from zeroes leaves a slot that fill_vtable doesn't set
    // as NULL.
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
    // Exactly one of picture and error must be set.
    EXPECT_EQ(loaded.image == nullptr, loaded.error != nullptr) << "whole file: a verdict with an error, or neither";
    return loaded;
}

Loaded slot_load(std::string_view bytes, long *position)
{
    FILE *f = temp_file_stream(bytes);
    Loaded loaded = slot_load(f);
    if (position != nullptr)
        *position = std::ftell(f);
    // The position has to be taken before this; the second load then reads the same bytes from the
    // start.
    std::rewind(f);
    g_autoptr(GdkPixbuf) again = module_slots().load(f, nullptr);
    EXPECT_EQ(again != nullptr, loaded.image != nullptr) << "whole file, without an error location";
    std::fclose(f);
    return loaded;
}

namespace
{

void on_size(gint *width, gint *height, gpointer data)
{
    auto *load = static_cast<SlotLoad *>(data);
    // The size passed in is noted before the ask overwrites it. A negative ask.width leaves both
    // values as they are.
    load->heard.note_size(*width, *height);
    if (load->ask.width >= 0) {
        *width = load->ask.width;
        *height = load->ask.height;
    }
}

void on_prepared(GdkPixbuf *picture, GdkPixbufAnimation *animation, gpointer data)
{
    Loaded &heard = static_cast<SlotLoad *>(data)->heard;
    heard.calls.push_back(std::string("prepared") + (animation ? " with animation" : "") +
                          (picture ? "" : " without image"));
    heard.prepared++;
    heard.show(picture);
}

void on_updated(GdkPixbuf *picture, int x, int y, int width, int height, gpointer data)
{
    Loaded &heard = static_cast<SlotLoad *>(data)->heard;
    heard.note_update(x, y, width, height);
    heard.show(picture);
}

} // namespace

SlotLoad::SlotLoad(Ask size, Callbacks callbacks) : ask(size)
{
    // begin_load gets this object's address for the callbacks, so a SlotLoad must stay where it is
    // until it is stopped. NULL is passed for a callback that the caller turned off.
    context = module_slots().begin_load(callbacks.size ? on_size : nullptr, callbacks.prepared ? on_prepared : nullptr,
                                        callbacks.updated ? on_updated : nullptr, this, &heard.error);
    EXPECT_EQ(context == nullptr, heard.error != nullptr) << "begin_load";
    // Without a context there is nothing to stop.
    stopped = context == nullptr;
}

SlotLoad::~SlotLoad()
{
    if (!stopped)
        module_slots().stop_load(context, nullptr);
}

gboolean SlotLoad::feed(std::string_view piece, GError **error)
{
    return module_slots().load_increment(context, reinterpret_cast<const guchar *>(piece.data()), guint(piece.size()),
                                         error);
}

gboolean SlotLoad::feed_all(std::string_view bytes, const std::vector<size_t> &pieces, GError **error)
{
    for (size_t at = 0, i = 0; at < bytes.size(); i++) {
        const size_t n = piece_size(pieces, i, bytes.size() - at);
        if (!feed(bytes.substr(at, n), error))
            return FALSE;
        at += n;
    }
    return TRUE;
}

gboolean SlotLoad::stop(GError **error)
{
    // Set whatever stop_load returns, so the destructor doesn't stop the same context again.
    stopped = true;
    return module_slots().stop_load(context, error);
}

Loaded slot_load_in_pieces(std::string_view bytes, const std::vector<size_t> &pieces, Ask ask)
{
    SlotLoad load(ask);
    Loaded &heard = load.heard;
    EXPECT_NE(load.context, nullptr) << "begin_load";
    // heard is a reference into load, so a plain return would copy it.
    if (load.context == nullptr)
        return std::move(heard);
    bool written = true;
    for (size_t at = 0, i = 0; written && at < bytes.size(); i++) {
        const size_t n = piece_size(pieces, i, bytes.size() - at);
        written = load.feed(bytes.substr(at, n), &heard.error);
        EXPECT_EQ(written, heard.error == nullptr) << "load_increment at " << at;
        at += n;
        // One entry for each piece fed, the failing one included.
        heard.rows_after_piece.push_back(heard.rows_shown);
    }
    heard.written = written;
    // Taken before stop_load, so sizes reported only during the stop can be told apart.
    heard.sizes_before_close = heard.sizes;
    if (!written) {
        // Fresh locations, since heard.error already holds the first failure, which the later
        // errors are compared with.
        g_autoptr(GError) again = nullptr;
        g_autoptr(GError) stop_error = nullptr;
        // Each with the failure's own error again.
        const GError *failure = heard.error;
        const auto repeats_failure = [failure](const GError *error) {
            // With no first error to compare, which has already failed the test above, some error
            // is enough.
            return failure == nullptr ? ::testing::AssertionResult(error != nullptr)
                                      : has_error(error, failure->domain, failure->code, failure->message);
        };
        EXPECT_FALSE(load.feed("more", &again));
        EXPECT_TRUE(repeats_failure(again)) << "load_increment after the failure";
        EXPECT_FALSE(load.stop(&stop_error));
        EXPECT_TRUE(repeats_failure(stop_error)) << "stop_load after the failure";
        return std::move(heard);
    }
    // The loads all succeeded here, so heard.error is free to take an error from the stop.
    const gboolean stopped = load.stop(&heard.error);
    EXPECT_EQ(bool(stopped), heard.error == nullptr) << "stop_load";
    return std::move(heard);
}
