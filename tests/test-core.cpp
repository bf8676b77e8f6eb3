// SPDX-License-Identifier: LGPL-2.1-or-later
// The core as any host meets it: a host of plain memory that records what
// it is asked and told, with no gdk-pixbuf between them.
#include <optional>
#include <string>
#include <vector>

#include "harness.h"
#include "qtif-image-data.h"
#include "qtif-picture.h"
#include "writer-compressed.h"
#include "writer-uncompressed.h"

namespace uw = writer_uncompressed;
namespace cw = qtif_compressed;

namespace
{

constexpr int W = 64, H = 48;
// Host rows longer than the picture's, with guard bytes that no codec may touch.
constexpr gsize PAD = 5;
constexpr guint8 GUARD = 0x5A;

// What the host heard, in order, and the canvas it handed out.
struct RecordingHost {
    std::vector<std::string> calls;
    bool cancel = false, refuse = false;
    const QtifLimits *limits = nullptr;
    gsize fed = 0;           // payload bytes written so far, kept up by the test
    gsize fed_at_canvas = 0; // and when the canvas was asked for
    int channels = 0;
    std::vector<guint8> pixels;
    std::vector<std::pair<int, int>> updates;

    QtifHost host()
    {
        return {
            [](gint *width, gint *height, gpointer data) {
                auto *self = static_cast<RecordingHost *>(data);
                self->calls.push_back("size " + std::to_string(*width) + "x" + std::to_string(*height));
                if (self->cancel)
                    *width = *height = 0;
            },
            [](gint width, gint height, gboolean has_alpha, QtifCanvas *canvas, gpointer data) -> gboolean {
                auto *self = static_cast<RecordingHost *>(data);
                self->calls.push_back("canvas");
                self->fed_at_canvas = self->fed;
                if (self->refuse)
                    return FALSE;
                self->channels = has_alpha ? 4 : 3;
                const gsize stride = gsize(width) * self->channels + PAD;
                self->pixels.assign(stride * height, GUARD);
                *canvas = {self->pixels.data(), stride, width, height, has_alpha};
                return TRUE;
            },
            [](gpointer data) { static_cast<RecordingHost *>(data)->calls.push_back("prepared"); },
            [](gint y, gint count, gpointer data) {
                auto *self = static_cast<RecordingHost *>(data);
                if (self->updates.empty())
                    self->calls.push_back("updated");
                self->updates.emplace_back(y, count);
            },
            [](gpointer data) { static_cast<RecordingHost *>(data)->calls.push_back("release"); },
            this,
            limits,
        };
    }

    // Rows updated, in order and without a gap, from 0 to `height`.
    bool rows_in_order(int height) const
    {
        int next = 0;
        for (const auto &u : updates) {
            if (u.first > next || u.second <= 0)
                return false;
            next = u.first + u.second;
        }
        return next == height;
    }

    uint32_t pixel(int x, int y) const
    {
        const guint8 *p = pixels.data() + gsize(y) * (gsize(W) * channels + PAD) + gsize(x) * channels;
        return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2];
    }

    bool guards_intact() const
    {
        const gsize stride = gsize(W) * channels + PAD;
        for (int y = 0; y < H; y++)
            for (gsize i = gsize(W) * channels; i < stride; i++)
                if (pixels[y * stride + i] != GUARD)
                    return false;
        return true;
    }
};

std::vector<uint32_t> test_pixels()
{
    std::vector<uint32_t> p(size_t(W) * H);
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            p[size_t(y) * W + x] = (uint32_t(x * 4) << 16) | (uint32_t(y * 5) << 8) | uint32_t((x ^ y) & 0xFF);
    return p;
}

struct Kept {
    QtifKeptAtoms atoms = {};
    explicit Kept(const char *codec)
    {
        const std::string d = qt::image_description(codec, W, H, 0);
        atoms.description = static_cast<guint8 *>(g_memdup2(d.data(), d.size()));
        atoms.description_length = guint32(d.size());
    }
    ~Kept() { qtif_kept_atoms_clear(&atoms); }
    Kept(const Kept &) = delete;
    Kept &operator=(const Kept &) = delete;
};

// The picture of the kept description's own codec, as a host starts it.
gboolean start(const Kept &kept, gsize payload_length, const QtifHost *host, QtifPicture **picture, GError **error)
{
    const QtifCodec *codec = qtif_route_own(&kept.atoms);
    *picture = codec != nullptr
                   ? qtif_image_start(codec, &kept.atoms, guint32(payload_length), QTIF_BYTES_UNKNOWN, host, error)
                   : nullptr;
    return *picture != nullptr;
}

// Feeds the payload `step` bytes at a time, then gives the verdict.
gboolean feed(QtifPicture *picture, RecordingHost &recorder, const std::string &payload, gsize step, GError **error)
{
    for (gsize at = 0; at < payload.size(); at += step) {
        const gsize n = MIN(step, payload.size() - at);
        recorder.fed = at + n;
        if (!qtif_picture_write(picture, reinterpret_cast<const guint8 *>(payload.data()) + at, n, error))
            return FALSE;
    }
    return qtif_picture_finish(picture, error);
}

// A row codec fed byte by byte: the canvas is asked for once the bytes
// justify it, rows are told as they are drawn, and the host's rowstride is
// kept to.
TEST(CoreHost, RowPictureTellsRowsAsTheyCome)
{
    const std::vector<uint32_t> pixels = test_pixels();
    const std::string payload = uw::raw(W, H, 24, pixels);
    Kept kept("raw ");
    RecordingHost recorder;
    const QtifHost host = recorder.host();
    QtifPicture *picture = nullptr;
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(start(kept, payload.size(), &host, &picture, &error));
    ASSERT_NE(picture, nullptr);
    EXPECT_TRUE(feed(picture, recorder, payload, 1, &error)) << error->message;
    const gsize canvas_bytes = gsize(W) * 3 * H;
    EXPECT_GE(recorder.fed_at_canvas * QTIF_CANVAS_PER_BYTE, canvas_bytes);
    EXPECT_LT((recorder.fed_at_canvas - 1) * QTIF_CANVAS_PER_BYTE, canvas_bytes);
    EXPECT_GT(recorder.updates.size(), 1u) << "rows are told as they come, not at the end";
    EXPECT_TRUE(recorder.rows_in_order(H));
    const std::vector<std::string> before_free = {"size 64x48", "canvas", "prepared", "updated"};
    EXPECT_EQ(recorder.calls, before_free);
    qtif_picture_free(picture);
    EXPECT_EQ(recorder.calls.back(), "release");
    EXPECT_TRUE(recorder.guards_intact());
    for (int y = 0; y < H; y++)
        for (int x = 0; x < W; x++)
            ASSERT_EQ(recorder.pixel(x, y), pixels[size_t(y) * W + x]) << x << "," << y;
}

// A whole-payload codec: the canvas only once the payload is complete, and
// the host shown a picture only once it is drawn.
TEST(CoreHost, WholePayloadPictureIsShownOnlyOnceDrawn)
{
    const std::vector<uint32_t> pixels = test_pixels();
    const std::string good = cw::rle_encode(24, W, H, pixels);
    // A line whose run of copies goes past the picture's edge.
    const std::string bad = cw::rle_chunk(cw::rle_line(1, cw::rle_copy(std::string(3 * 100, 'x'), 3)));
    const struct {
        const char *name;
        std::string payload;
        bool draws;
        std::vector<std::string> calls;
    } cases[] = {
        {"good", good, true, {"size 64x48", "canvas", "prepared", "updated"}},
        {"bad bitstream", bad, false, {"size 64x48", "canvas"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Kept kept("rle ");
        RecordingHost recorder;
        const QtifHost host = recorder.host();
        g_autoptr(QtifPicture) picture = nullptr;
        g_autoptr(GError) error = nullptr;
        ASSERT_TRUE(start(kept, c.payload.size(), &host, &picture, &error));
        EXPECT_EQ(feed(picture, recorder, c.payload, 7, &error), c.draws);
        EXPECT_EQ(recorder.fed_at_canvas, c.payload.size());
        EXPECT_EQ(recorder.calls, c.calls);
        if (c.draws) {
            EXPECT_EQ(recorder.updates, (std::vector<std::pair<int, int>>{{0, H}}));
            EXPECT_EQ(recorder.pixel(W - 1, H - 1), pixels.back());
        } else {
            EXPECT_TRUE(has_error(error, QTIF_ERROR, QTIF_ERROR_CORRUPT_IMAGE));
        }
    }
}

// What the host refuses, and a payload cut short: every failure an error,
// the host's data released exactly when the picture was made.
TEST(CoreHost, RefusalsAndCuts)
{
    const std::string payload = uw::raw(W, H, 24, test_pixels());
    static const QtifLimits small = {32, 64, G_MAXUINT64}, few_bytes = {64, 48, 64 * 48 * 3 - 1};
    const struct {
        const char *name;
        bool cancel, refuse;
        const QtifLimits *limits;
        gsize length; // of the payload written
        int code;
        const char *message;
        std::vector<std::string> calls;
    } cases[] = {
        {"wider than the host's limit",
         false,
         false,
         &small,
         0,
         QTIF_ERROR_INSUFFICIENT_MEMORY,
         "The 64 by 48 QTIF image exceeds the limit of 32 by 64",
         {}},
        {"more bytes than the host's limit",
         false,
         false,
         &few_bytes,
         0,
         QTIF_ERROR_INSUFFICIENT_MEMORY,
         "Not enough memory to load a 64 by 48 QTIF image",
         {"size 64x48"}},
        {"the host wants no pixels",
         true,
         false,
         nullptr,
         0,
         QTIF_ERROR_FAILED,
         "Transformed QTIF image has zero width or height.",
         {"size 64x48"}},
        {"no canvas to be had",
         false,
         true,
         nullptr,
         payload.size(),
         QTIF_ERROR_INSUFFICIENT_MEMORY,
         "Not enough memory to load a 64 by 48 QTIF image",
         {"size 64x48", "canvas", "release"}},
        {"cut after ten rows",
         false,
         false,
         nullptr,
         gsize(W) * 3 * 10,
         QTIF_ERROR_CORRUPT_IMAGE,
         nullptr,
         {"size 64x48", "canvas", "prepared", "updated", "release"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Kept kept("raw ");
        RecordingHost recorder;
        recorder.cancel = c.cancel;
        recorder.refuse = c.refuse;
        recorder.limits = c.limits;
        const QtifHost host = recorder.host();
        QtifPicture *picture = nullptr;
        g_autoptr(GError) error = nullptr;
        if (start(kept, payload.size(), &host, &picture, &error)) {
            ASSERT_NE(picture, nullptr);
            EXPECT_FALSE(feed(picture, recorder, payload.substr(0, c.length), 4096, &error));
            qtif_picture_free(picture);
        }
        EXPECT_TRUE(has_error(error, QTIF_ERROR, c.code, c.message));
        EXPECT_EQ(recorder.calls, c.calls);
        // Rows that the payload never reached are left defined, not as the host's memory was.
        if (c.length > 0 && !c.refuse) {
            EXPECT_EQ(recorder.pixel(W - 1, H - 1), 0u);
        }
    }
}

// Who draws a picture, from its description and its payload's first bytes:
// the own codec before anything else, a QTIF file, an embedded format
// whatever the description names, then FFmpeg.
TEST(CoreRoute, OneOrderForEveryHost)
{
    const std::string png = png_bytes(W, H);
    std::string bmp = "BM" + std::string(12, '\0') + std::string("\x28\0\0\0", 4) + std::string(32, '\0');
    const std::string nested = qt::atom("idsc", qt::image_description("raw ", W, H, 0));
    const bool bridge = g_getenv("QTIF_FFMPEG_BRIDGE") != nullptr;
    const struct {
        const char *codec; // NULL: no description
        std::string head;
        QtifDrawer drawer;
        QtifEmbeddedFormat embedded;
    } cases[] = {
        {"raw ", png, QTIF_DRAWER_OWN, QTIF_EMBEDDED_NONE},
        {"rpza", "", QTIF_DRAWER_OWN, QTIF_EMBEDDED_NONE},
        {"png ", png, QTIF_DRAWER_EMBEDDED, QTIF_EMBEDDED_PNG},
        {"cvid", png, QTIF_DRAWER_EMBEDDED, QTIF_EMBEDDED_PNG},
        {"jpeg", "\xff\xd8\xff\xe0", QTIF_DRAWER_EMBEDDED, QTIF_EMBEDDED_JPEG},
        {"gif ", "GIF89a", QTIF_DRAWER_EMBEDDED, QTIF_EMBEDDED_GIF},
        {"gif ", "GIF87a", QTIF_DRAWER_EMBEDDED, QTIF_EMBEDDED_GIF},
        {"tiff", std::string("II*\0", 4), QTIF_DRAWER_EMBEDDED, QTIF_EMBEDDED_TIFF},
        {"tiff", std::string("MM\0*", 4), QTIF_DRAWER_EMBEDDED, QTIF_EMBEDDED_TIFF},
        {"WRLE", bmp, QTIF_DRAWER_EMBEDDED, QTIF_EMBEDDED_BMP},
        {"WRLE", bmp.substr(0, 17), QTIF_DRAWER_NONE, QTIF_EMBEDDED_NONE},
        {"cvid", nested, QTIF_DRAWER_NESTED, QTIF_EMBEDDED_NONE},
        {nullptr, nested, QTIF_DRAWER_NESTED, QTIF_EMBEDDED_NONE},
        {"cvid", "\0\0\0\x10", bridge ? QTIF_DRAWER_FFMPEG : QTIF_DRAWER_NONE, QTIF_EMBEDDED_NONE},
        {"abcd", "\0\0\0\x10", QTIF_DRAWER_NONE, QTIF_EMBEDDED_NONE},
        {nullptr, "\0\0\0\x10", QTIF_DRAWER_NONE, QTIF_EMBEDDED_NONE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.codec ? c.codec : "no description") + ", " + std::to_string(c.head.size()) +
                     " bytes");
        std::optional<Kept> kept;
        QtifKeptAtoms none = {};
        if (c.codec != nullptr)
            kept.emplace(c.codec);
        const QtifKeptAtoms *atoms = kept ? &kept->atoms : &none;
        const QtifRoute route = qtif_route(atoms, reinterpret_cast<const guint8 *>(c.head.data()), c.head.size());
        EXPECT_EQ(route.drawer, c.drawer);
        EXPECT_EQ(route.embedded, c.embedded);
        EXPECT_EQ(route.drawer == QTIF_DRAWER_OWN || route.drawer == QTIF_DRAWER_FFMPEG, route.codec != nullptr);
        if (route.drawer == QTIF_DRAWER_FFMPEG) {
            EXPECT_STREQ(route.decoder, "cinepak");
        }
        // The own codec needs no payload byte.
        EXPECT_EQ(qtif_route_own(atoms) != nullptr, c.drawer == QTIF_DRAWER_OWN);
    }
}

// A host decoder's refusal names the codec, but for the host's own formats.
TEST(CoreRoute, RefusalNamesTheCodec)
{
    const struct {
        const char *codec;
        int code;
        const char *message;
    } cases[] = {
        {"rle ", QTIF_ERROR_UNKNOWN_TYPE,
         "QTIF image data in the Animation ('rle ') format, which cannot be decoded here"},
        {"abcd", QTIF_ERROR_UNKNOWN_TYPE, "QTIF image data in the unknown 'abcd' format, which cannot be decoded here"},
        {"png ", QTIF_ERROR_UNKNOWN_TYPE, "the host's words"},
        {"abcd", QTIF_ERROR_CORRUPT_IMAGE, "the host's words"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.codec);
        Kept kept(c.codec);
        g_autoptr(GError) error = g_error_new_literal(QTIF_ERROR, c.code, "the host's words");
        qtif_route_name_codec(&kept.atoms, error);
        EXPECT_STREQ(error->message, c.message);
    }
}

} // namespace
