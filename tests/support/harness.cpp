// SPDX-License-Identifier: LGPL-2.1-or-later
#include "harness.h"

#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <utility>

#include <glib/gstdio.h>

#include "qtif-test-cache.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
// Without valgrind's header the macro is a constant 0, so resident_sizes_measure() still compiles
// and treats the run as native.
#define RUNNING_ON_VALGRIND 0
#endif

// The same arguments give the same pixels, because the noise seed comes from the size alone. Red
// ramps along x, green along y, and blue follows the diagonal. The caller owns the returned
// reference.
GdkPixbuf *test_picture(int width, int height, bool alpha, bool noise)
{
    GdkPixbuf *picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height);
    const int channels = gdk_pixbuf_get_n_channels(picture);
    const int stride = gdk_pixbuf_get_rowstride(picture);
    guint8 *pixels = gdk_pixbuf_get_pixels(picture);
    guint32 seed = 12345u + guint32(width) * 7u + guint32(height);
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            guint8 *p = pixels + y * stride + x * channels;
            // Unsigned overflow wraps, which this generator relies on. The jitter takes the top
            // byte because the low bits of such a sequence repeat after short periods.
            seed = seed * 1103515245u + 12345u;
            const guint8 jitter = noise ? guint8(seed >> 24) : 0;
            // MAX keeps the divisor at 1 or more for a one-pixel width. With width 24, x = 12
            // gives 12 * 255 / 23 = 133 and x = 23 gives 255, before the jitter.
            p[0] = guint8(x * 255 / MAX(width - 1, 1)) ^ jitter;
            p[1] = guint8(y * 255 / MAX(height - 1, 1));
            // The cast wraps modulo 256: x + y = 86 gives 258, stored as 2.
            p[2] = guint8((x + y) * 3);
            // Alpha stays within 128 to 255, so no pixel is fully transparent; x = 127 gives 255
            // and x = 128 starts again at 128.
            if (alpha)
                p[3] = guint8(128 + (x & 127));
        }
    }
    return picture;
}

// Each size is encoded once and kept for the whole run. The returned reference stays valid as
// other sizes are added, since a std::map never moves its elements. A failed encode leaves the
// entry empty, so the next call tries again and reports again.
const std::string &png_bytes(int width, int height)
{
    static std::map<std::pair<int, int>, std::string> cache;
    auto &bytes = cache[{width, height}];
    if (bytes.empty()) {
        g_autoptr(GdkPixbuf) picture = test_picture(width, height, true, true);
        bytes = encode(picture, "png");
        if (bytes.empty())
            ADD_FAILURE() << "this host cannot encode a PNG picture";
    }
    return bytes;
}

const std::string &corrupt_crc_png()
{
    static const std::string bytes = [] {
        g_autoptr(GdkPixbuf) picture = test_picture(24, 16, true, true);
        std::string png = encode(picture, "png");
        // The length is tested first because size() - 13 is unsigned and would wrap to a huge
        // index on a shorter string.
        if (png.size() < 13) {
            ADD_FAILURE() << "this host cannot encode a PNG picture";
            return png;
        }
        // The last byte of the checksum in front of the 12-byte IEND chunk.
        png[png.size() - 13] ^= 0x55;
        return png;
    }();
    return bytes;
}

// A load that loads() rejects gives up its picture here, so a caller comparing verdicts cannot
// pick up an image from a failed load.
Loaded verdict_of(Loaded loaded)
{
    if (!loaded.loads())
        g_clear_object(&loaded.image);
    return loaded;
}

GdkPixbuf *decode_direct(std::string_view bytes)
{
    Loaded direct = load_in_pieces(bytes, {});
    if (!direct.loads()) {
        ADD_FAILURE() << "direct decode failed: " << (direct.error ? direct.error->message : "no error");
        return nullptr;
    }
    // The caller gets a reference of its own, to be released with g_object_unref, because `direct`
    // goes out of scope here.
    return GDK_PIXBUF(g_object_ref(direct.image));
}

Loaded load_at_zero_size(std::string_view bytes, const char *type)
{
    return load_in_pieces(bytes, {}, type, {0, 0});
}

::testing::AssertionResult same_pixels(GdkPixbuf *expected, GdkPixbuf *actual)
{
    // A null from a failed decode_direct() can be passed straight in and becomes a failed
    // assertion.
    if (expected == nullptr || actual == nullptr)
        return ::testing::AssertionFailure()
               << "missing picture (expected " << expected << ", actual " << actual << ")";
    const int w = gdk_pixbuf_get_width(expected), h = gdk_pixbuf_get_height(expected);
    if (w != gdk_pixbuf_get_width(actual) || h != gdk_pixbuf_get_height(actual))
        return ::testing::AssertionFailure() << "size " << gdk_pixbuf_get_width(actual) << "x"
                                             << gdk_pixbuf_get_height(actual) << ", expected " << w << "x" << h;
    const int channels = gdk_pixbuf_get_n_channels(expected);
    if (channels != gdk_pixbuf_get_n_channels(actual) ||
        gdk_pixbuf_get_has_alpha(expected) != gdk_pixbuf_get_has_alpha(actual))
        return ::testing::AssertionFailure() << "pixel layout differs";
    const guint8 *e = gdk_pixbuf_read_pixels(expected), *a = gdk_pixbuf_read_pixels(actual);
    const int es = gdk_pixbuf_get_rowstride(expected), as = gdk_pixbuf_get_rowstride(actual);
    for (int y = 0; y < h; y++) {
        // Only the w * channels pixel bytes of a row are compared. Padding up to the rowstride has
        // no defined content, and a pixbuf's last row may lack it altogether. A 3-pixel RGB row
        // compares 9 bytes even where its stride is 12.
        if (std::memcmp(e + y * es, a + y * as, gsize(w) * gsize(channels)) != 0)
            return ::testing::AssertionFailure() << "pixels differ in row " << y;
    }
    return ::testing::AssertionSuccess();
}

// Empty until main() sets it, so write_temp_file() may be called only once the tests are running.
static std::string temp_dir;

// A second call with the same name replaces the file. Names must be plain file names, because
// main() clears the directory without descending into subdirectories. A failed write is reported
// as a test failure, and the path is returned all the same.
std::string write_temp_file(const std::string &name, std::string_view bytes)
{
    std::string path = temp_dir + "/" + name;
    g_autoptr(GError) error = nullptr;
    if (!g_file_set_contents(path.c_str(), bytes.data(), gssize(bytes.size()), &error))
        ADD_FAILURE() << error->message;
    return path;
}

FILE *temp_file_stream(std::string_view bytes)
{
    // tmpfile rather than fmemopen: it seeks and reads like a real file.
    FILE *f = std::tmpfile();
    if (!bytes.empty())
        std::fwrite(bytes.data(), 1, bytes.size(), f);
    // Rewinding makes the reader start at byte 0, and C requires a repositioning or flush between
    // writing and reading one stream.
    std::rewind(f);
    return f;
}

::testing::AssertionResult has_error(const GError *error, GQuark domain, int code, const char *message)
{
    if (error == nullptr)
        return ::testing::AssertionFailure() << "no error set";
    if (error->domain != domain || error->code != code)
        return ::testing::AssertionFailure()
               << "error " << g_quark_to_string(error->domain) << ":" << error->code << " \"" << error->message
               << "\", expected " << g_quark_to_string(domain) << ":" << code;
    // A null `message` limits the check to domain and code; otherwise the text must match exactly.
    if (message != nullptr && std::strcmp(error->message, message) != 0)
        return ::testing::AssertionFailure() << "message \"" << error->message << "\", expected \"" << message << "\"";
    return ::testing::AssertionSuccess();
}

// False under AddressSanitizer or valgrind, whose own bookkeeping memory would distort a resident
// size.
bool resident_sizes_measure()
{
#if defined(__SANITIZE_ADDRESS__)
    return false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    // Clang's way of announcing the sanitizer. The test is nested because a preprocessor without
    // __has_feature could not parse the call in the outer condition.
    return false;
#endif
#endif
    return !RUNNING_ON_VALGRIND;
}

const char *built_module_path()
{
    return QTIF_BUILT_MODULE;
}

// The modules a loaders cache lists, by path.
static std::set<std::string> cached_modules(const char *cache)
{
    g_autofree gchar *text = nullptr;
    std::set<std::string> modules;
    // An unreadable cache gives an empty set, which never equals the expected one, so main()
    // stops.
    if (!g_file_get_contents(cache, &text, nullptr, nullptr))
        return modules;
    g_auto(GStrv) lines = g_strsplit(text, "\n", -1);
    for (gchar **l = lines; *l != nullptr; l++) {
        // A module's entry opens with its quoted absolute path on a line of its own.
        const std::string s = *l;
        // The second quote must be the line's last character: "/usr/lib/a.so" alone on a line
        // passes, while a line holding several quoted strings does not.
        if (s.size() > 3 && s.rfind("\"/", 0) == 0 && s.back() == '"' && s.find('"', 1) == s.size() - 1)
            modules.insert(s.substr(1, s.size() - 2));
    }
    return modules;
}

// The modules the test cache must list: the built one and the chosen host
// loaders.
static std::set<std::string> expected_cached_modules()
{
    std::set<std::string> expected = {QTIF_BUILT_MODULE};
    for (const char *name : {"gif", "bmp", "tiff", "icns"}) {
        std::string path = std::string(QTIF_HOST_MODULEDIR) + "/libpixbufloader-" + name + ".so";
        // A loader this host does not have is not expected, so its absence does not stop the run.
        if (g_file_test(path.c_str(), G_FILE_TEST_EXISTS))
            expected.insert(path);
    }
    return expected;
}

// The fixtures are PNG and JPEG pictures that the host encodes: a host that
// cannot write and read them back fails every test here, saying so, rather
// than the tests indexing empty fixtures.
static bool host_makes_fixtures()
{
    g_autoptr(GdkPixbuf) picture = test_picture(8, 8, false);
    for (const char *type : {"png", "jpeg"}) {
        const std::string bytes = encode(picture, type);
        // Only success is checked, not the pixels, since JPEG is lossy.
        Loaded back = load_in_pieces(bytes, {});
        if (bytes.empty() || !back.loads()) {
            std::fprintf(stderr, "this host cannot %s a %s picture, which the tests' fixtures are made of%s%s\n",
                         bytes.empty() ? "encode" : "decode", type, back.error ? ": " : "",
                         back.error ? back.error->message : "");
            return false;
        }
    }
    return true;
}

int main(int argc, char **argv)
{
    // The cache is chosen before anything is encoded or decoded, because gdk-pixbuf reads its list
    // of loaders once, at first need.
    if (!qtif_use_test_cache(QTIF_TEST_CACHE))
        return 1;
    // The sets must be equal, so an extra module stops the run just as a missing one does.
    if (cached_modules(QTIF_TEST_CACHE) != expected_cached_modules()) {
        std::fprintf(stderr, "%s does not list exactly the built module and the chosen host loaders\n",
                     QTIF_TEST_CACHE);
        return 1;
    }
    // A host warning or critical is a failure, whatever G_DEBUG says.
    g_log_set_always_fatal(GLogLevelFlags(G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL));
    if (!host_makes_fixtures())
        return 1;

    g_autofree gchar *dir = g_dir_make_tmp("qtif-test-XXXXXX", nullptr);
    temp_dir = dir;
    ::testing::InitGoogleTest(&argc, argv);
    // The result is held until the cleanup is done, so failing to remove a file does not change
    // the exit status.
    const int status = RUN_ALL_TESTS();

    g_autoptr(GDir) d = g_dir_open(dir, 0, nullptr);
    // If the directory cannot be opened, the loop is skipped. The files have to go first because
    // g_rmdir() removes only an empty directory.
    for (const gchar *name; d && (name = g_dir_read_name(d));) {
        g_autofree gchar *path = g_build_filename(dir, name, nullptr);
        g_unlink(path);
    }
    g_rmdir(dir);
    return status;
}
