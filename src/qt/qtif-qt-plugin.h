// SPDX-License-Identifier: LGPL-2.1-or-later
// The Qt image plugin "qtif": the only class here that moc sees.
#pragma once

#include <QImageIOPlugin>

class QtifPlugin : public QImageIOPlugin
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID QImageIOHandlerFactoryInterface_iid FILE "qtif.json")

public:
    QtifPlugin();
    Capabilities capabilities(QIODevice *device, const QByteArray &format) const override;
    QImageIOHandler *create(QIODevice *device, const QByteArray &format = QByteArray()) const override;
};
