// SPDX-License-Identifier: LGPL-2.1-or-later
// One process's loads of a picture that FFmpeg draws, through the module's
// whole-file reader, with FFmpeg decoding where the first argument says:
// "helper" (the module's and the converter's way) or "in-process" (the
// glycin loader's). Prints the first load's time and the median of the nine
// after it, in ms, once the host's own first-load costs are paid with a PNG
// picture. Links no FFmpeg library, as a thumbnailer does not; bench-ffmpeg
// runs it in fresh processes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include "qtif-ffmpeg.h"
#include "qtif-test-cache.h"
#include "qtif-whole-file.h"

static double load_ms(const char *path, bool &failed)
{
    const auto start = std::chrono::steady_clock::now();
    FILE *f = std::fopen(path, "rb");
    GdkPixbuf *pixbuf = f != nullptr ? qtif_load_whole(f, nullptr) : nullptr;
    if (f != nullptr)
        std::fclose(f);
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
    if (argc != 4 || !qtif_use_test_cache(QTIF_TEST_CACHE))
        return 2;
    const bool helper = std::strcmp(argv[1], "helper") == 0;
    qtif_ffmpeg_set_place(helper ? QTIF_FFMPEG_IN_HELPER : QTIF_FFMPEG_IN_PROCESS);
    bool failed = false;
    load_ms(argv[3], failed);
    if (ffmpeg_mapped()) {
        std::fprintf(stderr, "a PNG picture loaded FFmpeg's libraries\n");
        return 1;
    }
    const double first = load_ms(argv[2], failed);
    std::vector<double> later;
    for (int i = 0; i < 9; i++)
        later.push_back(load_ms(argv[2], failed));
    if (helper && ffmpeg_mapped()) {
        std::fprintf(stderr, "FFmpeg's libraries were mapped where the helper decodes\n");
        return 1;
    }
    std::sort(later.begin(), later.end());
    std::printf("%.3f %.3f\n", first, later[later.size() / 2]);
    return failed ? 1 : 0;
}
