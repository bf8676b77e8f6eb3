// SPDX-License-Identifier: LGPL-2.1-or-later
// One process's first load of a picture that needs the FFmpeg bridge, less
// the median of the loads after it, once the host's own first-load costs are
// paid with a PNG picture. Links no FFmpeg library, as a thumbnailer does
// not; bench-ffmpeg runs it in fresh processes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "qtif-test-cache.h"

static double load_ms(const char *path, bool &failed)
{
    const auto start = std::chrono::steady_clock::now();
    GdkPixbuf *pixbuf = gdk_pixbuf_new_from_file(path, nullptr);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    failed = failed || pixbuf == nullptr;
    g_clear_object(&pixbuf);
    return ms;
}

// The FFmpeg libraries mapped into this process.
static bool ffmpeg_mapped()
{
    g_autofree gchar *maps = nullptr;
    return g_file_get_contents("/proc/self/maps", &maps, nullptr, nullptr) &&
           std::strstr(maps, "libavcodec") != nullptr;
}

int main(int argc, char **argv)
{
    if (argc != 3 || !qtif_use_test_cache(QTIF_TEST_CACHE))
        return 2;
    bool failed = false;
    load_ms(argv[2], failed);
    if (ffmpeg_mapped()) {
        std::fprintf(stderr, "a PNG picture loaded FFmpeg's libraries\n");
        return 1;
    }
    const double first = load_ms(argv[1], failed);
    std::vector<double> later;
    for (int i = 0; i < 9; i++)
        later.push_back(load_ms(argv[1], failed));
    std::sort(later.begin(), later.end());
    std::printf("%.3f\n", first - later[later.size() / 2]);
    return failed ? 1 : 0;
}
