// SPDX-License-Identifier: LGPL-2.1-or-later
// Crafted and damaged files on both paths: each ends with its own result and
// error, never with a crash, a hang or a host warning.
#include <pthread.h>

#include <cstring>
#include <fstream>

#include <gio/gio.h>

#include "harness.h"
#include "hostile-table.h"
#include "qtif-nested.h"

// A stream has no name: the host knows a file that opens with an image
// description only from the project's MIME data, which the test is given as
// after an install.

namespace
{

// The same from a memory stream, whose size the module cannot learn.
Loaded whole_memory(std::string bytes)
{
    g_autoptr(FILE) f = fmemopen(bytes.data(), bytes.size(), "rb");
    return slot_load(f);
}

::testing::AssertionResult meets(const Loaded &out, const Expect &expect)
{
    if (expect.image != Image::any && (out.image != nullptr) != (expect.image == Image::yes))
        return ::testing::AssertionFailure()
               << (out.image ? "an image" : "no image") << ", error " << (out.error ? out.error->message : "none");
    if (expect.code < 0)
        return out.error == nullptr ? ::testing::AssertionSuccess()
                                    : ::testing::AssertionFailure() << "unexpected error " << out.error->message;
    if (out.error == nullptr || out.error->domain != GDK_PIXBUF_ERROR || out.error->code != expect.code)
        return ::testing::AssertionFailure()
               << "error " << (out.error ? out.error->message : "none") << ", expected code " << expect.code;
    if (!expect.message.empty() && std::strstr(out.error->message, expect.message.c_str()) == nullptr)
        return ::testing::AssertionFailure() << "message \"" << out.error->message << "\"";
    return ::testing::AssertionSuccess();
}

const char *const TOO_DEEP = "QTIF image nested more than";

std::string nested(const std::string &picture, int levels)
{
    std::string bytes = picture;
    for (int i = 0; i < levels; i++)
        bytes = qt::atom("idat", bytes);
    return bytes;
}

// One condition, one message: every path that fails says the same.
::testing::AssertionResult same_reason(const Loaded &out, const Loaded &reference)
{
    if (out.error == nullptr || reference.error == nullptr)
        return ::testing::AssertionSuccess();
    // The host may name the file first.
    const std::string message = out.error->message, expected = reference.error->message;
    if (message.size() >= expected.size() &&
        message.compare(message.size() - expected.size(), expected.size(), expected) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << message << "\" where the whole-file slot says \"" << expected
                                         << "\"";
}

TEST(Hostile, EachInputEndsAsItShould)
{
    for (const Case &c : hostile_cases()) {
        SCOPED_TRACE(c.name);
        long position = -1;
        Loaded whole;
        EXPECT_TRUE(within_bound(peak_growth_kib([&] { whole = slot_load(c.bytes, &position); }))) << "whole file";
        EXPECT_TRUE(meets(whole, c.whole)) << "whole file";
        if (c.position >= 0) {
            EXPECT_EQ(position, c.position) << "whole file";
        }
        for (size_t piece : {size_t(0), size_t(1), size_t(4096)}) {
            Loaded pieces;
            EXPECT_TRUE(within_bound(peak_growth_kib([&] { pieces = slot_load_in_pieces(c.bytes, {piece}); })))
                << "in pieces of " << piece;
            EXPECT_TRUE(meets(pieces, c.incremental)) << "in pieces of " << piece;
            EXPECT_TRUE(same_reason(pieces, whole)) << "in pieces of " << piece;
        }
    }
}

// A stream whose size the module cannot learn: the payload's buffer grows
// with what arrives, so a claimed picture costs no more than from a file.
TEST(Hostile, ClaimedPicturesFromAMemoryStream)
{
    std::vector<Case> cases;
    claimed_picture_cases(cases);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Loaded memory;
        EXPECT_TRUE(within_bound(peak_growth_kib([&] { memory = whole_memory(c.bytes); })));
        EXPECT_TRUE(meets(memory, c.whole));
        EXPECT_TRUE(same_reason(memory, slot_load(c.bytes)));
    }
}

// A file cut at any byte: an error before the picture, never a warning, and
// inside the picture the verdict of the host on the bare cut picture.
TEST(Hostile, CutAtEveryOffset)
{
    const std::string png = png_bytes(30, 20);
    const std::string valid = qt::file("png ", 30, 20, png);
    const size_t payload_start = valid.size() - png.size();
    for (size_t cut = 0; cut < valid.size(); cut++) {
        SCOPED_TRACE(cut);
        const std::string bytes = valid.substr(0, cut);
        Expect expect{Image::no, CORRUPT, NO_HEADER};
        if (cut >= payload_start) {
            Loaded bare = load_in_pieces(png.substr(0, cut - payload_start), {});
            expect = bare.loads() ? Expect{Image::yes} : Expect{Image::no, bare.error->code};
        }
        EXPECT_TRUE(meets(slot_load(bytes), expect));
        for (size_t piece : {size_t(0), size_t(7)})
            EXPECT_TRUE(meets(slot_load_in_pieces(bytes, {piece}), expect)) << "in pieces of " << piece;
    }
}

// Nested files go through the host: the nested decoders reach the module
// that the host loaded, and so must the outermost load.
Loaded host_whole_file(const std::string &bytes)
{
    return load_file(write_temp_file("nested.qtif", bytes));
}

TEST(Nesting, DecodedUpToTheLimitAndRefusedBeyond)
{
    const std::string png = png_bytes(30, 20);
    const struct {
        int levels;
        Expect expect;
    } cases[] = {
        {2, {Image::yes}},
        {QTIF_NESTING_MAX + 1, {Image::yes}},
        {QTIF_NESTING_MAX + 2, {Image::no, CORRUPT, TOO_DEEP}},
        {20000, {Image::no, CORRUPT, TOO_DEEP}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.levels);
        const std::string bytes = nested(png, c.levels);
        EXPECT_TRUE(meets(host_whole_file(bytes), c.expect)) << "whole file";
        EXPECT_TRUE(meets(load_in_pieces(bytes, {}, "qtif"), c.expect)) << "incremental";
    }
}

// The guard holds on a small stack too, on both paths.
TEST(Nesting, DeepNestingOnASmallStack)
{
    static const std::string bytes = nested(png_bytes(30, 20), 20000);
    static bool whole_failed, incremental_failed;
    whole_failed = incremental_failed = false;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t thread;
    auto run = [](void *) -> void * {
        whole_failed = meets(host_whole_file(bytes), {Image::no, CORRUPT, TOO_DEEP});
        incremental_failed = meets(load_in_pieces(bytes, {}, "qtif"), {Image::no, CORRUPT, TOO_DEEP});
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, nullptr), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(whole_failed);
    EXPECT_TRUE(incremental_failed);
}

// Depth belongs to one load: a load the application starts from its callback
// is not nested inside the load that called it.
TEST(Nesting, LoadsFromCallbacksAreNotNested)
{
    static const std::string inner = nested(png_bytes(12, 12), QTIF_NESTING_MAX + 1);
    static int inner_loaded;
    inner_loaded = 0;
    auto on_size = +[](GdkPixbufLoader *, gint, gint, gpointer) { inner_loaded += host_whole_file(inner).loads(); };
    const std::string outer = nested(png_bytes(150, 90), QTIF_NESTING_MAX + 1);
    g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new_with_type("qtif", nullptr);
    g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size), nullptr);
    EXPECT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar *>(outer.data()), outer.size(), nullptr));
    EXPECT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
    EXPECT_NE(gdk_pixbuf_loader_get_pixbuf(loader), nullptr);
    EXPECT_EQ(inner_loaded, 1);
}

// Through the host as well, with the same results; no warning (fatal here).
Loaded host_thumbnail(const std::string &bytes)
{
    return load_file(write_temp_file("thumbnail.qtif", bytes), 128, 128);
}

Loaded host_animation(const std::string &bytes)
{
    const std::string path = write_temp_file("animation.qtif", bytes);
    Loaded out;
    // Deprecated in gdk-pixbuf 2.44, and still what viewers call.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    g_autoptr(GdkPixbufAnimation) animation = gdk_pixbuf_animation_new_from_file(path.c_str(), &out.error);
    if (animation != nullptr)
        out.show(gdk_pixbuf_animation_get_static_image(animation));
    G_GNUC_END_IGNORE_DEPRECATIONS
    return out;
}

// Through every host call as well, with the same results and the same
// reasons; no warning (fatal here).
TEST(Hostile, ThroughTheHost)
{
    for (const Case &c : hostile_cases()) {
        SCOPED_TRACE(c.name);
        const Loaded reference = slot_load(c.bytes);
        const auto check = [&](const char *call, const Expect &expect, auto load) {
            Loaded out;
            EXPECT_TRUE(within_bound(peak_growth_kib([&] { out = load(); }))) << call;
            EXPECT_TRUE(meets(out, expect)) << call;
            EXPECT_TRUE(same_reason(out, reference)) << call;
        };
        check("new_from_file", c.whole, [&] { return host_whole_file(c.bytes); });
        check("new_from_file_at_size", c.incremental, [&] { return host_thumbnail(c.bytes); });
        check("animation_new_from_file", c.incremental, [&] { return host_animation(c.bytes); });
        // Without a name the host knows the file by its first atom alone.
        const std::string first = c.bytes.substr(4, 4);
        if (first == "idsc" || first == "idat")
            check("new_from_stream", c.incremental, [&] { return load_stream(c.bytes); });
        for (size_t piece : {size_t(0), size_t(7)})
            check(piece == 0 ? "loader, at once" : "loader, pieces of 7", c.incremental,
                  [&] { return load_in_pieces(c.bytes, {piece}, "qtif"); });
        const std::string path = write_temp_file("info.qtif", c.bytes);
        EXPECT_TRUE(within_bound(peak_growth_kib([&] { gdk_pixbuf_get_file_info(path.c_str(), nullptr, nullptr); })))
            << "get_file_info";
    }
}

} // namespace
