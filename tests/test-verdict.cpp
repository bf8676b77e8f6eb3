// SPDX-License-Identifier: LGPL-2.1-or-later
// One verdict per file: every host call and both slot paths give what a host
// loader gives for the file's first image-data payload alone, the same
// picture or a failure.
#include <cstring>
#include <vector>

#include <gio/gio.h>

#include "harness.h"
#include "qtif-atom-walk.h"

// Streams and loaders without a type are recognised by the MIME data, here
// the project's, which the test is given as after an install: without it the
// host does not know a file that opens with an image description.

namespace
{

struct File {
    std::string name;
    std::string qtif;
    std::string payload; // the first image-data payload alone
};

std::string garbage(size_t length)
{
    return std::string(length, '\x01');
}

std::string description(const char *codec, int width, int height)
{
    return qt::atom("idsc", qt::image_description(codec, width, height, 0));
}

// Flat 1000x1000 pictures, a few kilobytes each once compressed.
const std::vector<std::string> &large_flat_pngs()
{
    static const std::vector<std::string> pngs = [] {
        std::vector<std::string> out;
        for (guint32 i = 0; i < 10; i++) {
            g_autoptr(GdkPixbuf) picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 1000, 1000);
            gdk_pixbuf_fill(picture, 0x10305000u + i * 0x11000000u + 0xff);
            out.push_back(encode(picture, "png"));
        }
        return out;
    }();
    return pngs;
}

std::string ten_large_pictures()
{
    std::string bytes = description("png ", 1000, 1000);
    for (const std::string &png : large_flat_pngs())
        bytes += qt::atom("idat", png);
    return bytes;
}

std::vector<File> files()
{
    const std::string png = png_bytes(40, 30);
    const std::string canonical = qt::file("png ", 40, 30, png);
    const std::string big = png_bytes(300, 300);
    g_autoptr(GdkPixbuf) photo = test_picture(64, 48, false, true);
    const std::string jpeg = encode(photo, "jpeg");
    g_autoptr(GdkPixbuf) small = test_picture(9, 7, false, true);
    const std::string bmp = encode(small, "bmp"), tiff = encode(small, "tiff");
    std::string rejected = big;
    rejected[rejected.size() / 2] ^= 0x5A;
    // The host sniffs a file by its first atom: the description's.
    std::string nine_empty, nine_others = description("jpeg", 64, 48);
    for (int i = 0; i < 9; i++) {
        nine_empty += qt::atom("free", "");
        if (i < 8)
            nine_others += qt::atom("skip", std::string(size_t(i) * 10, 's'));
    }
    const std::string cut_jpeg = jpeg.substr(0, jpeg.size() / 2), cut_png = big.substr(0, 2 * QTIF_READ_CHUNK + 17);
    // The first image data's atom claims the whole picture; the file ends sooner.
    const auto cut = [](const std::string &whole, const std::string &part) {
        return qt::atom_sized(guint32(whole.size() + 8), "idat", part);
    };
    return {
        {"canonical PNG", canonical, png},
        {"canonical JPEG", qt::file("jpeg", 64, 48, jpeg), jpeg},
        {"BMP", qt::file("WRLE", 9, 7, bmp), bmp},
        {"TIFF", qt::file("tiff", 9, 7, tiff), tiff},
        {"image data only", qt::atom("idat", png), png},
        {"image data as the tenth atom", nine_others + qt::atom("idat", jpeg), jpeg},
        {"QTIF inside the image data", qt::atom("idat", qt::atom("idat", png)), qt::atom("idat", png)},
        // A file inside is read as one, whatever compressor the description names.
        {"QTIF inside the image data, described as H.264", description("avc1", 40, 30) + qt::atom("idat", canonical),
         canonical},
        {"ten 1000x1000 PNG atoms", ten_large_pictures(), large_flat_pngs()[0]},
        {"two pictures of different sizes", qt::atom("idat", png) + qt::atom("idat", png_bytes(12, 34)), png},
        {"picture, then 8 zero bytes", canonical + std::string(8, '\0'), png},
        {"picture, then nine empty atoms", canonical + nine_empty, png},
        {"picture, then a garbage image data", canonical + qt::atom("idat", garbage(5000)), png},
        {"picture, then an atom above the size limit", canonical + qt::atom_sized(3, "idat", ""), png},
        {"small PNG with a bad checksum", qt::file("png ", 24, 16, corrupt_crc_png()), corrupt_crc_png()},
        {"large PNG rejected mid-stream", qt::file("png ", 300, 300, rejected), rejected},
        {"baseline JPEG cut short", description("jpeg", 64, 48) + cut(jpeg, cut_jpeg), cut_jpeg},
        {"PNG cut after some reads", description("png ", 300, 300) + cut(big, cut_png), cut_png},
        {"PNG cut inside its header", cut(big, big.substr(0, 20)), big.substr(0, 20)},
        {"empty image data", description("png ", 40, 30) + qt::atom("idat", ""), ""},
        {"small garbage payload", qt::atom("idat", garbage(100)), garbage(100)},
        {"large garbage payload", qt::atom("idat", garbage(20000)), garbage(20000)},
        {"Kodak Photo CD payload", description("kpcd", 40, 30) + qt::atom("idat", garbage(300)), garbage(300)},
    };
}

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
