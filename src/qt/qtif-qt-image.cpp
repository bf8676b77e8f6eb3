// SPDX-License-Identifier: LGPL-2.1-or-later
// The Qt plugin's reading of a file: the device becomes a source for the
// core's reader, and the route's answer a picture, drawn by the core onto a
// QImage, read one level deeper, or handed to Qt's own plugins.
#include "qtif-qt-image.h"

#include <errno.h>

#include <QColorSpace>

#include "qtif-i18n.h"
#include "qtif-reader.h"

QtifQtFile::~QtifQtFile()
{
    qtif_kept_atoms_clear(&kept);
}

static gboolean qtif_qt_device_read(gpointer data, guint8 *buffer, gsize want, gsize *got, GError **error)
{
    auto *device = static_cast<QIODevice *>(data);
    for (*got = 0; *got < want;) {
        const qint64 n = device->read(reinterpret_cast<char *>(buffer) + *got, qint64(want - *got));
        if (n < 0 && !device->atEnd() && device->isOpen() && !device->isSequential()) {
            qtif_set_read_error(error, EIO);
            return FALSE;
        }
        // A sequential device that has nothing more has ended.
        if (n <= 0)
            break;
        *got += gsize(n);
    }
    return TRUE;
}

static gboolean qtif_qt_device_skip(gpointer data, guint32 count, GError **)
{
    auto *device = static_cast<QIODevice *>(data);
    // Past the end the next read finds nothing, as for a cut file.
    const qint64 to = std::min(device->pos() + qint64(count), device->size());
    return device->seek(to);
}

static guint64 qtif_qt_device_left(gpointer data)
{
    auto *device = static_cast<QIODevice *>(data);
    return guint64(std::max<qint64>(0, device->size() - device->pos()));
}

// The route's answer, and what it needs ready: a nested file read, an
// embedded picture's reader.
static gboolean qtif_qt_route(QtifQtFile *file, GError **error);

static gboolean qtif_qt_scan_memory(const QByteArray &bytes, QtifQtFile *file, GError **error)
{
    g_auto(QtifReading) reading = {};
    const auto *data = reinterpret_cast<const guint8 *>(bytes.constData());
    if (!qtif_read_memory(data, gsize(bytes.size()), &reading, error))
        return FALSE;
    file->kept = reading.kept;
    reading.kept = {};
    file->payload_length = reading.payload_length;
    file->payload = bytes.mid(int(reading.payload_offset), int(reading.held));
    return qtif_qt_route(file, error);
}

gboolean qtif_qt_scan(QIODevice *device, QtifQtFile *file, GError **error)
{
    const bool sequential = device->isSequential();
    const QtifSource source = {qtif_qt_device_read, sequential ? nullptr : qtif_qt_device_skip,
                               sequential ? nullptr : qtif_qt_device_left, device};
    g_auto(QtifReading) reading = {};
    if (!qtif_read_atoms(&source, &reading, error))
        return FALSE;
    file->kept = reading.kept;
    reading.kept = {};
    file->payload_length = reading.payload_length;
    if (const QtifCodec *own = qtif_route_own(&file->kept)) {
        file->route = {QTIF_DRAWER_OWN, own, nullptr, QTIF_EMBEDDED_NONE};
        file->device = device;
        file->held = reading.held;
        return TRUE;
    }
    // A buffer that grows with the bytes, so that an atom size that lies
    // costs nothing.
    for (gsize have = 0; have < reading.payload_length;) {
        const gsize capacity =
            MIN(MAX(gsize(QTIF_READ_CHUNK), 2 * gsize(file->payload.size())), gsize(reading.payload_length));
        file->payload.resize(int(capacity));
        gsize got = 0;
        if (!qtif_qt_device_read(device, reinterpret_cast<guint8 *>(file->payload.data()) + have, capacity - have, &got,
                                 error))
            return FALSE;
        have += got;
        if (have < capacity) {
            file->payload.resize(int(have));
            break;
        }
    }
    return qtif_qt_route(file, error);
}

static gboolean qtif_qt_route(QtifQtFile *file, GError **error)
{
    const auto *head = reinterpret_cast<const guint8 *>(file->payload.constData());
    file->route = qtif_route(&file->kept, head, gsize(file->payload.size()));
    switch (file->route.drawer) {
    case QTIF_DRAWER_OWN:
    case QTIF_DRAWER_FFMPEG:
        return TRUE;
    case QTIF_DRAWER_NESTED:
        if (!qtif_depth_allowed(file->depth + 1, error))
            return FALSE;
        file->inner = std::make_unique<QtifQtFile>();
        file->inner->depth = file->depth + 1;
        return qtif_qt_scan_memory(file->payload, file->inner.get(), error);
    case QTIF_DRAWER_EMBEDDED:
    case QTIF_DRAWER_NONE:
        break;
    }
    // Qt's own plugin for the format the first bytes show, or for what it
    // recognises itself where they show none.
    const gchar *name = qtif_embedded_format_name(file->route.embedded);
    if (name != nullptr && !QImageReader::supportedImageFormats().contains(name))
        return TRUE; // the shared readers draw it
    file->buffer = std::make_unique<QBuffer>();
    file->buffer->setData(file->payload);
    file->buffer->open(QIODevice::ReadOnly);
    file->reader =
        std::make_unique<QImageReader>(file->buffer.get(), name != nullptr ? QByteArray(name) : QByteArray());
    // The orientation is reported to the application, which turns the picture.
    file->reader->setAutoTransform(false);
    return TRUE;
}

// The description, where it is whole.
static gboolean qtif_qt_description(const QtifQtFile *file, QtifImageDescription *description)
{
    return file->kept.description != nullptr &&
           qtif_description_parse(file->kept.description, file->kept.description_length, description, nullptr);
}

QSize qtif_qt_size(QtifQtFile *file)
{
    if (file->inner != nullptr)
        return qtif_qt_size(file->inner.get());
    if (file->reader != nullptr)
        return file->reader->size();
    QtifImageDescription description;
    if (file->route.drawer == QTIF_DRAWER_EMBEDDED || !qtif_qt_description(file, &description))
        return {};
    return {description.width, description.height};
}

QImage::Format qtif_qt_format(QtifQtFile *file)
{
    if (file->inner != nullptr)
        return qtif_qt_format(file->inner.get());
    if (file->reader != nullptr)
        return file->reader->imageFormat();
    QtifImageDescription description;
    if (file->route.drawer == QTIF_DRAWER_EMBEDDED || !qtif_qt_description(file, &description))
        return QImage::Format_Invalid;
    return description.depth == 32 ? QImage::Format_RGBA8888 : QImage::Format_RGB888;
}

QImageIOHandler::Transformations qtif_qt_transformation(QtifQtFile *file)
{
    if (file->inner != nullptr)
        return qtif_qt_transformation(file->inner.get());
    if (file->reader != nullptr)
        return file->reader->transformation();
    return QImageIOHandler::TransformationNone;
}

QtifLimits qtif_qt_limits()
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    // Qt refuses a picture of more whole mebibytes than the limit.
    const int limit = QImageReader::allocationLimit();
    if (limit > 0)
        return {G_MAXINT, G_MAXINT, ((guint64(limit) + 1) << 20) - 1};
#endif
    return QTIF_LIMITS_DEFAULT;
}

bool qtif_qt_allocate(QSize size, QImage::Format format, QImage *image)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    return QImageIOHandler::allocateImage(size, format, image);
#else
    *image = QImage(size, format);
    return !image->isNull();
#endif
}

// The core's pictures are drawn onto the QImage's rows.
static gboolean qtif_qt_canvas(gint width, gint height, gboolean has_alpha, QtifCanvas *canvas, gpointer data)
{
    auto *image = static_cast<QImage *>(data);
    if (!qtif_qt_allocate({width, height}, has_alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888, image))
        return FALSE;
    *canvas = {image->bits(), gsize(image->bytesPerLine()), width, height, has_alpha};
    return TRUE;
}

// An error of the embedded picture's reader in the module's domain: a format
// it does not know is one that cannot be decoded here.
static void qtif_qt_reader_error(const QtifQtFile *file, GError **error)
{
    const QImageReader &reader = *file->reader;
    if (reader.error() == QImageReader::UnsupportedFormatError) {
        GError *reason = g_error_new_literal(QTIF_ERROR, QTIF_ERROR_UNKNOWN_TYPE, _("Unrecognized image file format"));
        qtif_route_name_codec(&file->kept, reason);
        g_propagate_error(error, reason);
        return;
    }
    g_set_error_literal(error, QTIF_ERROR, QTIF_ERROR_CORRUPT_IMAGE, reader.errorString().toUtf8().constData());
}

// Qt 5's plugins allocate whatever a header claims: the embedded picture is
// held to the limits the core's are, at Qt's four bytes a pixel.
static gboolean qtif_qt_within_limits(QSize size, const QtifLimits *limits, GError **error)
{
    if (!size.isValid())
        return TRUE;
    const guint32 width = guint32(size.width()), height = guint32(size.height());
    if (width > limits->max_width || height > limits->max_height) {
        qtif_set_too_large(error, width, height, limits);
        return FALSE;
    }
    if (4 * guint64(width) * height > limits->max_bytes) {
        qtif_set_out_of_memory(error, size.width(), size.height());
        return FALSE;
    }
    return TRUE;
}

// An own codec's payload, read straight onto the canvas where its rows are
// the canvas's bytes, as the module's whole-file path reads it.
static gboolean qtif_qt_stream(QtifQtFile *file, const QtifHost *host, GError **error)
{
    g_autoptr(QtifPicture) picture =
        qtif_image_start(file->route.codec, &file->kept, file->payload_length, file->held, host, error);
    if (picture == nullptr)
        return FALSE;
    QIODevice *device = file->device;
    file->device = nullptr; // read once
    QByteArray chunk;
    for (guint32 left = file->payload_length; left > 0;) {
        gsize room = 0, got = 0;
        guint8 *into = qtif_picture_room(picture, &room);
        const gsize want = MIN(gsize(left), into != nullptr ? room : gsize(QTIF_READ_CHUNK));
        if (into == nullptr) {
            chunk.resize(QTIF_READ_CHUNK);
            into = reinterpret_cast<guint8 *>(chunk.data());
        }
        if (!qtif_qt_device_read(device, into, want, &got, error) || !qtif_picture_write(picture, into, got, error))
            return FALSE;
        if (got == 0)
            break; // the file ends early: the codec judges what arrived
        left -= guint32(got);
    }
    return qtif_picture_finish(picture, error);
}

static gboolean qtif_qt_draw(QtifQtFile *file, QSize scaled, QImage *image, GError **error)
{
    const auto *payload = reinterpret_cast<const guint8 *>(file->payload.constData());
    const gsize available = gsize(file->payload.size());
    const QtifLimits limits = qtif_qt_limits();
    switch (file->route.drawer) {
    case QTIF_DRAWER_OWN:
    case QTIF_DRAWER_FFMPEG: {
        const QtifHost host = {nullptr, qtif_qt_canvas, nullptr, nullptr, nullptr, image, &limits};
        g_autoptr(QtifPicture) picture = nullptr;
        const bool drawn = file->device != nullptr
                               ? qtif_qt_stream(file, &host, error)
                               : (picture = qtif_image_start(file->route.codec, &file->kept, file->payload_length,
                                                             available, &host, error)) != nullptr &&
                                     qtif_picture_write(picture, payload, available, error) &&
                                     qtif_picture_finish(picture, error);
        if (!drawn) {
            *image = QImage();
            return FALSE;
        }
        // Drawn at the file's size, scaled here as Qt would.
        if (scaled.isValid() && scaled != image->size())
            *image = image->scaled(scaled, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
        return TRUE;
    }
    case QTIF_DRAWER_NESTED:
        return qtif_qt_decode(file->inner.get(), scaled, image, error);
    case QTIF_DRAWER_EMBEDDED:
    case QTIF_DRAWER_NONE:
        break;
    }
    if (file->reader == nullptr) {
        g_autoptr(GError) reason = nullptr;
        if (qtif_qt_decode_embedded(file->payload, &limits, scaled, image, &reason))
            return TRUE;
        qtif_route_name_codec(&file->kept, reason);
        g_propagate_error(error, g_steal_pointer(&reason));
        return FALSE;
    }
    // Qt's JPEG plugin decodes at a reduced scale.
    if (scaled.isValid())
        file->reader->setScaledSize(scaled);
    if (!qtif_qt_within_limits(scaled.isValid() ? scaled : file->reader->size(), &limits, error))
        return FALSE;
    if (!file->reader->read(image)) {
        qtif_qt_reader_error(file, error);
        return FALSE;
    }
    return TRUE;
}

gboolean qtif_qt_decode(QtifQtFile *file, QSize scaled, QImage *image, GError **error)
{
    if (!qtif_qt_draw(file, scaled, image, error))
        return FALSE;
    QtifPictureDetails details;
    qtif_image_details(&file->kept, &details);
#if QT_VERSION >= QT_VERSION_CHECK(5, 14, 0)
    if (details.icc_profile != nullptr && !image->colorSpace().isValid()) {
        const QColorSpace space = QColorSpace::fromIccProfile(QByteArray::fromRawData(
            reinterpret_cast<const char *>(details.icc_profile), int(details.icc_profile_length)));
        if (space.isValid())
            image->setColorSpace(space);
    }
#endif
    // An embedded picture's own resolution is other than Qt's default.
    const QImage plain(1, 1, QImage::Format_RGB888);
    const bool embedded = file->route.drawer == QTIF_DRAWER_EMBEDDED || file->route.drawer == QTIF_DRAWER_NONE;
    const bool own_resolution = embedded && (image->dotsPerMeterX() != plain.dotsPerMeterX() ||
                                             image->dotsPerMeterY() != plain.dotsPerMeterY());
    // The core leaves out 72 dpi, which says nothing alone, but a QImage has
    // a resolution on both axes.
    if ((details.x_dpi != 0 || details.y_dpi != 0) && !own_resolution) {
        image->setDotsPerMeterX(qRound((details.x_dpi != 0 ? details.x_dpi : 72) / 0.0254));
        image->setDotsPerMeterY(qRound((details.y_dpi != 0 ? details.y_dpi : 72) / 0.0254));
    }
    return TRUE;
}
