// SPDX-License-Identifier: LGPL-2.1-or-later
// Crafted and damaged files on both paths: each ends with its own result and
// error, never with a crash, a hang or a host warning.
#include <pthread.h>

#include <cstring>
#include <vector>

#include "harness.h"
#include "qtif-container.h"
#include "qtif-incremental.h"
#include "qtif-nested.h"

namespace
{

enum class Image { no, yes, any };

struct Expect {
    Image image;
    int code = -1;                 // -1: no error
    const char *message = nullptr; // part of the message, when given (the host may name the file first)
};

struct Outcome {
    bool image = false;
    GError *error = nullptr;
    ~Outcome() { g_clear_error(&error); }
};

void whole_file(const std::string &bytes, Outcome &out)
{
    FILE *f = temp_file_stream(bytes);
    GdkPixbuf *image = qtif_load_whole(f, &out.error);
    std::fclose(f);
    out.image = image != nullptr;
    g_clear_object(&image);
}

void on_prepared(GdkPixbuf *image, GdkPixbufAnimation *, gpointer data)
{
    *static_cast<bool *>(data) = image != nullptr;
}

// Feeds the bytes in pieces of `piece` (0: all at once) and stops; the error
// contract is checked at every call.
void incremental(const std::string &bytes, size_t piece, Outcome &out)
{
    gpointer context = qtif_incremental_begin(nullptr, on_prepared, nullptr, &out.image, &out.error);
    ASSERT_NE(context, nullptr);
    bool ok = true;
    for (size_t at = 0; ok && at < bytes.size();) {
        const size_t n = piece ? MIN(piece, bytes.size() - at) : bytes.size();
        ok = qtif_incremental_feed(context, reinterpret_cast<const guchar *>(bytes.data() + at), guint(n), &out.error);
        EXPECT_EQ(ok, out.error == nullptr) << "feed at " << at;
        at += n;
    }
    GError **stop_error = ok ? &out.error : nullptr;
    const gboolean stopped = qtif_incremental_stop(context, stop_error);
    if (ok) {
        EXPECT_EQ(bool(stopped), out.error == nullptr);
    }
}

::testing::AssertionResult meets(const Outcome &out, const Expect &expect)
{
    if (expect.image != Image::any && out.image != (expect.image == Image::yes))
        return ::testing::AssertionFailure()
               << (out.image ? "an image" : "no image") << ", error " << (out.error ? out.error->message : "none");
    if (expect.code < 0)
        return out.error == nullptr ? ::testing::AssertionSuccess()
                                    : ::testing::AssertionFailure() << "unexpected error " << out.error->message;
    if (out.error == nullptr || out.error->domain != GDK_PIXBUF_ERROR || out.error->code != expect.code)
        return ::testing::AssertionFailure()
               << "error " << (out.error ? out.error->message : "none") << ", expected code " << expect.code;
    if (expect.message && std::strstr(out.error->message, expect.message) == nullptr)
        return ::testing::AssertionFailure() << "message \"" << out.error->message << "\"";
    return ::testing::AssertionSuccess();
}

constexpr int CORRUPT = GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
constexpr int UNKNOWN = GDK_PIXBUF_ERROR_UNKNOWN_TYPE;
const char *const HEADER = "Failed to read QTIF header";
const char *const NO_IMAGE_DATA = "Failed to find an image data atom.";
const char *const ENDS_INSIDE = "The QTIF file ends inside an atom";
const char *const TOO_DEEP = "QTIF image nested more than";

std::string nested(const std::string &picture, int levels)
{
    std::string bytes = picture;
    for (int i = 0; i < levels; i++)
        bytes = qt::atom("idat", bytes);
    return bytes;
}

std::string size_message(gint shown)
{
    return "QTIF atom size too large (" + std::to_string(shown) + " bytes)";
}

struct Case {
    std::string name;
    std::string bytes;
    Expect whole, incremental;
};

std::vector<Case> hostile_cases()
{
    const std::string png = png_bytes(30, 20);
    const std::string valid = qt::file("png ", 30, 20, png);
    std::string big = png_bytes(150, 90);
    std::string rejected = big;
    rejected[rejected.size() / 2] ^= 0x5A; // inside compressed data: a checksum fails mid-stream
    std::string ten;
    for (int i = 0; i < 10; i++)
        ten += qt::atom("free", "");

    std::vector<Case> cases;
    static std::vector<std::string> messages; // keeps the c_str()s below alive
    messages.reserve(16);
    for (guint32 size = 0; size < 8; size++) {
        messages.push_back(size_message(gint(size) - 8));
        for (const char *tag : {"idat", "free"})
            cases.push_back({std::string("size ") + std::to_string(size) + " " + tag,
                             qt::atom_sized(size, tag, "") + valid,
                             {Image::no, CORRUPT, messages.back().c_str()},
                             {Image::no, CORRUPT, messages.back().c_str()}});
    }
    messages.push_back(size_message(QTIF_ATOM_PAYLOAD_MAX + 1));
    const char *over = messages.back().c_str();
    messages.push_back(size_message(-9));
    const char *top = messages.back().c_str();
    cases.insert(
        cases.end(),
        {
            {"size 8, skipped", qt::atom("free", "") + valid, {Image::yes}, {Image::yes}},
            {"size 8, image data", qt::atom("idat", "") + valid, {Image::no, UNKNOWN}, {Image::no, UNKNOWN}},
            {"limit, skipped",
             qt::atom_sized(QTIF_ATOM_PAYLOAD_MAX + 8, "free", "") + valid,
             {Image::no, CORRUPT, HEADER},
             {Image::no, CORRUPT, NO_IMAGE_DATA}},
            // The image data is a QTIF file whose description comes first,
            // which the host does not recognise without the project's MIME data.
            {"limit, image data",
             qt::atom_sized(QTIF_ATOM_PAYLOAD_MAX + 8, "idat", "") + valid,
             {Image::no, UNKNOWN},
             {Image::no, UNKNOWN}},
            {"limit plus one",
             qt::atom_sized(QTIF_ATOM_PAYLOAD_MAX + 9, "free", "") + valid,
             {Image::no, CORRUPT, over},
             {Image::no, CORRUPT, over}},
            {"size 0xFFFFFFFF",
             qt::atom_sized(0xFFFFFFFF, "idat", "") + valid,
             {Image::no, CORRUPT, top},
             {Image::no, CORRUPT, top}},
            {"tags in other cases",
             qt::atom("IDAT", png) + qt::atom("Idat", png) + qt::atom("idaT", png) + valid,
             {Image::yes},
             {Image::yes}},
            {"image-data bytes inside a payload",
             qt::atom("udta", qt::atom("idat", "junk")) + valid,
             {Image::yes},
             {Image::yes}},
            {"eleven atoms",
             ten + qt::atom("idat", png),
             {Image::no, CORRUPT, NO_IMAGE_DATA},
             {Image::no, CORRUPT, NO_IMAGE_DATA}},
            {"empty picture", qt::atom("idat", ""), {Image::no, UNKNOWN}, {Image::no, UNKNOWN}},
            {"small garbage picture",
             qt::atom("idat", std::string(100, '\x01')),
             {Image::no, UNKNOWN},
             {Image::no, UNKNOWN}},
            {"large garbage picture",
             qt::atom("idat", std::string(10000, '\x01')),
             {Image::no, UNKNOWN},
             {Image::no, UNKNOWN}},
            {"picture rejected mid-stream", qt::atom("idat", rejected), {Image::any, CORRUPT}, {Image::any, CORRUPT}},
        });
    return cases;
}

TEST(Hostile, EachInputEndsAsItShould)
{
    for (const Case &c : hostile_cases()) {
        SCOPED_TRACE(c.name);
        {
            Outcome out;
            whole_file(c.bytes, out);
            EXPECT_TRUE(meets(out, c.whole)) << "whole file";
        }
        for (size_t piece : {size_t(0), size_t(1), size_t(4096)}) {
            Outcome out;
            incremental(c.bytes, piece, out);
            EXPECT_TRUE(meets(out, c.incremental)) << "in pieces of " << piece;
        }
    }
}

// A file cut at any byte: an error before the picture, never a warning, and
// inside the picture the verdict of the host on the bare cut picture.
TEST(Hostile, CutAtEveryOffset)
{
    const std::string png = png_bytes(30, 20);
    const std::string valid = qt::file("png ", 30, 20, png);
    const size_t payload_start = valid.size() - png.size();
    const size_t description_end = payload_start - 8;
    for (size_t cut = 0; cut < valid.size(); cut++) {
        SCOPED_TRACE(cut);
        const std::string bytes = valid.substr(0, cut);
        Expect whole{Image::no, CORRUPT, HEADER}, pieces{Image::no, CORRUPT, NO_IMAGE_DATA};
        if (cut >= payload_start) {
            Loaded bare = load_in_pieces(png.substr(0, cut - payload_start), {});
            whole = pieces = bare.loads() ? Expect{Image::yes} : Expect{Image::no, bare.error->code};
        } else if (cut >= 8 && cut < description_end) {
            whole.message = ENDS_INSIDE;
        }
        {
            Outcome out;
            whole_file(bytes, out);
            EXPECT_TRUE(meets(out, whole));
        }
        for (size_t piece : {size_t(0), size_t(7)}) {
            Outcome out;
            incremental(bytes, piece, out);
            EXPECT_TRUE(meets(out, pieces)) << "in pieces of " << piece;
        }
    }
}

// Nested files go through the host: the nested decoders reach the module
// that the host loaded, and so must the outermost load.
void host_whole_file(const std::string &bytes, Outcome &out)
{
    const std::string path = write_temp_file("nested.qtif", bytes);
    GdkPixbuf *image = gdk_pixbuf_new_from_file(path.c_str(), &out.error);
    out.image = image != nullptr;
    g_clear_object(&image);
}

void host_incremental(const std::string &bytes, Outcome &out)
{
    GdkPixbufLoader *loader = gdk_pixbuf_loader_new_with_type("qtif", nullptr);
    const gboolean written =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar *>(bytes.data()), bytes.size(), &out.error);
    gdk_pixbuf_loader_close(loader, written ? &out.error : nullptr);
    out.image = gdk_pixbuf_loader_get_pixbuf(loader) != nullptr;
    g_object_unref(loader);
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
        Outcome whole, pieces;
        host_whole_file(bytes, whole);
        EXPECT_TRUE(meets(whole, c.expect)) << "whole file";
        host_incremental(bytes, pieces);
        EXPECT_TRUE(meets(pieces, c.expect)) << "incremental";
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
        Outcome whole, pieces;
        host_whole_file(bytes, whole);
        whole_failed = meets(whole, {Image::no, CORRUPT, TOO_DEEP});
        host_incremental(bytes, pieces);
        incremental_failed = meets(pieces, {Image::no, CORRUPT, TOO_DEEP});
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
    auto on_size = +[](GdkPixbufLoader *, gint, gint, gpointer) {
        Outcome out;
        host_whole_file(inner, out);
        inner_loaded += out.image;
    };
    const std::string outer = nested(png_bytes(150, 90), QTIF_NESTING_MAX + 1);
    GdkPixbufLoader *loader = gdk_pixbuf_loader_new_with_type("qtif", nullptr);
    g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size), nullptr);
    EXPECT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar *>(outer.data()), outer.size(), nullptr));
    EXPECT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
    EXPECT_NE(gdk_pixbuf_loader_get_pixbuf(loader), nullptr);
    g_object_unref(loader);
    EXPECT_EQ(inner_loaded, 1);
}

// Through the host as well: no warning (fatal here), a reason for each failure.
TEST(Hostile, ThroughTheHost)
{
    for (const Case &c : hostile_cases()) {
        SCOPED_TRACE(c.name);
        const std::string path = write_temp_file("hostile.qtif", c.bytes);
        GError *error = nullptr;
        GdkPixbuf *image = gdk_pixbuf_new_from_file(path.c_str(), &error);
        EXPECT_TRUE(image != nullptr || error != nullptr);
        g_clear_object(&image);
        g_clear_error(&error);

        g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new_with_type("qtif", nullptr);
        gboolean ok =
            gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar *>(c.bytes.data()), c.bytes.size(), &error);
        ok = gdk_pixbuf_loader_close(loader, ok ? &error : nullptr) && ok;
        EXPECT_EQ(bool(ok), error == nullptr);
        g_clear_error(&error);
    }
}

} // namespace
