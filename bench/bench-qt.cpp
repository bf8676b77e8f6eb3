// SPDX-License-Identifier: LGPL-2.1-or-later
// The Qt plugin through QImageReader: a JPEG inside a QTIF file against the
// bare JPEG, at full size and at a ScaledSize of 128, and pictures the
// module's own codecs draw through the plugin against the gdk-pixbuf module
// on the same files. Paired loads in alternating order; the median of the
// ratios, and the middle half of them.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>

#include "host-calls.h"
#include "measure.h"
#include "qtif-test-cache.h"
#include "qtif-writer.h"
#include "writer-compressed.h"
#include "writer-uncompressed.h"

#include <QImage>
#include <QImageReader>

namespace qt = qtif_writer;
namespace qc = qtif_compressed;
namespace uw = writer_uncompressed;

namespace
{

// paired() counts a load that gives no picture as failed; a Qt load gives
// this token.
GdkPixbuf *token()
{
    static GdkPixbuf *one = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 1, 1);
    return GDK_PIXBUF(g_object_ref(one));
}

GdkPixbuf *qt_load(const std::string &path, int scaled_width = 0)
{
    QImageReader reader(QString::fromStdString(path));
    if (scaled_width > 0) {
        const QSize size = reader.size();
        if (!size.isValid())
            return nullptr;
        reader.setScaledSize(QSize(scaled_width, qMax(1, size.height() * scaled_width / size.width())));
    }
    const QImage image = reader.read();
    return image.isNull() ? nullptr : token();
}

GdkPixbuf *module_load(const std::string &path)
{
    return gdk_pixbuf_new_from_file(path.c_str(), nullptr);
}

// A noisy photograph-like picture, 0xRRGGBB a pixel.
std::vector<uint32_t> photograph(int width, int height)
{
    std::vector<uint32_t> pixels;
    guint32 seed = 12345;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            seed = seed * 1103515245u + 12345u;
            const guint32 noise = (seed >> 16) & 0x1F;
            pixels.push_back(((x * 255 / width + noise) & 0xFF) << 16 | ((y * 255 / height + noise) & 0xFF) << 8 |
                             ((x + y) & 0xFF));
        }
    return pixels;
}

GdkPixbuf *as_pixbuf(const std::vector<uint32_t> &pixels, int width, int height)
{
    GdkPixbuf *picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    guint8 *rows = gdk_pixbuf_get_pixels(picture);
    const int stride = gdk_pixbuf_get_rowstride(picture);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) {
            const uint32_t v = pixels[size_t(y) * width + x];
            guint8 *p = rows + y * stride + 3 * x;
            p[0] = guint8(v >> 16);
            p[1] = guint8(v >> 8);
            p[2] = guint8(v);
        }
    return picture;
}

std::string write(const std::string &dir, const std::string &name, const std::string &bytes)
{
    const std::string path = dir + "/" + name;
    g_file_set_contents(path.c_str(), bytes.data(), gssize(bytes.size()), nullptr);
    return path;
}

void print(const char *what, const Result &r, bool &failed)
{
    std::printf("%-44s %9.2f ms %9.2f ms   %.3f [%.3f, %.3f]\n", what, r.ours_ms, r.theirs_ms, r.ratio, r.low, r.high);
    failed = failed || r.failed;
}

} // namespace

int main(int argc, char **argv)
{
    if (!qtif_use_test_cache(QTIF_TEST_CACHE))
        return 1;
    const int pairs = argc > 1 ? std::max(4, std::atoi(argv[1])) : 30;
    g_autofree gchar *dir = g_dir_make_tmp("qtif-bench-qt-XXXXXX", nullptr);
    constexpr int W = 2048, H = 1536;
    const std::vector<uint32_t> photo = photograph(W, H);
    g_autoptr(GdkPixbuf) picture = as_pixbuf(photo, W, H);
    const std::string jpeg = encode(picture, "jpeg", "quality", "90");
    const std::string bare = write(dir, "photo.jpg", jpeg);
    const std::string wrapped = write(dir, "photo.qtif", qt::file("jpeg", W, H, jpeg));

    std::printf("Qt %s, %d pairs; the plugin's load, the other's, and the plugin's over the other's\n", qVersion(),
                pairs);
    bool failed = false;
    print("JPEG 2048x1536 in QTIF / bare, full size",
          paired([&] { return qt_load(wrapped); }, [&] { return qt_load(bare); }, pairs), failed);
    print("JPEG 2048x1536 in QTIF / bare, ScaledSize 128",
          paired([&] { return qt_load(wrapped, 128); }, [&] { return qt_load(bare, 128); }, pairs), failed);

    // The own codecs: the plugin against the module, on the same file.
    std::vector<uint32_t> with_alpha;
    for (uint32_t v : photo)
        with_alpha.push_back(v | 0xFF000000u);
    const struct {
        const char *name;
        std::string file;
    } own[] = {
        {"'raw ' 24-bit 2048x1536, plugin / module", qt::file("raw ", W, H, uw::raw(W, H, 24, photo), 24)},
        {"'rle ' 32-bit 2048x1536, plugin / module", qt::file("rle ", W, H, qc::rle_encode(32, W, H, with_alpha), 32)},
    };
    for (const auto &row : own) {
        const std::string path = write(dir, "own.qtif", row.file);
        print(row.name, paired([&] { return qt_load(path); }, [&] { return module_load(path); }, pairs), failed);
    }
    g_autoptr(GDir) d = g_dir_open(dir, 0, nullptr);
    for (const gchar *name; d && (name = g_dir_read_name(d));) {
        g_autofree gchar *path = g_build_filename(dir, name, nullptr);
        g_unlink(path);
    }
    g_rmdir(dir);
    return finish_run(failed);
}
