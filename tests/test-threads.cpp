// SPDX-License-Identifier: LGPL-2.1-or-later
// Concurrent loads through the host, which the format's thread-safe flag allows.
#include <atomic>
#include <thread>
#include <vector>

#include "harness.h"

namespace
{

GdkPixbuf *load_whole(const std::string &path)
{
    return gdk_pixbuf_new_from_file(path.c_str(), nullptr);
}

GdkPixbuf *load_in_pieces(const std::string &bytes, size_t piece)
{
    g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new_with_type("qtif", nullptr);
    for (size_t at = 0; at < bytes.size(); at += piece) {
        if (!gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar *>(bytes.data() + at),
                                     MIN(piece, bytes.size() - at), nullptr))
            return nullptr;
    }
    if (!gdk_pixbuf_loader_close(loader, nullptr))
        return nullptr;
    GdkPixbuf *image = gdk_pixbuf_loader_get_pixbuf(loader);
    return image ? GDK_PIXBUF(g_object_ref(image)) : nullptr;
}

TEST(Threads, ConcurrentLoadsGiveTheSinglethreadedPixels)
{
    struct File {
        std::string bytes, path;
        GdkPixbuf *expected = nullptr;
    };
    std::vector<File> files(8);
    for (size_t i = 0; i < files.size(); i++) {
        const int w = 40 + int(i) * 17, h = 30 + int(i) * 11;
        g_autoptr(GdkPixbuf) picture = test_picture(w, h, i % 2 == 0, true);
        const std::string encoded = encode(picture, i % 3 == 0 ? "jpeg" : "png");
        files[i].bytes = qt::file("png ", w, h, encoded);
        files[i].path = write_temp_file("thread" + std::to_string(i) + ".qtif", files[i].bytes);
        files[i].expected = load_whole(files[i].path);
        ASSERT_NE(files[i].expected, nullptr);
        g_autoptr(GdkPixbuf) pieces = load_in_pieces(files[i].bytes, 1000);
        ASSERT_TRUE(same_pixels(files[i].expected, pieces));
    }

    const unsigned threads = MAX(8u, std::thread::hardware_concurrency());
    std::atomic<int> loads{0}, wrong{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            for (unsigned round = 0; round < 24; round++) {
                const File &f = files[(t + round) % files.size()];
                GdkPixbuf *image = round % 2 ? load_whole(f.path) : load_in_pieces(f.bytes, 1 + (t * 331) % 4096);
                if (!same_pixels(f.expected, image))
                    wrong++;
                loads++;
                g_clear_object(&image);
            }
        });
    }
    for (auto &w : workers)
        w.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(loads.load(), int(threads * 24));
    for (auto &f : files)
        g_object_unref(f.expected);
}

} // namespace
