// SPDX-License-Identifier: LGPL-2.1-or-later
// The Qt plugin through QImageReader, as a Qt program reads a file: the
// verdict and hostile tables against the gdk-pixbuf module, the options,
// sequential devices, threads at once and the messages. Built once for each
// Qt major; QT_PLUGIN_PATH names the build's plugin, Qt's own plugins come
// from the system.
#include <atomic>
#include <fstream>
#include <thread>

#include "ffmpeg-movies.h"
#include "harness.h"
#include "hostile-table.h"
#include "qtif-qt-image.h"
#include "verdict-files.h"
#include "writer-claims.h"
#include "writer-uncompressed.h"

#include <QBuffer>
#include <QColorSpace>
#include <QImage>
#include <QImageReader>
#include <QMutex>
#include <QMutexLocker>

namespace
{

// What the plugin says of its failures, from its logging category.
QMutex said_lock;
std::string said;

void keep_message(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (context.category != nullptr && std::string(context.category) == "qtif") {
        QMutexLocker locker(&said_lock);
        said = message.toStdString();
        return;
    }
    // Qt's own warnings (a plugin refusing a picture) are no failure here.
    if (type == QtFatalMsg)
        std::abort();
}

// A QImage as the host's picture: RGB, or RGBA where it has alpha.
GdkPixbuf *as_pixbuf(const QImage &image)
{
    if (image.isNull())
        return nullptr;
    const bool alpha = image.hasAlphaChannel();
    const QImage rows = image.convertToFormat(alpha ? QImage::Format_RGBA8888 : QImage::Format_RGB888);
    GdkPixbuf *picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, rows.width(), rows.height());
    const int stride = gdk_pixbuf_get_rowstride(picture);
    guint8 *pixels = gdk_pixbuf_get_pixels(picture);
    for (int y = 0; y < rows.height(); y++)
        memcpy(pixels + y * stride, rows.constScanLine(y), gsize(rows.width()) * (alpha ? 4 : 3));
    return picture;
}

struct Read {
    QImage image;
    std::string message; // the plugin's, for a failure
    bool loads() const { return !image.isNull(); }
};

Read read_with(QImageReader &reader)
{
    {
        QMutexLocker locker(&said_lock);
        said.clear();
    }
    Read out;
    if (!reader.read(&out.image))
        out.image = QImage();
    QMutexLocker locker(&said_lock);
    out.message = said;
    return out;
}

// A file read as a Qt program opens it, by its name.
Read read_file(const std::string &path, QSize scaled = {})
{
    QImageReader reader(QString::fromStdString(path));
    if (scaled.isValid())
        reader.setScaledSize(scaled);
    return read_with(reader);
}

// Bytes in memory, by their content alone or with the format named.
Read read_bytes(const std::string &bytes, const char *format = nullptr)
{
    QBuffer buffer;
    buffer.setData(bytes.data(), int(bytes.size()));
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    return read_with(reader);
}

// A device that can only be read forward, in short reads, as a pipe is.
class Sequential : public QIODevice
{
public:
    explicit Sequential(std::string bytes) : m_bytes(std::move(bytes)) { open(QIODevice::ReadOnly); }
    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return qint64(m_bytes.size() - m_at) + QIODevice::bytesAvailable(); }

protected:
    qint64 readData(char *data, qint64 most) override
    {
        const size_t n = std::min({size_t(most), m_bytes.size() - m_at, size_t(1000)});
        if (n == 0)
            return -1;
        memcpy(data, m_bytes.data() + m_at, n);
        m_at += n;
        return qint64(n);
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    std::string m_bytes;
    size_t m_at = 0;
};

::testing::AssertionResult same_picture(GdkPixbuf *expected, const QImage &actual, int tolerance = 0)
{
    g_autoptr(GdkPixbuf) picture = as_pixbuf(actual);
    if (expected == nullptr || picture == nullptr)
        return same_pixels(expected, picture);
    // Qt's decoders may give RGB where the host gives RGBA, and back.
    const auto with_alpha = [](GdkPixbuf *p) {
        return gdk_pixbuf_get_has_alpha(p) ? GDK_PIXBUF(g_object_ref(p)) : gdk_pixbuf_add_alpha(p, FALSE, 0, 0, 0);
    };
    const bool alpha = gdk_pixbuf_get_has_alpha(picture) || gdk_pixbuf_get_has_alpha(expected);
    g_autoptr(GdkPixbuf) expected_alpha = alpha ? with_alpha(expected) : GDK_PIXBUF(g_object_ref(expected));
    g_autoptr(GdkPixbuf) actual_alpha = alpha ? with_alpha(picture) : GDK_PIXBUF(g_object_ref(picture));
    if (tolerance == 0)
        return same_pixels(expected_alpha, actual_alpha);
    const int difference = largest_difference(expected_alpha, actual_alpha);
    if (difference >= 0 && difference <= tolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "the samples differ by up to " << difference;
}

bool same_image(const QImage &a, const QImage &b)
{
    return a.size() == b.size() &&
           a.convertToFormat(QImage::Format_RGBA8888) == b.convertToFormat(QImage::Format_RGBA8888);
}

// Whether the picture a file describes, at three bytes a pixel, is beyond
// Qt's allocation limit.
bool beyond_allocation_limit(const std::string &path)
{
#if QT_VERSION >= QT_VERSION_CHECK(6, 0, 0)
    const QSize size = QImageReader(QString::fromStdString(path)).size();
    const int limit = QImageReader::allocationLimit();
    return limit > 0 && size.isValid() && 3.0 * size.width() * size.height() > double(limit) * 1024 * 1024;
#else
    (void)path;
    return false;
#endif
}

// JPEG decoders differ in their rounding: the host's and Qt's, both
// libjpeg's, by a level or two.
constexpr int DECODER_TOLERANCE = 2;

TEST(Qt, TheBuiltPluginReadsQtif)
{
    const QList<QByteArray> formats = QImageReader::supportedImageFormats();
    for (const char *key : {"qtif", "qti", "qif"})
        EXPECT_TRUE(formats.contains(key)) << key;
    EXPECT_TRUE(QImageReader::supportedMimeTypes().contains("image/x-quicktime"));

    // By content alone, peeking: the device stays where it was.
    const std::string bytes = qt::file("png ", 40, 30, png_bytes(40, 30));
    QBuffer buffer;
    buffer.setData(bytes.data(), int(bytes.size()));
    buffer.open(QIODevice::ReadOnly);
    EXPECT_EQ(QImageReader::imageFormat(&buffer), QByteArray("qtif"));
    EXPECT_EQ(buffer.pos(), 0);
    EXPECT_TRUE(read_bytes(bytes).loads());
    EXPECT_TRUE(read_bytes(qt::atom("idat", png_bytes(40, 30))).loads());
    EXPECT_FALSE(read_bytes(qt::atom("free", "") + bytes).loads()) << "known only by its name";

    std::string maps;
    std::getline(std::ifstream("/proc/self/maps"), maps, '\0');
    EXPECT_NE(maps.find(QTIF_QT_PLUGIN), std::string::npos) << "the plugin mapped is the one just built";
}

// Each file of the verdict table: the picture of its first payload read
// bare by Qt, or a failure where that fails; and the module's verdict.
TEST(Qt, VerdictTable)
{
    int n = 0;
    for (const File &file : files()) {
        SCOPED_TRACE(file.name);
        const std::string path = write_temp_file("qt-verdict-" + std::to_string(n++) + ".qtif", file.qtif);
        const Read bare = read_bytes(file.payload);
        const Read ours = read_file(path);
        EXPECT_EQ(ours.loads(), bare.loads()) << ours.message;
        if (bare.loads()) {
            EXPECT_TRUE(same_image(ours.image, bare.image));
        }
        // The module's verdict and picture, where the host's decoders and
        // Qt's agree on the bare payload (they differ on cut pictures).
        const Loaded bare_module = load_in_pieces(file.payload, {});
        if (bare_module.loads() == bare.loads() &&
            (!bare.loads() || same_picture(bare_module.image, bare.image, DECODER_TOLERANCE))) {
            const Loaded module = load_file(path);
            EXPECT_EQ(ours.loads(), module.loads()) << (module.error ? module.error->message : "");
            if (module.loads()) {
                EXPECT_TRUE(same_picture(module.image, ours.image, DECODER_TOLERANCE));
            }
        }
        // The same through a device that cannot seek.
        QImageReader reader(new Sequential(file.qtif), "qtif");
        const Read sequential = read_with(reader);
        delete reader.device();
        EXPECT_EQ(sequential.loads(), ours.loads());
        if (ours.loads()) {
            EXPECT_TRUE(same_image(sequential.image, ours.image));
        }
    }
}

// The hostile table: the module's verdict on the whole file, its message,
// its picture, and no more memory than the module may take.
TEST(Qt, HostileTable)
{
    int n = 0;
    for (const Case &c : hostile_cases()) {
        SCOPED_TRACE(c.name);
        const std::string path = write_temp_file("qt-hostile-" + std::to_string(n++) + ".qtif", c.bytes);
        Read ours;
        EXPECT_TRUE(within_bound(peak_growth_kib([&] { ours = read_file(path); })));
        // A device that cannot seek steps over atoms by reading them.
        QImageReader reader(new Sequential(c.bytes), "qtif");
        const Read sequential = read_with(reader);
        delete reader.device();
        EXPECT_EQ(sequential.loads(), ours.loads()) << sequential.message;
        if (ours.loads()) {
            EXPECT_TRUE(same_image(sequential.image, ours.image));
        }
        if (c.whole.image == Image::yes) {
            ASSERT_TRUE(ours.loads()) << ours.message;
            const Loaded module = load_file(path);
            EXPECT_TRUE(same_picture(module.image, ours.image, DECODER_TOLERANCE));
            continue;
        }
        if (c.whole.image == Image::no) {
            EXPECT_FALSE(ours.loads());
        }
        // The module's own messages; the embedded picture's reader words its
        // own, and Qt 6 bounds what a picture may take before its bytes do.
        if (!ours.loads() && !c.whole.message.empty() && c.whole.message != NO_PICTURE) {
            const bool bounded =
                beyond_allocation_limit(path) && ours.message.rfind("Not enough memory to load a ", 0) == 0;
            EXPECT_TRUE(bounded || ours.message.find(c.whole.message) != std::string::npos) << ours.message;
        }
    }
}

// Embedded pictures that claim a huge size from a few bytes, as the
// benchmark of small files has them: each fails, or gives what Qt gives for
// the bare picture, and costs at most what Qt's plugin takes for that, as
// the module costs what the host's decoder does.
TEST(Qt, EmbeddedClaimsWithinBounds)
{
    namespace wc = writer_claims;
    const struct {
        const char *name, *codec;
        std::string bytes;
    } rows[] = {
        {"JPEG claiming 65500x10900", "jpeg", wc::jpeg_claiming(65500, 10900)},
        {"PNG claiming 10000x10000", "png ", wc::png_claiming(10000, 10000)},
        {"GIF claiming 10000x10000", "gif ", wc::gif_claiming(10000, 10000)},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = write_temp_file("qt-claims.qtif", qt::file(row.codec, 16, 16, row.bytes));
        for (const QSize scaled : {QSize(), QSize(128, 128)}) {
            Read ours, bare;
            const long ours_kib = peak_growth_kib([&] { ours = read_file(path, scaled); });
            const long bare_kib = peak_growth_kib([&] {
                QImageReader bare_reader(new Sequential(row.bytes));
                bare_reader.setScaledSize(scaled);
                bare = read_with(bare_reader);
                delete bare_reader.device();
            });
            EXPECT_TRUE(within_bound(ours_kib - std::max(bare_kib, 0L)));
            // Qt 5's plugin allocates the claimed picture, which the module's
            // limits refuse.
            if (ours.loads() != bare.loads()) {
                EXPECT_FALSE(ours.loads());
                EXPECT_EQ(ours.message.rfind("Not enough memory to load a ", 0), 0u) << ours.message;
            }
        }
    }
}

// Size and format before any pixel; ScaledSize as Qt's own plugins give it.
TEST(Qt, SizeAndScaledSize)
{
    g_autoptr(GdkPixbuf) photo = test_picture(64, 48, false, true);
    const std::string jpeg = encode(photo, "jpeg");
    std::vector<uint32_t> rgb;
    for (uint32_t i = 0; i < 40 * 30; i++)
        rgb.push_back(i * 0x010203u & 0xFFFFFF);
    const std::string raw = qt::file("raw ", 40, 30, writer_uncompressed::raw(40, 30, 24, rgb), 24);
    const struct {
        const char *name;
        std::string bytes;
        QSize size;
        QImage::Format format;
    } rows[] = {
        {"own codec", raw, {40, 30}, QImage::Format_RGB888},
        {"own codec claiming 65535x65535",
         qt::file("raw ", 65535, 65535, std::string(16, '\0'), 32),
         {65535, 65535},
         QImage::Format_RGBA8888},
        {"embedded JPEG", qt::file("jpeg", 64, 48, jpeg), {64, 48}, QImage::Format_RGB32},
        {"nested QTIF", qt::atom("idat", raw), {40, 30}, QImage::Format_RGB888},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        QBuffer buffer;
        buffer.setData(row.bytes.data(), int(row.bytes.size()));
        buffer.open(QIODevice::ReadOnly);
        QImageReader reader(&buffer, "qtif");
        EXPECT_EQ(reader.size(), row.size);
        EXPECT_EQ(reader.imageFormat(), row.format);
    }

    // An embedded JPEG at a scale, as Qt's JPEG plugin decodes the bare one.
    for (const QSize scaled : {QSize(32, 24), QSize(10, 7)}) {
        const std::string path = write_temp_file("qt-scaled.qtif", qt::file("jpeg", 64, 48, jpeg));
        const std::string bare_path = write_temp_file("qt-scaled.jpg", jpeg);
        const Read ours = read_file(path, scaled), bare = read_file(bare_path, scaled);
        ASSERT_TRUE(bare.loads());
        EXPECT_EQ(ours.image.size(), scaled);
        EXPECT_TRUE(same_image(ours.image, bare.image));
    }
    // An own codec's picture, scaled smoothly after it is drawn.
    const std::string path = write_temp_file("qt-scaled-raw.qtif", raw);
    const Read full = read_file(path), half = read_file(path, {20, 15});
    ASSERT_TRUE(full.loads());
    EXPECT_TRUE(same_image(half.image, full.image.scaled(20, 15, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
}

// An embedded JPEG's orientation is reported and applied once.
TEST(Qt, TransformationOfAnEmbeddedJpeg)
{
    g_autoptr(GdkPixbuf) photo = test_picture(64, 48, false, true);
    std::string jpeg = encode(photo, "jpeg");
    // An Exif segment, big-endian, whose one entry turns the picture right.
    const std::string exif("\xFF\xE1\x00\x22"
                           "Exif\0\0"
                           "MM\x00\x2A\x00\x00\x00\x08"
                           "\x00\x01\x01\x12\x00\x03\x00\x00\x00\x01\x00\x06\x00\x00"
                           "\x00\x00\x00\x00",
                           36);
    jpeg.insert(2, exif);
    const std::string path = write_temp_file("qt-turned.qtif", qt::file("jpeg", 64, 48, jpeg));
    const std::string bare_path = write_temp_file("qt-turned.jpg", jpeg);
    for (const bool turn : {false, true}) {
        SCOPED_TRACE(turn ? "auto-transformed" : "as stored");
        QImageReader ours(QString::fromStdString(path)), bare(QString::fromStdString(bare_path));
        EXPECT_EQ(ours.transformation(), QImageIOHandler::TransformationRotate90);
        ours.setAutoTransform(turn);
        bare.setAutoTransform(turn);
        const QImage a = ours.read(), b = bare.read();
        EXPECT_EQ(a.size(), turn ? QSize(48, 64) : QSize(64, 48));
        EXPECT_TRUE(same_image(a, b));
    }
}

// The file's colour profile and resolution, where the picture has none.
TEST(Qt, ProfileAndResolution)
{
    std::vector<uint32_t> rgb(6 * 4, 0x336699);
    std::string description = qt::image_description("raw ", 6, 4, 0, 24);
    description.replace(36, 8, std::string("\x00\x90\x00\x00\x00\x48\x00\x00", 8)); // 144 by 72 dpi
    const QByteArray icc = QColorSpace(QColorSpace::SRgb).iccProfile();
    const std::string file = qt::atom("idsc", description) + qt::atom("iicc", icc.toStdString()) +
                             qt::atom("idat", writer_uncompressed::raw(6, 4, 24, rgb));
    const Read ours = read_bytes(file, "qtif");
    ASSERT_TRUE(ours.loads()) << ours.message;
    EXPECT_TRUE(ours.image.colorSpace().isValid());
    EXPECT_EQ(ours.image.colorSpace(), QColorSpace(QColorSpace::SRgb));
    EXPECT_EQ(ours.image.dotsPerMeterX(), qRound(144 / 0.0254));
    EXPECT_EQ(ours.image.dotsPerMeterY(), qRound(72 / 0.0254));
}

// Eight threads at once, each its own file, each picture as read alone.
TEST(Qt, EightThreadsAtOnce)
{
    std::vector<std::string> paths;
    std::vector<QImage> alone;
    int n = 0;
    for (const File &file : files()) {
        const std::string path = write_temp_file("qt-thread-" + std::to_string(n++) + ".qtif", file.qtif);
        paths.push_back(path);
        alone.push_back(read_file(path).image);
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < 8; t++)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; round++)
                for (size_t i = t; i < paths.size(); i += 8) {
                    QImageReader reader(QString::fromStdString(paths[i]));
                    const QImage image = reader.read();
                    if (image.isNull() != alone[i].isNull() || (!image.isNull() && !same_image(image, alone[i])))
                        wrong++;
                }
        });
    for (std::thread &thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

#ifdef QTIF_QT_EMBEDDED
// Where no Qt plugin reads the format, the shared readers draw what Qt's own
// plugins would (GIF's rows are in the glycin loader's tests, which share them).
TEST(Qt, SharedReadersWhereQtHasNone)
{
    g_autoptr(GdkPixbuf) opaque = test_picture(9, 7, false, true);
    g_autoptr(GdkPixbuf) alpha = test_picture(9, 7, true, true);
    const QtifLimits limits = QTIF_LIMITS_DEFAULT;
    const struct {
        const char *name;
        std::string bytes;
        int tolerance;
    } rows[] = {
        {"PNG", encode(alpha, "png"), 0},
        {"TIFF", encode(opaque, "tiff"), 0},
        {"BMP", encode(opaque, "bmp"), 0},
        {"JPEG", encode(opaque, "jpeg"), DECODER_TOLERANCE},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const QByteArray payload(row.bytes.data(), int(row.bytes.size()));
        QImage ours;
        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(qtif_qt_decode_embedded(payload, &limits, {}, &ours, &error)) << error->message;
        const Read bare = read_bytes(row.bytes);
        ASSERT_TRUE(bare.loads());
        g_autoptr(GdkPixbuf) expected = as_pixbuf(bare.image);
        EXPECT_TRUE(same_picture(expected, ours, row.tolerance));
    }
    // Beyond the limits, before any pixel.
    const QtifLimits small = {4, 4, G_MAXUINT64};
    QImage none;
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(qtif_qt_decode_embedded(QByteArray::fromStdString(encode(opaque, "png")), &small, {}, &none, &error));
    EXPECT_TRUE(none.isNull());
}
#endif

#ifdef QTIF_HAVE_FFMPEG_BRIDGE
// FFmpeg's compressors decode in the helper, as for the module: the same
// pixels, and no FFmpeg library in the program that asked.
TEST(Qt, FfmpegCompressorsInTheHelper)
{
    const std::vector<std::vector<std::string>> encoders = {
        {"-c:v", "cinepak"},
        {"-pix_fmt", "yuva444p10le", "-c:v", "prores_ks", "-profile:v", "4444"},
    };
    int n = 0;
    for (const auto &encode : encoders) {
        SCOPED_TRACE(encode[encode.size() - 1]);
        std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc2=s=64x48,format=rgba", "-frames:v", "1"};
        args.insert(args.end(), encode.begin(), encode.end());
        args.insert(args.end(), {"-f", "mov"});
        std::string complaint;
        const std::string movie = ffmpeg_movies::run(args, write_temp_file("qt-movie.mov", ""), complaint);
        std::string_view description, sample;
        ASSERT_TRUE(!movie.empty() && ffmpeg_movies::description_and_sample(movie, description, sample)) << complaint;
        const std::string path = write_temp_file("qt-ffmpeg-" + std::to_string(n++) + ".qtif",
                                                 qt::atom("idsc", description) + qt::atom("idat", sample));
        const Read ours = read_file(path);
        ASSERT_TRUE(ours.loads()) << ours.message;
        const Loaded module = load_file(path);
        EXPECT_TRUE(same_picture(module.image, ours.image));
    }
    std::string maps;
    std::getline(std::ifstream("/proc/self/maps"), maps, '\0');
    EXPECT_EQ(maps.find("libavcodec"), std::string::npos);
}
#endif

struct Setup {
    Setup() { qInstallMessageHandler(keep_message); }
} setup;

} // namespace
