// SPDX-License-Identifier: LGPL-2.1-or-later
// One handler for one file: its own state, so that handlers on several
// threads share nothing.
#pragma once

#include <memory>

#include <QImageIOHandler>

#include "qtif-qt-image.h"

class QtifHandler : public QImageIOHandler
{
public:
    QtifHandler() = default;
    ~QtifHandler() override;
    QtifHandler(const QtifHandler &) = delete;
    QtifHandler &operator=(const QtifHandler &) = delete;

    bool canRead() const override;
    bool read(QImage *image) override;
    bool supportsOption(ImageOption option) const override;
    QVariant option(ImageOption option) const override;
    void setOption(ImageOption option, const QVariant &value) override;

    // A QTIF file at the device's position, by its first atom; reads nothing.
    static bool canRead(QIODevice *device);

private:
    // The atoms and payload, read once for every option and the picture.
    QtifQtFile *scanned() const;

    mutable std::unique_ptr<QtifQtFile> m_file;
    mutable GError *m_error = nullptr; // why the scan failed
    QSize m_scaled;
    bool m_read = false;
};
