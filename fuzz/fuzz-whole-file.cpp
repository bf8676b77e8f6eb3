// SPDX-License-Identifier: LGPL-2.1-or-later
// The whole-file slot on a stream holding the input.
#include <cstdint>

#include "fuzz-guard.h"
#include "owner.h"
#include "qtif-whole-file.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_use_test_cache();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Owned<FILE> f(std::tmpfile());
    if (f == nullptr)
        return 0;
    std::fwrite(data, 1, size, f);
    std::rewind(f);
    Owned<GError> error;
    Owned<GdkPixbuf> image(qtif_load_whole(f, error.out()));
    // A picture and no error, or no picture and an error that says why.
    FUZZ_REQUIRE((image != nullptr) != (error != nullptr));
    FUZZ_REQUIRE(qtif_load_whole(nullptr, nullptr) == nullptr);
    return 0;
}
