// SPDX-License-Identifier: LGPL-2.1-or-later
// The glycin loader through glycin's side of its protocol, played here over a
// socketpair as glycin plays it: a peer-to-peer D-Bus server that accepts
// only ANONYMOUS, image data written into a socket while Init is pending,
// frames in memfds that the client seals.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <thread>
#include <tuple>
#include <vector>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <png.h>

#include "ffmpeg-movies.h"
#include "harness.h"
#include "hostile-table.h"
#include "qtif-embedded.h"
#include "qtif-glycin-image.h"
#include "qtif-glycin-peer.h"
#include "qtif-nested.h"
#include "writer-compressed.h"
#include "writer-uncompressed.h"

namespace qc = qtif_compressed;
namespace uw = writer_uncompressed;

// The hostile table's verdicts are those of a host that knows QTIF by its
// content, from the project's MIME data, which the test is given as after an
// install.

namespace
{

constexpr int CALL_TIMEOUT_MS = 20000;

// Every case runs through glycin 2's protocol and glycin 1's: the loader
// started with `--dbus-fd N`, or bare with the socket as its stdin.
bool glycin_1 = false;

struct Glycin : ::testing::TestWithParam<int> {
    void SetUp() override { glycin_1 = GetParam() == 1; }
};

gboolean anonymous_only(GDBusAuthObserver *, const gchar *mechanism, gpointer)
{
    return g_strcmp0(mechanism, "ANONYMOUS") == 0;
}

// A running loader and the connection to it.
struct Loader {
    GPid pid = 0;
    GDBusConnection *connection = nullptr;
    // glycin 1 learns the resolution at Init, as a size in inches.
    double x_dpi = 0, y_dpi = 0;

    Loader(const Loader &) = delete;
    Loader &operator=(const Loader &) = delete;
    Loader()
    {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
            ADD_FAILURE() << "socketpair";
            return;
        }
        // Non-blocking, as glycin hands it over.
        fcntl(pair[1], F_SETFL, O_NONBLOCK);
        // Not the loader's descriptor 3: glycin's is 11 or 12, and none is promised.
        const int source_fds[] = {pair[1]}, target_fds[] = {11};
        std::vector<const gchar *> argv = {QTIF_GLYCIN_LOADER, glycin_1 ? nullptr : "--dbus-fd", "11", nullptr};
        // QTIF_GLYCIN_UNDER, "RUNNER:LIST": the loader confined as glycin
        // confines it, by `RUNNER LIST LOADER...`.
        const char *under = g_getenv("QTIF_GLYCIN_UNDER");
        g_auto(GStrv) confinement = under ? g_strsplit(under, ":", 2) : nullptr;
        if (confinement != nullptr && g_strv_length(confinement) == 2)
            argv.insert(argv.begin(), {confinement[0], confinement[1]});
        g_autoptr(GError) error = nullptr;
        const gboolean spawned =
            g_spawn_async_with_pipes_and_fds(nullptr, argv.data(), nullptr, GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD),
                                             nullptr, nullptr, glycin_1 ? pair[1] : -1, -1, -1, source_fds, target_fds,
                                             glycin_1 ? 0 : 1, &pid, nullptr, nullptr, nullptr, &error);
        close(pair[1]);
        if (!spawned) {
            close(pair[0]);
            ADD_FAILURE() << error->message;
            return;
        }
        g_autoptr(GSocket) socket = g_socket_new_from_fd(pair[0], &error);
        g_autoptr(GSocketConnection) stream = g_socket_connection_factory_create_connection(socket);
        g_autoptr(GDBusAuthObserver) observer = g_dbus_auth_observer_new();
        g_signal_connect(observer, "allow-mechanism", G_CALLBACK(anonymous_only), nullptr);
        g_autofree gchar *guid = g_dbus_generate_guid();
        connection =
            g_dbus_connection_new_sync(G_IO_STREAM(stream), guid,
                                       GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_SERVER |
                                                            G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_ALLOW_ANONYMOUS),
                                       observer, nullptr, &error);
        EXPECT_NE(connection, nullptr) << (error ? error->message : "");
    }

    // The loader's exit status once the connection is closed; -1 if it
    // did not end within a few seconds.
    int close_and_wait()
    {
        if (connection != nullptr)
            g_dbus_connection_close_sync(connection, nullptr, nullptr);
        for (int i = 0; i < 500; i++) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid) {
                pid = 0;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

    ~Loader()
    {
        if (pid != 0 && close_and_wait() < 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        g_clear_object(&connection);
    }
};

// Writes the file into glycin's end of the data socket, as glycin does while
// Init is pending; `stall`, when given, is waited for half way.
struct Writer {
    int fds[2] = {-1, -1};
    std::thread thread;
    bool complete = false;

    explicit Writer(const std::string &bytes, const std::function<void()> &stall = nullptr)
    {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return;
        // The loader's end non-blocking, as glycin may hand it over.
        fcntl(fds[1], F_SETFL, O_NONBLOCK);
        thread = std::thread([this, bytes, stall] {
            const size_t half = stall ? bytes.size() / 2 : bytes.size();
            complete = send_all(bytes.data(), half);
            if (stall)
                stall();
            complete = complete && send_all(bytes.data() + half, bytes.size() - half);
            close(fds[0]);
        });
    }

    bool send_all(const char *at, size_t count) const
    {
        while (count > 0) {
            const ssize_t sent = send(fds[0], at, count, MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            at += sent;
            count -= size_t(sent);
        }
        return true;
    }

    // The loader's end, to hand over in a message.
    GUnixFDList *fd_list() const
    {
        GUnixFDList *list = g_unix_fd_list_new();
        g_unix_fd_list_append(list, fds[1], nullptr);
        return list;
    }

    void join()
    {
        if (thread.joinable())
            thread.join();
        if (fds[1] >= 0)
            close(std::exchange(fds[1], -1));
    }
    ~Writer() { join(); }
};

GVariant *init_arguments(const char *limits = nullptr)
{
    GVariantBuilder details;
    g_variant_builder_init(&details, G_VARIANT_TYPE_VARDICT);
    if (limits != nullptr)
        g_variant_builder_add(&details, "{sv}", "limits", g_variant_new_parsed(limits));
    return g_variant_new("((hs@a{sv}))", 0, "image/x-quicktime", g_variant_builder_end(&details));
}

// An image the loader took, or the error of Init; it owns what it holds.
struct Initialised {
    std::string path;
    GVariant *details = nullptr;
    GError *error = nullptr;

    Initialised() = default;
    Initialised(Initialised &&other) noexcept { *this = std::move(other); }
    Initialised &operator=(Initialised &&other) noexcept
    {
        std::swap(path, other.path);
        std::swap(details, other.details);
        std::swap(error, other.error);
        return *this;
    }
    ~Initialised()
    {
        g_clear_pointer(&details, g_variant_unref);
        g_clear_error(&error);
    }
};

Initialised read_init_reply(GVariant *reply, GError *error)
{
    Initialised out;
    out.error = error;
    if (reply != nullptr) {
        const gchar *path = nullptr;
        GVariant *details = nullptr;
        g_variant_get(reply, "((&o@a{sv}))", &path, &details);
        out.path = path;
        out.details = details;
        g_variant_unref(reply);
    }
    return out;
}

// glycin 1's reply, `(uua{sv})`, in glycin 2's terms: the loader's one image
// at the loader's path, its details under glycin 2's names.
Initialised read_init_reply_1(Loader &loader, GVariant *reply, GError *error)
{
    Initialised out;
    out.error = error;
    if (reply == nullptr)
        return out;
    guint32 width = 0, height = 0;
    g_autoptr(GVariant) given = nullptr;
    g_variant_get(reply, "((uu@a{sv}))", &width, &height, &given);
    g_variant_unref(reply);
    GVariantDict details;
    g_variant_dict_init(&details, nullptr);
    g_variant_dict_insert(&details, "width", "u", width);
    g_variant_dict_insert(&details, "height", "u", height);
    gboolean applied = FALSE;
    if (g_variant_lookup(given, "transformations_applied", "b", &applied))
        g_variant_dict_insert(&details, "transformation_ignore_exif", "b", applied);
    const gchar *name = nullptr;
    if (g_variant_lookup(given, "format_name", "&s", &name))
        g_variant_dict_insert(&details, "info_format_name", "s", name);
    double inches_x = 0, inches_y = 0;
    loader.x_dpi = loader.y_dpi = 0;
    if (g_variant_lookup(given, "dimensions_inch", "(dd)", &inches_x, &inches_y)) {
        loader.x_dpi = std::round(width / inches_x);
        loader.y_dpi = std::round(height / inches_y);
    }
    out.path = "/org/gnome/glycin";
    out.details = g_variant_ref_sink(g_variant_dict_end(&details));
    return out;
}

Initialised init(Loader &loader, const std::string &bytes, const char *limits = nullptr)
{
    Writer writer(bytes);
    g_autoptr(GUnixFDList) fds = writer.fd_list();
    GError *error = nullptr;
    GVariant *reply = g_dbus_connection_call_with_unix_fd_list_sync(
        loader.connection, nullptr, "/org/gnome/glycin", "org.gnome.glycin.Loader", "Init", init_arguments(limits),
        G_VARIANT_TYPE(glycin_1 ? "((uua{sv}))" : "((oa{sv}))"), G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, fds, nullptr,
        nullptr, &error);
    writer.join();
    EXPECT_TRUE(writer.complete) << "the loader stopped reading before the end of the file";
    return glycin_1 ? read_init_reply_1(loader, reply, error) : read_init_reply(reply, error);
}

GVariant *density_of(double dpi)
{
    GVariantDict axis;
    g_variant_dict_init(&axis, nullptr);
    g_variant_dict_insert(&axis, "value", "d", dpi);
    g_variant_dict_insert(&axis, "unit", "s", "Inch");
    return g_variant_dict_end(&axis);
}

// glycin 1's frame details under glycin 2's names, with the resolution that
// glycin 1 learnt at Init.
GVariant *frame_details_1(const Loader &loader, GVariant *given)
{
    static const char *const names[][2] = {{"iccp", "color_icc_profile"},
                                           {"bit_depth", "info_bit_depth"},
                                           {"alpha_channel", "info_alpha_channel"},
                                           {"grayscale", "info_grayscale"}};
    GVariantDict details;
    g_variant_dict_init(&details, nullptr);
    for (const auto &name : names) {
        g_autoptr(GVariant) value = g_variant_lookup_value(given, name[0], nullptr);
        if (value != nullptr)
            g_variant_dict_insert_value(&details, name[1], value);
    }
    g_autoptr(GVariant) cicp = g_variant_lookup_value(given, "cicp", G_VARIANT_TYPE_BYTESTRING);
    gsize count = 0;
    const auto *c = cicp ? static_cast<const guint8 *>(g_variant_get_fixed_array(cicp, &count, 1)) : nullptr;
    if (count == 4)
        g_variant_dict_insert(&details, "color_cicp", "(yyyy)", c[0], c[1], c[2], c[3]);
    if (loader.x_dpi != 0) {
        GVariantDict axes;
        g_variant_dict_init(&axes, nullptr);
        g_variant_dict_insert_value(&axes, "x", density_of(loader.x_dpi));
        g_variant_dict_insert_value(&axes, "y", density_of(loader.y_dpi));
        g_variant_dict_insert_value(&details, "pixel_density", g_variant_dict_end(&axes));
    }
    return g_variant_ref_sink(g_variant_dict_end(&details));
}

// The memfd as glycin takes it: sealable, unsealed, long enough; glycin maps
// it writable, and can seal it once that mapping is gone.
::testing::AssertionResult sealable(int fd, gsize needed)
{
    const int seals = fcntl(fd, F_GET_SEALS);
    struct stat st;
    if (seals != 0 || fstat(fd, &st) != 0 || gsize(st.st_size) < needed)
        return ::testing::AssertionFailure() << "seals " << seals << ", " << st.st_size << " of " << needed << " bytes";
    void *map = mmap(nullptr, needed, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (map == MAP_FAILED)
        return ::testing::AssertionFailure() << "no writable mapping";
    munmap(map, needed);
    if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return ::testing::AssertionFailure() << "cannot be sealed: " << g_strerror(errno);
    return ::testing::AssertionSuccess();
}

std::string memfd_bytes(int fd)
{
    struct stat st;
    std::string bytes;
    if (fstat(fd, &st) != 0)
        return bytes;
    bytes.resize(size_t(st.st_size));
    if (pread(fd, bytes.data(), bytes.size(), 0) != ssize_t(bytes.size()))
        bytes.clear();
    return bytes;
}

// A frame the loader served, or the error of Frame; it owns what it holds.
// `picture` holds an 8-bit frame's pixels; `pixels` every frame's rows, as
// served.
struct Frame {
    GdkPixbuf *picture = nullptr;
    GVariant *details = nullptr;
    std::string icc_profile;
    GError *error = nullptr;
    guint32 format = 0;
    guint32 stride = 0;
    std::string pixels;

    Frame() = default;
    Frame(Frame &&other) noexcept { *this = std::move(other); }
    Frame &operator=(Frame &&other) noexcept
    {
        std::swap(picture, other.picture);
        std::swap(details, other.details);
        std::swap(icc_profile, other.icc_profile);
        std::swap(error, other.error);
        std::swap(format, other.format);
        std::swap(stride, other.stride);
        std::swap(pixels, other.pixels);
        return *this;
    }
    ~Frame()
    {
        g_clear_object(&picture);
        g_clear_pointer(&details, g_variant_unref);
        g_clear_error(&error);
    }
};

// A frame as a viewer asks for it, or with `scale` as glycin-thumbnailer does.
Frame frame(Loader &loader, const std::string &path, const char *scale = nullptr)
{
    Frame out;
    g_autoptr(GUnixFDList) fds = nullptr;
    g_autofree gchar *request =
        g_strdup_printf("({'loop_animation': <true>%s%s},)", scale ? ", 'scale': " : "", scale ? scale : "");
    GVariant *reply = g_dbus_connection_call_with_unix_fd_list_sync(
        loader.connection, nullptr, path.c_str(), glycin_1 ? "org.gnome.glycin.Loader" : "org.gnome.glycin.Image",
        "Frame", g_variant_new_parsed(request), G_VARIANT_TYPE("((uuuuh(tu)a{sv}))"), G_DBUS_CALL_FLAGS_NONE,
        CALL_TIMEOUT_MS, nullptr, &fds, nullptr, &out.error);
    if (reply == nullptr)
        return out;
    guint32 width, height, stride, format;
    gint32 texture;
    guint64 seconds;
    guint32 nanoseconds;
    GVariant *details = nullptr;
    g_variant_get(reply, "((uuuuh(tu)@a{sv}))", &width, &height, &stride, &format, &texture, &seconds, &nanoseconds,
                  &details);
    g_variant_unref(reply);
    if (glycin_1) {
        GVariant *given = details;
        details = frame_details_1(loader, given);
        g_variant_unref(given);
    }
    out.details = details;
    EXPECT_EQ(seconds + nanoseconds, 0u) << "a still picture has no delay";
    const auto f = QtifGlycinMemoryFormat(format);
    static const QtifGlycinMemoryFormat served[] = {
        QTIF_GLYCIN_R8G8B8, QTIF_GLYCIN_R8G8B8A8, QTIF_GLYCIN_R16G16B16, QTIF_GLYCIN_R16G16B16A16,
        QTIF_GLYCIN_G8,     QTIF_GLYCIN_G8A8,     QTIF_GLYCIN_G16,       QTIF_GLYCIN_G16A16};
    EXPECT_NE(std::find(std::begin(served), std::end(served), f), std::end(served)) << format;
    const bool alpha = qtif_glycin_format_has_alpha(f);
    const bool rgb8 = f == QTIF_GLYCIN_R8G8B8 || f == QTIF_GLYCIN_R8G8B8A8;
    EXPECT_GE(stride, width * qtif_glycin_format_pixel_bytes(f));
    out.format = format;
    out.stride = stride;
    const int fd = g_unix_fd_list_get(fds, texture, nullptr);
    EXPECT_TRUE(sealable(fd, gsize(stride) * height));
    const std::string pixels = out.pixels = memfd_bytes(fd);
    close(fd);
    gint32 profile = -1;
    if (g_variant_lookup(details, "color_icc_profile", "h", &profile)) {
        const int profile_fd = g_unix_fd_list_get(fds, profile, nullptr);
        EXPECT_TRUE(sealable(profile_fd, 1));
        out.icc_profile = memfd_bytes(profile_fd);
        close(profile_fd);
    }
    if (rgb8 && pixels.size() >= gsize(stride) * height) {
        out.picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, int(width), int(height));
        for (guint32 y = 0; y < height; y++)
            memcpy(gdk_pixbuf_get_pixels(out.picture) + gsize(y) * gdk_pixbuf_get_rowstride(out.picture),
                   pixels.data() + gsize(y) * stride, gsize(width) * (alpha ? 4 : 3));
    }
    return out;
}

// glycin 1 has no Done: its process holds one image.
bool done(Loader &loader, const std::string &path)
{
    if (glycin_1)
        return true;
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_sync(loader.connection, nullptr, path.c_str(), "org.gnome.glycin.Image", "Done", nullptr,
                                    G_VARIANT_TYPE_UNIT, G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, nullptr);
    return reply != nullptr;
}

// The glycin error's name, "LoadingError", and its message, or "" when none.
std::pair<std::string, std::string> glycin_error(GError *error)
{
    if (error == nullptr)
        return {};
    g_autofree gchar *name = g_dbus_error_get_remote_error(error);
    g_dbus_error_strip_remote_error(error);
    std::string kind = name ? name : "(not remote)";
    const std::string prefix = "org.gnome.glycin.Error.";
    if (kind.compare(0, prefix.size(), prefix) == 0)
        kind = kind.substr(prefix.size());
    return {kind, error->message};
}

// What the module gives through the host for the same bytes.
Loaded through_host(const std::string &bytes)
{
    const std::string path = write_temp_file("glycin.qtif", bytes);
    return load_file(path);
}

// Within `tolerance` levels a channel, or `mean_tolerance` on average where
// it is given: JPEG decoders round differently, and
// the host's need not be libjpeg, which the loader decodes with (gdk-pixbuf
// 2.44 decodes JPEG through glycin's own reader).
::testing::AssertionResult near_pixels(GdkPixbuf *expected, GdkPixbuf *actual, int tolerance, double mean_tolerance = 0)
{
    const ::testing::AssertionResult same = same_pixels(expected, actual);
    if (same || (tolerance == 0 && mean_tolerance == 0) || expected == nullptr || actual == nullptr ||
        gdk_pixbuf_get_width(expected) != gdk_pixbuf_get_width(actual) ||
        gdk_pixbuf_get_height(expected) != gdk_pixbuf_get_height(actual) ||
        gdk_pixbuf_get_n_channels(expected) != gdk_pixbuf_get_n_channels(actual))
        return same;
    const int w = gdk_pixbuf_get_width(expected), h = gdk_pixbuf_get_height(expected);
    const int channels = gdk_pixbuf_get_n_channels(expected);
    int worst = 0;
    long total = 0;
    for (int y = 0; y < h; y++) {
        const guint8 *e = gdk_pixbuf_read_pixels(expected) + y * gdk_pixbuf_get_rowstride(expected);
        const guint8 *a = gdk_pixbuf_read_pixels(actual) + y * gdk_pixbuf_get_rowstride(actual);
        for (int i = 0; i < w * channels; i++) {
            worst = std::max(worst, std::abs(int(e[i]) - int(a[i])));
            total += std::abs(int(e[i]) - int(a[i]));
        }
    }
    const double mean = double(total) / (double(w) * h * channels);
    if (mean_tolerance > 0 ? mean > mean_tolerance : worst > tolerance)
        return ::testing::AssertionFailure()
               << "pixels differ by up to " << worst << " levels, " << mean << " on average";
    return ::testing::AssertionSuccess();
}

// Two levels for a JPEG picture (libjpeg against glycin's reader, measured),
// none for the others.
int tolerance_for(const std::string &qtif)
{
    return qtif.size() >= 16 && qtif.compare(12, 4, "jpeg") == 0 ? 2 : 0;
}

std::vector<uint32_t> pixels(int width, int height, bool alpha)
{
    std::vector<uint32_t> out;
    for (int i = 0; i < width * height; i++)
        out.push_back((i * 0x1F3A5Bu & 0xFFFFFF) | (alpha ? uint32_t(i * 37 % 256) << 24 : 0));
    return out;
}

// A GIF of one frame on a 256-colour palette: `width` by `height` at
// (left, top) on a screen of its own size, coded in 9-bit codes that never
// grow, a clear code every 250, which every LZW decoder reads.
std::string gif(int screen_width, int screen_height, int left, int top, int width, int height, bool interlaced,
                int transparent, const std::vector<uint8_t> &indices)
{
    auto le16 = [](std::string &out, int v) {
        out += char(v & 0xFF);
        out += char(v >> 8 & 0xFF);
    };
    std::string out = "GIF89a";
    le16(out, screen_width);
    le16(out, screen_height);
    out += "\xF7";
    out += std::string(2, '\0');
    for (int i = 0; i < 256; i++)
        out += {char(i * 37), char(i * 91), char(i * 13)};
    if (transparent >= 0)
        out += std::string("\x21\xF9\x04\x01\0\0", 6) + char(transparent) + '\0';
    out += ',';
    for (int v : {left, top, width, height})
        le16(out, v);
    out += interlaced ? '\x40' : '\0';
    out += '\x08';
    std::vector<int> rows;
    for (int pass = 0; pass < (interlaced ? 4 : 1); pass++) {
        static const int starts[] = {0, 4, 2, 1}, steps[] = {8, 8, 4, 2};
        for (int y = interlaced ? starts[pass] : 0; y < height; y += interlaced ? steps[pass] : 1)
            rows.push_back(y);
    }
    std::string codes;
    uint32_t bits = 0;
    int filled = 0;
    auto put = [&](int code) {
        bits |= uint32_t(code) << filled;
        for (filled += 9; filled >= 8; filled -= 8, bits >>= 8)
            codes += char(bits & 0xFF);
    };
    int since_clear = 250;
    for (int y : rows)
        for (int x = 0; x < width; x++) {
            if (since_clear++ == 250) {
                put(256);
                since_clear = 1;
            }
            put(indices[size_t(y) * width + x]);
        }
    put(257);
    if (filled > 0)
        codes += char(bits & 0xFF);
    for (size_t at = 0; at < codes.size(); at += 255) {
        const std::string block = codes.substr(at, 255);
        out += char(block.size()) + block;
    }
    return out + std::string("\0;", 2);
}

std::vector<uint8_t> indices(int count)
{
    std::vector<uint8_t> out;
    for (int i = 0; i < count; i++)
        out.push_back(uint8_t(i * 7 % 256));
    return out;
}

struct Sample {
    const char *name;
    std::string bytes;
    const char *format_name;
    // The picture itself where the host's decoder shows it otherwise than
    // glycin's viewer (the host's TIFF decoder adds alpha to every picture).
    GdkPixbuf *exact = nullptr;
};

std::vector<Sample> samples()
{
    static GdkPixbuf *const picture = test_picture(40, 30, false, true);  // kept for the run
    static GdkPixbuf *const with_alpha = test_picture(17, 9, true, true); // kept for the run
    std::vector<uint32_t> palette;
    for (uint32_t i = 0; i < 256; i++)
        palette.push_back(i * 0x030507u);
    return {
        {"raw 24", qt::file("raw ", 7, 5, uw::raw(7, 5, 24, pixels(7, 5, false)), 24),
         "QuickTime Image (Uncompressed)"},
        {"rle 32 with alpha", qt::file("rle ", 9, 4, qc::rle_encode(32, 9, 4, pixels(9, 4, true)), 32),
         "QuickTime Image (Animation)"},
        {"smc", qt::file("smc ", 12, 8, qc::smc_encode(12, 8, indices(12 * 8)), 8), "QuickTime Image (Graphics)"},
        {"png", qt::file("png ", 17, 9, encode(with_alpha, "png")), "QuickTime Image (PNG)"},
        {"jpeg", qt::file("jpeg", 40, 30, encode(picture, "jpeg", "quality", "90")), "QuickTime Image (Photo - JPEG)"},
        {"png without a description", qt::atom("idat", png_bytes(30, 20)), "QuickTime Image"},
        {"tiff", qt::file("tiff", 40, 30, encode(picture, "tiff")), "QuickTime Image (TIFF)", picture},
        {"tiff with alpha", qt::file("tiff", 17, 9, encode(with_alpha, "tiff")), "QuickTime Image (TIFF)", with_alpha},
        {"bmp", qt::file("WRLE", 40, 30, encode(picture, "bmp")), "QuickTime Image (BMP)"},
        {"bmp of 8 bits", qt::file("WRLE", 13, 7, ffmpeg_movies::bmp8(13, 7, palette.data(), indices(13 * 7))),
         "QuickTime Image (BMP)"},
        {"gif, a frame inside its screen",
         qt::file("gif ", 24, 12, gif(24, 12, 3, 2, 19, 9, false, 5, indices(19 * 9))), "QuickTime Image (GIF)"},
        {"gif, interlaced", qt::file("gif ", 21, 11, gif(21, 11, 0, 0, 21, 11, true, -1, indices(21 * 11))),
         "QuickTime Image (GIF)"},
    };
}

TEST_P(Glycin, FramesShowWhatTheModuleShowsThroughTheHost)
{
    Loader loader;
    ASSERT_NE(loader.connection, nullptr);
    for (const Sample &sample : samples()) {
        SCOPED_TRACE(sample.name);
        Initialised image = init(loader, sample.bytes);
        ASSERT_EQ(image.error, nullptr) << image.error->message;
        guint32 width = 0, height = 0;
        gboolean ignore_exif = FALSE;
        const gchar *format_name = "";
        EXPECT_TRUE(g_variant_lookup(image.details, "width", "u", &width));
        EXPECT_TRUE(g_variant_lookup(image.details, "height", "u", &height));
        EXPECT_TRUE(g_variant_lookup(image.details, "transformation_ignore_exif", "b", &ignore_exif));
        EXPECT_TRUE(g_variant_lookup(image.details, "info_format_name", "&s", &format_name));
        EXPECT_STREQ(format_name, sample.format_name);
        Loaded host = through_host(sample.bytes);
        ASSERT_TRUE(host.loads());
        // Every frame request gets a memfd of its own, which the client seals.
        for (int i = 0; i < 2; i++) {
            Frame f = frame(loader, image.path);
            ASSERT_EQ(f.error, nullptr) << f.error->message;
            if (sample.exact != nullptr)
                EXPECT_TRUE(same_pixels(sample.exact, f.picture));
            else
                EXPECT_TRUE(near_pixels(host.image, f.picture, tolerance_for(sample.bytes)));
            EXPECT_EQ(guint32(gdk_pixbuf_get_width(f.picture)), width);
            EXPECT_EQ(guint32(gdk_pixbuf_get_height(f.picture)), height);
        }
        EXPECT_TRUE(done(loader, image.path));
        // The image is gone with Done: its object no longer answers.
        if (!glycin_1) {
            EXPECT_NE(frame(loader, image.path).error, nullptr);
        }
    }
    EXPECT_EQ(loader.close_and_wait(), 0);
}

// The picture's "icc-profile" option, decoded; "" when it has none.
std::string icc_profile(GdkPixbuf *picture)
{
    const gchar *option = gdk_pixbuf_get_option(picture, "icc-profile");
    gsize length = 0;
    g_autofree gchar *decoded =
        option != nullptr ? reinterpret_cast<char *>(g_base64_decode(option, &length)) : nullptr;
    return std::string(decoded ? decoded : "", length);
}

double density(GVariant *details, const char *axis)
{
    g_autoptr(GVariant) all = g_variant_lookup_value(details, "pixel_density", G_VARIANT_TYPE_VARDICT);
    if (all == nullptr)
        return 0;
    g_autoptr(GVariant) one = g_variant_lookup_value(all, axis, G_VARIANT_TYPE_VARDICT);
    double value = 0;
    const gchar *unit = "";
    if (one == nullptr || !g_variant_lookup(one, "value", "d", &value) || !g_variant_lookup(one, "unit", "&s", &unit))
        return -1;
    return g_strcmp0(unit, "Inch") == 0 ? value : -1;
}

std::string with_resolution(std::string description, uint32_t x, uint32_t y)
{
    std::string fields;
    qt::put_be32(fields, x);
    qt::put_be32(fields, y);
    return description.replace(36, 8, fields);
}

// The file's colour profile, where the picture has none of its own, and the
// description's resolution come with the frame.
TEST_P(Glycin, ProfileAndResolution)
{
    const std::string profile = "a colour profile, as far as the loader cares";
    // The smallest profile that the host's encoders take, a header without
    // tags; in JPEG, since the PNG encoder checks it against the picture's
    // colour type before it knows that type.
    std::string own_profile;
    qt::put_be32(own_profile, 132);
    own_profile.append(4, '\0');
    qt::put_be32(own_profile, 0x02100000);
    own_profile += "mntrRGB XYZ ";
    own_profile.append(12, '\0');
    own_profile += "acsp";
    own_profile.append(132 - own_profile.size(), '\0');
    g_autofree gchar *own_profile_base64 =
        g_base64_encode(reinterpret_cast<const guchar *>(own_profile.data()), own_profile.size());
    g_autoptr(GdkPixbuf) own = test_picture(6, 4, false);
    const std::string description = with_resolution(qt::image_description("jpeg", 6, 4, 0), 300 << 16, 150 << 16);
    const std::string raw_description = qt::image_description("raw ", 3, 2, 0, 24);
    const struct {
        const char *name;
        std::string bytes;
        std::string profile;
        double x, y;
    } cases[] = {
        {"iicc before the data",
         qt::atom("idsc", description) + qt::atom("iicc", profile) + qt::atom("idat", encode(own, "jpeg")), profile,
         300, 150},
        {"the picture's own profile wins",
         qt::atom("iicc", profile) + qt::atom("idsc", description) +
             qt::atom("idat", encode(own, "jpeg", "icc-profile", own_profile_base64)),
         own_profile, 300, 150},
        {"72 dpi says nothing", qt::file("raw ", 3, 2, uw::raw(3, 2, 24, pixels(3, 2, false))), "", 0, 0},
        {"a profile in the description's 'colr'",
         qt::file("raw ", 3, 2, uw::raw(3, 2, 24, pixels(3, 2, false)), 24, {}, qt::atom("colr", "prof" + profile)),
         profile, 0, 0},
    };
    Loader loader;
    ASSERT_NE(loader.connection, nullptr);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Initialised image = init(loader, c.bytes);
        ASSERT_EQ(image.error, nullptr) << image.error->message;
        Frame f = frame(loader, image.path);
        ASSERT_EQ(f.error, nullptr) << f.error->message;
        EXPECT_EQ(f.icc_profile, c.profile);
        EXPECT_EQ(density(f.details, "x"), c.x);
        EXPECT_EQ(density(f.details, "y"), c.y);
        // As the module tells the host, whose own decoder may not report the
        // picture's profile (glycin's does not): the file's is given then.
        Loaded host = through_host(c.bytes);
        ASSERT_TRUE(host.loads());
        const std::string payload = c.bytes.substr(c.bytes.rfind("idat") + 4);
        g_autoptr(GdkPixbuf) bare = payload.compare(0, 2, "\xFF\xD8") == 0 ? decode_direct(payload) : nullptr;
        // (The JPEG cases' file holds `profile`.)
        const std::string bare_profile = bare ? icc_profile(bare) : "";
        EXPECT_EQ(icc_profile(host.image), !bare ? c.profile : !bare_profile.empty() ? bare_profile : profile);
        const gchar *x_dpi = gdk_pixbuf_get_option(host.image, "x-dpi");
        EXPECT_EQ(x_dpi ? g_ascii_strtod(x_dpi, nullptr) : 0, c.x);
    }
}

// A profile that libpng writes and reads back for a picture in `space`
// ("RGB " or "GRAY"): a header, a white point and a text (libpng 1.6.39
// drops smaller ones on reading, "iCCP: too short").
std::string small_profile(const char *space)
{
    std::string d50;
    for (uint32_t v : {0xF6D6u, 0x10000u, 0xD32Du}) // 16.16
        qt::put_be32(d50, v);
    const std::string white = "XYZ " + std::string(4, '\0') + d50;
    const std::string text = "text" + std::string(4, '\0') + "none" + std::string(200, '\0');
    std::string p;
    qt::put_be32(p, uint32_t(128 + 4 + 2 * 12 + white.size() + text.size()));
    p.append(4, '\0');
    qt::put_be32(p, 0x02100000);
    p += std::string("mntr") + space + "XYZ ";
    p.append(12, '\0');
    p += "acsp";
    p.append(68 - p.size(), '\0');
    p += d50; // the illuminant
    p.append(128 - p.size(), '\0');
    qt::put_be32(p, 2);
    for (const auto &[tag, at, size] : {std::tuple{"wtpt", 156u, white.size()}, {"cprt", 176u, text.size()}}) {
        p += tag;
        qt::put_be32(p, at);
        qt::put_be32(p, uint32_t(size));
    }
    return p + white + text;
}

// A PNG of `channels` (1 to 4: grey, grey and alpha, RGB, RGBA) of `depth`
// bits, a gradient different in each channel; with its cICP chunk and colour
// profile where given. `samples` gets the values, row after row.
std::string png_file(int width, int height, int depth, int channels, const std::string &cicp,
                     const std::string &profile, std::vector<guint16> *samples)
{
    std::string out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_set_write_fn(
        png, &out,
        [](png_structp p, png_bytep data, png_size_t length) {
            static_cast<std::string *>(png_get_io_ptr(p))->append(reinterpret_cast<const char *>(data), length);
        },
        nullptr);
    static const int colour_types[] = {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                       PNG_COLOR_TYPE_RGB_ALPHA};
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), depth, colour_types[channels - 1],
                 PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    if (!profile.empty())
        png_set_iCCP(png, info, "profile", PNG_COMPRESSION_TYPE_BASE, reinterpret_cast<png_const_bytep>(profile.data()),
                     png_uint_32(profile.size()));
    png_write_info(png, info);
    if (!cicp.empty())
        png_write_chunk(png, reinterpret_cast<png_const_bytep>("cICP"), reinterpret_cast<png_const_bytep>(cicp.data()),
                        cicp.size());
    const int top = (1 << depth) - 1;
    std::string row;
    for (int y = 0; y < height; y++) {
        row.clear();
        for (int x = 0; x < width; x++)
            for (int c = 0; c < channels; c++) {
                const auto v = guint16((x * (c + 3) * 977 + y * (7 - c) * 4099 + c * 10007) % (top + 1));
                samples->push_back(v);
                if (depth == 16)
                    row += char(v >> 8);
                row += char(v);
            }
        png_write_row(png, reinterpret_cast<png_const_bytep>(row.data()));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

// An embedded PNG comes as glycin's own loader gives it: grey or colour, 16
// bits a channel where it has them, in the host's byte order, and its cICP
// chunk beside its profile, which glycin then prefers.
TEST_P(Glycin, PngDepthAndColour)
{
    const std::string rgb = small_profile("RGB "), grey = small_profile("GRAY");
    const std::string cicp("\x09\x10\x00\x01", 4); // BT.2020, PQ, RGB, full range
    const struct {
        const char *name;
        int depth, channels;
        std::string cicp, profile;
        guint32 format;
    } cases[] = {
        {"8-bit", 8, 3, "", "", QTIF_GLYCIN_R8G8B8},
        {"8-bit with cICP", 8, 3, cicp, "", QTIF_GLYCIN_R8G8B8},
        {"16-bit", 16, 3, "", "", QTIF_GLYCIN_R16G16B16},
        {"16-bit with alpha, cICP and a profile", 16, 4, cicp, rgb, QTIF_GLYCIN_R16G16B16A16},
        {"8-bit grey with a profile", 8, 1, "", grey, QTIF_GLYCIN_G8},
        {"16-bit grey with alpha", 16, 2, "", "", QTIF_GLYCIN_G16A16},
    };
    Loader loader;
    ASSERT_NE(loader.connection, nullptr);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        constexpr int W = 7, H = 3;
        std::vector<guint16> samples;
        const std::string bytes =
            qt::file("png ", W, H, png_file(W, H, c.depth, c.channels, c.cicp, c.profile, &samples));
        Initialised image = init(loader, bytes);
        ASSERT_EQ(image.error, nullptr) << image.error->message;
        Frame f = frame(loader, image.path);
        ASSERT_EQ(f.error, nullptr) << f.error->message;
        EXPECT_EQ(f.format, c.format);
        guint8 bit_depth = 0, cicp_got[4] = {};
        gboolean alpha = FALSE, grey_frame = FALSE;
        EXPECT_TRUE(g_variant_lookup(f.details, "info_bit_depth", "y", &bit_depth));
        EXPECT_EQ(bit_depth, c.depth);
        EXPECT_TRUE(g_variant_lookup(f.details, "info_alpha_channel", "b", &alpha));
        EXPECT_EQ(bool(alpha), c.channels % 2 == 0);
        EXPECT_TRUE(g_variant_lookup(f.details, "info_grayscale", "b", &grey_frame));
        EXPECT_EQ(bool(grey_frame), c.channels < 3);
        const bool has_cicp =
            g_variant_lookup(f.details, "color_cicp", "(yyyy)", &cicp_got[0], &cicp_got[1], &cicp_got[2], &cicp_got[3]);
        EXPECT_EQ(has_cicp ? std::string(reinterpret_cast<char *>(cicp_got), 4) : std::string(), c.cicp);
        EXPECT_EQ(f.icc_profile, c.profile);
        std::string expected;
        for (const guint16 v : samples) {
            if (c.depth == 16)
                expected.append(reinterpret_cast<const char *>(&v), 2);
            else
                expected += char(v);
        }
        std::string served;
        for (int y = 0; y < H; y++)
            served += f.pixels.substr(size_t(y) * f.stride, expected.size() / H);
        EXPECT_EQ(served, expected);
        EXPECT_TRUE(done(loader, image.path));
    }
    EXPECT_EQ(loader.close_and_wait(), 0);
}

// `full` averaged over blocks of `factor` pixels a side, which libjpeg's
// scaled decoding approximates; the blocks at the right and bottom edges may
// be partial.
GdkPixbuf *block_average(GdkPixbuf *full, int factor)
{
    const int w = gdk_pixbuf_get_width(full), h = gdk_pixbuf_get_height(full);
    const int channels = gdk_pixbuf_get_n_channels(full), stride = gdk_pixbuf_get_rowstride(full);
    GdkPixbuf *out = gdk_pixbuf_new(GDK_COLORSPACE_RGB, gdk_pixbuf_get_has_alpha(full), 8, (w + factor - 1) / factor,
                                    (h + factor - 1) / factor);
    const guint8 *in = gdk_pixbuf_read_pixels(full);
    for (int y = 0; y < gdk_pixbuf_get_height(out); y++)
        for (int x = 0; x < gdk_pixbuf_get_width(out); x++)
            for (int c = 0; c < channels; c++) {
                int sum = 0, count = 0;
                for (int j = y * factor; j < std::min(h, (y + 1) * factor); j++)
                    for (int i = x * factor; i < std::min(w, (x + 1) * factor); i++, count++)
                        sum += in[j * stride + i * channels + c];
                gdk_pixbuf_get_pixels(out)[y * gdk_pixbuf_get_rowstride(out) + x * channels + c] =
                    guint8((sum + count / 2) / count);
            }
    return out;
}

// A JPEG picture is decoded at the smallest of libjpeg's scales that is not
// smaller than the size the client would like, as the host decodes it at
// that size; other pictures come whole.
TEST_P(Glycin, ScaleHint)
{
    g_autoptr(GdkPixbuf) picture = test_picture(40, 30, false, true);
    const std::string bare_jpeg = encode(picture, "jpeg", "quality", "90");
    const std::string jpeg = qt::file("jpeg", 40, 30, bare_jpeg);
    const std::string &bare_png = png_bytes(30, 20);
    const std::string png = qt::file("png ", 30, 20, bare_png);
    const struct {
        const char *name;
        const std::string &bytes, &bare;
        const char *scale;
        int width, height;
    } cases[] = {
        {"a quarter", jpeg, bare_jpeg, "<(uint32 10, uint32 8)>", 10, 8},
        {"just over an eighth", jpeg, bare_jpeg, "<(uint32 6, uint32 3)>", 10, 8},
        {"an eighth", jpeg, bare_jpeg, "<(uint32 5, uint32 4)>", 5, 4},
        {"larger than the picture", jpeg, bare_jpeg, "<(uint32 400, uint32 300)>", 40, 30},
        {"one frame small, the next whole", jpeg, bare_jpeg, nullptr, 40, 30},
        {"PNG", png, bare_png, "<(uint32 8, uint32 8)>", 30, 20},
    };
    Loader loader;
    ASSERT_NE(loader.connection, nullptr);
    Initialised image;
    const std::string *served = nullptr;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The JPEG cases ask one image for frames at different sizes.
        if (served != &c.bytes) {
            image = init(loader, c.bytes);
            served = &c.bytes;
        }
        ASSERT_EQ(image.error, nullptr) << image.error->message;
        Frame f = frame(loader, image.path, c.scale);
        ASSERT_NE(f.picture, nullptr) << (f.error ? f.error->message : "");
        // The bare picture as the host decodes it; smaller, averaged as
        // libjpeg's scaled decoding approximates it, since a host need not
        // decode at a reduced scale (gdk-pixbuf 2.44 scales a whole decode
        // down): on this noise, within 4 levels on average (1.2 to 2.7
        // measured), where a wrong scale or offset is off by tens.
        const std::string path = write_temp_file("bare", c.bare);
        g_autoptr(GdkPixbuf) host = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
        ASSERT_NE(host, nullptr);
        if (c.width < gdk_pixbuf_get_width(host)) {
            g_autoptr(GdkPixbuf) averaged = block_average(host, gdk_pixbuf_get_width(host) / c.width);
            EXPECT_TRUE(near_pixels(averaged, f.picture, 0, 4));
        } else {
            EXPECT_TRUE(near_pixels(host, f.picture, tolerance_for(c.bytes)));
        }
    }
}

std::string nested(const std::string &picture, int levels)
{
    std::string bytes = picture;
    for (int i = 0; i < levels; i++)
        bytes = qt::atom("idat", bytes);
    return bytes;
}

// Failures are glycin's errors with the module's messages; the loader goes on
// serving after each.
TEST_P(Glycin, Refusals)
{
    const std::string raw = qt::file("raw ", 5, 3, uw::raw(5, 3, 24, pixels(5, 3, false)));
    const std::string png = qt::file("png ", 30, 20, png_bytes(30, 20));
    static GdkPixbuf *const picture = test_picture(40, 30, false); // kept for the run
    const std::string bmp = encode(picture, "bmp"), tiff = encode(picture, "tiff");
    // A screen of 40 by 30 and no frame in it.
    const std::string no_frame = std::string("GIF89a(\0\x1E\0\0\0\0;", 14);
    const struct {
        const char *name;
        std::string bytes;
        const char *limits;
        const char *kind;
        const char *message;
    } cases[] = {
        {"own codec within the limits", raw, "{'max_dimensions': <(uint32 5, uint32 3)>}", "", ""},
        {"own codec beyond them", raw, "{'max_dimensions': <(uint32 4, uint32 3)>}", "LoadingError",
         "The 5 by 3 QTIF image exceeds the limit of 4 by 3"},
        {"embedded picture beyond them", png, "{'max_dimensions': <(uint32 30, uint32 19)>}", "LoadingError",
         "The 30 by 20 QTIF image exceeds the limit of 30 by 19"},
        {"a codec no decoder here reads",
         qt::atom("idsc", qt::image_description("zzzz", 30, 20, 0)) + qt::atom("idat", std::string(50, '\x01')),
         nullptr, "UnsupportedImageFormat",
         "QTIF image data in the unknown 'zzzz' format, which cannot be decoded here"},
        {"not QTIF", std::string(64, 'x'), nullptr, "LoadingError", "QTIF atom size too large (2021161072 bytes)"},
        {"nothing", "", nullptr, "LoadingError", "Failed to read QTIF header"},
        {"a BMP short of its rows", qt::file("WRLE", 40, 30, bmp.substr(0, bmp.size() - 1)), nullptr, "LoadingError",
         "Premature end-of-file encountered"},
        {"a BMP beyond the limits", qt::file("WRLE", 40, 30, bmp), "{'max_dimensions': <(uint32 40, uint32 29)>}",
         "LoadingError", "The 40 by 30 QTIF image exceeds the limit of 40 by 29"},
        {"a TIFF beyond the limits", qt::file("tiff", 40, 30, tiff), "{'max_dimensions': <(uint32 39, uint32 30)>}",
         "LoadingError", "The 40 by 30 QTIF image exceeds the limit of 39 by 30"},
        {"a TIFF with nothing past its signature", qt::file("tiff", 40, 30, tiff.substr(0, 8)), nullptr, "LoadingError",
         "Failed to open TIFF image: "},
        {"a GIF without a frame", qt::file("gif ", 40, 30, no_frame), nullptr, "LoadingError",
         "GIF image has no frames"},
        {"a GIF's screen beyond the limits",
         qt::file("gif ", 24, 12, gif(24, 12, 3, 2, 19, 9, false, 5, indices(19 * 9))),
         "{'max_dimensions': <(uint32 23, uint32 12)>}", "LoadingError",
         "The 24 by 12 QTIF image exceeds the limit of 23 by 12"},
        {"QTIF inside QTIF as deep as the module reads it", nested(png_bytes(30, 20), QTIF_NESTING_MAX + 1), nullptr,
         "", ""},
        {"one level deeper", nested(png_bytes(30, 20), QTIF_NESTING_MAX + 2), nullptr, "LoadingError",
         "QTIF image nested more than 4 deep inside other QTIF images"},
        {"QTIF inside QTIF described as H.264",
         qt::atom("idsc", qt::image_description("avc1", 30, 20, 0)) + qt::atom("idat", png), nullptr, "", ""},
    };
    Loader loader;
    ASSERT_NE(loader.connection, nullptr);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Initialised image = init(loader, c.bytes, c.limits);
        const auto [kind, message] = glycin_error(image.error);
        EXPECT_EQ(kind, c.kind);
        // A message ending in ": " is followed by a library's own words,
        // which differ between its versions.
        if (g_str_has_suffix(c.message, ": "))
            EXPECT_TRUE(g_str_has_prefix(message.c_str(), c.message)) << message;
        else
            EXPECT_EQ(message, c.message);
    }
    EXPECT_EQ(init(loader, raw).error, nullptr);
}

// Compressors that FFmpeg draws come through its bridge as they do in the
// module, within the limits and failing as the module fails on a cut file.
TEST_P(Glycin, DrawnByFFmpeg)
{
    const char *bridge = g_getenv("QTIF_FFMPEG_BRIDGE");
    if (bridge == nullptr || !g_file_test(bridge, G_FILE_TEST_IS_REGULAR))
        GTEST_SKIP() << "the FFmpeg bridge is not built";
    g_autofree gchar *ffmpeg = g_find_program_in_path("ffmpeg");
    if (ffmpeg == nullptr)
        GTEST_SKIP() << "ffmpeg is not installed";
    std::string complaint;
    const std::string movie =
        ffmpeg_movies::run({"-f", "lavfi", "-i", "testsrc2=s=32x24", "-frames:v", "1", "-c:v", "cinepak", "-f", "mov"},
                           write_temp_file("cinepak.mov", ""), complaint);
    std::string_view description, sample;
    ASSERT_TRUE(ffmpeg_movies::description_and_sample(movie, description, sample)) << complaint;
    const std::string file = qt::atom("idsc", std::string(description)) + qt::atom("idat", std::string(sample));
    Loader loader;
    ASSERT_NE(loader.connection, nullptr);
    Initialised image = init(loader, file);
    ASSERT_EQ(image.error, nullptr) << image.error->message;
    const gchar *format_name = "";
    EXPECT_TRUE(g_variant_lookup(image.details, "info_format_name", "&s", &format_name));
    EXPECT_STREQ(format_name, "QuickTime Image (Cinepak)");
    Frame f = frame(loader, image.path);
    Loaded host = through_host(file);
    ASSERT_TRUE(host.loads());
    EXPECT_TRUE(same_pixels(host.image, f.picture));
    Initialised too_large = init(loader, file, "{'max_dimensions': <(uint32 31, uint32 24)>}");
    const auto [kind, message] = glycin_error(too_large.error);
    EXPECT_EQ(kind, "LoadingError");
    EXPECT_EQ(message, "The 32 by 24 QTIF image exceeds the limit of 31 by 24");
    const std::string cut = file.substr(0, file.size() - sample.size() / 2);
    Loaded host_cut = through_host(cut);
    ASSERT_FALSE(host_cut.loads());
    Initialised cut_image = init(loader, cut);
    const auto [cut_kind, cut_message] = glycin_error(cut_image.error);
    EXPECT_EQ(cut_kind, "LoadingError");
    EXPECT_TRUE(g_str_has_suffix(host_cut.error->message, cut_message.c_str())) << cut_message;
    EXPECT_EQ(loader.close_and_wait(), 0);
}

// Calls that do not fit the protocol get an error reply of their own; the
// loader neither dies nor stops serving.
TEST_P(Glycin, CallsOutsideTheProtocol)
{
    Loader loader;
    ASSERT_NE(loader.connection, nullptr);
    const struct {
        const char *name;
        const char *path;
        const char *interface;
        const char *method;
        GVariant *arguments;
    } calls[] = {
        {"Init with the wrong type", "/org/gnome/glycin", "org.gnome.glycin.Loader", "Init",
         g_variant_new_parsed("(('x', 'image/x-quicktime', @a{sv} {}),)")},
        {"Init without a descriptor", "/org/gnome/glycin", "org.gnome.glycin.Loader", "Init", init_arguments()},
        {"an unknown method", "/org/gnome/glycin", "org.gnome.glycin.Loader", "Frame", nullptr},
        {"Frame of no image", "/org/gnome/glycin/image/99", "org.gnome.glycin.Image", "Frame",
         g_variant_new_parsed("(@a{sv} {},)")},
    };
    for (const auto &c : calls) {
        SCOPED_TRACE(c.name);
        g_autoptr(GError) error = nullptr;
        g_autoptr(GVariant) reply =
            g_dbus_connection_call_sync(loader.connection, nullptr, c.path, c.interface, c.method, c.arguments, nullptr,
                                        G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, nullptr, &error);
        EXPECT_EQ(reply, nullptr);
        EXPECT_TRUE(error != nullptr && g_dbus_error_is_remote_error(error));
    }
    Initialised image = init(loader, qt::file("raw ", 2, 2, uw::raw(2, 2, 24, pixels(2, 2, false))));
    EXPECT_EQ(image.error, nullptr);
    EXPECT_EQ(loader.close_and_wait(), 0);
}

// One process serves several images at once: the first image's data stalls
// half way until the second has been served whole. A loader that served one
// image at a time would wait for the first, and the calls would time out.
TEST_P(Glycin, ImagesAtOnce)
{
    if (glycin_1)
        GTEST_SKIP() << "glycin 1 starts a process for each image";
    Loader loader;
    ASSERT_NE(loader.connection, nullptr);
    const std::string first = qt::file("png ", 30, 20, png_bytes(30, 20));
    const std::string second = qt::file("raw ", 5, 3, uw::raw(5, 3, 24, pixels(5, 3, false)));
    GMainContext *context = g_main_context_ref_thread_default();
    std::atomic<bool> second_served{false};
    Writer stalled(first, [&] {
        while (!second_served)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    g_autoptr(GUnixFDList) fds = stalled.fd_list();
    struct Pending {
        GVariant *reply = nullptr;
        GError *error = nullptr;
        bool finished = false;
    } pending;
    g_dbus_connection_call_with_unix_fd_list(
        loader.connection, nullptr, "/org/gnome/glycin", "org.gnome.glycin.Loader", "Init", init_arguments(),
        G_VARIANT_TYPE("((oa{sv}))"), G_DBUS_CALL_FLAGS_NONE, CALL_TIMEOUT_MS, fds, nullptr,
        +[](GObject *source, GAsyncResult *result, gpointer data) {
            auto *p = static_cast<Pending *>(data);
            p->reply =
                g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), nullptr, result, &p->error);
            p->finished = true;
        },
        &pending);
    // The second image's own Init, frame and Done while the first waits.
    std::thread other([&] {
        Initialised image = init(loader, second);
        EXPECT_EQ(image.error, nullptr);
        if (image.error == nullptr) {
            EXPECT_EQ(frame(loader, image.path).error, nullptr);
            EXPECT_TRUE(done(loader, image.path));
        }
        second_served = true;
    });
    while (!pending.finished)
        g_main_context_iteration(context, TRUE);
    other.join();
    stalled.join();
    g_main_context_unref(context);
    Initialised image = read_init_reply(pending.reply, pending.error);
    ASSERT_EQ(image.error, nullptr) << image.error->message;
    Loaded host = through_host(first);
    Frame f = frame(loader, image.path);
    EXPECT_TRUE(same_pixels(host.image, f.picture));
}

// The loader's verdict on every hostile file is the module's on the whole
// file: an image where the module gives one, an error where it fails.
// The host's ICNS decoder takes these bytes; no glycin program reads ICNS
// inside QTIF.
bool host_decoder_only(const Case &c)
{
    return c.name == "image data holding \"icns\"";
}

// Whether the host reads this payload as a picture in a format the loader
// has no decoder of its own for (glycin's takes a run of 0x01 bytes for a
// TGA picture): the host's decoder then gives the module's verdict, and the
// loader finds an unsupported format.
bool in_a_format_the_loader_lacks(const std::string &file)
{
    const size_t at = file.rfind("idat");
    if (at == std::string::npos)
        return false;
    const std::string payload = file.substr(at + 4);
    gboolean uncertain = TRUE;
    g_autofree gchar *type =
        g_content_type_guess(nullptr, reinterpret_cast<const guchar *>(payload.data()), payload.size(), &uncertain);
    g_autofree gchar *mime = g_content_type_get_mime_type(type);
    if (uncertain || mime == nullptr || !g_str_has_prefix(mime, "image/"))
        return false;
    for (const char *own : {"image/png", "image/jpeg", "image/tiff", "image/gif", "image/bmp"})
        if (g_strcmp0(mime, own) == 0)
            return false;
    return true;
}

TEST_P(Glycin, HostileTable)
{
    Loader loader;
    ASSERT_NE(loader.connection, nullptr);
    for (const Case &c : hostile_cases()) {
        if (host_decoder_only(c))
            continue;
        SCOPED_TRACE(c.name);
        Initialised image = init(loader, c.bytes);
        Frame f;
        if (image.error == nullptr)
            f = frame(loader, image.path);
        const auto [kind, message] = glycin_error(image.error ? image.error : f.error);
        if (c.whole.image == Image::yes) {
            EXPECT_EQ(kind, "") << message;
            Loaded host = through_host(c.bytes);
            EXPECT_TRUE(same_pixels(host.image, f.picture));
        } else {
            const bool unsupported = c.whole.code == UNKNOWN || in_a_format_the_loader_lacks(c.bytes);
            EXPECT_EQ(kind, unsupported ? "UnsupportedImageFormat" : "LoadingError") << message;
            if (!c.whole.message.empty()) {
                EXPECT_NE(message.find(c.whole.message), std::string::npos) << message;
            }
        }
        if (image.error == nullptr) {
            EXPECT_TRUE(done(loader, image.path));
        }
    }
    EXPECT_EQ(loader.close_and_wait(), 0);
}

// A sink that keeps what a reader draws, its rows `pad` bytes longer than
// the layout's, as a host with aligned rows has them.
struct KeptCanvas {
    gsize pad = 0;
    std::vector<guint8> block;
    QtifLayoutCanvas canvas{};
    int canvases = 0;

    static gboolean give(guint32 width, guint32 height, QtifLayout layout, guint64 bytes, QtifLayoutCanvas *canvas,
                         gpointer data)
    {
        auto *kept = static_cast<KeptCanvas *>(data);
        const gsize stride = gsize(width) * layout.channels * layout.channel_bytes + kept->pad;
        kept->block.assign(std::max(gsize(bytes), stride * height), 0xA5);
        std::fill_n(kept->block.begin(), stride * height, 0); // zeroed, as the sink promises
        *canvas = kept->canvas = {kept->block.data(), stride, width, height, layout};
        kept->canvases++;
        return TRUE;
    }
    // An 8-bit picture of the rows, without their padding.
    GdkPixbuf *picture() const
    {
        const QtifLayoutCanvas &c = canvas;
        GdkPixbuf *out = gdk_pixbuf_new(GDK_COLORSPACE_RGB, c.layout.channels == 4, 8, int(c.width), int(c.height));
        for (guint32 y = 0; y < c.height; y++)
            memcpy(gdk_pixbuf_get_pixels(out) + gsize(y) * gdk_pixbuf_get_rowstride(out), c.pixels + y * c.rowstride,
                   gsize(c.width) * c.layout.channels);
        return out;
    }
};

// A whole picture; a JPEG's at its full scale.
gboolean read_embedded(QtifEmbeddedReader read, const std::string &bytes, const QtifLimits &limits, KeptCanvas *kept,
                       GError **error)
{
    const QtifEmbeddedSink sink = {KeptCanvas::give, nullptr, kept};
    const auto *data = reinterpret_cast<const guint8 *>(bytes.data());
    if (read != nullptr)
        return read(data, bytes.size(), &limits, &sink, error);
    guint32 width = 0, height = 0;
    return qtif_embedded_jpeg_size(data, bytes.size(), &limits, &sink, &width, &height, error) &&
           qtif_embedded_jpeg_draw(data, bytes.size(), &limits, 1, &sink, error);
}

// The shared readers straight through their sink: the layout they ask for,
// the picture as the host decodes the same bytes, rows of any length, the
// limits checked before any canvas, and a cut file.
TEST(EmbeddedReaders, DrawThroughTheSink)
{
    g_autoptr(GdkPixbuf) picture = test_picture(40, 30, false, true);
    g_autoptr(GdkPixbuf) with_alpha = test_picture(17, 9, true, true);
    // libpng reads 8 KiB of image data at a time: a larger one shows rows
    // before its cut.
    g_autoptr(GdkPixbuf) large = test_picture(120, 90, true, true);
    const std::string png = encode(with_alpha, "png"), large_png = encode(large, "png"),
                      jpeg = encode(picture, "jpeg", "quality", "90"), tiff = encode(picture, "tiff"),
                      bmp = encode(picture, "bmp"), gif_bytes = gif(24, 12, 3, 2, 19, 9, false, 5, indices(19 * 9));
    const struct {
        const char *name;
        const std::string &bytes;
        QtifEmbeddedReader read; // nullptr: JPEG's two steps
        guint channels;
        GdkPixbuf *exact; // the picture itself, where the host's decoder gives another layout
        int tolerance;
        size_t cut;
        const char *cut_message; // a prefix; "" where the cut picture shows what arrived
    } cases[] = {
        {"png", png, qtif_embedded_read_png, 4, nullptr, 0, 40, "Fatal error in PNG image file: the data ends early"},
        {"png cut inside its rows", large_png, qtif_embedded_read_png, 4, nullptr, 0, large_png.size() / 2, ""},
        {"jpeg", jpeg, nullptr, 3, nullptr, 2, 100, "Error interpreting JPEG image file (Premature end of JPEG file)"},
        {"tiff", tiff, qtif_embedded_read_tiff, 3, picture, 0, 8, "Failed to open TIFF image: "},
        {"gif", gif_bytes, qtif_embedded_read_gif, 4, nullptr, 0, gif_bytes.size() / 2,
         "GIF file was missing some data (perhaps it was truncated somehow?)"},
        {"bmp", bmp, qtif_embedded_read_bmp, 3, nullptr, 0, bmp.size() - 1, "Premature end-of-file encountered"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        g_autoptr(GdkPixbuf) host = c.exact != nullptr ? nullptr : decode_direct(c.bytes);
        GdkPixbuf *expected = c.exact != nullptr ? c.exact : host;
        ASSERT_NE(expected, nullptr);
        const guint32 width = guint32(gdk_pixbuf_get_width(expected)),
                      height = guint32(gdk_pixbuf_get_height(expected));
        // The same pixels in tight rows and in padded ones.
        KeptCanvas tight, padded;
        padded.pad = 5;
        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(read_embedded(c.read, c.bytes, QTIF_GLYCIN_DEFAULT_LIMITS, &tight, &error)) << error->message;
        ASSERT_TRUE(read_embedded(c.read, c.bytes, QTIF_GLYCIN_DEFAULT_LIMITS, &padded, &error)) << error->message;
        EXPECT_EQ(tight.canvas.layout.channels, c.channels);
        EXPECT_EQ(tight.canvas.layout.channel_bytes, 1u);
        g_autoptr(GdkPixbuf) drawn = tight.picture(), drawn_padded = padded.picture();
        EXPECT_TRUE(near_pixels(expected, drawn, c.tolerance));
        EXPECT_TRUE(same_pixels(drawn, drawn_padded));
        // Beyond the limits by one row: refused before a canvas is asked for.
        KeptCanvas refused;
        const QtifLimits limits = {width, height - 1, G_MAXUINT64};
        EXPECT_FALSE(read_embedded(c.read, c.bytes, limits, &refused, &error));
        g_autofree gchar *beyond =
            g_strdup_printf("The %u by %u QTIF image exceeds the limit of %u by %u", width, height, width, height - 1);
        EXPECT_TRUE(has_error(error, QTIF_ERROR, QTIF_ERROR_INSUFFICIENT_MEMORY, beyond));
        EXPECT_EQ(refused.canvases, 0);
        g_clear_error(&error);
        KeptCanvas cut;
        const gboolean read = read_embedded(c.read, c.bytes.substr(0, c.cut), QTIF_GLYCIN_DEFAULT_LIMITS, &cut, &error);
        EXPECT_EQ(bool(read), *c.cut_message == '\0');
        if (read) {
            // The first row arrived whole.
            g_autoptr(GdkPixbuf) shown = cut.picture();
            g_autoptr(GdkPixbuf) top = gdk_pixbuf_new_subpixbuf(shown, 0, 0, int(width), 1);
            g_autoptr(GdkPixbuf) expected_top = gdk_pixbuf_new_subpixbuf(expected, 0, 0, int(width), 1);
            EXPECT_TRUE(same_pixels(expected_top, top));
        } else {
            ASSERT_NE(error, nullptr);
            EXPECT_EQ(error->code, QTIF_ERROR_CORRUPT_IMAGE);
            EXPECT_TRUE(g_str_has_prefix(error->message, c.cut_message)) << error->message;
        }
    }
}

// Slot by slot: the same verdicts from the decoding alone, which is where
// the loader's memory goes.
TEST(GlycinImage, DecodesAsTheLoaderServes)
{
    for (const Sample &sample : samples()) {
        SCOPED_TRACE(sample.name);
        g_autoptr(GError) error = nullptr;
        QtifGlycinImage *image = qtif_glycin_image_decode(reinterpret_cast<const guint8 *>(sample.bytes.data()),
                                                          sample.bytes.size(), &QTIF_GLYCIN_DEFAULT_LIMITS, &error);
        ASSERT_NE(image, nullptr) << error->message;
        EXPECT_STREQ(image->format_name, sample.format_name);
        qtif_glycin_image_free(image);
    }
    for (const Case &c : hostile_cases()) {
        if (host_decoder_only(c))
            continue;
        SCOPED_TRACE(c.name);
        g_autoptr(GError) error = nullptr;
        QtifGlycinImage *image = qtif_glycin_image_decode(reinterpret_cast<const guint8 *>(c.bytes.data()),
                                                          c.bytes.size(), &QTIF_GLYCIN_DEFAULT_LIMITS, &error);
        const bool served = image != nullptr && qtif_glycin_image_prepare(image, 0, 0, &error);
        EXPECT_EQ(served, c.whole.image == Image::yes) << (error ? error->message : "");
        EXPECT_EQ(error == nullptr, served);
        qtif_glycin_image_free(image);
    }
}

// A file cut at any byte gets the module's verdict on the whole file cut
// there: the same error before the picture; inside it the decoders' words
// for a cut picture differ, and where the host's decoder keeps nothing of a
// cut picture (glycin's), the loader's may still show the rows that arrived.
// Where the host's decoders and glycin's own differ, the loader does as
// glycin: a GIF whose pixels all came, short of its end code, the empty
// block and the trailer (the last 3 bytes here), is shown, and a BMP short
// of rows fails.
TEST(GlycinImage, CutAtEveryOffset)
{
    g_autoptr(GdkPixbuf) picture = test_picture(64, 48, false, true);
    for (const std::string &file :
         {qt::file("png ", 30, 20, png_bytes(30, 20)), qt::file("jpeg", 64, 48, encode(picture, "jpeg")),
          qt::file("raw ", 5, 3, uw::raw(5, 3, 24, pixels(5, 3, false))),
          qt::file("tiff", 64, 48, encode(picture, "tiff")), qt::file("WRLE", 64, 48, encode(picture, "bmp")),
          qt::file("gif ", 24, 12, gif(24, 12, 3, 2, 19, 9, false, 5, indices(19 * 9)))}) {
        const size_t picture_at = file.find("idat") + 4;
        std::optional<bool> host_keeps_cut_pictures; // asked once, where the verdicts first differ
        for (size_t cut = 0; cut < file.size(); cut++) {
            SCOPED_TRACE(testing::Message() << file.substr(12, 4) << " cut at " << cut);
            const std::string bytes = file.substr(0, cut);
            g_autoptr(FILE) stream = temp_file_stream(bytes);
            const Loaded module = slot_load(stream);
            g_autoptr(GError) error = nullptr;
            QtifGlycinImage *image = qtif_glycin_image_decode(reinterpret_cast<const guint8 *>(bytes.data()),
                                                              bytes.size(), &QTIF_GLYCIN_DEFAULT_LIMITS, &error);
            const bool served = image != nullptr && qtif_glycin_image_prepare(image, 0, 0, &error);
            qtif_glycin_image_free(image);
            if (served && module.image == nullptr && cut > picture_at && !host_keeps_cut_pictures)
                host_keeps_cut_pictures =
                    load_in_pieces(std::string_view(file).substr(picture_at, cut - picture_at), {}).image != nullptr;
            const bool only_the_loader_keeps_rows =
                served && module.image == nullptr && cut > picture_at && !host_keeps_cut_pictures.value_or(true);
            const bool gif_pixels_whole = file.compare(12, 4, "gif ") == 0 && cut >= file.size() - 3;
            const bool bmp = file.compare(12, 4, "WRLE") == 0;
            ASSERT_TRUE(bmp                ? !served
                        : gif_pixels_whole ? served
                                           : served == (module.image != nullptr) || only_the_loader_keeps_rows)
                << (error ? error->message : module.error->message);
            if (module.error != nullptr && cut < file.find("idat") + 4) {
                EXPECT_STREQ(error->message, module.error->message);
            }
        }
    }
}

TEST_P(Glycin, StartedWithoutItsDescriptor)
{
    if (glycin_1) {
        // Bare, with no socket for its stdin: no connection to glycin.
        const gchar *argv[] = {QTIF_GLYCIN_LOADER, nullptr};
        gint status = 0;
        ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr, G_SPAWN_STDERR_TO_DEV_NULL, nullptr,
                                 nullptr, nullptr, nullptr, &status, nullptr));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
        return;
    }
    for (const std::vector<const char *> &arguments : std::vector<std::vector<const char *>>{
             {"--dbus-fd"}, {"--dbus-fd", "x"}, {"--dbus-fd", "-1"}, {"--other", "3"}}) {
        std::vector<const gchar *> argv = {QTIF_GLYCIN_LOADER};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        argv.push_back(nullptr);
        gint status = 0;
        ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar **>(argv.data()), nullptr, G_SPAWN_STDERR_TO_DEV_NULL,
                                 nullptr, nullptr, nullptr, nullptr, &status, nullptr));
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 2) << status;
    }
}

// The peer slot by slot, against GDBus's own wire format: messages that
// GDBus writes, in either byte order, are read as GDBus meant them, and what
// the peer writes GDBus reads back.
TEST(GlycinPeer, MessagesBothWays)
{
    const char *const bodies[] = {
        "((handle 0, 'image/x-quicktime', {'limits': <{'max_dimensions': <(uint32 100, uint32 50)>, "
        "'timeout': <(uint64 60, uint32 0)>}>, 'names': <['a', 'bc']>, 'none': <@a(yt) []>, "
        "'nested': <<byte 3>>, 'last': <int16 -2>}),)",
        "((handle 0, '', @a{sv} {}),)",
    };
    for (const GDBusMessageByteOrder order :
         {G_DBUS_MESSAGE_BYTE_ORDER_LITTLE_ENDIAN, G_DBUS_MESSAGE_BYTE_ORDER_BIG_ENDIAN})
        for (const char *text : bodies) {
            SCOPED_TRACE(text);
            int pair[2];
            ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
            g_autoptr(GDBusMessage) call =
                g_dbus_message_new_method_call(nullptr, "/org/gnome/glycin", "org.gnome.glycin.Loader", "Init");
            g_dbus_message_set_body(call, g_variant_new_parsed(text));
            g_dbus_message_set_byte_order(call, order);
            g_dbus_message_set_serial(call, 7);
            gsize size = 0;
            g_autofree guchar *blob = g_dbus_message_to_blob(call, &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
            ASSERT_NE(blob, nullptr);
            // In two pieces, as a stream may bring it.
            ASSERT_EQ(write(pair[0], blob, 5), 5);
            std::thread rest([&] { EXPECT_EQ(write(pair[0], blob + 5, size - 5), ssize_t(size - 5)); });
            QtifDbusPeer peer;
            peer.fd = pair[1];
            QtifDbusMessage message;
            ASSERT_TRUE(qtif_dbus_receive(peer, message));
            rest.join();
            EXPECT_EQ(message.serial, 7u);
            EXPECT_EQ(message.path, "/org/gnome/glycin");
            EXPECT_EQ(message.interface, "org.gnome.glycin.Loader");
            EXPECT_EQ(message.member, "Init");
            EXPECT_EQ(message.signature, "(hsa{sv})");
            QtifDbusReader in(message);
            in.align(8);
            EXPECT_EQ(in.u32(), 0u);
            in.string();
            guint32 width = 0, height = 0;
            int entries = 0;
            in.vardict([&](const std::string &key, const std::string &type) {
                entries++;
                if (key != "limits" || type != "a{sv}")
                    return false;
                in.vardict([&](const std::string &inner, const std::string &) {
                    if (inner != "max_dimensions")
                        return false;
                    in.align(8);
                    width = in.u32();
                    height = in.u32();
                    return true;
                });
                return true;
            });
            EXPECT_TRUE(in.ok && in.at == message.body.size());
            EXPECT_EQ(width, text == bodies[0] ? 100u : 0u);
            EXPECT_EQ(height, text == bodies[0] ? 50u : 0u);
            EXPECT_EQ(entries, text == bodies[0] ? 5 : 0);

            // A reply with a descriptor and the details' shapes, read by GDBus.
            QtifDbusMessage answer;
            answer.type = QTIF_DBUS_METHOD_RETURN;
            answer.reply_serial = 7;
            answer.signature = "(uuuuh(tu)a{sv})";
            QtifDbusWriter out;
            for (guint32 v : {3u, 2u, 12u, 5u, 0u})
                out.u32(v);
            out.u64(0);
            out.u32(0);
            const size_t details = out.begin_array(8);
            out.entry("cicp", "ay");
            const size_t bytes = out.begin_array(1);
            for (guint8 v : {1, 13, 0, 1})
                out.byte(v);
            out.end_array(bytes, 1);
            out.entry("pixel_density", "a{sv}");
            const size_t axes = out.begin_array(8);
            out.entry("value", "d");
            out.f64(300);
            out.end_array(axes, 8);
            out.entry("none", "a(yt)");
            out.end_array(out.begin_array(8), 8);
            out.end_array(details, 8);
            answer.body = out.bytes;
            answer.fds.push_back(pair[0]);
            ASSERT_TRUE(qtif_dbus_send(peer, answer));
            char received[4096];
            alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
            iovec vector = {received, sizeof received};
            msghdr header = {};
            header.msg_iov = &vector;
            header.msg_iovlen = 1;
            header.msg_control = control;
            header.msg_controllen = sizeof control;
            const ssize_t got = recvmsg(pair[0], &header, MSG_CMSG_CLOEXEC);
            ASSERT_GT(got, 0);
            const cmsghdr *c = CMSG_FIRSTHDR(&header);
            ASSERT_TRUE(c != nullptr && c->cmsg_type == SCM_RIGHTS);
            int passed = -1;
            memcpy(&passed, CMSG_DATA(c), sizeof passed);
            EXPECT_GE(passed, 0);
            close(passed);
            g_autoptr(GError) error = nullptr;
            g_autoptr(GDBusMessage) read_back = g_dbus_message_new_from_blob(
                reinterpret_cast<guchar *>(received), gsize(got), G_DBUS_CAPABILITY_FLAGS_UNIX_FD_PASSING, &error);
            ASSERT_NE(read_back, nullptr) << error->message;
            EXPECT_EQ(g_dbus_message_get_reply_serial(read_back), 7u);
            EXPECT_EQ(g_dbus_message_get_num_unix_fds(read_back), 1u);
            g_autofree gchar *printed = g_variant_print(g_dbus_message_get_body(read_back), FALSE);
            EXPECT_STREQ(printed, "((3, 2, 12, 5, 0, (0, 0), {'cicp': <[byte 0x01, 0x0d, 0x00, 0x01]>, "
                                  "'pixel_density': <{'value': <300.0>}>, 'none': <@a(yt) []>}),)");
            close(pair[0]);
            close(pair[1]);
        }
}

// Whatever bytes come, the peer reads a message, or gives up: never past
// the bytes, never waiting for descriptors that were not sent.
TEST(GlycinPeer, BrokenMessages)
{
    std::string good;
    {
        g_autoptr(GDBusMessage) call =
            g_dbus_message_new_method_call(nullptr, "/org/gnome/glycin", "org.gnome.glycin.Loader", "Init");
        g_dbus_message_set_body(call, g_variant_new_parsed("((handle 0, 'x', @a{sv} {'a': <'b'>}),)"));
        g_dbus_message_set_serial(call, 1);
        gsize size = 0;
        g_autofree guchar *blob = g_dbus_message_to_blob(call, &size, G_DBUS_CAPABILITY_FLAGS_NONE, nullptr);
        good.assign(reinterpret_cast<char *>(blob), size);
    }
    std::vector<std::string> cases;
    for (size_t cut = 0; cut < good.size(); cut += 3)
        cases.push_back(good.substr(0, cut));
    std::string bad_order = good, huge = good, long_fields = good;
    bad_order[0] = 'x';
    huge.replace(4, 4, std::string("\xff\xff\xff\x7f", 4));
    // Header fields that run past the message.
    long_fields[12] = char(0xff);
    cases.insert(cases.end(), {bad_order, huge, long_fields});
    for (const std::string &bytes : cases) {
        int pair[2];
        ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        ASSERT_EQ(write(pair[0], bytes.data(), bytes.size()), ssize_t(bytes.size()));
        close(pair[0]);
        QtifDbusPeer peer;
        peer.fd = pair[1];
        QtifDbusMessage message;
        EXPECT_FALSE(qtif_dbus_receive(peer, message)) << bytes.size();
        close(pair[1]);
    }
}

INSTANTIATE_TEST_SUITE_P(, Glycin, ::testing::Values(2, 1), [](const ::testing::TestParamInfo<int> &info) {
    return "glycin" + std::to_string(info.param);
});

} // namespace
