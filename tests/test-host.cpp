// SPDX-License-Identifier: LGPL-2.1-or-later
// QTIF files loaded through the host library, as an application loads them.
#include <link.h>

#include <cstring>
#include <vector>

#include "harness.h"

namespace {

struct Load {
    GdkPixbuf *image = nullptr;
    GError *error = nullptr;
    explicit Load(const std::string &path) { image = gdk_pixbuf_new_from_file(path.c_str(), &error); }
    ~Load()
    {
        g_clear_object(&image);
        g_clear_error(&error);
    }
};

// Every QTIF module mapped into this process.
std::vector<std::string> mapped_qtif_modules()
{
    std::vector<std::string> found;
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            if (info->dlpi_name && g_str_has_suffix(info->dlpi_name, "/libpixbufloader-qtif.so"))
                static_cast<std::vector<std::string> *>(data)->emplace_back(info->dlpi_name);
            return 0;
        },
        &found);
    return found;
}

std::string picture_of(const char *type, int w, int h)
{
    g_autoptr(GdkPixbuf) picture = test_picture(w, h, false, true);
    return encode(picture, type);
}

TEST(Host, DecodesQtifFilesLikeTheirPictures)
{
    const struct {
        const char *type;
        const char *codec;
    } formats[] = {{"png", "png "}, {"jpeg", "jpeg"}, {"bmp", "BMPf"}, {"tiff", "tiff"}};
    int n = 0;
    for (const auto &format : formats) {
        const std::string picture = picture_of(format.type, 70, 45);
        g_autoptr(GdkPixbuf) direct = decode_direct(picture);
        std::string eight;
        for (int i = 0; i < 8; i++)
            eight += qt::atom("free", std::string(size_t(i), '\0'));
        const struct {
            const char *name;
            std::string bytes;
        } layouts[] = {
            {"canonical", qt::file(format.codec, 70, 45, picture)},
            {"image data only", qt::atom("idat", picture)},
            {"other atoms first",
             qt::atom("idsc", qt::image_description(format.codec, 70, 45, 0)) + qt::atom("name", "a photo") +
                 qt::atom("IDAT", "no") + qt::atom("idat", picture)},
            {"tenth atom", qt::atom("idsc", "") + eight + qt::atom("idat", picture)},
        };
        for (const auto &layout : layouts) {
            SCOPED_TRACE(std::string(format.type) + ", " + layout.name);
            // Debian's MIME database shares "*.qif" with another type and knows
            // only "idat" as QTIF magic, so ".qif" is named only where that decides.
            const bool magic = layout.bytes.compare(4, 4, "idat") == 0;
            const std::string name = "picture" + std::to_string(n++) + (magic ? ".qif" : ".qtif");
            const std::string path = write_temp_file(name, layout.bytes);
            Load load(path);
            EXPECT_EQ(load.error, nullptr) << load.error->message;
            EXPECT_TRUE(same_pixels(direct, load.image));
        }
    }
    // The host used the module just built, and no other QTIF module.
    EXPECT_EQ(mapped_qtif_modules(), std::vector<std::string>{built_module_path()});
}

TEST(Host, FailuresCarryTheModulesMessages)
{
    std::string ten;
    for (int i = 0; i < 10; i++)
        ten += qt::atom("free", "");
    const std::string png = png_bytes(200, 200);
    const struct {
        const char *name;
        std::string bytes;
        const char *message;
        bool image;
    } cases[] = {
        {"size limit", qt::atom_sized(100000009, "idat", ""), "QTIF atom size too large (100000001 bytes)", false},
        {"budget", ten + qt::atom("idat", png), "Failed to find an image data atom.", false},
        {"no image data", qt::atom("idsc", "desc"), "Failed to read QTIF header", false},
        {"short read", qt::atom("idat", png).substr(0, 30000), "File error when reading QTIF atom: ", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write_temp_file(std::string(c.name) + ".qtif", c.bytes);
        Load load(path);
        EXPECT_EQ(load.image != nullptr, c.image);
        ASSERT_NE(load.error, nullptr);
        EXPECT_EQ(load.error->domain, GDK_PIXBUF_ERROR);
        EXPECT_EQ(load.error->code, GDK_PIXBUF_ERROR_CORRUPT_IMAGE);
        // The host names the file in front of the module's message.
        EXPECT_NE(std::strstr(load.error->message, c.message), nullptr) << load.error->message;
        g_autofree gchar *base = g_path_get_basename(path.c_str());
        EXPECT_NE(std::strstr(load.error->message, base), nullptr) << load.error->message;
    }
}

// Failures without a picture always carry a reason, so the host never has to
// complain about the module (a warning here is fatal).
TEST(Host, PicturelessImageDataFailsWithAnError)
{
    const struct {
        const char *name;
        std::string payload;
    } cases[] = {
        {"empty", ""},
        {"garbage", "certainly not a picture"},
        {"cut before the picture's header", png_bytes(50, 50).substr(0, 20)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Load load(write_temp_file(std::string(c.name) + "-payload.qtif", qt::atom("idat", c.payload)));
        EXPECT_EQ(load.image, nullptr);
        ASSERT_NE(load.error, nullptr);
        EXPECT_EQ(load.error->domain, GDK_PIXBUF_ERROR);
    }
}

} // namespace
