// SPDX-License-Identifier: LGPL-2.1-or-later
// The whole-file slot on a stream holding the input.
#include <cstdint>
#include <cstdio>

#include "fuzz-guard.h"
#include "qtif-whole-file.h"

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
    g_autoptr(GError) error = nullptr;
    g_autoptr(GdkPixbuf) image = qtif_load_whole(f, &error);
    // A picture and no error, or no picture and an error that says why.
    FUZZ_REQUIRE((image != nullptr) != (error != nullptr));
    // Read once more, the stream gives the same verdict for the same reason.
    std::rewind(f);
    g_autoptr(GError) again = nullptr;
    g_autoptr(GdkPixbuf) image_again = qtif_load_whole(f, &again);
    std::fclose(f);
    FUZZ_REQUIRE((image_again != nullptr) == (image != nullptr));
    FUZZ_REQUIRE(error == nullptr || (again != nullptr && g_str_equal(again->message, error->message)));
    FUZZ_REQUIRE(qtif_load_whole(nullptr, nullptr) == nullptr);
    return 0;
}
