// SPDX-License-Identifier: LGPL-2.1-or-later
// The installed Qt plugin through QImageReader, as any Qt program reaches
// it: the type it claims, and the sample by its name and by its content
// alone, against the picture it was made from.
#include <QBuffer>
#include <QCoreApplication>
#include <QFile>
#include <QImage>
#include <QImageReader>

#include <cstdio>

static int failures = 0;

static void check(const char *what, bool ok)
{
    std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
    failures += !ok;
}

static bool same_pixels(const QImage &a, const QImage &b)
{
    return !a.isNull() && a.convertToFormat(QImage::Format_ARGB32) == b.convertToFormat(QImage::Format_ARGB32);
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString qtif = argc > 1 ? argv[1] : "data/sample.qtif";
    const QString png = argc > 2 ? argv[2] : "data/sample.png";
    const QImage expected(png);

    check("image/x-quicktime is among QImageReader's MIME types",
          QImageReader::supportedMimeTypes().contains("image/x-quicktime"));

    QImageReader named(qtif);
    check("the sample is read as qtif", named.format() == "qtif");
    check("its size comes before its pixels", named.size() == expected.size());
    check("by its name: the picture it was made from", same_pixels(named.read(), expected));

    QFile file(qtif);
    QByteArray data = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    QBuffer buffer(&data);
    QImageReader nameless(&buffer);
    check("by its content alone: the picture it was made from", same_pixels(nameless.read(), expected));
    return failures ? 1 : 0;
}
