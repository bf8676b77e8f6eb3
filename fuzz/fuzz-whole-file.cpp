// SPDX-License-Identifier: LGPL-2.1-or-later
// The whole-file slot on a stream holding the input.
#include <cstdint>

#include "fuzz-guard.h"
#include "qtif-container.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_use_test_cache();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *f = std::tmpfile();
    if (f == nullptr)
        return 0;
    std::fwrite(data, 1, size, f);
    std::rewind(f);
    GError *error = nullptr;
    GdkPixbuf *image = qtif_load_whole(f, &error);
    // A failure always says why; an image may come with a read error beside it.
    FUZZ_REQUIRE(image != nullptr || error != nullptr);
    g_clear_object(&image);
    g_clear_error(&error);
    FUZZ_REQUIRE(qtif_load_whole(nullptr, nullptr) == nullptr);
    std::fclose(f);
    return 0;
}
