// SPDX-License-Identifier: LGPL-2.1-or-later
// QTIF files loaded through the host library, as an application loads them.
#include <libintl.h>
#include <link.h>
#include <locale.h>
#include <unistd.h>

#include <cstring>
#include <random>
#include <vector>

#include "harness.h"

namespace
{

// Every QTIF module mapped into this process.
std::vector<std::string> mapped_qtif_modules()
{
    std::vector<std::string> found;
    // The walk takes a plain C callback, so the lambda captures nothing and reaches the result
    // vector through the `data` pointer.
    dl_iterate_phdr(
        [](dl_phdr_info *info, size_t, void *data) {
            // The leading slash makes the whole file name match, not just its end. The name is
            // copied into a string of its own, so the result doesn't depend on the loader's
            // record.
            if (info->dlpi_name && g_str_has_suffix(info->dlpi_name, "/libpixbufloader-qtif.so"))
                static_cast<std::vector<std::string> *>(data)->emplace_back(info->dlpi_name);
            // Zero lets the walk go on. Any other value would end it, and a second QTIF module
            // mapped later would go unseen.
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
    // `type` picks the encoder for the picture, and `codec` is the four-character code written
    // into the image description, so "png " needs its trailing space.
    const struct {
        const char *type;
        const char *codec;
    } formats[] = {{"png", "png "}, {"jpeg", "jpeg"}, {"bmp", "BMPf"}, {"tiff", "tiff"}};
    // Counts across both loops so that each file gets a name of its own, from picture0 to
    // picture15.
    int n = 0;
    for (const auto &format : formats) {
        const std::string picture = picture_of(format.type, 70, 45);
        // The reference is decoded from the same encoded bytes, not taken from the picture before
        // encoding, since JPEG is lossy and would not give back equal pixels.
        g_autoptr(GdkPixbuf) direct = decode_direct(picture);
        std::string eight;
        // Eight atoms to skip, with payloads of 0 to 7 bytes, so the skipping meets both empty and
        // odd lengths. With one "idsc" before them, the "idat" that follows is the tenth atom.
        for (int i = 0; i < 8; i++)
            eight += qt::atom("free", std::string(size_t(i), '\0'));
        // The upper-case "IDAT" atom holds no picture, so that layout loads only if atom types are
        // compared with regard to case.
        const struct {
            const char *name;
            std::string bytes;
        } layouts[] = {
            {"canonical", qt::file(format.codec, 70, 45, picture)},
            {"image data only", qt::atom("idat", picture)},
            {"other atoms first", qt::atom("idsc", qt::image_description(format.codec, 70, 45, 0)) +
                                      qt::atom("name", "a photo") + qt::atom("IDAT", "no") + qt::atom("idat", picture)},
            {"tenth atom", qt::atom("idsc", "") + eight + qt::atom("idat", picture)},
        };
        for (const auto &layout : layouts) {
            SCOPED_TRACE(std::string(format.type) + ", " + layout.name);
            // Debian's MIME database shares "*.qif" with another type and knows
            // only "idat" as QTIF magic, so ".qif" is named only where that decides.
            const bool magic = layout.bytes.compare(4, 4, "idat") == 0;
            // Bytes 4 to 7 of a file are its first atom's type, after the four-byte size. For png,
            // "image data only" becomes picture1.qif and "tenth atom" becomes picture3.qtif.
            const std::string name = "picture" + std::to_string(n++) + (magic ? ".qif" : ".qtif");
            const std::string path = write_temp_file(name, layout.bytes);
            Loaded load = load_file(path);
            // The streamed message is evaluated only when the expectation fails, which is when
            // `error` is not null, so a successful load never dereferences it.
            EXPECT_EQ(load.error, nullptr) << load.error->message;
            EXPECT_TRUE(same_pixels(direct, load.image));
        }
    }
    // The host used the module just built, and no other QTIF module.
    EXPECT_EQ(mapped_qtif_modules(), std::vector<std::string>{built_module_path()});
}

TEST(Host, FailuresCarryTheModulesMessages)
{
    // Ten atoms ahead of the image data make it the eleventh, one further than the "tenth atom"
    // layout that loads in the test above.
    std::string ten;
    for (int i = 0; i < 10; i++)
        ten += qt::atom("free", "");
    // A valid picture, so that the budget case can fail only for the place of its atom and not for
    // its contents.
    const std::string png = png_bytes(200, 200);
    // The size case declares 100000009 bytes but carries no payload, so the declared size alone
    // causes the refusal. The message gives the size without the eight-byte atom header: 100000009
    // - 8 = 100000001.
    const struct {
        const char *name;
        std::string bytes;
        const char *message;
    } cases[] = {
        {"size limit", qt::atom_sized(100000009, "idat", ""), "QTIF atom size too large (100000001 bytes)"},
        {"budget", ten + qt::atom("idat", png), "Failed to find an image data atom."},
        {"no image data", qt::atom("idsc", "desc"), "Failed to read QTIF header"},
        {"cut inside the description", qt::atom("idsc", qt::image_description("png ", 1, 1, 0)).substr(0, 50),
         "Failed to read QTIF header"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = write_temp_file(std::string(c.name) + ".qtif", c.bytes);
        Loaded load = load_file(path);
        EXPECT_EQ(load.image, nullptr);
        // Ends the test on a null error, because the lines below dereference it.
        ASSERT_NE(load.error, nullptr);
        EXPECT_EQ(load.error->domain, GDK_PIXBUF_ERROR);
        EXPECT_EQ(load.error->code, GDK_PIXBUF_ERROR_CORRUPT_IMAGE);
        // The host names the file in front of the module's message.
        EXPECT_NE(std::strstr(load.error->message, c.message), nullptr) << load.error->message;
        g_autofree gchar *base = g_path_get_basename(path.c_str());
        EXPECT_NE(std::strstr(load.error->message, base), nullptr) << load.error->message;
    }
}

// A message catalogue in gettext's binary form, for `entries` of original
// and translation sorted by original; a plural pair is separated by a NUL.
std::string mo_file(const std::vector<std::pair<std::string, std::string>> &entries)
{
    // Words go out in the machine's own byte order. The magic number is written the same way, and
    // gettext tells the order of the file from it.
    auto word = [](std::string &out, guint32 v) { out.append(reinterpret_cast<const char *>(&v), 4); };
    const guint32 n = guint32(entries.size());
    std::string head, strings;
    // Seven header words take 28 bytes, and the two tables take 8 bytes per entry each. With three
    // entries the originals' table is at 28, the translations' at 52 and the strings at 76.
    const guint32 strings_at = 28 + 16 * n;
    std::string originals, translations;
    // The first pass stores all originals and the second all translations, in one shared string
    // area.
    for (int pass = 0; pass < 2; pass++)
        for (const auto &entry : entries) {
            const std::string &text = pass == 0 ? entry.first : entry.second;
            // The length leaves out the closing NUL but counts the one inside a plural pair. The
            // offset is taken before the text is appended, so it points at the text's first byte.
            word(pass == 0 ? originals : translations, guint32(text.size()));
            word(pass == 0 ? originals : translations, strings_at + guint32(strings.size()));
            strings += text + '\0';
        }
    // The sixth word gives the hash table a size of zero, so gettext looks messages up by binary
    // search. This is why the entries have to come sorted.
    for (guint32 v : {0x950412deu, 0u, n, 28u, 28 + 8 * n, 0u, strings_at})
        word(head, v);
    // The parts must be joined in this order, since the offsets computed above assume it.
    return head + originals + translations + strings;
}

// The host loads the module from its cache without calling fill_info, so the
// module's messages find their catalogue only if loading it binds the domain;
// they come from the project's catalogue, never the host's.
TEST(Host, MessagesComeFromTheProjectsCatalogue)
{
    ASSERT_NE(load_file(write_temp_file("bound.qtif", qt::atom("idat", png_bytes(4, 4)))).image, nullptr);
    // A null directory asks for the current binding without changing it.
    EXPECT_STREQ(bindtextdomain(GETTEXT_PACKAGE, nullptr), LOCALEDIR);
    EXPECT_STREQ(bind_textdomain_codeset(GETTEXT_PACKAGE, nullptr), "UTF-8");

    // A language of this test's own, in place of the installed ones.
    g_autofree gchar *root = g_path_get_dirname(write_temp_file("locale-root", "").c_str());
    g_autofree gchar *messages = g_build_filename(root, "locale", "xx", "LC_MESSAGES", nullptr);
    g_mkdir_with_parents(messages, 0700);
    g_autofree gchar *catalogue = g_build_filename(messages, GETTEXT_PACKAGE ".mo", nullptr);
    // The entry with the empty original is the catalogue's header and sorts first. Its plural rule
    // picks the second form for 100000001, and only that form ends in "×", so the sign shows which
    // one was used. The NULs are added to `std::string` objects because a literal would be cut at
    // the first one.
    const std::string mo = mo_file({
        {"", "Content-Type: text/plain; charset=UTF-8\nPlural-Forms: nplurals=2; plural=(n != 1);\n"},
        {"Failed to read QTIF header", "Kunde inte läsa QTIF-huvudet"},
        {std::string("QTIF atom size too large (%d byte)") + '\0' + "QTIF atom size too large (%d bytes)",
         std::string("QTIF-atom för stor (%d byte)") + '\0' + "QTIF-atom för stor (%d byte) ×"},
    });
    // The length is passed because the catalogue contains NUL bytes.
    ASSERT_TRUE(g_file_set_contents(catalogue, mo.data(), gssize(mo.size()), nullptr));
    g_autofree gchar *locale_dir = g_build_filename(root, "locale", nullptr);
    // gettext ignores LANGUAGE in the C locales, C.UTF-8 too from glibc 2.41
    // on: the messages take a locale of the test's own, C.UTF-8's files under
    // the name "xx_XX", which needs no locale installed.
    g_autofree gchar *locales = g_build_filename(root, "locales", nullptr);
    g_mkdir_with_parents(locales, 0700);
    g_autofree gchar *own_locale = g_build_filename(locales, "xx_XX.utf8", nullptr);
    // glibc normalises the codeset when it looks for a locale's directory, so "xx_XX.UTF-8" is
    // found under "xx_XX.utf8".
    ASSERT_EQ(symlink("/usr/lib/locale/C.utf8", own_locale), 0);
    // Copied, because later calls to `setlocale` may overwrite the string it returned.
    g_autofree gchar *was = g_strdup(setlocale(LC_MESSAGES, nullptr));
    // Must be set before the `setlocale` call below, which searches this directory.
    g_setenv("LOCPATH", locales, TRUE);
    ASSERT_NE(setlocale(LC_MESSAGES, "xx_XX.UTF-8"), nullptr);
    g_setenv("LANGUAGE", "xx", TRUE);
    // Replaces the binding made when the module was loaded, so it has to come after the first load
    // of this test.
    bindtextdomain(GETTEXT_PACKAGE, locale_dir);

    Loaded none = load_file(write_temp_file("none.qtif", qt::atom("idsc", "desc")));
    Loaded big = load_file(write_temp_file("big.qtif", qt::atom_sized(100000009, "idat", "")));

    // The binding, environment and locale are put back before the results are checked, since a
    // failing ASSERT returns at once and would leave them changed for later tests.
    bindtextdomain(GETTEXT_PACKAGE, LOCALEDIR);
    g_unsetenv("LANGUAGE");
    g_unsetenv("LOCPATH");
    setlocale(LC_MESSAGES, was);
    ASSERT_NE(none.error, nullptr);
    EXPECT_NE(std::strstr(none.error->message, "Kunde inte läsa QTIF-huvudet"), nullptr) << none.error->message;
    ASSERT_NE(big.error, nullptr);
    EXPECT_NE(std::strstr(big.error->message, "QTIF-atom för stor (100000001 byte) ×"), nullptr) << big.error->message;
}

TEST(HostIncremental, PiecesOfAnySizeGiveThePicture)
{
    g_autoptr(GdkPixbuf) photo = test_picture(300, 200, false, true);
    const struct {
        const char *codec;
        std::string bytes;
    } pictures[] = {{"png ", png_bytes(160, 100)}, {"jpeg", encode(photo, "jpeg")}};
    // The fixed seed repeats the same random plans on each run, so a failure can be reproduced.
    std::mt19937 random(4242);
    for (const auto &[codec, picture] : pictures) {
        g_autoptr(GdkPixbuf) direct = decode_direct(picture);
        // The description claims 1 x 1, so the width and height checked below can only be right if
        // they come from the picture itself.
        const std::string bytes = qt::file(codec, 1, 1, picture);
        // Each plan is a list of piece sizes. Sizes 7, 8 and 9 lie around the eight-byte atom
        // header, and 1 splits everything that can be split.
        std::vector<std::vector<size_t>> plans = {{1}, {7}, {8}, {9}, {4096}, {65536}};
        for (int r = 0; r < 3; r++) {
            std::vector<size_t> plan;
            for (int i = 0; i < 50; i++)
                plan.push_back(std::uniform_int_distribution<size_t>(1, 5000)(random));
            plans.push_back(plan);
        }
        for (const auto &plan : plans) {
            SCOPED_TRACE(plan.size() > 1 ? std::string("random") : std::to_string(plan[0]));
            Loaded heard = load_in_pieces(bytes, plan, "qtif");
            ASSERT_EQ(heard.error, nullptr) << heard.error->message;
            EXPECT_TRUE(same_pixels(direct, heard.image));
            // The size and the prepared image are announced once however the file is cut. The
            // number of updates may depend on the pieces, so only a lower bound is checked for it.
            EXPECT_EQ(heard.sizes, 1);
            EXPECT_EQ(heard.width, gdk_pixbuf_get_width(direct));
            EXPECT_EQ(heard.height, gdk_pixbuf_get_height(direct));
            EXPECT_EQ(heard.prepared, 1);
            EXPECT_GE(heard.updated, 1);
            EXPECT_EQ(heard.format, "qtif");
        }
    }
    EXPECT_EQ(mapped_qtif_modules(), std::vector<std::string>{built_module_path()});
}

TEST(HostIncremental, LoadAtSizeAndFileInfo)
{
    const std::string picture = png_bytes(160, 100);
    const std::string path = write_temp_file("at-size.qtif", qt::file("png ", 160, 100, picture));

    g_autoptr(GError) error = nullptr;
    // The aspect ratio is kept within the 80 x 80 box: 160 x 100 is halved to 80 x 50.
    g_autoptr(GdkPixbuf) scaled = gdk_pixbuf_new_from_file_at_size(path.c_str(), 80, 80, &error);
    ASSERT_NE(scaled, nullptr) << error->message;
    EXPECT_EQ(gdk_pixbuf_get_width(scaled), 80);
    EXPECT_EQ(gdk_pixbuf_get_height(scaled), 50);

    // FALSE gives up the aspect ratio, so the result has exactly the size asked for. `error` can
    // be reused because the ASSERT above leaves it null.
    g_autoptr(GdkPixbuf) stretched = gdk_pixbuf_new_from_file_at_scale(path.c_str(), 40, 30, FALSE, &error);
    ASSERT_NE(stretched, nullptr) << error->message;
    EXPECT_EQ(gdk_pixbuf_get_width(stretched), 40);
    EXPECT_EQ(gdk_pixbuf_get_height(stretched), 30);

    int width = 0, height = 0;
    // The format belongs to gdk-pixbuf and is not freed here, unlike the name taken from it, which
    // is a new string.
    GdkPixbufFormat *format = gdk_pixbuf_get_file_info(path.c_str(), &width, &height);
    ASSERT_NE(format, nullptr);
    g_autofree gchar *name = gdk_pixbuf_format_get_name(format);
    EXPECT_STREQ(name, "qtif");
    EXPECT_EQ(width, 160);
    EXPECT_EQ(height, 100);
}

// A load that ends without a picture fails with a reason, never in silence.
TEST(HostIncremental, NoPictureIsAnError)
{
    // The last case ends two bytes into the second atom's header. Its length is given explicitly
    // because a string built from the literal alone would be empty.
    const struct {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"no image data", qt::atom("idsc", qt::image_description("png ", 1, 1, 0))},
        {"cut inside a header", qt::atom("idsc", "") + std::string("\0\0", 2)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Loaded load = load_in_pieces(c.bytes, {}, "qtif");
        EXPECT_TRUE(load.written); // the failure comes at close
        EXPECT_TRUE(
            has_error(load.error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "Failed to read QTIF header"));
        EXPECT_EQ(load.image, nullptr);

        // The same bytes go through the scaled file load, where only the presence of an error is
        // checked, not its text.
        const std::string path = write_temp_file(std::string(c.name) + "-info.qtif", c.bytes);
        g_autoptr(GError) error = nullptr;
        g_autoptr(GdkPixbuf) scaled = gdk_pixbuf_new_from_file_at_size(path.c_str(), 10, 10, &error);
        EXPECT_EQ(scaled, nullptr);
        EXPECT_NE(error, nullptr);
    }
}

} // namespace
