// SPDX-License-Identifier: LGPL-2.1-or-later
// The verdict table's rows.
#include "verdict-files.h"

#include "harness.h"
#include "qtif-atom-walk.h"

namespace
{

// The bytes are the same on every call, so a row can call this once for the file and again for the
// expected payload and get equal strings.
std::string garbage(size_t length)
{
    return std::string(length, '\x01');
}

// The description atom alone, for rows that put their own image data after it, cut short or unlike
// what it declares.
std::string description(const char *codec, int width, int height)
{
    return qt::atom("idsc", qt::image_description(codec, width, height, 0));
}

// Flat 1000x1000 pictures, a few kilobytes each once compressed.
const std::vector<std::string> &large_flat_pngs()
{
    // Encoded on the first call and kept until exit, so the reference stays valid and `files()`
    // can take element 0 as exactly the payload `ten_large_pictures()` puts first.
    static const std::vector<std::string> pngs = [] {
        std::vector<std::string> out;
        for (guint32 i = 0; i < 10; i++) {
            g_autoptr(GdkPixbuf) picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 1000, 1000);
            // Only the red byte changes, from 0x10 in steps of 0x11: picture 0 is 0x103050FF and
            // picture 9 is 0xA93050FF, still within 32 bits. Each picture has its own colour, so
            // reading the wrong one shows.
            gdk_pixbuf_fill(picture, 0x10305000u + i * 0x11000000u + 0xff);
            out.push_back(encode(picture, "png"));
        }
        return out;
    }();
    return pngs;
}

} // namespace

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
    // XOR with a nonzero value is sure to change the byte, and the length stays the same, so the
    // atom sizes around it still hold.
    rejected[rejected.size() / 2] ^= 0x5A;
    // The host sniffs a file by its first atom: the description's.
    std::string nine_empty, nine_others = description("jpeg", 64, 48);
    for (int i = 0; i < 9; i++) {
        nine_empty += qt::atom("free", "");
        // Eight atoms of 0 to 70 payload bytes follow the description, which makes nine, so the
        // image data added in the table is the tenth.
        if (i < 8)
            nine_others += qt::atom("skip", std::string(size_t(i) * 10, 's'));
    }
    // The PNG ends 17 bytes into a third chunk. `substr` clamps, so the 300x300 picture has to
    // encode to more than that for anything to be cut.
    const std::string cut_jpeg = jpeg.substr(0, jpeg.size() / 2), cut_png = big.substr(0, 2 * QTIF_READ_CHUNK + 17);
    // The first image data's atom claims the whole picture; the file ends sooner.
    const auto cut = [](const std::string &whole, const std::string &part) {
        // The 8 counts the atom's own size and type fields: for a 1000-byte picture cut to 500,
        // the header says 1008 and 508 bytes follow.
        return qt::atom_sized(guint32(whole.size() + 8), "idat", part);
    };
    // The third field is the bytes really present in the first image data: the shortened part in
    // the cut rows, and the inner atom with its header in the nested ones.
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
