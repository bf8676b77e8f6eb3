// SPDX-License-Identifier: LGPL-2.1-or-later
// The host calls that the tests, fuzz targets and benchmark share: encoding
// pictures and loading bytes through a GdkPixbufLoader. Needs no test
// framework.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "owner.h"

// The picture encoded by the host ("png", "jpeg", "bmp", "tiff"), with an
// option pair or none; empty when the host cannot.
std::string encode(GdkPixbuf *picture, const char *type, const char *key = nullptr, const char *value = nullptr);

// What a load gave; from a host loader, also what it told the application.
struct Loaded {
    Owned<GdkPixbuf> image; // a loader's picture, also when the load failed
    Owned<GError> error;    // the first failure, of a write or of the close
    bool written = false;   // every write succeeded
    int sizes = 0, prepared = 0, updated = 0;
    int width = 0, height = 0; // from the last size-prepared signal
    std::string format;        // the name of the format the loader chose

    // The verdict: a picture and no error.
    bool loads() const { return error == nullptr && image != nullptr; }
};

// Writes `bytes` to a loader for `type` (NULL: one that sniffs the format) in
// pieces of the sizes given, in turn (0: all that is left), then closes it.
// As in an application, a failed write ends the load.
Loaded load_in_pieces(std::string_view bytes, const std::vector<size_t> &pieces, const char *type = nullptr);
