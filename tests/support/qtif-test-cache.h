// SPDX-License-Identifier: LGPL-2.1-or-later
// Keeps the tests, fuzzers and benchmark on the loaders cache the build made.
#pragma once

#include <cstdio>
#include <cstring>

#include <glib.h>

// Points the host at `cache`, never at its default cache, which lists a QTIF
// module of its own. False, with a message, when another cache is named.
inline bool qtif_use_test_cache(const char *cache)
{
    const char *named = g_getenv("GDK_PIXBUF_MODULE_FILE");
    if (named != nullptr && std::strcmp(named, cache) != 0) {
        std::fprintf(stderr, "GDK_PIXBUF_MODULE_FILE must be %s, not %s\n", cache, named);
        return false;
    }
    g_setenv("GDK_PIXBUF_MODULE_FILE", cache, TRUE);
    return true;
}
