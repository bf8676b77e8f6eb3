// SPDX-License-Identifier: LGPL-2.1-or-later
// The host calls that the tests, fuzz targets and benchmark share: encoding
// pictures and loading bytes through a GdkPixbufLoader. Needs no test
// framework.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

// The picture encoded by the host ("png", "jpeg", "bmp", "tiff"), with an
// option pair or none; empty when the host cannot.
std::string encode(GdkPixbuf *picture, const char *type, const char *key = nullptr, const char *value = nullptr);

// What the application heard of a load, notification by notification.
struct Heard {
    // Every notification in order: "size WxH", "prepared" (from the slots,
    // also "prepared with animation", "prepared without image") and
    // "updated X,Y WxH".
    std::vector<std::string> calls;
    int sizes = 0, prepared = 0, updated = 0;
    int width = 0, height = 0;         // from the last size notification
    int rows_shown = 0;                // the end of the lowest row reported updated
    bool updated_before_size = false;  // an update came before any size
    int sizes_before_close = 0;        // size notifications before the close
    std::vector<int> rows_after_piece; // rows_shown after each write
    bool written = false;              // every write succeeded
    std::string format;                // the name of the format the loader chose

    // The notifications whose text starts with `prefix`.
    size_t count(const char *prefix) const;
    // Each kind of notification recorded, as the callbacks see them.
    void note_size(int w, int h);
    void note_update(int x, int y, int w, int h);
};

// A load's record: what the application heard, and the verdict. It owns its
// picture and error, and frees them with itself.
struct Loaded : Heard {
    GdkPixbuf *image = nullptr; // the picture shown, also when the load failed
    GError *error = nullptr;    // the first failure, of a write or of the close

    Loaded() = default;
    Loaded(Loaded &&other) noexcept { *this = std::move(other); }
    Loaded &operator=(Loaded &&other) noexcept;
    Loaded(const Loaded &) = delete;
    Loaded &operator=(const Loaded &) = delete;
    ~Loaded();

    // The verdict: a picture and no error.
    bool loads() const { return error == nullptr && image != nullptr; }
    // The picture shown, in place of any before it.
    void show(GdkPixbuf *picture) { g_set_object(&image, picture); }
};

// The size an application asks a loader for: from "size-prepared", or
// before the first byte when `early`. Negative: none.
struct Ask {
    int width = -1, height = -1;
    bool early = false;
};

// The `i`th of `pieces` sizes, in turn (0 or none: all that is left), when
// `left` bytes are left.
inline size_t piece_size(const std::vector<size_t> &pieces, size_t i, size_t left)
{
    const size_t want = pieces.empty() ? 0 : pieces[i % pieces.size()];
    return want == 0 || want > left ? left : want;
}

// Writes `bytes` to a loader for `type` (NULL: one that sniffs the format) in
// pieces of the sizes given, in turn (0 or none: all that is left), then
// closes it. As in an application, a failed write ends the load.
Loaded load_in_pieces(std::string_view bytes, const std::vector<size_t> &pieces, const char *type = nullptr,
                      Ask ask = {});

// gdk_pixbuf_new_from_file, or with a width or height at_scale.
Loaded load_file(const std::string &path, int width = -1, int height = -1, bool keep_aspect = true);

// gdk_pixbuf_new_from_stream over `bytes` in memory, or with a width or
// height at_scale.
Loaded load_stream(std::string_view bytes, int width = -1, int height = -1, bool keep_aspect = true);
