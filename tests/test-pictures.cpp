// SPDX-License-Identifier: LGPL-2.1-or-later
// Pictures the module draws itself, as the host sees them: notifications as
// rows arrive, the alpha rule, sizes without decoding, scaling, and what the
// file says about the picture beside its pixels. Refusals live in
// test-hostile.cpp.
#include <vector>

#include "harness.h"
#include "writer-uncompressed.h"

namespace
{

namespace wu = writer_uncompressed;

// A 24-bit picture whose every pixel tells where it is.
std::vector<uint32_t> rgb_ramp(int width, int height)
{
    std::vector<uint32_t> pixels;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            pixels.push_back(uint32_t(x * 40 % 256) << 16 | uint32_t(y * 30 % 256) << 8 | uint32_t((x + y) % 256));
    return pixels;
}

std::string raw24(int width, int height)
{
    return qt::file("raw ", width, height, wu::raw(width, height, 24, rgb_ramp(width, height)), 24);
}

// A loader for QTIF fed in pieces; its picture counts only when the load
// succeeded.
Loaded watch(const std::string &bytes, const std::vector<size_t> &pieces, Ask ask = {})
{
    return verdict_of(load_in_pieces(bytes, pieces, "qtif", ask));
}

// The picture's header, then each row's bytes on their own.
TEST(Pictures, RowsAreShownAsTheirBytesArrive)
{
    const int width = 5, height = 7; // 15 bytes a row, padded to 16
    const std::string bytes = raw24(width, height);
    const size_t head = bytes.size() - 16 * height;
    std::vector<size_t> pieces{head};
    for (int y = 0; y < height; y++)
        pieces.push_back(16);
    const Loaded w = watch(bytes, pieces);
    ASSERT_EQ(w.error, nullptr) << w.error->message;
    EXPECT_EQ(w.sizes, 1);
    EXPECT_EQ(w.width, width);
    EXPECT_EQ(w.height, height);
    EXPECT_EQ(w.prepared, 1);
    EXPECT_FALSE(w.updated_before_size);
    // Known from the header on; each row is shown once its bytes are in.
    const std::vector<int> expected{0, 1, 2, 3, 4, 5, 6, 7};
    EXPECT_EQ(w.rows_after_piece, expected);
    ASSERT_NE(w.image, nullptr);
    EXPECT_FALSE(gdk_pixbuf_get_has_alpha(w.image));

    g_autoptr(GdkPixbuf) whole = gdk_pixbuf_new_from_file(write_temp_file("rows.qtif", bytes).c_str(), nullptr);
    EXPECT_TRUE(same_pixels(whole, w.image));
    const guint8 *p = gdk_pixbuf_get_pixels(w.image) + 6 * gdk_pixbuf_get_rowstride(w.image) + 4 * 3;
    EXPECT_EQ(p[0], 4 * 40);
    EXPECT_EQ(p[1], 6 * 30);
    EXPECT_EQ(p[2], 10);
}

// Many writers leave depth 32's alpha at zero: such a picture is opaque. One
// visible alpha value anywhere, even in the last row, makes every zero count.
TEST(Pictures, AlphaZeroEverywhereMeansOpaque)
{
    const int width = 3, height = 4;
    const struct {
        const char *name;
        uint32_t last_row_alpha;
        guint8 expected_first_rows, expected_last_row;
    } cases[] = {
        {"zero everywhere", 0x00, 0xFF, 0xFF},
        {"visible in the last row", 0x80, 0x00, 0x80},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> pixels = rgb_ramp(width, height);
        for (int x = 0; x < width; x++)
            pixels[size_t(height - 1) * width + x] |= c.last_row_alpha << 24;
        const std::string bytes = qt::file("raw ", width, height, wu::raw(width, height, 32, pixels), 32);
        g_autoptr(GdkPixbuf) whole = gdk_pixbuf_new_from_file(write_temp_file("alpha.qtif", bytes).c_str(), nullptr);
        ASSERT_NE(whole, nullptr);
        ASSERT_TRUE(gdk_pixbuf_get_has_alpha(whole));
        for (int y = 0; y < height; y++) {
            const guint8 *row = gdk_pixbuf_get_pixels(whole) + y * gdk_pixbuf_get_rowstride(whole);
            for (int x = 0; x < width; x++)
                EXPECT_EQ(row[4 * x + 3], y == height - 1 ? c.expected_last_row : c.expected_first_rows) << y;
        }
        for (size_t piece : {size_t(1), size_t(12), bytes.size()}) {
            SCOPED_TRACE(piece);
            const Loaded w = watch(bytes, {piece});
            ASSERT_NE(w.image, nullptr);
            EXPECT_TRUE(same_pixels(whole, w.image));
        }
    }
}

TEST(Pictures, SizeComesFromTheDescriptionWithoutDecoding)
{
    const std::string bytes = raw24(300, 200);
    int width = 0, height = 0;
    for (size_t keep : {bytes.size(), bytes.size() - 300 * 200 * 3 + 10}) {
        SCOPED_TRACE(keep);
        GdkPixbufFormat *format =
            gdk_pixbuf_get_file_info(write_temp_file("info.qtif", bytes.substr(0, keep)).c_str(), &width, &height);
        ASSERT_NE(format, nullptr);
        g_autofree gchar *name = gdk_pixbuf_format_get_name(format);
        EXPECT_STREQ(name, "qtif");
        EXPECT_EQ(width, 300);
        EXPECT_EQ(height, 200);
    }
}

TEST(Pictures, TheHostScalesThem)
{
    const std::string path = write_temp_file("scale.qtif", raw24(40, 30));
    g_autoptr(GdkPixbuf) small = gdk_pixbuf_new_from_file_at_size(path.c_str(), 20, 20, nullptr);
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(small), 20);
    EXPECT_EQ(gdk_pixbuf_get_height(small), 15);
    const Loaded w = watch(raw24(40, 30), {7, 100, 100000}, {10, 10, true});
    ASSERT_NE(w.image, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(w.image), 10);
}

// A file through the host, whole and in pieces of 7.
std::pair<Loaded, Loaded> load_both(const std::string &bytes)
{
    return {load_file(write_temp_file("verdict.qtif", bytes)), watch(bytes, {7})};
}

// The description names the codec, but a payload the host reads is decoded
// whatever it says, and a garbled description is no obstacle.
TEST(Pictures, HostPicturesDecodeWhateverTheDescriptionSays)
{
    const std::string png = png_bytes(12, 9);
    g_autoptr(GdkPixbuf) direct = decode_direct(png);
    const struct {
        const char *name;
        std::string bytes;
    } cases[] = {
        {"named Cinepak", qt::file("cvid", 12, 9, png)},
        {"description cut short",
         qt::atom("idsc", qt::image_description("png ", 12, 9, 0).substr(0, 30)) + qt::atom("idat", png)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto [whole, pieces] = load_both(c.bytes);
        EXPECT_TRUE(same_pixels(direct, whole.image));
        EXPECT_TRUE(same_pixels(direct, pieces.image));
    }
}

std::string option_or_empty(GdkPixbuf *image, const char *key)
{
    const gchar *value = image != nullptr ? gdk_pixbuf_get_option(image, key) : nullptr;
    return value != nullptr ? value : "";
}

std::string with_resolution(std::string description, uint32_t dpi)
{
    for (size_t at : {size_t(36), size_t(40)}) {
        const uint32_t fixed = dpi << 16;
        for (int i = 0; i < 4; i++)
            description[at + i] = char(fixed >> (24 - 8 * i));
    }
    return description;
}

// The smallest profile: a header and no tags.
std::string icc_profile(uint8_t tell_apart)
{
    std::string p(132, '\0');
    p[3] = char(132);
    p[8] = 4; // version 4
    p.replace(12, 4, "mntr");
    p.replace(16, 4, "RGB ");
    p.replace(20, 4, "XYZ ");
    p.replace(36, 4, "acsp");
    p.replace(68, 12, std::string("\0\0\xf6\xd6\0\x01\0\0\0\0\xd3\x2d", 12)); // the D50 illuminant
    p[100] = char(tell_apart);                                                // inside the profile ID
    return p;
}

// A colour profile beside the picture and the description's resolution
// reach the caller, unless the picture carries its own.
TEST(Pictures, ProfileAndResolutionFromTheFile)
{
    const std::string profile = icc_profile(1), own = icc_profile(2);
    g_autofree gchar *profile64 = g_base64_encode(reinterpret_cast<const guchar *>(profile.data()), profile.size());
    g_autofree gchar *own64 = g_base64_encode(reinterpret_cast<const guchar *>(own.data()), own.size());
    g_autoptr(GdkPixbuf) source = test_picture(6, 4, false);
    g_autofree gchar *data = nullptr;
    gsize size = 0;
    g_autoptr(GError) error = nullptr;
    // JPEG: the host's PNG encoder checks a profile against a grey picture.
    ASSERT_TRUE(gdk_pixbuf_save_to_buffer(source, &data, &size, "jpeg", &error, "icc-profile", own64, "x-dpi", "150",
                                          "y-dpi", "150", nullptr))
        << error->message;
    const std::string jpeg_with_own(data, size);
    const std::string plain_png = encode(source, "png");
    const std::string raw = wu::raw(6, 4, 24, rgb_ramp(6, 4));
    // What the host's decoder reports of the JPEG's own (glycin's: nothing).
    g_autoptr(GdkPixbuf) bare = decode_direct(jpeg_with_own);
    ASSERT_NE(bare, nullptr);
    const std::string bare_icc = option_or_empty(bare, "icc-profile"), bare_dpi = option_or_empty(bare, "x-dpi");

    // A profile may also come in the description's 'colr' atom; the file's
    // own profile atom wins over it.
    const std::string in_colr = qt::atom("colr", "prof" + own),
                      gamma = qt::atom("gama", std::string("\0\x02\x66\x66", 4));
    const struct {
        const char *name;
        std::string codec, payload;
        uint32_t dpi;
        std::string icc, x_dpi;
        std::string extensions = {};
        bool iicc = true;
    } cases[] = {
        {"own picture, 300 dpi", "raw ", raw, 300, profile64, "300"},
        {"own picture, 72 dpi says nothing", "raw ", raw, 72, profile64, ""},
        {"host picture without options", "png ", plain_png, 96, profile64, "96"},
        {"host picture with its own", "jpeg", jpeg_with_own, 96, bare_icc.empty() ? std::string(profile64) : bare_icc,
         bare_dpi.empty() ? "96" : bare_dpi},
        {"own picture, profile in 'colr'", "raw ", raw, 72, own64, "", gamma + in_colr, false},
        {"host picture, profile in 'colr'", "png ", plain_png, 72, own64, "", in_colr, false},
        {"profile atom and 'colr'", "raw ", raw, 72, profile64, "", in_colr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes =
            qt::atom("idsc", with_resolution(qt::image_description(c.codec, 6, 4, 0, 24, {}, c.extensions), c.dpi)) +
            (c.iicc ? qt::atom("iicc", profile) : "") + qt::atom("idat", c.payload);
        const auto [whole, pieces] = load_both(bytes);
        for (GdkPixbuf *image : {whole.image, pieces.image}) {
            ASSERT_NE(image, nullptr);
            EXPECT_EQ(option_or_empty(image, "icc-profile"), c.icc);
            EXPECT_EQ(option_or_empty(image, "x-dpi"), c.x_dpi);
            EXPECT_EQ(option_or_empty(image, "y-dpi"), c.x_dpi);
        }
    }
}

} // namespace
