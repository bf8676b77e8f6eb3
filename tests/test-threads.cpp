// SPDX-License-Identifier: LGPL-2.1-or-later
// Concurrent loads through the host, which the format's thread-safe flag allows.
#include <atomic>
#include <thread>
#include <vector>

#include "harness.h"

namespace
{

Owned<GdkPixbuf> load_whole(const std::string &path)
{
    return Owned<GdkPixbuf>(gdk_pixbuf_new_from_file(path.c_str(), nullptr));
}

TEST(Threads, ConcurrentLoadsGiveTheSinglethreadedPixels)
{
    struct File {
        std::string bytes, path;
        Owned<GdkPixbuf> expected;
    };
    std::vector<File> files(8);
    for (size_t i = 0; i < files.size(); i++) {
        const int w = 40 + int(i) * 17, h = 30 + int(i) * 11;
        auto picture = adopt(test_picture(w, h, i % 2 == 0, true));
        const bool jpeg = i % 3 == 0;
        files[i].bytes = qt::file(jpeg ? "jpeg" : "png ", w, h, encode(picture, jpeg ? "jpeg" : "png"));
        files[i].path = write_temp_file("thread" + std::to_string(i) + ".qtif", files[i].bytes);
        files[i].expected = load_whole(files[i].path);
        ASSERT_NE(files[i].expected, nullptr);
        Loaded pieces = load_in_pieces(files[i].bytes, {1000}, "qtif");
        ASSERT_TRUE(same_pixels(files[i].expected, pieces.image));
    }

    const unsigned threads = MAX(8u, std::thread::hardware_concurrency());
    std::atomic<int> loads{0}, wrong{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            for (unsigned round = 0; round < 24; round++) {
                const File &f = files[(t + round) % files.size()];
                Loaded loaded;
                if (round % 2)
                    loaded.image = load_whole(f.path);
                else
                    loaded = load_in_pieces(f.bytes, {1 + (t * 331) % 4096}, "qtif");
                if (!loaded.loads() || !same_pixels(f.expected, loaded.image))
                    wrong++;
                loads++;
            }
        });
    }
    for (auto &w : workers)
        w.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(loads.load(), int(threads * 24));
}

} // namespace
