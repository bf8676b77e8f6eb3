// SPDX-License-Identifier: LGPL-2.1-or-later
// The incremental slots, as fill_vtable gives them to the host, driven with
// recording host callbacks and real nested decoders.
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "harness.h"
#include "module-slots.h"
#include "qtif-atom-walk.h"

// When set, the next g_try_malloc0 in this process fails: the module's calls
// reach this definition, which the test exports, before GLib's.
static bool refuse_next_try_malloc0 = false;

extern "C" gpointer g_try_malloc0(gsize size)
{
    if (std::exchange(refuse_next_try_malloc0, false))
        return nullptr;
    gpointer memory = g_try_malloc(size);
    if (memory != nullptr)
        std::memset(memory, 0, size);
    return memory;
}

namespace
{

const GQuark PIXBUF = GDK_PIXBUF_ERROR;

TEST(Incremental, BeginFailsWhenTheContextCannotBeAllocated)
{
    refuse_next_try_malloc0 = true;
    SlotLoad load;
    EXPECT_EQ(load.context, nullptr);
    EXPECT_FALSE(refuse_next_try_malloc0);
    EXPECT_TRUE(has_error(load.heard.error, PIXBUF, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                          "Failed to allocate QTIF context structure."));
    refuse_next_try_malloc0 = true;
    EXPECT_EQ(module_slots().begin_load(nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_TRUE(load.heard.calls.empty());
}

// Data that ends before any image data fails at the stop with the
// whole-file path's error where it ends: no header, wherever there was
// budget to read one, or the budget's error after the tenth atom. No
// callback runs.
TEST(Incremental, StopWithoutImageData)
{
    const std::string header_missing = "Failed to read QTIF header", budget = "Failed to find an image data atom.";
    const std::string description = qt::atom("idsc", qt::image_description("png ", 4, 3, 0));
    std::string nine, ten;
    for (int i = 0; i < 9; i++)
        nine += qt::atom("free", "abc");
    ten = nine + qt::atom("free", "abc");
    const struct {
        const char *name;
        std::string bytes;
        const std::string &message;
    } cases[] = {
        {"nothing", "", header_missing},
        {"inside the first header", "idsc", header_missing},
        {"after an atom", qt::atom("free", "abc"), header_missing},
        {"inside a payload stepped over", qt::atom("free", "abc").substr(0, 10), header_missing},
        {"inside a description", description.substr(0, 30), header_missing},
        {"inside the tenth header", nine + std::string("\0\0\0\x0b", 4), header_missing},
        {"after the tenth atom", ten, budget},
        {"inside the tenth atom's payload", ten.substr(0, ten.size() - 1), budget},
        {"inside the tenth atom, a description", nine + description.substr(0, 30), budget},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SlotLoad load;
        ASSERT_TRUE(load.feed(c.bytes, nullptr));
        g_autoptr(GError) error = nullptr;
        EXPECT_FALSE(load.stop(&error));
        EXPECT_TRUE(has_error(error, PIXBUF, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, c.message.c_str()));
        EXPECT_TRUE(load.heard.calls.empty());
    }
}

// The image description and the colour profile are collected whole, in
// pieces of any size, and annotate the picture; other atoms are counted off.
TEST(Incremental, DescriptionAndProfileAreCollected)
{
    const std::string png = png_bytes(30, 20);
    std::string description = qt::image_description("png ", 30, 20, guint32(png.size()));
    description.replace(36, 4, std::string("\x01\x2C\x00\x00", 4)); // 300 dpi across, 72 down
    const std::string profile(300, 'p');
    const std::string bytes =
        qt::atom("idsc", description) + qt::atom("free", "xyz") + qt::atom("iicc", profile) + qt::atom("idat", png);
    g_autofree gchar *expected_profile =
        g_base64_encode(reinterpret_cast<const guchar *>(profile.data()), profile.size());
    for (size_t piece : {size_t(1), size_t(7), bytes.size()}) {
        SCOPED_TRACE(piece);
        SlotLoad load;
        ASSERT_TRUE(load.feed_all(bytes, {piece}, nullptr));
        EXPECT_TRUE(load.stop(nullptr));
        ASSERT_NE(load.heard.image, nullptr);
        EXPECT_STREQ(gdk_pixbuf_get_option(load.heard.image, "icc-profile"), expected_profile);
        EXPECT_STREQ(gdk_pixbuf_get_option(load.heard.image, "x-dpi"), "300");
        EXPECT_EQ(gdk_pixbuf_get_option(load.heard.image, "y-dpi"), nullptr);
    }
}

// An empty piece takes nothing and tests nothing, even with the budget spent.
TEST(Incremental, EmptyPieceChangesNothing)
{
    std::string ten;
    for (int i = 0; i < 10; i++)
        ten += qt::atom("free", "");
    SlotLoad load;
    ASSERT_TRUE(load.feed(ten, nullptr));
    EXPECT_TRUE(load.feed("", nullptr));
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(load.feed("x", &error));
    EXPECT_TRUE(has_error(error, PIXBUF, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "Failed to find an image data atom."));
}

// Pictures in pieces of many sizes come out as the picture decoded directly.
TEST(Incremental, PiecesOfAnySizeGiveThePicture)
{
    const std::string png = png_bytes(150, 90);
    g_autoptr(GdkPixbuf) picture = test_picture(64, 40, false, true);
    const std::string jpeg = encode(picture, "jpeg");
    std::mt19937 random(20261222);
    std::vector<size_t> seeded;
    for (int i = 0; i < 64; i++)
        seeded.push_back(std::uniform_int_distribution<size_t>(0, 3000)(random));

    for (const std::string *image : {&png, &jpeg}) {
        g_autoptr(GdkPixbuf) direct = decode_direct(*image);
        const std::string bytes = qt::atom("idsc", qt::image_description(image == &png ? "png " : "jpeg", 1, 1, 0)) +
                                  qt::atom("free", "") + qt::atom("idat", *image) + qt::atom("skip", "tail");
        for (const auto &sizes : std::vector<std::vector<size_t>>{{1}, {7}, {8}, {9}, {4096}, {65536}, seeded}) {
            SCOPED_TRACE(sizes.size() > 1 ? std::string("seeded") : std::to_string(sizes[0]));
            SlotLoad load;
            g_autoptr(GError) error = nullptr;
            EXPECT_TRUE(load.feed_all(bytes, sizes, &error));
            EXPECT_EQ(error, nullptr) << error->message;
            // Finished by the payload's last byte, whatever was still held back:
            // the host has heard everything before the stop.
            EXPECT_TRUE(same_pixels(direct, load.heard.image));
            ASSERT_FALSE(load.heard.calls.empty());
            EXPECT_EQ(load.heard.calls[0], "size " + std::to_string(gdk_pixbuf_get_width(direct)) + "x" +
                                               std::to_string(gdk_pixbuf_get_height(direct)));
            EXPECT_EQ(load.heard.count("prepared"), 1u);
            EXPECT_GE(load.heard.count("updated"), 1u);
            const size_t heard = load.heard.calls.size();
            EXPECT_TRUE(load.stop(&error));
            EXPECT_EQ(load.heard.calls.size(), heard);
        }
    }
}

// Atoms and payloads that end exactly where a piece ends.
TEST(Incremental, BoundariesAtThePiecesEnd)
{
    const std::string png = png_bytes(30, 20);
    g_autoptr(GdkPixbuf) direct = decode_direct(png);

    // A skipped empty atom ends at the next step, without taking a byte; the
    // picture's payload ends with its piece and is finished in that call.
    SlotLoad load;
    ASSERT_TRUE(load.feed(qt::atom("free", ""), nullptr));
    ASSERT_TRUE(load.feed(qt::atom("idat", png), nullptr));
    EXPECT_TRUE(same_pixels(direct, load.heard.image));
    const size_t heard = load.heard.calls.size();
    EXPECT_TRUE(load.stop(nullptr));
    EXPECT_EQ(load.heard.calls.size(), heard);
}

TEST(Incremental, EmptyImageData)
{
    // Followed by a byte: the decoder is made and finished with nothing.
    {
        SlotLoad load;
        ASSERT_TRUE(load.feed(qt::atom("idat", ""), nullptr));
        g_autoptr(GError) error = nullptr;
        EXPECT_FALSE(load.feed("x", &error));
        EXPECT_TRUE(has_error(error, PIXBUF, GDK_PIXBUF_ERROR_UNKNOWN_TYPE));
        EXPECT_TRUE(load.heard.calls.empty());
    }
    // Followed by nothing: stop finishes the decoder and reports its failure.
    {
        SlotLoad load;
        ASSERT_TRUE(load.feed(qt::atom("idat", ""), nullptr));
        g_autoptr(GError) error = nullptr;
        EXPECT_FALSE(load.stop(&error));
        EXPECT_TRUE(has_error(error, PIXBUF, GDK_PIXBUF_ERROR_UNKNOWN_TYPE));
    }
}

// Only the first image data is read: whatever follows it is ignored, costs
// no budget and cannot fail the load, and the host hears of one picture.
TEST(Incremental, OnlyTheFirstImageDataIsRead)
{
    const std::string first = png_bytes(30, 20);
    std::string nine_empty;
    for (int i = 0; i < 9; i++)
        nine_empty += qt::atom("free", "");
    const struct {
        const char *name;
        std::string after;
    } cases[] = {
        {"a second picture", qt::atom("idat", png_bytes(12, 34))},
        {"8 zero bytes", std::string(8, '\0')},
        {"nine empty atoms", nine_empty},
        {"a garbage second image data", qt::atom("idat", std::string(5000, '\x01'))},
        {"an atom above the size limit", qt::atom_sized(3, "idat", "")},
    };
    g_autoptr(GdkPixbuf) direct = decode_direct(first);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t piece : {size_t(1), size_t(4096), size_t(0)}) {
            SCOPED_TRACE(piece);
            SlotLoad load;
            const std::string bytes = qt::atom("idat", first) + c.after;
            g_autoptr(GError) error = nullptr;
            EXPECT_TRUE(load.feed_all(bytes, {piece ? piece : bytes.size()}, &error));
            EXPECT_EQ(error, nullptr) << error->message;
            EXPECT_TRUE(load.stop(&error));
            EXPECT_EQ(error, nullptr);
            EXPECT_EQ(load.heard.count("size"), 1u);
            EXPECT_EQ(load.heard.count("prepared"), 1u);
            EXPECT_TRUE(same_pixels(direct, load.heard.image));
        }
    }
}

// The budget counts the headers up to the image data's.
TEST(Incremental, BudgetCountsEveryHeader)
{
    const std::string png = png_bytes(10, 10);
    std::string nine, ten;
    for (int i = 0; i < 9; i++)
        nine += qt::atom("free", std::string(size_t(i), 'f'));
    ten = nine + qt::atom("free", "");

    const struct {
        const char *name;
        std::vector<size_t> sizes;
    } cases[] = {{"whole", {ten.size() + png.size() + 100}}, {"one byte at a time", {1}}, {"odd pieces", {3, 5, 11}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The image data as the tenth atom is read...
        {
            SlotLoad load;
            EXPECT_TRUE(load.feed_all(nine + qt::atom("idat", png) + "x", c.sizes, nullptr));
            EXPECT_TRUE(load.stop(nullptr));
            EXPECT_EQ(load.heard.count("prepared"), 1u);
        }
        // ...as the eleventh it is not.
        {
            SlotLoad load;
            g_autoptr(GError) error = nullptr;
            EXPECT_FALSE(load.feed_all(ten + qt::atom("idat", png), c.sizes, &error));
            EXPECT_TRUE(has_error(error, PIXBUF, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "Failed to find an image data atom."));
            g_clear_error(&error);
            EXPECT_EQ(load.heard.count("prepared"), 0u);
            // A later call fails the same way at once.
            EXPECT_FALSE(load.feed("y", &error));
            EXPECT_TRUE(has_error(error, PIXBUF, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "Failed to find an image data atom."));
        }
    }
}

// The size limit's refusals are in the table of hostile inputs; the limit
// itself is accepted, on the header's very bytes, and counted off.
TEST(Incremental, PayloadAtTheLimitIsAccepted)
{
    SlotLoad load;
    EXPECT_TRUE(load.feed(qt::atom_sized(QTIF_ATOM_PAYLOAD_MAX + 8, "free", "abc"), nullptr));
    EXPECT_TRUE(load.feed(std::string(4096, 'x'), nullptr));
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(load.stop(&error));
    EXPECT_TRUE(has_error(error, PIXBUF, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "Failed to read QTIF header"));
}

TEST(Incremental, StopWithTheDecoderOpen)
{
    const std::string png = png_bytes(150, 90);
    const std::string cut = qt::atom("idat", png).substr(0, png.size() / 2);

    // The decoder announced itself through the relays: no fallback. A host
    // that tells nothing before the close has nothing to relay yet.
    const Loaded bare = load_in_pieces(std::string_view(png).substr(0, png.size() / 2 - 8), {});
    {
        SlotLoad load;
        ASSERT_TRUE(load.feed(cut, nullptr));
        const size_t heard = load.heard.calls.size();
        EXPECT_EQ(heard > 0, bare.sizes_before_close > 0);
        if (bare.sizes_before_close > 0) {
            EXPECT_TRUE(load.stop(nullptr));
            EXPECT_EQ(load.heard.calls.size(), heard);
        }
    }
    // A host that tells nothing before the close fails the stop of a cut
    // picture as it fails the bare one; the fallbacks below need a decoder
    // that was heard of.
    if (bare.sizes_before_close == 0) {
        SlotLoad load;
        ASSERT_TRUE(load.feed(cut, nullptr));
        EXPECT_EQ(bool(load.stop(nullptr)), bare.image != nullptr);
    }
    // Without a size callback the prepared fallback runs after the relay's.
    if (bare.sizes_before_close > 0) {
        SlotLoad load({}, {false, true, true});
        ASSERT_TRUE(load.feed(cut, nullptr));
        EXPECT_EQ(load.heard.count("prepared"), 1u);
        EXPECT_TRUE(load.stop(nullptr));
        EXPECT_EQ(load.heard.count("prepared"), 2u);
        EXPECT_EQ(load.heard.calls.back(), "prepared");
        EXPECT_EQ(load.heard.count("size"), 0u);
    }
    // Cut in one-byte pieces: what is held back reaches the decoder at stop.
    if (bare.sizes_before_close > 0) {
        SlotLoad load;
        ASSERT_TRUE(load.feed_all(std::string_view(cut).substr(0, 8 + 3000), {1}, nullptr));
        EXPECT_TRUE(load.heard.calls.empty());
        EXPECT_TRUE(load.stop(nullptr));
        EXPECT_EQ(load.heard.count("size 150x90"), 1u);
        EXPECT_EQ(load.heard.count("prepared"), 1u);
    }
    // The decoder fails on what was held back: its error is stop's.
    {
        SlotLoad load;
        const std::string &picture = corrupt_crc_png();
        Loaded bare = load_in_pieces(picture, {});
        ASSERT_NE(bare.error, nullptr);
        ASSERT_TRUE(load.feed(qt::atom_sized(guint32(picture.size() + 100), "idat", picture), nullptr));
        g_autoptr(GError) error = nullptr;
        EXPECT_FALSE(load.stop(&error));
        EXPECT_TRUE(has_error(error, bare.error->domain, bare.error->code, bare.error->message));
        g_clear_error(&error);
        EXPECT_EQ(load.heard.count("prepared"), bare.image != nullptr ? 1u : 0u);
    }
}

// A decoder that fails at the payload's end fails the call with its own
// error; the host hears of the picture it holds all the same, as of the bare
// picture, and of none when it holds none.
TEST(Decoder, FinishFailures)
{
    const std::string &cut_png = corrupt_crc_png();
    const std::string not_a_picture = "not a picture";
    for (const std::string *picture : {&cut_png, &not_a_picture}) {
        SCOPED_TRACE(picture->size());
        const Loaded bare = load_in_pieces(*picture, {});
        ASSERT_NE(bare.error, nullptr);
        SlotLoad load;
        g_autoptr(GError) error = nullptr;
        EXPECT_FALSE(load.feed(qt::atom("idat", *picture), &error));
        if (picture == &cut_png) {
            EXPECT_TRUE(has_error(error, bare.error->domain, bare.error->code, bare.error->message));
        } else {
            EXPECT_TRUE(has_error(error, PIXBUF, GDK_PIXBUF_ERROR_UNKNOWN_TYPE));
        }
        EXPECT_EQ(load.heard.count("prepared"), bare.image != nullptr ? 1u : 0u);
        EXPECT_EQ(load.heard.image != nullptr, bare.image != nullptr);
    }
}

// Only the callbacks given are called. Where a relay passed nothing on the
// finish makes up for it: a prepared notice where no size was heard, a
// whole-picture update where no prepared picture was.
TEST(Decoder, CallbacksAndTheirFallbacks)
{
    const std::string png = png_bytes(150, 90); // beyond what the decoder holds back to sniff
    g_autoptr(GdkPixbuf) direct = decode_direct(png);
    for (int mask = 0; mask < 8; mask++) {
        const bool size = mask & 1, prepared = mask & 2, updated = mask & 4;
        SCOPED_TRACE(mask);
        SlotLoad load({}, {size, prepared, updated});
        ASSERT_TRUE(load.feed(qt::atom("idat", png), nullptr));
        EXPECT_TRUE(load.stop(nullptr));
        EXPECT_EQ(load.heard.count("size"), size ? 1u : 0u);
        EXPECT_EQ(load.heard.count("size 150x90"), size ? 1u : 0u);
        EXPECT_EQ(load.heard.count("prepared"), prepared ? (size ? 1u : 2u) : 0u);
        EXPECT_EQ(load.heard.count("updated") > 0, updated);
        if (updated && !prepared) {
            EXPECT_EQ(load.heard.calls.back(), "updated 0,0 150x90");
        }
        if (prepared && !size && !updated) {
            EXPECT_EQ(load.heard.calls.back(), "prepared");
        }
        if (prepared || updated) {
            EXPECT_TRUE(same_pixels(direct, load.heard.image));
        }
    }
}

// The host's answer reaches the nested decoder, which gives a picture of
// that size, or stops at once with its own message for 0x0.
TEST(Decoder, SizeReplyReachesTheDecoder)
{
    // As the host's decoder does with the bare picture: 2.42's stops at once.
    const Loaded bare = load_at_zero_size(png_bytes(21, 13), "png");
    for (gint reply : {0, 5, 400}) {
        SCOPED_TRACE(reply);
        SlotLoad load;
        load.ask = {reply, reply};
        g_autoptr(GError) error = nullptr;
        const gboolean fed = load.feed(qt::atom("idat", png_bytes(21, 13)), &error);
        if (reply == 0 && !bare.written) {
            EXPECT_FALSE(fed);
            EXPECT_TRUE(has_error(error, bare.error->domain, bare.error->code, bare.error->message));
            EXPECT_EQ(load.heard.calls, std::vector<std::string>{"size 21x13"});
            continue;
        }
        if (reply == 0) {
            EXPECT_EQ(bool(fed), bare.written);
            continue;
        }
        ASSERT_TRUE(fed);
        ASSERT_NE(load.heard.image, nullptr);
        EXPECT_EQ(gdk_pixbuf_get_width(load.heard.image), reply);
        EXPECT_EQ(gdk_pixbuf_get_height(load.heard.image), reply);
        const std::string whole = "updated 0,0 " + std::to_string(reply) + "x" + std::to_string(reply);
        EXPECT_EQ(load.heard.calls, (std::vector<std::string>{"size 21x13", "prepared", whole}));
    }
}

// A decoder that refused a write is finished at once and never written
// again; every later call fails with the same error, stop included.
TEST(Incremental, RejectedWrite)
{
    std::string png = png_bytes(150, 90);
    png[20] ^= 0x55; // IHDR's checksum no longer matches
    const std::string bytes = qt::atom("idat", png) + qt::atom("free", "");
    if (load_in_pieces(std::string_view(png).substr(0, 10000 - 8), {}).written)
        GTEST_SKIP() << "this host refuses no write of the bare picture either; it fails at the close";

    SlotLoad load;
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(load.feed(std::string_view(bytes).substr(0, 10000), &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, PIXBUF);
    const std::string message = error->message;
    const int code = error->code;
    for (const std::string_view rest :
         {std::string_view(bytes).substr(10000, 5), std::string_view(bytes).substr(10005)}) {
        g_clear_error(&error);
        EXPECT_FALSE(load.feed(rest, &error));
        EXPECT_TRUE(has_error(error, PIXBUF, code, message.c_str()));
    }
    g_clear_error(&error);
    EXPECT_FALSE(load.stop(&error));
    EXPECT_TRUE(has_error(error, PIXBUF, code, message.c_str()));
    EXPECT_TRUE(load.heard.calls.empty());
}

// The error location may be absent, empty, or already hold an error; once
// a load has failed, every later call and the stop fail with its error.
TEST(Incremental, ErrorLocationRules)
{
    std::string png = png_bytes(150, 90);
    png[20] ^= 0x55;
    std::string ten;
    for (int i = 0; i < 10; i++)
        ten += qt::atom("free", "");
    const struct {
        const char *name;
        std::string bytes;
    } failures[] = {
        {"rejected write", qt::atom("idat", png)},
        {"size limit", qt::atom_sized(3, "idat", "")},
        {"finish failure", qt::atom("idat", "not a picture")},
        {"budget spent", ten + "x"},
    };
    for (const auto &f : failures) {
        SCOPED_TRACE(f.name);
        {
            SlotLoad load;
            EXPECT_FALSE(load.feed(f.bytes, nullptr));
            EXPECT_FALSE(load.feed("more", nullptr));
            EXPECT_FALSE(load.stop(nullptr));
        }
        {
            SlotLoad load;
            g_autoptr(GError) error = g_error_new_literal(G_FILE_ERROR, G_FILE_ERROR_IO, "earlier");
            const GError *earlier = error;
            EXPECT_FALSE(load.feed(f.bytes, &error));
            EXPECT_EQ(error, earlier);
            EXPECT_STREQ(error->message, "earlier");
        }
        {
            SlotLoad load;
            g_autoptr(GError) first = nullptr;
            g_autoptr(GError) again = nullptr;
            g_autoptr(GError) stopped = nullptr;
            EXPECT_FALSE(load.feed(f.bytes, &first));
            ASSERT_NE(first, nullptr);
            EXPECT_FALSE(load.feed("", &again));
            EXPECT_TRUE(has_error(again, first->domain, first->code, first->message));
            EXPECT_FALSE(load.stop(&stopped));
            EXPECT_TRUE(has_error(stopped, first->domain, first->code, first->message));
        }
    }
}

// The first nested decoder that tells its size, watched till its end.
struct Watched {
    GdkPixbufLoader *decoder = nullptr; // NULL again once it is finalized
    bool seen = false;
};

gboolean watch_decoder(GSignalInvocationHint *, guint, const GValue *params, gpointer data)
{
    auto *watched = static_cast<Watched *>(data);
    if (!watched->seen) {
        watched->seen = true;
        watched->decoder = GDK_PIXBUF_LOADER(g_value_get_object(&params[0]));
        g_object_add_weak_pointer(G_OBJECT(watched->decoder), reinterpret_cast<gpointer *>(&watched->decoder));
    }
    return TRUE;
}

// Leak checkers cannot see a lost GObject that still has signal handlers, so
// the decoder's and the image's ends are watched directly.
TEST(Incremental, DecoderAndImageAreReleased)
{
    const std::string png = png_bytes(150, 90);
    const std::string bytes = qt::atom("idat", png);
    g_type_class_unref(g_type_class_ref(GDK_TYPE_PIXBUF_LOADER));
    const guint size_prepared = g_signal_lookup("size-prepared", GDK_TYPE_PIXBUF_LOADER);
    for (bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "stopped inside the payload" : "finished by the payload's end");
        Watched watched;
        GdkPixbuf *image = nullptr;
        const gulong hook = g_signal_add_emission_hook(size_prepared, 0, watch_decoder, &watched, nullptr);
        {
            SlotLoad load;
            ASSERT_TRUE(load.feed(std::string_view(bytes).substr(0, cut ? png.size() / 2 : bytes.size()), nullptr));
            load.stop(nullptr);
            g_signal_remove_emission_hook(size_prepared, hook);
            EXPECT_EQ(watched.decoder, nullptr);
            EXPECT_EQ(watched.seen, load.heard.count("size") == 1);
            image = load.heard.image;
            // A host may keep nothing of a cut picture, as of the bare one.
            if (cut && load_in_pieces(std::string_view(png).substr(0, png.size() / 2), {}).image == nullptr) {
                EXPECT_EQ(image, nullptr);
                continue;
            }
            ASSERT_NE(image, nullptr);
            g_object_add_weak_pointer(G_OBJECT(image), reinterpret_cast<gpointer *>(&image));
        } // the recorder drops the last reference
        EXPECT_EQ(image, nullptr);
    }
}

} // namespace
