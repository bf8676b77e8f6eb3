// SPDX-License-Identifier: LGPL-2.1-or-later
// '8BPS' Planar RGB: run-length coded planes, drawn slot by slot and through
// the host, against pictures whose pixels are known; corrupt and cut payloads.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "codec-suite.h"
#include "ffmpeg-movies.h"
#include "writer-uncompressed.h"

using namespace codec_suite;
namespace uw = writer_uncompressed;
namespace fm = ffmpeg_movies;

namespace
{

// Draws an 8BPS payload onto canvases filled with two different bytes: the
// codec must write every pixel, whatever the canvas held.
::testing::AssertionResult planar_shows(const QtifImageDescription &d, const std::string &payload,
                                        const std::vector<uint32_t> &expected, bool alpha)
{
    gboolean has_alpha = !alpha;
    g_autoptr(GError) error = nullptr;
    if (!qtif_codec_planar.check(&d, guint32(payload.size()), &has_alpha, &error))
        return ::testing::AssertionFailure() << "check: " << error->message;
    if (bool(has_alpha) != alpha)
        return ::testing::AssertionFailure() << "has_alpha " << has_alpha;
    for (uint8_t fill : {0x00, 0xFF}) {
        Canvas canvas(d.width, d.height, alpha, fill);
        if (!qtif_codec_planar.draw_whole(&d, reinterpret_cast<const guint8 *>(payload.data()), payload.size(),
                                          &canvas.canvas, &error))
            return ::testing::AssertionFailure() << "draw: " << error->message;
        auto shown = canvas.shows(expected);
        if (!shown)
            return shown << " (canvas filled with " << int(fill) << ")";
    }
    return ::testing::AssertionSuccess();
}

// A plane byte with stretches of repeats, some longer than one run holds,
// and noise between them.
uint8_t planar_byte(int x, int y, int plane, uint32_t &seed)
{
    if (x >= 150 && x < 290)
        return uint8_t(0x40 + plane + y);
    if ((x / 9) % 3 == 0)
        return uint8_t(next_random(seed));
    return uint8_t((x / 9) * 31 + y * 7 + plane * 50);
}

Picture planar_picture(int depth, Size size, bool own_table, uw::Coding coding)
{
    Picture p("8BPS", size.width, size.height, depth);
    const int planes = depth == 8 ? 1 : depth / 8;
    const std::vector<uint32_t> table = random_colours(256, 99);
    if (own_table)
        p.table = qt::color_table(table.data(), 256);
    const QtifImageDescription d = p.description();
    std::vector<std::vector<uint8_t>> bytes(static_cast<size_t>(planes));
    uint32_t seed = uint32_t(size.width + depth);
    for (int plane = 0; plane < planes; plane++)
        for (int y = 0; y < size.height; y++)
            for (int x = 0; x < size.width; x++)
                bytes[size_t(plane)].push_back(planar_byte(x, y, plane, seed));
    for (size_t i = 0; i < size_t(size.width) * size.height; i++) {
        if (depth == 8)
            p.expected.push_back(own_table ? table[bytes[0][i]] : d.palette[bytes[0][i]]);
        else
            p.expected.push_back((depth == 32 ? uint32_t(bytes[3][i]) << 24 : 0) | uint32_t(bytes[0][i]) << 16 |
                                 uint32_t(bytes[1][i]) << 8 | bytes[2][i]);
    }
    p.payload = uw::planar(size.width, size.height, bytes, coding);
    p.alpha = depth == 32;
    return p;
}

TEST(Planar, DrawsEveryDepthAndSize)
{
    constexpr Size planar_sizes[] = {{97, 61}, {5, 3}, {1, 1}, {1, 7}, {300, 2}};
    for (int depth : {8, 24, 32}) {
        for (const Size &size : planar_sizes) {
            for (bool own_table : {false, true}) {
                if (own_table && depth != 8)
                    continue;
                for (uw::Coding coding : {uw::Coding::literal, uw::Coding::runs}) {
                    const Picture p = planar_picture(depth, size, own_table, coding);
                    SCOPED_TRACE(testing::Message() << p << (coding == uw::Coding::runs ? ", runs" : ", literal"));
                    EXPECT_TRUE(planar_shows(p.description(), p.payload, p.expected, p.alpha));
                }
            }
        }
    }
}

// Runs typed by hand, so that the run lengths (c + 1 literals, 257 - c
// repeats) do not come from the writer.
TEST(Planar, HandMadeRunsShowKnownColours)
{
    // 3x2 at depth 24: planes R, G, B, rows of literals and repeats.
    const std::string rgb = bytes_of({0, 2, 0, 4, 0, 2, 0, 4, 0, 2, 0, 5}) + bytes_of({0xFE, 0x10}) +
                            bytes_of({0x02, 0x01, 0x02, 0x03}) + bytes_of({0xFE, 0x20}) +
                            bytes_of({0x00, 0x04, 0xFF, 0x05}) + bytes_of({0xFE, 0x30}) +
                            bytes_of({0x01, 0x06, 0x07, 0x00, 0x08});
    EXPECT_TRUE(planar_shows(describe("8BPS", 3, 2, 24), rgb,
                             {0x102030, 0x102030, 0x102030, 0x010406, 0x020507, 0x030508}, false));

    // One repeat of 129 (c = 128) at depth 8: index 7 of the default palette.
    const std::string wide = bytes_of({0, 2, 0x80, 7});
    EXPECT_TRUE(planar_shows(describe("8BPS", 129, 1, 8), wide, std::vector<uint32_t>(129, 0xFFCCCC), false));

    // A literal of 128 (c = 127) then a repeat of 2 (c = 255), with alpha.
    std::string lines, table;
    for (int p = 0; p < 4; p++) {
        std::string line = bytes_of({0x7F});
        for (int i = 0; i < 128; i++)
            line += char(p * 60 + i);
        line += bytes_of({0xFF, 0xEE - p});
        table += bytes_of({0, int(line.size())});
        lines += line;
    }
    std::vector<uint32_t> expected;
    for (int i = 0; i < 128; i++)
        expected.push_back(uint32_t(180 + i) << 24 | uint32_t(i) << 16 | uint32_t(60 + i) << 8 | uint32_t(120 + i));
    expected.push_back(0xEBEEEDEC);
    expected.push_back(0xEBEEEDEC);
    EXPECT_TRUE(planar_shows(describe("8BPS", 130, 1, 32), table + lines, expected, true));
}

TEST(Planar, RefusesCorruptData)
{
    // 4x1 at depth 24: a repeat for R, a literal for G, a repeat and a literal for B.
    const std::string table = bytes_of({0, 2, 0, 5, 0, 5});
    const std::string r = bytes_of({0xFD, 0x11}), g = bytes_of({0x03, 1, 2, 3, 4}), b = bytes_of({0xFF, 9, 0x01, 7, 8});
    const QtifImageDescription d = describe("8BPS", 4, 1, 24);
    ASSERT_TRUE(planar_shows(d, table + r + g + b, {0x110109, 0x110209, 0x110307, 0x110408}, false));
    const char *const too_short = "the data is too short for the picture", *const ends = "the data ends early",
                      *const past = "a run goes past the end of a line", *const short_line = "a line comes out short",
                      *const cut_run = "a run needs more bytes than its line holds",
                      *const disagrees = "a line's length disagrees with its runs";
    const struct {
        std::string payload;
        const char *reason;
    } cases[] = {
        {"", too_short},
        {bytes_of({0, 2, 0, 5, 0}), too_short},
        // The last line claims a byte more than the payload holds.
        {bytes_of({0, 2, 0, 5, 0, 6}) + r + g + b, ends},
        {bytes_of({0, 2, 0, 5, 0xFF, 0xFF}) + r + g + b, ends},
        // A repeat of 5, a literal of 5.
        {table + bytes_of({0xFC, 0x11}) + g + b, past},
        {bytes_of({0, 2, 0, 6, 0, 5}) + r + bytes_of({0x04, 1, 2, 3, 4, 5}) + b, past},
        // G holds 3 pixels; R is empty.
        {bytes_of({0, 2, 0, 4, 0, 5}) + r + bytes_of({0x02, 1, 2, 3}) + b, short_line},
        {bytes_of({0, 0, 0, 7, 0, 5}) + r + g + b, short_line},
        // G's length cuts its literal; R's cuts its repeat.
        {bytes_of({0, 2, 0, 4, 0, 6}) + r + g + b, cut_run},
        {bytes_of({0, 2, 0, 3, 0, 7}) + r + g + b, cut_run},
        {bytes_of({0, 1, 0, 6, 0, 5}) + r + g + b, cut_run},
        // R's length runs a byte into G.
        {bytes_of({0, 3, 0, 4, 0, 5}) + r + g + b, disagrees},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.payload.size() << " bytes, " << c.reason);
        // An exact copy, so that reading past its end is a sanitizer finding.
        const std::vector<guint8> payload(c.payload.begin(), c.payload.end());
        for (bool with_error : {true, false}) {
            Canvas canvas(4, 1, false);
            g_autoptr(GError) error = nullptr;
            GError **location = with_error ? &error : nullptr;
            gboolean has_alpha;
            // Drawn only once checked, as the module does.
            EXPECT_FALSE(qtif_codec_planar.check(&d, guint32(payload.size()), &has_alpha, location) &&
                         qtif_codec_planar.draw_whole(&d, payload.data(), payload.size(), &canvas.canvas, location));
            EXPECT_TRUE(canvas.guards_intact());
            if (!with_error)
                continue;
            const std::string message = std::string("Corrupt QTIF Planar RGB ('8BPS') data: ") + c.reason;
            EXPECT_TRUE(has_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, message.c_str()));
        }
    }
}

// A file cut anywhere gives a short payload; each one fails, without a read
// past its end.
TEST(Planar, EveryCutPayloadFails)
{
    const int width = 13, height = 5;
    std::vector<std::vector<uint8_t>> planes(4);
    uint32_t seed = 3;
    for (int p = 0; p < 4; p++)
        for (int i = 0; i < width * height; i++)
            planes[size_t(p)].push_back(planar_byte(i % width, i / width, p, seed));
    const std::string payload = uw::planar(width, height, planes, uw::Coding::runs);
    const QtifImageDescription d = describe("8BPS", width, height, 32);
    for (size_t length = 0; length < payload.size(); length++) {
        Picture cut("8BPS", width, height, 32);
        cut.payload = payload.substr(0, length);
        const Loaded decoded = decode_whole(d, cut.payload);
        EXPECT_TRUE(has_error(decoded.error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE)) << length;
    }
    // Bytes after the last line are padding, not an error.
    std::vector<uint32_t> expected;
    for (int i = 0; i < width * height; i++)
        expected.push_back(uint32_t(planes[3][size_t(i)]) << 24 | uint32_t(planes[0][size_t(i)]) << 16 |
                           uint32_t(planes[1][size_t(i)]) << 8 | planes[2][size_t(i)]);
    EXPECT_TRUE(planar_shows(d, payload + std::string(3, '\0'), expected, true));
}

TEST(Planar, RefusesShortPayloadsAndDepthsItLacks)
{
    expect_checks(qtif_codec_planar, {
                                         // 8BPS: at least a length and one run per line and plane.
                                         {4, 2, 24, 24, true, false},
                                         {4, 2, 24, 23, false, false},
                                         {4, 2, 32, 32, true, true},
                                         {4, 2, 8, 8, true, false},
                                         {130, 1, 8, 6, true, false},
                                         {130, 1, 8, 5, false, false},
                                         {65535, 65535, 32, 20, false, true},
                                         {4, 2, 16, 1000, false, false},
                                         {4, 2, 1, 1000, false, false},
                                         {4, 2, 40, 1000, false, false},
                                     });
}

TEST(Planar, EveryHostPathGivesThePicture)
{
    for (const Picture &p :
         {planar_picture(8, {5, 3}, true, uw::Coding::runs), planar_picture(24, {97, 61}, false, uw::Coding::runs),
          planar_picture(32, {97, 61}, false, uw::Coding::literal)})
        expect_every_host_path(p);
}

} // namespace
