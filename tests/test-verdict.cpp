// SPDX-License-Identifier: LGPL-2.1-or-later
// One verdict per file: every host call and both slot paths give what a host
// loader gives for the file's first image-data payload alone, the same
// picture or a failure.
#include <cstring>
#include <vector>

#include <gio/gio.h>

#include "harness.h"
#include "verdict-files.h"

// Streams and loaders without a type are recognised by the MIME data, here
// the project's, which the test is given as after an install: without it the
// host does not know a file that opens with an image description.

namespace
{

const char *const PIECE_SIZES_NAMES[] = {"pieces of 1", "pieces of 7", "pieces of 4096", "whole"};
const size_t PIECE_SIZES[] = {1, 7, 4096, 0};

// A picture and no error, the same as the bare payload's; or no picture and
// an error where the bare payload fails.
::testing::AssertionResult agrees(const Loaded &out, GdkPixbuf *expected)
{
    if (expected == nullptr) {
        if (out.image != nullptr)
            return ::testing::AssertionFailure() << "a picture where the bare payload fails";
        if (out.error == nullptr)
            return ::testing::AssertionFailure() << "a failure without an error";
        return ::testing::AssertionSuccess();
    }
    if (out.error != nullptr)
        return ::testing::AssertionFailure() << "error \"" << out.error->message << "\" where the bare payload loads";
    return same_pixels(expected, out.image);
}

TEST(Verdict, EveryCallAgreesWithTheBarePayload)
{
    int n = 0;
    for (const File &file : files()) {
        SCOPED_TRACE(file.name);
        Loaded bare = load_in_pieces(file.payload, {});
        GdkPixbuf *expected = bare.loads() ? bare.image : nullptr;
        const std::string id = std::to_string(n++);
        const std::string path = write_temp_file("verdict-" + id + ".qtif", file.qtif);
        const std::string bare_path = write_temp_file("bare-" + id, file.payload);

        EXPECT_TRUE(agrees(load_file(path), expected)) << "new_from_file";
        EXPECT_TRUE(agrees(load_stream(file.qtif), expected)) << "new_from_stream";
        EXPECT_TRUE(agrees(slot_load(file.qtif), expected)) << "whole-file slot";
        for (size_t i = 0; i < G_N_ELEMENTS(PIECE_SIZES); i++) {
            const size_t piece = PIECE_SIZES[i];
            EXPECT_TRUE(agrees(verdict_of(load_in_pieces(file.qtif, {piece}, "qtif")), expected))
                << "loader for qtif, " << PIECE_SIZES_NAMES[i];
            EXPECT_TRUE(agrees(verdict_of(load_in_pieces(file.qtif, {piece})), expected))
                << "sniffing loader, " << PIECE_SIZES_NAMES[i];
            EXPECT_TRUE(agrees(verdict_of(slot_load_in_pieces(file.qtif, {piece})), expected))
                << "incremental slots, " << PIECE_SIZES_NAMES[i];
        }

        // At a size the nested decoder decodes as the bare picture's does: a
        // JPEG at a fraction of its size, then scaled by the host.
        const int width = expected ? gdk_pixbuf_get_width(expected) : 16;
        const int height = expected ? gdk_pixbuf_get_height(expected) : 16;
        const Loaded bare_scaled = load_file(bare_path, width / 2, height / 2);
        EXPECT_TRUE(agrees(load_file(path, width / 2, height / 2), bare_scaled.image)) << "new_from_file_at_size";

        int info_width = -1, info_height = -1, bare_width = -1, bare_height = -1;
        GdkPixbufFormat *format = gdk_pixbuf_get_file_info(path.c_str(), &info_width, &info_height);
        GdkPixbufFormat *bare_format = gdk_pixbuf_get_file_info(bare_path.c_str(), &bare_width, &bare_height);
        EXPECT_EQ(format != nullptr, bare_format != nullptr) << "get_file_info";
        if (format != nullptr) {
            g_autofree gchar *name = gdk_pixbuf_format_get_name(format);
            EXPECT_STREQ(name, "qtif");
            EXPECT_EQ(info_width, bare_width);
            EXPECT_EQ(info_height, bare_height);
        }
    }
}

// Every picture that a loader announces, the host's own loaders' and the
// nested decoders' alike, is counted until it is finalized.
int live_pictures = 0;

void on_picture_gone(gpointer, GObject *)
{
    live_pictures--;
}

gboolean on_any_area_prepared(GSignalInvocationHint *, guint, const GValue *values, gpointer)
{
    auto *loader = GDK_PIXBUF_LOADER(g_value_get_object(&values[0]));
    if (GdkPixbuf *picture = gdk_pixbuf_loader_get_pixbuf(loader)) {
        live_pictures++;
        g_object_weak_ref(G_OBJECT(picture), on_picture_gone, nullptr);
    }
    return TRUE;
}

// The ten-atom file, loaded again and again through every host call: no
// picture outlives its load, and the process does not grow.
TEST(Verdict, NoPictureOutlivesItsLoad)
{
    const std::string bytes = ten_large_pictures();
    const std::string path = write_temp_file("ten.qtif", bytes);
    g_type_class_unref(g_type_class_ref(GDK_TYPE_PIXBUF_LOADER));
    const guint signal = g_signal_lookup("area-prepared", GDK_TYPE_PIXBUF_LOADER);
    const gulong hook = g_signal_add_emission_hook(signal, 0, on_any_area_prepared, nullptr, nullptr);

    const auto load_everyhow = [&] {
        g_autoptr(GdkPixbuf) whole = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
        g_autoptr(GdkPixbuf) scaled = gdk_pixbuf_new_from_file_at_size(path.c_str(), 100, 100, nullptr);
        const Loaded streamed = load_stream(bytes);
        const Loaded pieces = load_in_pieces(bytes, {4096}, "qtif"), at_once = load_in_pieces(bytes, {}, "qtif");
        const bool known = gdk_pixbuf_get_file_info(path.c_str(), nullptr, nullptr) != nullptr;
        return whole != nullptr && scaled != nullptr && streamed.image != nullptr && pieces.loads() &&
               at_once.loads() && known;
    };
    ASSERT_TRUE(load_everyhow()); // the host's and the allocator's one-time costs
    const long before = status_kib("VmRSS:");
    for (int round = 0; round < 20; round++) {
        ASSERT_TRUE(load_everyhow());
        ASSERT_EQ(live_pictures, 0) << "after round " << round;
    }
    const long grown = status_kib("VmRSS:") - before;
    g_signal_remove_emission_hook(signal, hook);
    // A sanitizer's quarantine and valgrind's own memory are no measure.
    if (resident_sizes_measure()) {
        // Each lost picture of 1000x1000 would hold 3 MB.
        EXPECT_LT(grown, 16 * 1024) << "KiB";
    }
}

} // namespace
