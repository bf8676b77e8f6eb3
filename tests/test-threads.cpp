// SPDX-License-Identifier: LGPL-2.1-or-later
// Concurrent loads through the host, which the format's thread-safe flag allows.
#include <atomic>
#include <thread>
#include <vector>

#include "harness.h"

namespace
{

// The expected pictures are made on one thread first; the workers then only read them.
TEST(Threads, ConcurrentLoadsGiveTheSinglethreadedPixels)
{
    struct File {
        std::string bytes, path;
        Loaded expected;
    };
    std::vector<File> files(8);
    for (size_t i = 0; i < files.size(); i++) {
        // Sizes run from 40x30 to 159x107, and files 0, 3 and 6 are JPEG.
        const int w = 40 + int(i) * 17, h = 30 + int(i) * 11;
        g_autoptr(GdkPixbuf) picture = test_picture(w, h, i % 2 == 0, true);
        const bool jpeg = i % 3 == 0;
        files[i].bytes = qt::file(jpeg ? "jpeg" : "png ", w, h, encode(picture, jpeg ? "jpeg" : "png"));
        files[i].path = write_temp_file("thread" + std::to_string(i) + ".qtif", files[i].bytes);
        files[i].expected.image = gdk_pixbuf_new_from_file(files[i].path.c_str(), nullptr);
        ASSERT_NE(files[i].expected.image, nullptr);
        Loaded pieces = load_in_pieces(files[i].bytes, {1000}, "qtif");
        // Both ways of loading must agree before any thread starts, so a later mismatch points to
        // concurrency.
        ASSERT_TRUE(same_pixels(files[i].expected.image, pieces.image));
    }

    // hardware_concurrency may return 0; at least 8 threads run regardless.
    const unsigned threads = MAX(8u, std::thread::hardware_concurrency());
    std::atomic<int> loads{0}, wrong{0};
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; t++) {
        workers.emplace_back([&, t] {
            for (unsigned round = 0; round < 24; round++) {
                // Each worker starts at another file and meets each one three times in 24 rounds.
                const File &f = files[(t + round) % files.size()];
                Loaded loaded;
                // Piece sizes differ by thread: 1 byte for t = 0, 2318 for t = 7.
                if (round % 2)
                    loaded.image = gdk_pixbuf_new_from_file(f.path.c_str(), nullptr);
                else
                    loaded = load_in_pieces(f.bytes, {1 + (t * 331) % 4096}, "qtif");
                if (!loaded.loads() || !same_pixels(f.expected.image, loaded.image))
                    wrong++;
                loads++;
            }
        });
    }
    // Joining comes first, as the workers use these locals by reference.
    for (auto &w : workers)
        w.join();
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(loads.load(), int(threads * 24));
}

} // namespace
