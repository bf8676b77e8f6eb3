// SPDX-License-Identifier: LGPL-2.1-or-later
// Shared by the fuzz targets: the host must use the project's test cache, and
// a broken error contract is a finding.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <glib.h>

#include "qtif-test-cache.h"

inline void fuzz_use_test_cache()
{
    if (!qtif_use_test_cache(QTIF_TEST_CACHE))
        std::exit(1);
#ifdef QTIF_FUZZ_FFMPEG_BRIDGE
    // The build tree's bridge, wherever the target is run from.
    g_setenv("QTIF_FFMPEG_BRIDGE", QTIF_FUZZ_FFMPEG_BRIDGE, FALSE);
#endif
    g_log_set_always_fatal(GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL));
}

#define FUZZ_REQUIRE(condition)                                                                                        \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "contract broken: %s\n", #condition);                                                 \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (0)
