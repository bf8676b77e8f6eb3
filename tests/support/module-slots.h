// SPDX-License-Identifier: LGPL-2.1-or-later
// The built module's entry points, driven as the host drives them: the
// slots that fill_vtable fills, with the host's callbacks recorded in a
// Loaded.
#pragma once

#include <cstdio>
#include <string_view>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "host-calls.h"

// One of the built module's exports, as the host finds it; NULL, with a
// test failure, where it is missing. The module is the one the host loads.
void *module_symbol(const char *name);

// The module's slots, as its fill_vtable fills them.
const GdkPixbufModule &module_slots();

// The whole-file slot on a stream.
Loaded slot_load(FILE *f);

// The whole-file slot on `bytes` in a file; without an error location it
// must decide the same. `position`, when given, is where the stream stood
// after the load.
Loaded slot_load(std::string_view bytes, long *position = nullptr);

// Which of the host's callbacks a load is given.
struct Callbacks {
    bool size = true, prepared = true, updated = true;
};

// One load through the slots, call by call, recorded in `heard`; stopped at
// its end when it was not before. `ask` is the size the size callback writes
// back.
struct SlotLoad {
    Loaded heard;
    Ask ask;
    gpointer context = nullptr;
    bool stopped = false;

    explicit SlotLoad(Ask size = {}, Callbacks callbacks = {});
    SlotLoad(const SlotLoad &) = delete;
    SlotLoad &operator=(const SlotLoad &) = delete;
    ~SlotLoad();
    gboolean feed(std::string_view piece, GError **error);
    // The pieces in turn (0: all that is left), up to the first failure.
    gboolean feed_all(std::string_view bytes, const std::vector<size_t> &pieces, GError **error);
    gboolean stop(GError **error);
};

// begin_load, load_increment with pieces of the sizes given, in turn (0 or
// none: all that is left), and stop_load. Every call is held to the error
// contract, and after a failure a further increment and the stop fail with
// an error too. The picture is the one the callbacks were shown; `ask` is
// the size the size callback writes back.
Loaded slot_load_in_pieces(std::string_view bytes, const std::vector<size_t> &pieces, Ask ask = {});
