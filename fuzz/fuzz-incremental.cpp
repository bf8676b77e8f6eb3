// SPDX-License-Identifier: LGPL-2.1-or-later
// The incremental slots, with the input cut into pieces at points the fuzzer
// chooses. The last byte says how many bytes before it form the cutting plan;
// each plan byte is one piece's size (0 makes an empty piece), and what size
// the host asks for; the rest is the stream.
#include <cstdint>

#include "fuzz-guard.h"
#include "qtif-incremental.h"

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_use_test_cache();
    return 0;
}

static size_t piece_size(uint8_t b)
{
    return b < 128 ? b : size_t(b - 127) * 512;
}

// Only what the module itself promises is checked: the sizes that the
// host's own decoders announce are passed on as they come (its GIF decoder
// announces 0x25600 for a bare GIF too); the areas lie inside the picture.
static void on_prepared(GdkPixbuf *image, GdkPixbufAnimation *, gpointer)
{
    FUZZ_REQUIRE(image != nullptr);
}

static void on_updated(GdkPixbuf *image, int x, int y, int width, int height, gpointer)
{
    FUZZ_REQUIRE(image != nullptr);
    FUZZ_REQUIRE(x >= 0 && y >= 0 && width > 0 && height > 0);
    FUZZ_REQUIRE(x + width <= gdk_pixbuf_get_width(image) && y + height <= gdk_pixbuf_get_height(image));
}

// The size the host asks for, from the last byte's high bits: the
// picture's own, none at all (0x0, as for the file's information), half of
// it, or 1x1. A picture over 64 Mpx keeps its own: the host may decode it
// whole before it scales, and the scaled copy on top would only crowd the
// memory limit, in whose handler libFuzzer can hang.
static void on_size(gint *width, gint *height, gpointer data)
{
    const int asked = *static_cast<const int *>(data);
    if (asked != 1 && gint64(*width) * *height > (gint64(1) << 26))
        return;
    switch (asked) {
    case 1:
        *width = *height = 0;
        break;
    case 2:
        *width = MAX(*width / 2, 1);
        *height = MAX(*height / 2, 1);
        break;
    case 3:
        *width = *height = 1;
        break;
    }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t plan_length = MIN(size_t(data[size - 1]) % 33, size - 1);
    const uint8_t *plan = data + size - 1 - plan_length;
    const size_t length = size - 1 - plan_length;
    size_t planned = 0;
    for (size_t i = 0; i < plan_length; i++)
        planned += piece_size(plan[i]);

    g_autoptr(GError) error = nullptr;
    const int asked = data[size - 1] / 33 % 4;
    gpointer context = qtif_incremental_begin(on_size, on_prepared, on_updated, const_cast<int *>(&asked), &error);
    FUZZ_REQUIRE(context != nullptr && error == nullptr);
    gboolean ok = TRUE;
    for (size_t at = 0, i = 0; ok && (at < length || i < plan_length); i++) {
        const size_t want = planned ? piece_size(plan[i % plan_length]) : length;
        const size_t n = MIN(want, length - at);
        ok = qtif_incremental_feed(context, data + at, guint(n), &error);
        // Success leaves no error, failure always leaves one.
        FUZZ_REQUIRE(ok == (error == nullptr));
        at += n;
    }
    if (!ok) {
        // A failed load fails every later call, with its error again.
        g_autoptr(GError) again = nullptr;
        FUZZ_REQUIRE(!qtif_incremental_feed(context, data, guint(MIN(length, size_t(1))), &again));
        FUZZ_REQUIRE(again != nullptr && g_error_matches(again, error->domain, error->code) &&
                     g_str_equal(again->message, error->message));
    }
    g_autoptr(GError) stop_error = nullptr;
    const gboolean stopped = qtif_incremental_stop(context, &stop_error);
    FUZZ_REQUIRE(stopped == (stop_error == nullptr));
    FUZZ_REQUIRE(ok || !stopped);
    return 0;
}
