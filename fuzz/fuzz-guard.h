// SPDX-License-Identifier: LGPL-2.1-or-later
// Shared by the fuzz targets: the host must use the project's test cache, and
// a broken error contract is a finding.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <glib.h>

inline void fuzz_use_test_cache()
{
    // Never the host's default cache, which lists a QTIF module of its own.
    const char *cache = g_getenv("GDK_PIXBUF_MODULE_FILE");
    if (cache == nullptr)
        g_setenv("GDK_PIXBUF_MODULE_FILE", QTIF_TEST_CACHE, TRUE);
    else if (std::strcmp(cache, QTIF_TEST_CACHE) != 0) {
        std::fprintf(stderr, "GDK_PIXBUF_MODULE_FILE must be %s\n", QTIF_TEST_CACHE);
        std::exit(1);
    }
    g_log_set_always_fatal(GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL));
}

#define FUZZ_REQUIRE(condition)                                                                                        \
    do {                                                                                                               \
        if (!(condition)) {                                                                                            \
            std::fprintf(stderr, "contract broken: %s\n", #condition);                                                 \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (0)
