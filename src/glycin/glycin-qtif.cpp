// SPDX-License-Identifier: LGPL-2.1-or-later
// glycin's loader for QTIF files: a peer-to-peer D-Bus client on the socket
// glycin hands over, frames in memfds that the client seals. Given
// `--dbus-fd N` it speaks glycin 2's protocol, serving any number of images
// at once, each from its own socket of file data; started bare, glycin 1's,
// one image on descriptor 0. It calls nothing that glycin 1.x, 2.0 or 2.1
// forbid its loaders, and it never ends the process as a whole: glycin
// closes the connection or kills it.
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <functional>

#include <gio/gio.h>

#include "qtif-ffmpeg.h"
#include "qtif-glycin-image.h"
#include "qtif-glycin-peer.h"
#include "qtif-i18n.h"

namespace
{

const char LOADER_PATH[] = "/org/gnome/glycin";
const char LOADER_INTERFACE[] = "org.gnome.glycin.Loader";
const char IMAGE_INTERFACE[] = "org.gnome.glycin.Image";
const char ERROR_PREFIX[] = "org.gnome.glycin.Error.";

// glycin 1's protocol or glycin 2's: the same images, other names.
bool version_1;

QtifDbusPeer peer;
std::mutex sending;

struct ImageFree {
    void operator()(QtifGlycinImage *image) const { qtif_glycin_image_free(image); }
};

// One served image, shared by its entry and the frames being made.
struct Served {
    std::unique_ptr<QtifGlycinImage, ImageFree> image;
    std::mutex frames; // one frame of an image is made at a time
};

std::mutex serving;
std::map<std::string, std::shared_ptr<Served>> images;

// The process's end without exit_group, which the allow-lists lack: the
// main thread alone ends, and a thread still at work ends the process when
// it has done.
[[noreturn]] void end(int status)
{
    for (;;)
        syscall(SYS_exit, status);
}

// glycin's ends of its sockets may come non-blocking; the loader waits on
// them.
void make_blocking(int fd)
{
    const int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && (flags & O_NONBLOCK))
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

void reply(const QtifDbusMessage &call, QtifDbusMessage &answer)
{
    if (!(call.flags & QTIF_DBUS_NO_REPLY_EXPECTED)) {
        answer.reply_serial = call.serial;
        std::lock_guard<std::mutex> lock(sending);
        qtif_dbus_send(peer, answer);
    }
    qtif_dbus_message_close_fds(answer);
}

void reply_error(const QtifDbusMessage &call, const std::string &name, const char *text)
{
    QtifDbusMessage answer;
    answer.type = QTIF_DBUS_ERROR;
    answer.error_name = name;
    answer.signature = "s";
    QtifDbusWriter body;
    body.string(text);
    answer.body = std::move(body.bytes);
    reply(call, answer);
}

void return_error(const QtifDbusMessage &call, GError *error)
{
    // A format that cannot be decoded here is glycin's unsupported format;
    // every other refusal is a loading error with the module's message.
    const char *kind =
        g_error_matches(error, QTIF_ERROR, QTIF_ERROR_UNKNOWN_TYPE) ? "UnsupportedImageFormat" : "LoadingError";
    reply_error(call, std::string(ERROR_PREFIX) + kind, error->message);
}

// A memfd holding `size` bytes from `fill`, sealable and with no mapping
// left: the client adds the seals, which a writable mapping would prevent.
int memfd_with(const gchar *name, gsize size, gboolean (*fill)(int fd, gconstpointer data), gconstpointer data,
               GError **error)
{
    int fd = memfd_create(name, MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || ftruncate(fd, off_t(size)) != 0 || !fill(fd, data)) {
        g_set_error(error, G_IO_ERROR, g_io_error_from_errno(errno), _("Failed to make shared memory: %s"),
                    g_strerror(errno));
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

gboolean write_all(int fd, const guint8 *bytes, gsize count)
{
    while (count > 0) {
        const ssize_t written = write(fd, bytes, count);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return FALSE;
        bytes += written;
        count -= gsize(written);
    }
    return TRUE;
}

gboolean fill_pixels(int fd, gconstpointer data)
{
    const auto *image = static_cast<const QtifGlycinImage *>(data);
    for (guint32 y = 0; y < image->height; y++)
        if (!write_all(fd, qtif_glycin_image_row(image, y), image->stride))
            return FALSE;
    return TRUE;
}

gboolean fill_bytes(int fd, gconstpointer data)
{
    gsize size = 0;
    const auto *bytes =
        static_cast<const guint8 *>(g_bytes_get_data(static_cast<GBytes *>(const_cast<void *>(data)), &size));
    return write_all(fd, bytes, size);
}

void put_u32(QtifDbusWriter &out, const char *key, guint32 value)
{
    out.entry(key, "u");
    out.u32(value);
}

void put_bool(QtifDbusWriter &out, const char *key, bool value)
{
    out.entry(key, "b");
    out.boolean(value);
}

void put_string(QtifDbusWriter &out, const char *key, const char *value)
{
    out.entry(key, "s");
    out.string(value);
}

void put_density(QtifDbusWriter &out, const char *axis, guint dpi)
{
    out.entry(axis, "a{sv}");
    const size_t fields = out.begin_array(8);
    out.entry("value", "d");
    out.f64(double(dpi));
    put_string(out, "unit", "Inch");
    out.end_array(fields, 8);
}

void frame(const QtifDbusMessage &call, const std::shared_ptr<Served> &served)
{
    std::lock_guard<std::mutex> locker(served->frames);
    QtifGlycinImage *image = served->image.get();
    g_autoptr(GError) error = nullptr;
    // The size the client would like, a hint that decoders may use.
    guint32 scale_width = 0, scale_height = 0;
    QtifDbusReader request(call);
    request.vardict([&](const std::string &key, const std::string &type) {
        if (key != "scale" || type != "(uu)")
            return false;
        request.align(8);
        scale_width = request.u32();
        scale_height = request.u32();
        return true;
    });
    if (!qtif_glycin_image_prepare(image, scale_width, scale_height, &error)) {
        return_error(call, error);
        return;
    }
    QtifDbusMessage answer;
    answer.type = QTIF_DBUS_METHOD_RETURN;
    const int texture = memfd_with("qtif-texture", image->stride * image->height, fill_pixels, image, &error);
    if (texture < 0) {
        return_error(call, error);
        return;
    }
    answer.fds.push_back(texture);
    answer.signature = "(uuuuh(tu)a{sv})";
    QtifDbusWriter out;
    out.u32(image->width);
    out.u32(image->height);
    out.u32(guint32(image->stride));
    out.u32(guint32(image->memory_format));
    out.u32(0);
    // Still pictures: a delay of zero.
    out.u64(0);
    out.u32(0);
    const size_t details = out.begin_array(8);
    out.entry(version_1 ? "bit_depth" : "info_bit_depth", "y");
    out.byte(qtif_glycin_format_bits(image->memory_format));
    put_bool(out, version_1 ? "alpha_channel" : "info_alpha_channel",
             qtif_glycin_format_has_alpha(image->memory_format));
    put_bool(out, version_1 ? "grayscale" : "info_grayscale", qtif_glycin_format_is_grey(image->memory_format));
    if (image->has_cicp) {
        out.entry(version_1 ? "cicp" : "color_cicp", version_1 ? "ay" : "(yyyy)");
        const size_t cicp = version_1 ? out.begin_array(1) : (out.align(8), 0);
        for (guint8 value : image->cicp)
            out.byte(value);
        if (version_1)
            out.end_array(cicp, 1);
    }
    if (image->icc_profile != nullptr) {
        const int profile = memfd_with("qtif-icc-profile", g_bytes_get_size(image->icc_profile), fill_bytes,
                                       image->icc_profile, nullptr);
        if (profile >= 0) {
            out.entry(version_1 ? "iccp" : "color_icc_profile", "h");
            out.u32(guint32(answer.fds.size()));
            answer.fds.push_back(profile);
        }
    }
    // glycin 1 has no density; it learns the size in inches from Init.
    if (!version_1 && image->x_dpi != 0 && image->y_dpi != 0) {
        out.entry("pixel_density", "a{sv}");
        const size_t axes = out.begin_array(8);
        put_density(out, "x", image->x_dpi);
        put_density(out, "y", image->y_dpi);
        out.end_array(axes, 8);
    }
    out.end_array(details, 8);
    answer.body = std::move(out.bytes);
    reply(call, answer);
}

QtifLimits limits_in(QtifDbusReader &in)
{
    QtifLimits limits = QTIF_GLYCIN_DEFAULT_LIMITS;
    in.vardict([&](const std::string &key, const std::string &type) {
        if (key != "limits" || type != "a{sv}")
            return false;
        in.vardict([&](const std::string &inner, const std::string &inner_type) {
            if (inner != "max_dimensions" || inner_type != "(uu)")
                return false;
            in.align(8);
            const guint32 width = in.u32(), height = in.u32();
            limits = {width, height, G_MAXUINT64};
            return true;
        });
        return true;
    });
    return limits;
}

// Reads and decodes on a thread of its own, and replies.
void init(const QtifDbusMessage &call, int data_fd, QtifLimits limits)
{
    static guint counter;
    GError *error = nullptr;
    QtifGlycinImage *image = qtif_glycin_image_read(data_fd, &limits, &error);
    close(data_fd);
    if (image == nullptr) {
        return_error(call, error);
        g_error_free(error);
        return;
    }
    auto served = std::make_shared<Served>();
    served->image.reset(image);
    QtifDbusMessage answer;
    answer.type = QTIF_DBUS_METHOD_RETURN;
    QtifDbusWriter out;
    std::string path = LOADER_PATH;
    if (version_1) {
        answer.signature = "(uua{sv})";
        out.u32(image->width);
        out.u32(image->height);
    } else {
        std::lock_guard<std::mutex> lock(serving);
        path += "/image/" + std::to_string(++counter);
        answer.signature = "(oa{sv})";
        out.string(path);
    }
    const size_t details = out.begin_array(8);
    if (version_1) {
        put_string(out, "format_name", image->format_name);
        // QTIF carries no Exif orientation.
        put_bool(out, "transformations_applied", true);
        if (image->x_dpi != 0 && image->y_dpi != 0) {
            out.entry("dimensions_inch", "(dd)");
            out.f64(double(image->width) / image->x_dpi);
            out.f64(double(image->height) / image->y_dpi);
        }
    } else {
        put_u32(out, "width", image->width);
        put_u32(out, "height", image->height);
        put_bool(out, "transformation_ignore_exif", true);
        put_string(out, "info_format_name", image->format_name);
    }
    out.end_array(details, 8);
    answer.body = std::move(out.bytes);
    {
        // The image is there before the reply names it.
        std::lock_guard<std::mutex> lock(serving);
        images[path] = served;
    }
    reply(call, answer);
}

// Runs `job` on a detached thread, or here when none can be made.
void detached(std::function<void()> job)
{
    auto *held = new std::function<void()>(std::move(job));
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const auto run = [](void *data) -> void * {
        std::unique_ptr<std::function<void()>> job(static_cast<std::function<void()> *>(data));
        (*job)();
        return nullptr;
    };
    if (pthread_create(&thread, &attributes, run, held) != 0)
        run(held);
    pthread_attr_destroy(&attributes);
}

void dispatch(QtifDbusMessage &call)
{
    const bool loader = call.path == LOADER_PATH;
    const std::string &interface = call.interface;
    const auto is = [&](const char *wanted, const char *member) {
        return (interface.empty() || interface == wanted) && call.member == member;
    };
    if (loader && is(LOADER_INTERFACE, "Init")) {
        if (call.signature != "(hsa{sv})") {
            reply_error(call, "org.freedesktop.DBus.Error.InvalidArgs", "Init takes (hsa{sv})");
            return;
        }
        QtifDbusReader in(call);
        const guint32 handle = in.u32();
        in.string(); // one of QTIF's types: the content decides
        const QtifLimits limits = limits_in(in);
        if (!in.ok || handle >= call.fds.size()) {
            reply_error(call, "org.gnome.glycin.Error.InternalLoaderError", _("No image data was handed over"));
            return;
        }
        const int data_fd = std::exchange(call.fds[handle], -1);
        make_blocking(data_fd);
        qtif_dbus_message_close_fds(call);
        // Reading and decoding block: each image on a thread of its own.
        detached([call = std::move(call), data_fd, limits] { init(call, data_fd, limits); });
        return;
    }
    const bool image_frame = version_1 ? loader && is(LOADER_INTERFACE, "Frame") : is(IMAGE_INTERFACE, "Frame");
    const bool image_done = !version_1 && is(IMAGE_INTERFACE, "Done");
    std::shared_ptr<Served> served;
    if (image_frame || image_done) {
        std::lock_guard<std::mutex> lock(serving);
        const auto found = images.find(call.path);
        if (found != images.end())
            served = found->second;
        if (served != nullptr && image_done)
            images.erase(found);
    }
    if (served == nullptr) {
        reply_error(call, "org.freedesktop.DBus.Error.UnknownMethod", "No such method on this object");
        return;
    }
    if (image_done) {
        QtifDbusMessage answer;
        answer.type = QTIF_DBUS_METHOD_RETURN;
        reply(call, answer);
        return;
    }
    if (call.signature != "a{sv}") {
        reply_error(call, "org.freedesktop.DBus.Error.InvalidArgs", "Frame takes a{sv}");
        return;
    }
    qtif_dbus_message_close_fds(call);
    // Frames are copied out on a thread of their own, so that a large one
    // keeps no other image waiting.
    detached([call = std::move(call), served] { frame(call, served); });
}

// The descriptor of `--dbus-fd N`, 0 when started bare (glycin 1), or -1.
int parse_arguments(int argc, char **argv)
{
    if (argc == 1)
        return 0;
    if (argc != 3 || strcmp(argv[1], "--dbus-fd") != 0)
        return -1;
    gint64 fd = 0;
    if (!g_ascii_string_to_signed(argv[2], 10, 0, G_MAXINT, &fd, nullptr))
        return -1;
    return int(fd);
}

} // namespace

int main(int argc, char **argv)
{
    // Messages alone: numbers and text in the protocol stay as they are.
    setlocale(LC_MESSAGES, "");
    qtif_bind_text_domain();
    // glycin's sandbox holds this process, FFmpeg's decoders with it.
    qtif_ffmpeg_set_place(QTIF_FFMPEG_IN_PROCESS);
    const int fd = parse_arguments(argc, argv);
    if (fd < 0) {
        fprintf(stderr, _("Usage: %s --dbus-fd FD\nA glycin image loader for QTIF files; glycin starts it.\n"),
                argv[0]);
        end(2);
    }
    version_1 = argc == 1;
    peer.fd = fd;
    make_blocking(fd);
    errno = EPROTO;
    if (!qtif_dbus_authenticate(peer)) {
        fprintf(stderr, _("glycin-qtif: no connection to glycin: %s\n"), g_strerror(errno));
        end(1);
    }
    QtifDbusMessage message;
    while (qtif_dbus_receive(peer, message)) {
        if (message.type == QTIF_DBUS_METHOD_CALL)
            dispatch(message);
        qtif_dbus_message_close_fds(message);
    }
    end(0);
}
