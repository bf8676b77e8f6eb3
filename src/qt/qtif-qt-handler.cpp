// SPDX-License-Identifier: LGPL-2.1-or-later
// The plugin and its handler: Qt's questions answered from the core's
// reading of the file.
#include "qtif-qt-handler.h"

#include <QLoggingCategory>
#include <QVariant>

#include "qtif-i18n.h"
#include "qtif-qt-plugin.h"

// Qt keeps no reason of a handler's failure (QImageReader::errorString()
// says only that the data could not be read): the module's message goes here.
Q_LOGGING_CATEGORY(qtifQt, "qtif")

QtifPlugin::QtifPlugin()
{
    qtif_bind_text_domain();
}

QImageIOPlugin::Capabilities QtifPlugin::capabilities(QIODevice *device, const QByteArray &format) const
{
    if (format == "qtif" || format == "qti" || format == "qif")
        return CanRead;
    if (!format.isEmpty() || device == nullptr || !device->isOpen())
        return {};
    return device->isReadable() && QtifHandler::canRead(device) ? CanRead : Capabilities();
}

QImageIOHandler *QtifPlugin::create(QIODevice *device, const QByteArray &format) const
{
    QImageIOHandler *handler = new QtifHandler;
    handler->setDevice(device);
    handler->setFormat(format);
    return handler;
}

QtifHandler::~QtifHandler()
{
    g_clear_error(&m_error);
}

bool QtifHandler::canRead(QIODevice *device)
{
    if (device == nullptr)
        return false;
    const QByteArray head = device->peek(8);
    return qtif_is_qtif_file(reinterpret_cast<const guint8 *>(head.constData()), gsize(head.size()));
}

bool QtifHandler::canRead() const
{
    // A file named as QTIF may open with any atom; once read, the device no
    // longer shows the file.
    const QByteArray named = format();
    const bool ours = named == "qtif" || named == "qti" || named == "qif";
    if (m_file != nullptr ? m_error == nullptr && !m_read : ours || canRead(device())) {
        const_cast<QtifHandler *>(this)->setFormat("qtif");
        return true;
    }
    return false;
}

QtifQtFile *QtifHandler::scanned() const
{
    if (m_file == nullptr) {
        m_file = std::make_unique<QtifQtFile>();
        if (device() == nullptr)
            g_set_error_literal(&m_error, QTIF_ERROR, QTIF_ERROR_CORRUPT_IMAGE, _("Failed to read QTIF header"));
        else
            qtif_qt_scan(device(), m_file.get(), &m_error);
    }
    return m_error == nullptr ? m_file.get() : nullptr;
}

bool QtifHandler::read(QImage *image)
{
    QtifQtFile *file = scanned();
    g_autoptr(GError) error = nullptr;
    const bool first = !m_read;
    m_read = true;
    if (file != nullptr && first && qtif_qt_decode(file, m_scaled, image, &error))
        return true;
    // A second picture is asked of a file that has one.
    if (file != nullptr && !first)
        return false;
    qCWarning(qtifQt, "%s", (error != nullptr ? error : m_error)->message);
    return false;
}

bool QtifHandler::supportsOption(ImageOption option) const
{
    return option == Size || option == ImageFormat || option == ScaledSize || option == ImageTransformation;
}

QVariant QtifHandler::option(ImageOption option) const
{
    if (option == ScaledSize)
        return m_scaled;
    if (!supportsOption(option))
        return {};
    QtifQtFile *file = scanned();
    if (file == nullptr)
        return {};
    if (option == Size)
        return qtif_qt_size(file);
    if (option == ImageFormat)
        return qtif_qt_format(file);
    return int(qtif_qt_transformation(file));
}

void QtifHandler::setOption(ImageOption option, const QVariant &value)
{
    if (option == ScaledSize)
        m_scaled = value.toSize();
}
