// SPDX-License-Identifier: LGPL-2.1-or-later
// glycin's loader for QTIF files: a peer-to-peer D-Bus client on the socket
// glycin hands over, serving any number of images at once, each from its own
// socket of file data, frames in memfds that the client seals.
#include <errno.h>
#include <fcntl.h>
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include "ffmpeg/qtif-ffmpeg.h"
#include "qtif-glycin-image.h"
#include "qtif-i18n.h"

namespace
{

const gchar LOADER_PATH[] = "/org/gnome/glycin";
const gchar ERROR_PREFIX[] = "org.gnome.glycin.Error.";

// GDBus checks every call's arguments against these signatures and answers
// a call that does not match them itself.
const gchar INTERFACES[] = "<node>"
                           "<interface name='org.gnome.glycin.Loader'>"
                           "<method name='Init'>"
                           "<arg type='(hsa{sv})' direction='in'/><arg type='(oa{sv})' direction='out'/>"
                           "</method>"
                           "</interface>"
                           "<interface name='org.gnome.glycin.Image'>"
                           "<method name='Frame'>"
                           "<arg type='a{sv}' direction='in'/><arg type='(uuuuh(tu)a{sv})' direction='out'/>"
                           "</method>"
                           "<method name='Done'/>"
                           "</interface>"
                           "</node>";

GDBusNodeInfo *interfaces;
GMainLoop *main_loop;

// One served image, shared by its registration and the frames being made;
// g_atomic_rc_box'ed.
struct Served {
    QtifGlycinImage *image;
    guint registration;
    GMutex frames; // one frame of an image is made at a time
};

void served_clear(Served *served)
{
    qtif_glycin_image_free(served->image);
    g_mutex_clear(&served->frames);
}

void served_release(gpointer served)
{
    g_atomic_rc_box_release_full(served, reinterpret_cast<GDestroyNotify>(served_clear));
}

void return_error(GDBusMethodInvocation *invocation, GError *error)
{
    // A format that cannot be decoded here is glycin's unsupported format;
    // every other refusal is a loading error with the module's message.
    const gchar *kind =
        g_error_matches(error, QTIF_ERROR, QTIF_ERROR_UNKNOWN_TYPE) ? "UnsupportedImageFormat" : "LoadingError";
    g_autofree gchar *name = g_strconcat(ERROR_PREFIX, kind, nullptr);
    g_dbus_method_invocation_return_dbus_error(invocation, name, error->message);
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

GVariant *density(guint dpi)
{
    GVariantDict axis;
    g_variant_dict_init(&axis, nullptr);
    g_variant_dict_insert(&axis, "value", "d", double(dpi));
    g_variant_dict_insert(&axis, "unit", "s", "Inch");
    return g_variant_dict_end(&axis);
}

void frame_in_thread(GTask *task, gpointer, gpointer task_data, GCancellable *)
{
    auto *invocation = static_cast<GDBusMethodInvocation *>(task_data);
    auto *served = static_cast<Served *>(g_object_get_data(G_OBJECT(task), "served"));
    // Held to the end of the call; clang takes a variable used only for its
    // destructor for an unused one.
    [[maybe_unused]] g_autoptr(GMutexLocker) locker = g_mutex_locker_new(&served->frames);
    QtifGlycinImage *image = served->image;
    g_autoptr(GError) error = nullptr;
    // The size the client would like, a hint that decoders may use.
    guint32 scale_width = 0, scale_height = 0;
    g_autoptr(GVariant) request = g_variant_get_child_value(g_dbus_method_invocation_get_parameters(invocation), 0);
    g_variant_lookup(request, "scale", "(uu)", &scale_width, &scale_height);
    if (!qtif_glycin_image_prepare(image, scale_width, scale_height, &error)) {
        return_error(invocation, error);
        return;
    }
    g_autoptr(GUnixFDList) fds = g_unix_fd_list_new();
    int texture = memfd_with("qtif-texture", image->stride * image->height, fill_pixels, image, &error);
    if (texture < 0) {
        return_error(invocation, error);
        return;
    }
    const gint texture_handle = g_unix_fd_list_append(fds, texture, &error);
    close(texture);
    GVariantDict details;
    g_variant_dict_init(&details, nullptr);
    g_variant_dict_insert(&details, "info_bit_depth", "y", qtif_glycin_format_bits(image->memory_format));
    g_variant_dict_insert(&details, "info_alpha_channel", "b", qtif_glycin_format_has_alpha(image->memory_format));
    g_variant_dict_insert(&details, "info_grayscale", "b", qtif_glycin_format_is_grey(image->memory_format));
    if (image->has_cicp)
        g_variant_dict_insert(&details, "color_cicp", "(yyyy)", image->cicp[0], image->cicp[1], image->cicp[2],
                              image->cicp[3]);
    if (image->icc_profile != nullptr) {
        int profile = memfd_with("qtif-icc-profile", g_bytes_get_size(image->icc_profile), fill_bytes,
                                 image->icc_profile, nullptr);
        if (profile >= 0) {
            g_variant_dict_insert(&details, "color_icc_profile", "h", g_unix_fd_list_append(fds, profile, nullptr));
            close(profile);
        }
    }
    if (image->x_dpi != 0 && image->y_dpi != 0) {
        GVariantDict axes;
        g_variant_dict_init(&axes, nullptr);
        g_variant_dict_insert_value(&axes, "x", density(image->x_dpi));
        g_variant_dict_insert_value(&axes, "y", density(image->y_dpi));
        g_variant_dict_insert_value(&details, "pixel_density", g_variant_dict_end(&axes));
    }
    if (texture_handle < 0) {
        g_variant_dict_clear(&details);
        return_error(invocation, error);
        return;
    }
    // Still pictures: a delay of zero.
    GVariant *frame = g_variant_new("(uuuuh(tu)@a{sv})", image->width, image->height, guint32(image->stride),
                                    guint32(image->memory_format), texture_handle, guint64(0), guint32(0),
                                    g_variant_dict_end(&details));
    g_dbus_method_invocation_return_value_with_unix_fd_list(invocation, g_variant_new_tuple(&frame, 1), fds);
}

void image_method(GDBusConnection *connection, const gchar *, const gchar *, const gchar *, const gchar *method,
                  GVariant *, GDBusMethodInvocation *invocation, gpointer user_data)
{
    auto *served = static_cast<Served *>(user_data);
    if (g_strcmp0(method, "Done") == 0) {
        g_dbus_connection_unregister_object(connection, served->registration);
        g_dbus_method_invocation_return_value(invocation, nullptr);
        return;
    }
    // Frames are copied out on a thread of their own, so that a large one
    // keeps no other image waiting.
    g_autoptr(GTask) task = g_task_new(nullptr, nullptr, nullptr, nullptr);
    g_object_set_data_full(G_OBJECT(task), "served", g_atomic_rc_box_acquire(served), served_release);
    g_task_set_task_data(task, g_object_ref(invocation), g_object_unref);
    g_task_run_in_thread(task, frame_in_thread);
}

const GDBusInterfaceVTable image_vtable = {image_method, nullptr, nullptr, {}};

struct Request {
    GDBusMethodInvocation *invocation; // owned
    int data_fd;
    QtifGlycinLimits limits;
};

void request_free(gpointer data)
{
    auto *request = static_cast<Request *>(data);
    g_object_unref(request->invocation);
    if (request->data_fd >= 0)
        close(request->data_fd);
    g_free(request);
}

void init_in_thread(GTask *task, gpointer, gpointer task_data, GCancellable *)
{
    auto *request = static_cast<Request *>(task_data);
    GError *error = nullptr;
    QtifGlycinImage *image = qtif_glycin_image_read(request->data_fd, &request->limits, &error);
    close(request->data_fd);
    request->data_fd = -1;
    if (image == nullptr)
        g_task_return_error(task, error);
    else
        g_task_return_pointer(task, image, reinterpret_cast<GDestroyNotify>(qtif_glycin_image_free));
}

// Back on the main thread: the image's object exists before the reply names it.
void init_done(GObject *, GAsyncResult *result, gpointer)
{
    static guint counter;
    GTask *task = G_TASK(result);
    auto *request = static_cast<Request *>(g_task_get_task_data(task));
    g_autoptr(GError) error = nullptr;
    QtifGlycinImage *image = static_cast<QtifGlycinImage *>(g_task_propagate_pointer(task, &error));
    if (image == nullptr) {
        return_error(request->invocation, error);
        return;
    }
    auto *served = g_atomic_rc_box_new0(Served);
    served->image = image;
    g_mutex_init(&served->frames);
    g_autofree gchar *path = g_strdup_printf("%s/image/%u", LOADER_PATH, ++counter);
    GDBusConnection *connection = g_dbus_method_invocation_get_connection(request->invocation);
    served->registration = g_dbus_connection_register_object(
        connection, path, g_dbus_node_info_lookup_interface(interfaces, "org.gnome.glycin.Image"), &image_vtable,
        served, served_release, &error);
    if (served->registration == 0) {
        // Paths are never reused, so this does not happen; whether GLib then
        // frees the user data differs between its versions, so it is left.
        g_dbus_method_invocation_return_dbus_error(request->invocation, "org.gnome.glycin.Error.InternalLoaderError",
                                                   _("The image could not be offered"));
        return;
    }
    GVariantDict details;
    g_variant_dict_init(&details, nullptr);
    g_variant_dict_insert(&details, "width", "u", image->width);
    g_variant_dict_insert(&details, "height", "u", image->height);
    // QTIF carries no Exif orientation.
    g_variant_dict_insert(&details, "transformation_ignore_exif", "b", TRUE);
    g_variant_dict_insert(&details, "info_format_name", "s", image->format_name);
    GVariant *reply = g_variant_new("(o@a{sv})", path, g_variant_dict_end(&details));
    g_dbus_method_invocation_return_value(request->invocation, g_variant_new_tuple(&reply, 1));
}

QtifGlycinLimits limits_of(GVariant *details)
{
    QtifGlycinLimits limits = QTIF_GLYCIN_DEFAULT_LIMITS;
    g_autoptr(GVariant) given = g_variant_lookup_value(details, "limits", G_VARIANT_TYPE_VARDICT);
    if (given != nullptr)
        g_variant_lookup(given, "max_dimensions", "(uu)", &limits.max_width, &limits.max_height);
    return limits;
}

void loader_method(GDBusConnection *, const gchar *, const gchar *, const gchar *, const gchar *, GVariant *parameters,
                   GDBusMethodInvocation *invocation, gpointer)
{
    gint32 handle = -1;
    const gchar *mime_type = nullptr; // one of QTIF's: the content decides
    g_autoptr(GVariant) details = nullptr;
    g_variant_get(parameters, "((h&s@a{sv}))", &handle, &mime_type, &details);
    GUnixFDList *fds = g_dbus_message_get_unix_fd_list(g_dbus_method_invocation_get_message(invocation));
    g_autoptr(GError) error = nullptr;
    const int data_fd = fds != nullptr ? g_unix_fd_list_get(fds, handle, &error) : -1;
    if (data_fd < 0) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.gnome.glycin.Error.InternalLoaderError",
                                                   _("No image data was handed over"));
        return;
    }
    auto *request = g_new0(Request, 1);
    request->invocation = G_DBUS_METHOD_INVOCATION(g_object_ref(invocation));
    request->data_fd = data_fd;
    request->limits = limits_of(details);
    // Reading and decoding block: each image on a thread of its own.
    g_autoptr(GTask) task = g_task_new(nullptr, nullptr, init_done, nullptr);
    g_task_set_task_data(task, request, request_free);
    g_task_run_in_thread(task, init_in_thread);
}

const GDBusInterfaceVTable loader_vtable = {loader_method, nullptr, nullptr, {}};

void closed(GDBusConnection *, gboolean, GError *, gpointer)
{
    g_main_loop_quit(main_loop);
}

// The descriptor of `--dbus-fd N`, or -1.
int parse_arguments(int argc, char **argv)
{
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
        return 2;
    }
    g_autoptr(GError) error = nullptr;
    g_autoptr(GSocket) socket = g_socket_new_from_fd(fd, &error);
    if (socket == nullptr) {
        fprintf(stderr, _("glycin-qtif: descriptor %d is no socket: %s\n"), fd, error->message);
        return 1;
    }
    g_autoptr(GSocketConnection) stream = g_socket_connection_factory_create_connection(socket);
    g_autoptr(GDBusConnection) connection =
        g_dbus_connection_new_sync(G_IO_STREAM(stream), nullptr,
                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                        G_DBUS_CONNECTION_FLAGS_DELAY_MESSAGE_PROCESSING),
                                   nullptr, nullptr, &error);
    if (connection == nullptr) {
        fprintf(stderr, _("glycin-qtif: no connection to glycin: %s\n"), error->message);
        return 1;
    }
    // The client ends the process when it no longer needs it; the loader
    // also ends when the connection closes.
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    interfaces = g_dbus_node_info_new_for_xml(INTERFACES, nullptr);
    main_loop = g_main_loop_new(nullptr, FALSE);
    g_signal_connect(connection, "closed", G_CALLBACK(closed), nullptr);
    if (g_dbus_connection_register_object(connection, LOADER_PATH,
                                          g_dbus_node_info_lookup_interface(interfaces, "org.gnome.glycin.Loader"),
                                          &loader_vtable, nullptr, nullptr, &error) == 0) {
        fprintf(stderr, "glycin-qtif: %s\n", error->message);
        return 1;
    }
    g_dbus_connection_start_message_processing(connection);
    if (!g_dbus_connection_is_closed(connection))
        g_main_loop_run(main_loop);
    g_main_loop_unref(main_loop);
    g_dbus_node_info_unref(interfaces);
    return 0;
}
