// SPDX-License-Identifier: LGPL-2.1-or-later
// The Qt plugin's reading of a file over the core: the device's atoms and
// payload, who draws the picture, and the picture as a QImage. Qt 5 and Qt 6
// alike.
#pragma once

#include <memory>

#include <QBuffer>
#include <QByteArray>
#include <QIODevice>
#include <QImage>
#include <QImageIOHandler>
#include <QImageReader>

#include "qtif-image-data.h"

// A file whose atoms are read: the kept atoms, the payload as far as the
// device holds it, and the route's answer over them.
struct QtifQtFile {
    QtifKeptAtoms kept = {};
    QByteArray payload;
    guint32 payload_length = 0;
    QtifRoute route = {};
    gint depth = 0; // files around this one
    // An own codec's payload is read from the device onto the canvas as the
    // picture is drawn: `held` is what the device holds of it.
    QIODevice *device = nullptr;
    guint64 held = 0;
    // A nested QTIF file, read already; an embedded picture's reader in Qt's
    // own plugins, on the payload. At most one of them.
    std::unique_ptr<QtifQtFile> inner;
    std::unique_ptr<QBuffer> buffer;
    std::unique_ptr<QImageReader> reader;

    QtifQtFile() = default;
    QtifQtFile(const QtifQtFile &) = delete;
    QtifQtFile &operator=(const QtifQtFile &) = delete;
    ~QtifQtFile();
};

// Reads the atoms up to the image data from the device's position and the
// payload after them, without seeking where the device is sequential; FALSE,
// with the module's error, for a file it refuses.
gboolean qtif_qt_scan(QIODevice *device, QtifQtFile *file, GError **error);

// What the file says of its picture before it is decoded: invalid where
// nothing does.
QSize qtif_qt_size(QtifQtFile *file);
QImage::Format qtif_qt_format(QtifQtFile *file);
// An embedded JPEG's orientation, which the picture is not turned by.
QImageIOHandler::Transformations qtif_qt_transformation(QtifQtFile *file);

// The picture, at `scaled` where that is valid, with the file's colour
// profile and resolution where it has none of its own. FALSE, with the
// module's error or the embedded reader's, when it cannot be had.
gboolean qtif_qt_decode(QtifQtFile *file, QSize scaled, QImage *image, GError **error);

// What a host reading Qt's allocation limit allows a picture.
QtifLimits qtif_qt_limits();

// A QImage from Qt's checked allocation, which honours Qt 6's limit.
bool qtif_qt_allocate(QSize size, QImage::Format format, QImage *image);

// Embedded pictures in formats that no Qt plugin here reads, drawn by the
// shared readers; FALSE with QTIF_ERROR_UNKNOWN_TYPE where they are not
// built or do not read the format.
gboolean qtif_qt_decode_embedded(const QByteArray &payload, const QtifLimits *limits, QSize scaled, QImage *image,
                                 GError **error);
