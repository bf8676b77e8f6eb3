// SPDX-License-Identifier: LGPL-2.1-or-later
// Shared by the fuzz targets: the host must use the project's test cache, and
// a broken error contract is a finding.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dlfcn.h>
#include <execinfo.h>

#include <glib.h>

#include "qtif-ffmpeg.h"
#include "qtif-test-cache.h"

// The host's own decoders warn about some pictures whatever carries them:
// 2.42's GIF decoder criticals on a frame of width 0 in the bare GIF too.
// That is the host's affair, as its memory use is, so a warning raised
// inside another image module is shown and passed over.
inline bool fuzz_raised_in_host_decoder()
{
    void *frames[64];
    const int n = backtrace(frames, 64);
    for (int i = 0; i < n; i++) {
        Dl_info info;
        if (dladdr(frames[i], &info) == 0 || info.dli_fname == nullptr)
            continue;
        const char *name = std::strrchr(info.dli_fname, '/');
        name = name != nullptr ? name + 1 : info.dli_fname;
        if (std::strncmp(name, "libpixbufloader-", 16) == 0)
            return std::strcmp(name, "libpixbufloader-qtif.so") != 0;
    }
    return false;
}

// Any other warning or critical aborts, which libFuzzer catches and keeps
// the input of; GLib's own fatal path raises SIGTRAP, which it does not.
inline void fuzz_fatal_log(const gchar *domain, GLogLevelFlags level, const gchar *message, gpointer)
{
    g_log_default_handler(domain, level, message, nullptr);
    if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) && !fuzz_raised_in_host_decoder())
        std::abort();
}

inline void fuzz_use_test_cache()
{
    if (!qtif_use_test_cache(QTIF_TEST_CACHE))
        std::exit(1);
#ifdef QTIF_FUZZ_FFMPEG_BRIDGE
    // The build tree's bridge, wherever the target is run from.
    g_setenv("QTIF_FFMPEG_BRIDGE", QTIF_FUZZ_FFMPEG_BRIDGE, FALSE);
    // The decoders in the fuzzer's reach, its sanitizers watching them.
    qtif_ffmpeg_set_place(QTIF_FFMPEG_IN_PROCESS);
#endif
    // The handler decides, whatever G_DEBUG says.
    g_log_set_default_handler(fuzz_fatal_log, nullptr);
    g_log_set_always_fatal(GLogLevelFlags(G_LOG_FATAL_MASK));
}

#define FUZZ_REQUIRE(condition)                                                                                        \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "contract broken: %s\n", #condition);                                                 \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (0)
