// SPDX-License-Identifier: LGPL-2.1-or-later
// QTIF data handed over without a usable name: the host picks a module by the
// MIME type its database sniffs. Run by check-mime.py with the project's MIME
// data (QTIF_MIME_EXPECT=recognised) and without it.
#include <gio/gio.h>

#include <cstring>

#include "harness.h"

namespace
{

bool expect_recognised()
{
    const char *expect = g_getenv("QTIF_MIME_EXPECT");
    return expect != nullptr && std::strcmp(expect, "recognised") == 0;
}

const std::string &canonical()
{
    static const std::string bytes = qt::file("png ", 40, 30, png_bytes(40, 30));
    return bytes;
}

// The content type that GIO, and so a file manager, gives a file; by its name
// alone without `bytes`.
std::string guess(const char *name, const std::string *bytes = nullptr)
{
    g_autofree gchar *type = g_content_type_guess(
        name, bytes ? reinterpret_cast<const guchar *>(bytes->data()) : nullptr, bytes ? bytes->size() : 0, nullptr);
    return type;
}

void expect_outcome(GdkPixbuf *image, GError *error)
{
    if (expect_recognised()) {
        EXPECT_NE(image, nullptr) << (error ? error->message : "");
        if (image) {
            g_autoptr(GdkPixbuf) direct = decode_direct(png_bytes(40, 30));
            EXPECT_TRUE(same_pixels(direct, image));
        }
    } else {
        EXPECT_EQ(image, nullptr);
        EXPECT_TRUE(has_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_UNKNOWN_TYPE));
    }
}

TEST(Sniffing, LoaderWithoutAType)
{
    g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new();
    g_autoptr(GError) error = nullptr;
    const std::string &bytes = canonical();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar *>(bytes.data()), bytes.size(), &error))
        gdk_pixbuf_loader_close(loader, &error);
    else
        gdk_pixbuf_loader_close(loader, nullptr);
    expect_outcome(gdk_pixbuf_loader_get_pixbuf(loader), error);
}

TEST(Sniffing, Stream)
{
    const std::string &bytes = canonical();
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_data(bytes.data(), gssize(bytes.size()), nullptr);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GdkPixbuf) image = gdk_pixbuf_new_from_stream(stream, nullptr, &error);
    expect_outcome(image, error);
}

TEST(Sniffing, FilesWithoutAUsableName)
{
    // ".qti" is also QtiPlot's and ".qif" Quicken's: only the content decides.
    for (const char *name : {"picture", "picture.qti", "picture.qif", "picture.dat"}) {
        SCOPED_TRACE(name);
        const std::string path = write_temp_file(name, canonical());
        g_autoptr(GError) error = nullptr;
        g_autoptr(GdkPixbuf) image = gdk_pixbuf_new_from_file(path.c_str(), &error);
        expect_outcome(image, error);
        if (expect_recognised()) {
            GdkPixbufFormat *format = gdk_pixbuf_get_file_info(path.c_str(), nullptr, nullptr);
            ASSERT_NE(format, nullptr);
            g_autofree gchar *format_name = gdk_pixbuf_format_get_name(format);
            EXPECT_STREQ(format_name, "qtif");
            // Which thumbnailer a file manager runs.
            EXPECT_EQ(guess(path.c_str(), &canonical()), "image/x-quicktime");
        }
    }
}

TEST(Sniffing, TheFormatsOwnNameIsEnough)
{
    const std::string path = write_temp_file("picture.qtif", canonical());
    g_autoptr(GError) error = nullptr;
    g_autoptr(GdkPixbuf) image = gdk_pixbuf_new_from_file(path.c_str(), &error);
    EXPECT_NE(image, nullptr) << (error ? error->message : "");
    EXPECT_EQ(guess(path.c_str(), &canonical()), "image/x-quicktime");
}

// Files of the programs that share the names keep their own types, by name
// and content or by name alone, and no module of the host takes them.
TEST(Sniffing, OtherProgramsFilesKeepTheirTypes)
{
    struct Other {
        const char *name, *type;
        std::string bytes;
    };
    for (const Other &other : {
             Other{"plot.qti", "application/x-qtiplot", "QtiPlot 0.9.8 project file\n<scripting-lang>\tmuParser\n"},
             Other{"accounts.qif", "application/x-qw", "!Type:Bank\nD03/03/10\nT-379.00\nPCITY OF SPRINGFIELD\n^\n"},
         }) {
        SCOPED_TRACE(other.name);
        const std::string path = write_temp_file(other.name, other.bytes);
        EXPECT_EQ(guess(path.c_str(), &other.bytes), other.type);
        EXPECT_EQ(guess(path.c_str()), other.type);
        g_autoptr(GError) error = nullptr;
        g_autoptr(GdkPixbuf) image = gdk_pixbuf_new_from_file(path.c_str(), &error);
        EXPECT_EQ(image, nullptr);
        EXPECT_TRUE(has_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_UNKNOWN_TYPE));
    }
}

// A first atom whose size reads as another format's magic: 256 bytes opens
// like an icon, 512 like a cursor, and TGA's rules read the size's middle
// bytes (one of them byte 16 too, here a description's reserved byte). The
// content still says QTIF, without a name.
TEST(Sniffing, FirstAtomSizesThatLookLikeOtherFormats)
{
    if (!expect_recognised())
        GTEST_SKIP() << "only the project's MIME data knows the description atom";
    const std::string png = png_bytes(40, 30);
    g_autoptr(GdkPixbuf) direct = decode_direct(png);
    const struct {
        guint32 first_atom;
        char byte16;
    } cases[] = {{256, 0}, {512, 0}, {512, 0x18}, {768, 0}, {2560, 0}, {2815, 0}, {65792, 0}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.first_atom << " bytes, byte 16 " << int(c.byte16));
        const std::string padding = qt::atom("free", std::string(c.first_atom - 8 - 86 - 8, '\0'));
        std::string bytes =
            qt::atom("idsc", qt::image_description("png ", 40, 30, guint32(png.size()), 24, {}, padding)) +
            qt::atom("idat", png);
        bytes[16] = c.byte16;
        EXPECT_EQ(guess(nullptr, &bytes), "image/x-quicktime");
        const std::string path = write_temp_file("picture", bytes);
        g_autoptr(GError) error = nullptr;
        g_autoptr(GdkPixbuf) image = gdk_pixbuf_new_from_file(path.c_str(), &error);
        EXPECT_NE(image, nullptr) << (error ? error->message : "");
        if (image) {
            EXPECT_TRUE(same_pixels(direct, image));
        }
    }
}

TEST(Sniffing, AliasOfTheSecondMimeType)
{
    g_autofree gchar *type = g_content_type_from_mime_type("image/qtif");
    if (expect_recognised())
        EXPECT_STREQ(type, "image/x-quicktime");
    else
        EXPECT_STRNE(type, "image/x-quicktime");
}

} // namespace
