// SPDX-License-Identifier: LGPL-2.1-or-later
// The uncompressed codecs ('raw ', '8BPS', '2vuy', 'yuv2'), drawn slot by
// slot against pictures whose pixels are known.
#include <cmath>
#include <cstring>
#include <functional>
#include <utility>
#include <vector>

#include "ffmpeg-movies.h"
#include "harness.h"
#include "qtif-picture.h"
#include "writer-uncompressed.h"

namespace uw = writer_uncompressed;
namespace fm = ffmpeg_movies;

namespace
{

constexpr int raw_depths[] = {1, 2, 4, 8, 16, 24, 32, 33, 34, 36, 40};

struct Size {
    int width, height;
};
// Odd sizes, single pixels and single columns are where row arithmetic fails.
constexpr Size sizes[] = {{97, 61}, {5, 3}, {1, 1}, {1, 7}, {6, 2}};

int depth_bits(int depth)
{
    return depth > 32 ? depth & 0x1F : depth;
}

// A canvas whose rows are followed by guard bytes, with an odd rowstride, so
// that a codec writing outside its pixels or assuming a stride shows.
struct Canvas {
    static constexpr int GUARD = 5;
    std::vector<uint8_t> bytes;
    QtifCanvas canvas{};
    int channels;
    uint8_t fill;

    Canvas(int width, int height, bool alpha, uint8_t fill_byte = 0x5A) : channels(alpha ? 4 : 3), fill(fill_byte)
    {
        canvas.rowstride = gsize(width) * channels + GUARD;
        bytes.assign(canvas.rowstride * height + GUARD, fill);
        canvas.pixels = bytes.data();
        canvas.width = width;
        canvas.height = height;
        canvas.has_alpha = alpha;
    }

    // 0xAARRGGBB; alpha 0xFF on an RGB canvas.
    uint32_t pixel(int x, int y) const
    {
        const uint8_t *p = bytes.data() + size_t(y) * canvas.rowstride + size_t(x) * channels;
        return (channels == 4 ? uint32_t(p[3]) << 24 : 0xFF000000u) | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    }

    ::testing::AssertionResult guards_intact() const
    {
        for (int y = 0; y < canvas.height; y++)
            for (size_t i = size_t(canvas.width) * channels; i < canvas.rowstride; i++)
                if (bytes[size_t(y) * canvas.rowstride + i] != fill)
                    return ::testing::AssertionFailure() << "written past the end of row " << y;
        for (size_t i = canvas.rowstride * canvas.height; i < bytes.size(); i++)
            if (bytes[i] != fill)
                return ::testing::AssertionFailure() << "written past the last row";
        return ::testing::AssertionSuccess();
    }

    // `expected` holds 0xAARRGGBB per pixel; alpha is compared only where
    // the canvas has it.
    ::testing::AssertionResult shows(const std::vector<uint32_t> &expected) const
    {
        const uint32_t mask = channels == 4 ? 0xFFFFFFFFu : 0xFFFFFFu;
        for (int y = 0; y < canvas.height; y++)
            for (int x = 0; x < canvas.width; x++) {
                const uint32_t want = expected[size_t(y) * canvas.width + x] & mask, got = pixel(x, y) & mask;
                if (want != got)
                    return ::testing::AssertionFailure()
                           << "pixel (" << x << ", " << y << ") is " << std::hex << got << ", expected " << want;
            }
        return guards_intact();
    }
};

QtifImageDescription describe(const char *codec, int width, int height, int depth, const std::string &table = {},
                              const std::string &extensions = {})
{
    const std::string bytes = qt::image_description(codec, width, height, 0, uint16_t(depth), table, extensions);
    QtifImageDescription d;
    GError *error = nullptr;
    EXPECT_TRUE(qtif_description_parse(reinterpret_cast<const guint8 *>(bytes.data()), bytes.size(), &d, &error))
        << (error ? error->message : "");
    g_clear_error(&error);
    return d;
}

// A row codec's payload drawn `rows` rows per call, as pieces arrive.
void draw_rows(const QtifCodec &codec, const QtifImageDescription &d, const std::string &payload, Canvas &canvas,
               int rows)
{
    const gsize row_bytes = codec.row_bytes(&d, guint32(payload.size()));
    ASSERT_GE(payload.size(), row_bytes * gsize(d.height));
    for (int y = 0; y < d.height; y += rows) {
        const int count = std::min(rows, d.height - y);
        codec.draw_rows(&d, reinterpret_cast<const guint8 *>(payload.data()) + row_bytes * y, row_bytes, &canvas.canvas,
                        y, count);
    }
}

// Checks a row codec's payload, then draws it whole and row by row onto
// canvases with and without alpha; every one must show `expected`.
void expect_rows(const QtifCodec &codec, const QtifImageDescription &d, const std::string &payload,
                 const std::vector<uint32_t> &expected, bool alpha)
{
    gboolean has_alpha = !alpha;
    GError *error = nullptr;
    ASSERT_TRUE(codec.check(&d, guint32(payload.size()), &has_alpha, &error)) << error->message;
    EXPECT_EQ(bool(has_alpha), alpha);
    ASSERT_EQ(codec.draw_whole, nullptr);
    for (bool canvas_alpha : {alpha, !alpha}) {
        for (int rows : {1, d.height}) {
            Canvas canvas(d.width, d.height, canvas_alpha);
            draw_rows(codec, d, payload, canvas, rows);
            // A canvas with alpha for a picture without it is opaque.
            std::vector<uint32_t> want = expected;
            if (!alpha)
                for (uint32_t &v : want)
                    v |= 0xFF000000u;
            EXPECT_TRUE(canvas.shows(want)) << rows << " rows a call, canvas alpha " << canvas_alpha;
        }
    }
}

uint32_t next_random(uint32_t &seed)
{
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) ^ (seed << 20);
}

std::vector<uint32_t> random_colours(int count, uint32_t seed)
{
    std::vector<uint32_t> colours(static_cast<size_t>(count));
    for (auto &c : colours)
        c = next_random(seed) & 0xFFFFFF;
    return colours;
}

uint8_t expand5(uint32_t v)
{
    return uint8_t((v << 3) | (v >> 2));
}

// A picture from a payload writer and the pixels it must show, for the
// slot tests and the host tests alike.
struct Picture {
    std::string codec;
    int width = 0, height = 0, depth = 24;
    std::string table;      // the description's own colour table, or none
    std::string extensions; // the description's atoms after it
    std::string payload;
    std::vector<uint32_t> expected; // 0xAARRGGBB
    bool alpha = false;

    Picture(std::string code, int w, int h, int bits) : codec(std::move(code)), width(w), height(h), depth(bits) {}
    QtifImageDescription description() const
    {
        return describe(codec.c_str(), width, height, depth, table, extensions);
    }
    std::string file() const { return qt::file(codec, width, height, payload, uint16_t(depth), table, extensions); }
};

std::ostream &operator<<(std::ostream &out, const Picture &p)
{
    return out << "'" << p.codec << "' depth " << p.depth << ", " << p.width << "x" << p.height
               << (p.table.empty() ? "" : ", own table");
}

Picture raw_picture(int depth, Size size, bool own_table)
{
    Picture p("raw ", size.width, size.height, depth);
    const int bits = depth_bits(depth);
    const int entries = 1 << std::min(bits, 8);
    const std::vector<uint32_t> table = random_colours(entries, uint32_t(depth));
    if (own_table)
        p.table = qt::color_table(table.data(), entries);
    const QtifImageDescription d = p.description();
    uint32_t seed = uint32_t(size.width * 31 + size.height + depth);
    std::vector<uint32_t> pixels;
    for (int i = 0; i < size.width * size.height; i++) {
        const uint32_t v = next_random(seed);
        if (bits <= 8) {
            const uint32_t index = v % uint32_t(entries);
            pixels.push_back(index);
            p.expected.push_back(own_table ? table[index] : d.palette[index]);
        } else if (bits == 16) {
            // The top bit is unused, so set at random.
            pixels.push_back(v & 0xFFFF);
            p.expected.push_back(uint32_t(expand5((v >> 10) & 31)) << 16 | uint32_t(expand5((v >> 5) & 31)) << 8 |
                                 expand5(v & 31));
        } else {
            pixels.push_back(bits == 24 ? v & 0xFFFFFF : v);
            p.expected.push_back(pixels.back());
        }
    }
    p.payload = uw::raw(size.width, size.height, depth, pixels);
    p.alpha = depth == 32;
    return p;
}

TEST(Raw, DrawsEveryDepthAndSize)
{
    for (int depth : raw_depths) {
        for (const Size &size : sizes) {
            // Indexed depths once with their own table, once with the default.
            for (bool own_table : {false, true}) {
                if (own_table && depth > 8)
                    continue;
                const Picture p = raw_picture(depth, size, own_table);
                SCOPED_TRACE(testing::Message() << p);
                const QtifImageDescription d = p.description();
                EXPECT_EQ(qtif_codec_raw.row_bytes(&d, 0) * size_t(size.height), p.payload.size());
                expect_rows(qtif_codec_raw, d, p.payload, p.expected, p.alpha);
            }
        }
    }
}

// Bytes typed by hand, one padded row each, against colours from the notes:
// the packing order, the default tables and the grey ramps do not come from
// the writer or the code under test.
TEST(Raw, HandMadeRowsShowKnownColours)
{
    const struct {
        int depth;
        std::vector<uint8_t> row;
        std::vector<uint32_t> colours;
    } cases[] = {
        {1, {0x80, 0x40}, {0, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0xFFFFFF, 0}},
        {1, {0x40, 0xA5}, {0xFFFFFF, 0, 0xFFFFFF}},
        {2, {0x1B, 0x80}, {0xFFFFFF, 0xACACAC, 0x555555, 0x000000, 0x555555}},
        {4, {0x01, 0xF8, 0xC0, 0xA5}, {0xFFFFFF, 0xFCF305, 0x000000, 0x1FB714, 0xC0C0C0}},
        {8,
         {0, 215, 255, 7, 225, 235, 245, 254, 41, 0xA5},
         {0xFFFFFF, 0xEE0000, 0x000000, 0xFFCCCC, 0x00EE00, 0x0000EE, 0xEEEEEE, 0x111111, 0xCCFF00}},
        {33, {0x60, 0xA5}, {0xFFFFFF, 0x000000, 0x000000}},
        {34, {0x1B, 0xA5}, {0xFFFFFF, 0xAAAAAA, 0x555555, 0x000000}},
        {36, {0x01, 0xF0}, {0xFFFFFF, 0xEEEEEE, 0x000000, 0xFFFFFF}},
        {40, {0x00, 0x01, 0x80, 0xFF}, {0xFFFFFF, 0xFEFEFE, 0x7F7F7F, 0x000000}},
        {16,
         {0x7F, 0xFF, 0x80, 0x00, 0x7C, 0x00, 0x03, 0xE0, 0x00, 0x10, 0x80, 0x01},
         {0xFFFFFF, 0x000000, 0xFF0000, 0x00FF00, 0x000084, 0x000008}},
        {24, {0x11, 0x22, 0x33, 0xA5}, {0x112233}},
        {24, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}, {0x112233, 0x445566}},
        {32, {0x80, 0x11, 0x22, 0x33, 0x00, 0xFF, 0xFE, 0xFD}, {0x80112233, 0x00FFFEFD}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "depth " << c.depth << ", width " << c.colours.size());
        const QtifImageDescription d = describe("raw ", int(c.colours.size()), 1, c.depth);
        ASSERT_EQ(qtif_codec_raw.row_bytes(&d, 0), c.row.size());
        // Two rows, so that the second starts where the padding ends.
        const std::string row(c.row.begin(), c.row.end());
        QtifImageDescription two = d;
        two.height = 2;
        std::vector<uint32_t> expected = c.colours;
        expected.insert(expected.end(), c.colours.begin(), c.colours.end());
        expect_rows(qtif_codec_raw, two, row + row, expected, c.depth == 32);
    }
}

// A picture 1920x1080 at depth 24 is one memcpy a row; make sure the wide
// rows of a large picture land at the right stride too.
TEST(Raw, WideRowsOfLargePictures)
{
    const int width = 1920, height = 4;
    const QtifImageDescription d = describe("raw ", width, height, 24);
    std::vector<uint32_t> pixels(size_t(width) * height);
    uint32_t seed = 7;
    for (auto &p : pixels)
        p = next_random(seed) & 0xFFFFFF;
    expect_rows(qtif_codec_raw, d, uw::raw(width, height, 24, pixels), pixels, false);
}

struct CheckCase {
    const QtifCodec *codec;
    int width, height, depth;
    uint64_t payload; // bytes the atom says it holds
    bool accepted;
    bool alpha;
};

TEST(Check, RefusesShortPayloadsAndDepthsTheCodecLacks)
{
    const CheckCase cases[] = {
        // Exactly enough, one byte short; row padding counts.
        {&qtif_codec_raw, 5, 3, 24, 48, true, false},
        {&qtif_codec_raw, 5, 3, 24, 47, false, false},
        {&qtif_codec_raw, 5, 3, 24, 45, false, false},
        {&qtif_codec_raw, 9, 2, 1, 4, true, false},
        {&qtif_codec_raw, 9, 2, 1, 3, false, false},
        {&qtif_codec_raw, 3, 3, 32, 36, true, true},
        {&qtif_codec_raw, 3, 3, 32, 35, false, true},
        {&qtif_codec_raw, 1, 1, 40, 2, true, false},
        {&qtif_codec_raw, 1, 1, 40, 1, false, false},
        // A huge claim and a small payload: refused before anything is allocated,
        // even where the size in bytes exceeds 32 bits.
        {&qtif_codec_raw, 65535, 65535, 32, 0xFFFFFFFFu, false, true},
        {&qtif_codec_raw, 65535, 65535, 24, 20, false, false},
        {&qtif_codec_raw, 4, 4, 0, 1000, false, false},
        {&qtif_codec_raw, 4, 4, 3, 1000, false, false},
        {&qtif_codec_raw, 4, 4, 12, 1000, false, false},
        {&qtif_codec_raw, 4, 4, 15, 1000, false, false},
        {&qtif_codec_raw, 4, 4, 35, 1000, false, false},
        {&qtif_codec_raw, 4, 4, 48, 1000, false, false},
        {&qtif_codec_raw, 4, 4, 64, 1000, false, false},
        {&qtif_codec_raw, 4, 4, 0xFFFF, 1000, false, false},
        // 8BPS: at least a length and one run per line and plane.
        {&qtif_codec_planar, 4, 2, 24, 24, true, false},
        {&qtif_codec_planar, 4, 2, 24, 23, false, false},
        {&qtif_codec_planar, 4, 2, 32, 32, true, true},
        {&qtif_codec_planar, 4, 2, 8, 8, true, false},
        {&qtif_codec_planar, 130, 1, 8, 6, true, false},
        {&qtif_codec_planar, 130, 1, 8, 5, false, false},
        {&qtif_codec_planar, 65535, 65535, 32, 20, false, true},
        {&qtif_codec_planar, 4, 2, 16, 1000, false, false},
        {&qtif_codec_planar, 4, 2, 1, 1000, false, false},
        {&qtif_codec_planar, 4, 2, 40, 1000, false, false},
        // Y'CbCr: four bytes a pair, odd widths rounded up to a pair.
        {&qtif_codec_2vuy, 5, 3, 24, 36, true, false},
        {&qtif_codec_2vuy, 5, 3, 24, 35, false, false},
        {&qtif_codec_yuv2, 1, 1, 24, 4, true, false},
        {&qtif_codec_yuv2, 1, 1, 16, 3, false, false},
        {&qtif_codec_yuv2, 65535, 65535, 24, 0xFFFFFFFFu, false, false},
    };
    for (const CheckCase &c : cases) {
        gchar code[5];
        qtif_fourcc_text(c.codec->fourcc, code);
        SCOPED_TRACE(testing::Message() << code << " " << c.width << "x" << c.height << " depth " << c.depth << ", "
                                        << c.payload << " bytes");
        // Filled by hand: some of these depths are not ones a description
        // reader needs to fill a palette for.
        QtifImageDescription d{};
        d.codec = c.codec->fourcc;
        d.width = c.width;
        d.height = c.height;
        d.depth = uint16_t(c.depth);
        d.color_table_id = -1;
        gboolean has_alpha = !c.alpha;
        GError *error = nullptr;
        const gboolean ok = c.codec->check(&d, guint32(c.payload), &has_alpha, &error);
        EXPECT_EQ(bool(ok), c.accepted);
        if (ok) {
            EXPECT_EQ(error, nullptr);
            EXPECT_EQ(bool(has_alpha), c.alpha);
        } else {
            ASSERT_TRUE(has_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE));
            // The message names the codec.
            EXPECT_NE(std::strstr(error->message, (std::string("('") + code + "')").c_str()), nullptr)
                << error->message;
        }
        g_clear_error(&error);
        // A NULL error location is tolerated.
        EXPECT_EQ(c.codec->check(&d, guint32(c.payload), &has_alpha, nullptr), ok);
    }
}

// --- 8BPS ------------------------------------------------------------------

// Draws an 8BPS payload onto canvases filled with two different bytes: the
// codec must write every pixel, whatever the canvas held.
::testing::AssertionResult planar_shows(const QtifImageDescription &d, const std::string &payload,
                                        const std::vector<uint32_t> &expected, bool alpha)
{
    gboolean has_alpha = !alpha;
    GError *error = nullptr;
    if (!qtif_codec_planar.check(&d, guint32(payload.size()), &has_alpha, &error)) {
        auto failure = ::testing::AssertionFailure() << "check: " << error->message;
        g_error_free(error);
        return failure;
    }
    if (bool(has_alpha) != alpha)
        return ::testing::AssertionFailure() << "has_alpha " << has_alpha;
    for (uint8_t fill : {0x00, 0xFF}) {
        Canvas canvas(d.width, d.height, alpha, fill);
        if (!qtif_codec_planar.draw_whole(&d, reinterpret_cast<const guint8 *>(payload.data()), payload.size(),
                                          &canvas.canvas, &error)) {
            auto failure = ::testing::AssertionFailure() << "draw: " << error->message;
            g_error_free(error);
            return failure;
        }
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

std::string bytes_of(std::initializer_list<int> values)
{
    std::string out;
    for (int v : values)
        out += char(v);
    return out;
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
    const char *const ends = "the data ends early", *const past = "a run goes past the end of a line",
                      *const short_line = "a line comes out short",
                      *const cut_run = "a run needs more bytes than its line holds",
                      *const disagrees = "a line's length disagrees with its runs";
    const struct {
        std::string payload;
        const char *reason;
    } cases[] = {
        {"", ends},
        {bytes_of({0, 2, 0, 5, 0}), ends},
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
        Canvas canvas(4, 1, false);
        GError *error = nullptr;
        EXPECT_FALSE(qtif_codec_planar.draw_whole(&d, payload.data(), payload.size(), &canvas.canvas, &error));
        const std::string message = std::string("Corrupt QTIF Planar RGB ('8BPS') data: ") + c.reason;
        EXPECT_TRUE(has_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, message.c_str()));
        g_clear_error(&error);
        EXPECT_TRUE(canvas.guards_intact());
        // Without an error location too.
        EXPECT_FALSE(qtif_codec_planar.draw_whole(&d, payload.data(), payload.size(), &canvas.canvas, nullptr));
    }
}

// A file cut anywhere gives a short payload; each one fails. The bytes are
// copied so that a read past the end is a finding for the sanitizers.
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
        std::vector<guint8> cut(payload.begin(), payload.begin() + std::ptrdiff_t(length));
        Canvas canvas(width, height, true);
        GError *error = nullptr;
        EXPECT_FALSE(qtif_codec_planar.draw_whole(&d, cut.data(), cut.size(), &canvas.canvas, &error)) << length;
        EXPECT_TRUE(has_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE));
        g_clear_error(&error);
    }
    // Bytes after the last line are padding, not an error.
    std::vector<uint32_t> expected;
    for (int i = 0; i < width * height; i++)
        expected.push_back(uint32_t(planes[3][size_t(i)]) << 24 | uint32_t(planes[0][size_t(i)]) << 16 |
                           uint32_t(planes[1][size_t(i)]) << 8 | planes[2][size_t(i)]);
    EXPECT_TRUE(planar_shows(d, payload + std::string(3, '\0'), expected, true));
}

// --- 4:2:2 Y'CbCr ------------------------------------------------------------

// How a picture's Y'CbCr is meant: the luma weights of its matrix and its range.
struct YuvMeaning {
    double kr, kb;
    bool full;
};
constexpr YuvMeaning BT601_VIDEO = {0.299, 0.114, false}, BT601_FULL = {0.299, 0.114, true},
                     BT709_VIDEO = {0.2126, 0.0722, false};

// Y'CbCr to full-range RGB in floating point, rounded to the nearest and
// clamped: the independent reference the fixed-point code must meet within
// one step.
uint32_t reference_rgb(int y, int cb, int cr, const YuvMeaning &m)
{
    const double s = m.full ? 1.0 : 255.0 / 219.0, c = m.full ? 1.0 : 255.0 / 224.0, kg = 1 - m.kr - m.kb;
    const double l = (y - (m.full ? 0 : 16)) * s, u = (cb - 128) * c, v = (cr - 128) * c;
    auto channel = [](double x) { return uint32_t(std::lround(std::min(255.0, std::max(0.0, x)))); };
    return channel(l + 2 * (1 - m.kr) * v) << 16 |
           channel(l - 2 * m.kb * (1 - m.kb) / kg * u - 2 * m.kr * (1 - m.kr) / kg * v) << 8 |
           channel(l + 2 * (1 - m.kb) * u);
}

int largest_difference(uint32_t a, uint32_t b)
{
    int most = 0;
    for (int shift : {0, 8, 16})
        most = std::max(most, std::abs(int((a >> shift) & 0xFF) - int((b >> shift) & 0xFF)));
    return most;
}

const QtifCodec *const yuv_codecs[] = {&qtif_codec_2vuy, &qtif_codec_yuv2, &qtif_codec_yuvs};

std::string code_of(const QtifCodec *codec)
{
    gchar code[5];
    qtif_fourcc_text(codec->fourcc, code);
    return code;
}

const std::string BT709 = qt::colr(1, 1, 1), BT709_FULL = qt::colr(1, 1, 1, 1),
                  BT601_TAGGED_VIDEO = qt::colr(6, 1, 6, 0);

// Pairs typed by hand in every byte order, against colours worked out from
// the matrices by hand.
TEST(Yuv, HandMadePairsShowKnownColours)
{
    const struct {
        const QtifCodec *codec;
        std::vector<uint8_t> row;
        std::vector<uint32_t> colours;
        std::string extensions = {};
    } cases[] = {
        // White and black, mid grey, and Y' beyond video range clamped.
        {&qtif_codec_2vuy, {128, 235, 128, 16}, {0xFFFFFF, 0x000000}},
        {&qtif_codec_yuvs, {235, 128, 16, 128}, {0xFFFFFF, 0x000000}},
        {&qtif_codec_2vuy, {128, 126, 128, 0}, {0x808080, 0x000000}},
        {&qtif_codec_2vuy, {128, 255, 128, 240}, {0xFFFFFF, 0xFFFFFF}},
        // 'yuv2' is full range: 255 is white, 0 black, 235 not yet white.
        {&qtif_codec_yuv2, {255, 0x00, 0, 0x00}, {0xFFFFFF, 0x000000}},
        {&qtif_codec_yuv2, {235, 0x00, 16, 0x00}, {0xEBEBEB, 0x101010}},
        // BT.601 red (Y' 81, Cb 90, Cr 240) and blue (41, 240, 110); in full
        // range red (76, 85, 255) and blue (29, 255, 107).
        {&qtif_codec_2vuy, {90, 81, 240, 81, 240, 41, 110, 41}, {0xFE0000, 0xFE0000, 0x0000FF, 0x0000FF}},
        {&qtif_codec_yuvs, {81, 90, 81, 240, 41, 240, 41, 110}, {0xFE0000, 0xFE0000, 0x0000FF, 0x0000FF}},
        {&qtif_codec_yuv2,
         {76, 85 ^ 0x80, 76, 255 ^ 0x80, 29, 255 ^ 0x80, 29, 107 ^ 0x80},
         {0xFE0000, 0xFE0000, 0x0000FE, 0x0000FE}},
        // Green (145, 54, 34), then Y' 16 with the same chroma; an odd width,
        // whose last pair's second Y has no pixel.
        {&qtif_codec_2vuy, {54, 145, 34, 16, 128, 235, 128, 16}, {0x00FF01, 0x006900, 0xFFFFFF}},
        {&qtif_codec_yuv2, {150, 44 ^ 0x80, 0, 21 ^ 0x80, 255, 0, 0xA5, 0}, {0x00FF01, 0x006900, 0xFFFFFF}},
        // Unsaturated colours, where every channel's rounding shows.
        {&qtif_codec_2vuy, {100, 180, 150, 180, 200, 60, 60, 60}, {0xE2B886, 0xE2B886, 0x004EC4, 0x004EC4}},
        {&qtif_codec_yuv2, {60, 200 ^ 0x80, 180, 60 ^ 0x80}, {0x0054BC, 0x55CCFF}},
        // The same samples tagged BT.709 by 'colr'; an 'nclx' atom's range
        // flag overrides the codec's own.
        {&qtif_codec_2vuy, {100, 180, 150, 180, 200, 60, 60, 60}, {0xE6B984, 0xE6B984, 0x0048CB, 0x0048CB}, BT709},
        {&qtif_codec_yuv2, {255, 0x00, 0, 0x00}, {0xFFFFFF, 0x000000}, BT709_FULL},
        {&qtif_codec_yuv2, {235, 0x00, 16, 0x00}, {0xFFFFFF, 0x000000}, BT601_TAGGED_VIDEO},
        {&qtif_codec_2vuy, {128, 255, 128, 0}, {0xFFFFFF, 0x000000}, BT709_FULL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << code_of(c.codec) << ", width " << c.colours.size()
                                        << (c.extensions.empty() ? "" : ", tagged"));
        const QtifImageDescription one =
            describe(code_of(c.codec).c_str(), int(c.colours.size()), 1, 24, {}, c.extensions);
        ASSERT_EQ(c.codec->row_bytes(&one, guint32(c.row.size())), c.row.size());
        // Two rows, so that the second starts where the first row's pairs end.
        QtifImageDescription d = one;
        d.height = 2;
        const std::string row(c.row.begin(), c.row.end());
        std::vector<uint32_t> expected = c.colours;
        expected.insert(expected.end(), c.colours.begin(), c.colours.end());
        expect_rows(*c.codec, d, row + row, expected, false);
    }
}

// The colour of one (Y', Cb, Cr) as the codec draws it, from a one-pair picture.
uint32_t drawn_colour(const QtifCodec &codec, int y, int cb, int cr, const std::string &extensions = {})
{
    const QtifImageDescription d = describe(code_of(&codec).c_str(), 1, 1, 24, {}, extensions);
    const std::string payload = uw::yuv422(1, 1, {uint8_t(y)}, {uint8_t(cb)}, {uint8_t(cr)}, code_of(&codec));
    Canvas canvas(1, 1, false);
    codec.draw_rows(&d, reinterpret_cast<const guint8 *>(payload.data()), payload.size(), &canvas.canvas, 0, 1);
    return canvas.pixel(0, 0) & 0xFFFFFF;
}

// Every (Y', Cb, Cr) against the floating-point matrix: within one step, and
// off by one only where the exact value is close to a half.
TEST(Yuv, EverySampleMeetsTheMatrix)
{
    const int width = 256, height = 256;
    const struct {
        const QtifCodec *codec;
        std::string extensions;
        YuvMeaning meaning;
    } cases[] = {
        {&qtif_codec_2vuy, {}, BT601_VIDEO},
        {&qtif_codec_yuvs, {}, BT601_VIDEO},
        {&qtif_codec_yuv2, {}, BT601_FULL},
        {&qtif_codec_2vuy, BT709, BT709_VIDEO},
        {&qtif_codec_yuv2, BT709_FULL, {0.2126, 0.0722, true}},
        // SMPTE 240M and BT.2020; a matrix the module does not know is BT.601.
        {&qtif_codec_2vuy, qt::colr(7, 7, 7), {0.212, 0.087, false}},
        {&qtif_codec_yuvs, qt::colr(9, 1, 9, 0), {0.2627, 0.0593, false}},
        {&qtif_codec_2vuy, qt::colr(2, 2, 2), BT601_VIDEO},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << code_of(c.codec) << " Kr " << c.meaning.kr << " full " << c.meaning.full);
        const QtifImageDescription d = describe(code_of(c.codec).c_str(), width, height, 24, {}, c.extensions);
        long off_by_one = 0;
        for (int cb = 0; cb < 256; cb++) {
            // Row cr holds every Y' with chroma (cb, cr).
            std::vector<uint8_t> luma, u, v;
            for (int cr = 0; cr < height; cr++) {
                for (int y = 0; y < width; y++)
                    luma.push_back(uint8_t(y));
                u.insert(u.end(), size_t(width / 2), uint8_t(cb));
                v.insert(v.end(), size_t(width / 2), uint8_t(cr));
            }
            Canvas canvas(width, height, false);
            draw_rows(*c.codec, d, uw::yuv422(width, height, luma, u, v, code_of(c.codec)), canvas, height);
            for (int cr = 0; cr < height; cr++)
                for (int y = 0; y < width; y++) {
                    const int diff = largest_difference(canvas.pixel(y, cr), reference_rgb(y, cb, cr, c.meaning));
                    ASSERT_LE(diff, 1) << "Y' " << y << " Cb " << cb << " Cr " << cr;
                    off_by_one += diff;
                }
        }
        EXPECT_LT(off_by_one, 256L * 256 * 256 / 1000);
    }
}

Picture yuv_picture(const QtifCodec &codec, Size size, size_t stride = 0, const std::string &extensions = {})
{
    Picture p(code_of(&codec), size.width, size.height, 24);
    p.extensions = extensions;
    const int pairs = (size.width + 1) / 2;
    uint32_t seed = uint32_t(size.width * 3 + size.height);
    std::vector<uint8_t> luma, cb, cr;
    for (int i = 0; i < size.width * size.height; i++)
        luma.push_back(uint8_t(next_random(seed)));
    for (int i = 0; i < pairs * size.height; i++) {
        cb.push_back(uint8_t(next_random(seed)));
        cr.push_back(uint8_t(next_random(seed)));
    }
    for (int y = 0; y < size.height; y++)
        for (int x = 0; x < size.width; x++) {
            const size_t pair = size_t(y) * pairs + size_t(x / 2);
            p.expected.push_back(drawn_colour(codec, luma[size_t(y) * size.width + x], cb[pair], cr[pair], extensions));
        }
    p.payload = uw::yuv422(size.width, size.height, luma, cb, cr, code_of(&codec), stride);
    return p;
}

// Pictures of every size from the writer: each pixel shows its own Y' with
// its pair's chroma, and rows start where the previous one's pairs end.
TEST(Yuv, DrawsEverySize)
{
    for (const QtifCodec *codec : yuv_codecs) {
        for (const Size &size : sizes) {
            const Picture p = yuv_picture(*codec, size);
            SCOPED_TRACE(testing::Message() << p);
            const QtifImageDescription d = p.description();
            EXPECT_EQ(codec->row_bytes(&d, guint32(p.payload.size())) * size_t(size.height), p.payload.size());
            expect_rows(*codec, d, p.payload, p.expected, false);
        }
    }
}

// libquicktime pads each row to a multiple of four pixels; the payload's
// size tells. Packed rows are read packed, with or without bytes after them.
TEST(Yuv, RowsAtTheStrideThePayloadGives)
{
    const struct {
        const QtifCodec *codec;
        Size size;
        size_t stride, trailing, expected_stride;
    } cases[] = {
        {&qtif_codec_2vuy, {17, 5}, 40, 0, 40},
        {&qtif_codec_yuv2, {37, 3}, 80, 0, 80},
        {&qtif_codec_yuvs, {62, 4}, 128, 0, 128},
        {&qtif_codec_2vuy, {17, 5}, 0, 0, 36},
        // Bytes after packed rows that are no whole stride, or no whole pairs.
        {&qtif_codec_2vuy, {17, 5}, 0, 3, 36},
        {&qtif_codec_yuv2, {17, 5}, 0, 5, 36},
        {&qtif_codec_2vuy, {16, 5}, 0, 4, 32},
    };
    for (const auto &c : cases) {
        Picture p = yuv_picture(*c.codec, c.size, c.stride);
        p.payload.append(c.trailing, uw::PAD);
        SCOPED_TRACE(testing::Message() << p << ", " << p.payload.size() << " bytes");
        const QtifImageDescription d = p.description();
        EXPECT_EQ(c.codec->row_bytes(&d, guint32(p.payload.size())), c.expected_stride);
        expect_rows(*c.codec, d, p.payload, p.expected, false);
    }
}

// Rows as libquicktime 1.2.4 writes white, black, grey 128 and red: it tags
// each picture 'nclc' BT.709 and names itself 'lqt ' as the vendor, but
// codes BT.601, and 'yuv2' in full range. Its tag must not be believed.
TEST(Yuv, LibquicktimesRowsShowTheirColours)
{
    const struct {
        const QtifCodec *codec;
        std::vector<uint8_t> row;
        YuvMeaning meaning;
    } cases[] = {
        {&qtif_codec_2vuy,
         {0x80, 0xEB, 0x80, 0xEB, 0x80, 0x10, 0x80, 0x10, 0x80, 0x7D, 0x80, 0x7D, 0x5A, 0x51, 0xF0, 0x51},
         BT601_VIDEO},
        {&qtif_codec_yuvs,
         {0xEB, 0x80, 0xEB, 0x80, 0x10, 0x80, 0x10, 0x80, 0x7D, 0x80, 0x7D, 0x80, 0x51, 0x5A, 0x51, 0xF0},
         BT601_VIDEO},
        {&qtif_codec_yuv2,
         {0xFF, 0x00, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x00, 0x80, 0x00, 0x4C, 0xD4, 0x4C, 0x7F},
         BT601_FULL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(code_of(c.codec));
        std::string bytes = qt::image_description(code_of(c.codec), 8, 1, 0, 24, {}, BT709);
        bytes.replace(20, 4, "lqt ");
        QtifImageDescription d;
        ASSERT_TRUE(qtif_description_parse(reinterpret_cast<const guint8 *>(bytes.data()), bytes.size(), &d, nullptr));
        const bool luma_first = c.codec != &qtif_codec_2vuy;
        const int flip = c.codec == &qtif_codec_yuv2 ? 0x80 : 0;
        std::vector<uint32_t> expected;
        for (size_t pair = 0; pair < 4; pair++) {
            const uint8_t *p = c.row.data() + 4 * pair;
            const int cb = (luma_first ? p[1] : p[0]) ^ flip, cr = (luma_first ? p[3] : p[2]) ^ flip;
            for (int i : {0, 1})
                expected.push_back(reference_rgb(luma_first ? p[2 * i] : p[2 * i + 1], cb, cr, c.meaning));
        }
        // White and black come out exact.
        EXPECT_EQ(expected[0], 0xFFFFFFu);
        EXPECT_EQ(expected[2], 0x000000u);
        expect_rows(*c.codec, d, std::string(c.row.begin(), c.row.end()), expected, false);
    }
}

// --- Through the host ----------------------------------------------------------

GdkPixbuf *pixbuf_of(const Picture &p)
{
    GdkPixbuf *pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, p.alpha, 8, p.width, p.height);
    const int channels = p.alpha ? 4 : 3, stride = gdk_pixbuf_get_rowstride(pixbuf);
    guint8 *pixels = gdk_pixbuf_get_pixels(pixbuf);
    for (int y = 0; y < p.height; y++)
        for (int x = 0; x < p.width; x++) {
            const uint32_t v = p.expected[size_t(y) * p.width + x];
            guint8 *dst = pixels + y * stride + x * channels;
            dst[0] = guint8(v >> 16);
            dst[1] = guint8(v >> 8);
            dst[2] = guint8(v);
            if (p.alpha)
                dst[3] = guint8(v >> 24);
        }
    return pixbuf;
}

// A depth-32 picture whose alpha is zero everywhere: the host shows it opaque.
Picture transparent_raw(Size size)
{
    Picture p = raw_picture(24, size, false);
    std::vector<uint32_t> pixels = p.expected;
    p.depth = 32;
    p.payload = uw::raw(size.width, size.height, 32, pixels);
    for (uint32_t &v : p.expected)
        v |= 0xFF000000u;
    p.alpha = true;
    return p;
}

std::vector<Picture> host_pictures()
{
    return {
        raw_picture(1, {97, 61}, true),
        raw_picture(2, {5, 3}, false),
        raw_picture(4, {5, 3}, true),
        raw_picture(8, {97, 61}, false),
        raw_picture(16, {5, 3}, false),
        raw_picture(24, {97, 61}, false),
        raw_picture(24, {1, 1}, false),
        raw_picture(32, {97, 61}, false),
        transparent_raw({5, 3}),
        raw_picture(33, {1, 7}, false),
        raw_picture(40, {97, 61}, false),
        planar_picture(8, {5, 3}, true, uw::Coding::runs),
        planar_picture(24, {97, 61}, false, uw::Coding::runs),
        planar_picture(32, {97, 61}, false, uw::Coding::literal),
        yuv_picture(qtif_codec_2vuy, {97, 61}),
        yuv_picture(qtif_codec_yuv2, {5, 3}),
        yuv_picture(qtif_codec_yuvs, {17, 5}, 40, BT709),
    };
}

// What an application connected to a loader hears.
struct Heard {
    int size = 0, prepared = 0;
    int width = 0, height = 0;
    int rows_shown = 0; // the end of the lowest row reported as updated

    static void on_size(GdkPixbufLoader *, gint w, gint h, gpointer data)
    {
        auto *heard = static_cast<Heard *>(data);
        heard->size++;
        heard->width = w;
        heard->height = h;
    }
    static void on_prepared(GdkPixbufLoader *, gpointer data) { static_cast<Heard *>(data)->prepared++; }
    static void on_updated(GdkPixbufLoader *, gint, gint y, gint, gint height, gpointer data)
    {
        auto *heard = static_cast<Heard *>(data);
        heard->rows_shown = std::max(heard->rows_shown, y + height);
    }
};

TEST(Host, EveryPathGivesThePicture)
{
    for (const Picture &p : host_pictures()) {
        SCOPED_TRACE(testing::Message() << p);
        g_autoptr(GdkPixbuf) expected = pixbuf_of(p);
        const std::string bytes = p.file();
        const std::string path = write_temp_file("host.qtif", bytes);
        GError *error = nullptr;

        g_autoptr(GdkPixbuf) from_file = gdk_pixbuf_new_from_file(path.c_str(), &error);
        ASSERT_NE(from_file, nullptr) << error->message;
        EXPECT_TRUE(same_pixels(expected, from_file));

        // Row codecs show each row as soon as its bytes are in, once the
        // bytes in justify the canvas, and no sooner.
        const QtifImageDescription d = p.description();
        const QtifCodec *codec = qtif_codec_find(d.codec);
        ASSERT_NE(codec, nullptr);
        const size_t header = bytes.size() - p.payload.size();
        for (size_t piece : {size_t(1), size_t(7), size_t(4096), bytes.size()}) {
            SCOPED_TRACE(testing::Message() << "pieces of " << piece);
            // By type: the build tree's MIME data does not sniff QTIF.
            g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new_with_type("qtif", nullptr);
            Heard heard;
            g_signal_connect(loader, "size-prepared", G_CALLBACK(Heard::on_size), &heard);
            g_signal_connect(loader, "area-prepared", G_CALLBACK(Heard::on_prepared), &heard);
            g_signal_connect(loader, "area-updated", G_CALLBACK(Heard::on_updated), &heard);
            bool written = true;
            for (size_t at = 0; written && at < bytes.size();) {
                const size_t n = std::min(piece, bytes.size() - at);
                written =
                    gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar *>(bytes.data() + at), n, &error);
                EXPECT_TRUE(written) << error->message;
                at += n;
                // Whole-payload codecs show the picture once its last byte is in.
                const size_t arrived = at > header ? at - header : 0;
                const guint64 canvas = guint64(p.width) * gdk_pixbuf_get_n_channels(expected) * guint64(p.height);
                int rows = arrived == p.payload.size() ? p.height : 0;
                if (codec->row_bytes != nullptr) {
                    const size_t row_bytes = codec->row_bytes(&d, guint32(p.payload.size()));
                    const bool justified =
                        canvas <= QTIF_CANVAS_PER_BYTE * arrived || arrived >= size_t(p.height) * row_bytes;
                    rows = justified ? int(std::min<size_t>(size_t(p.height), arrived / row_bytes)) : 0;
                }
                if (heard.rows_shown != rows) {
                    ADD_FAILURE() << heard.rows_shown << " rows shown " << at << " bytes in, expected " << rows;
                    written = false;
                }
            }
            if (!written) {
                gdk_pixbuf_loader_close(loader, nullptr);
                g_clear_error(&error);
                continue;
            }
            ASSERT_TRUE(gdk_pixbuf_loader_close(loader, &error)) << error->message;
            EXPECT_TRUE(same_pixels(expected, gdk_pixbuf_loader_get_pixbuf(loader)));
            EXPECT_EQ(heard.size, 1);
            EXPECT_EQ(heard.width, p.width);
            EXPECT_EQ(heard.height, p.height);
            EXPECT_EQ(heard.prepared, 1);
            EXPECT_EQ(heard.rows_shown, p.height);
            g_autofree gchar *name = gdk_pixbuf_format_get_name(gdk_pixbuf_loader_get_format(loader));
            EXPECT_STREQ(name, "qtif");
        }
    }
}

TEST(Host, SizeAndScaledLoads)
{
    for (const Picture &p : {raw_picture(24, {97, 61}, false), planar_picture(24, {97, 61}, false, uw::Coding::runs),
                             yuv_picture(qtif_codec_2vuy, {97, 61})}) {
        SCOPED_TRACE(testing::Message() << p);
        const std::string path = write_temp_file("at-size.qtif", p.file());
        int width = 0, height = 0;
        GdkPixbufFormat *format = gdk_pixbuf_get_file_info(path.c_str(), &width, &height);
        ASSERT_NE(format, nullptr);
        g_autofree gchar *name = gdk_pixbuf_format_get_name(format);
        EXPECT_STREQ(name, "qtif");
        EXPECT_EQ(width, 97);
        EXPECT_EQ(height, 61);

        GError *error = nullptr;
        g_autoptr(GdkPixbuf) scaled = gdk_pixbuf_new_from_file_at_size(path.c_str(), 48, 48, &error);
        ASSERT_NE(scaled, nullptr) << error->message;
        EXPECT_EQ(gdk_pixbuf_get_width(scaled), 48);
        EXPECT_EQ(gdk_pixbuf_get_height(scaled), 30);
    }
}

// --- FFmpeg as a second opinion --------------------------------------------------

// A QTIF file made of the one-frame movie FFmpeg writes from `input`: its
// sample description is an image description, its one sample the image data.
std::string ffmpeg_qtif(const std::string &name, const std::string &input, std::vector<std::string> input_args,
                        const char *pix_fmt)
{
    const std::string in = write_temp_file(name + ".in", input), out = write_temp_file(name + ".mov", "");
    std::vector<std::string> args = input_args;
    args.insert(args.end(), {"-i", in, "-c:v", "rawvideo", "-pix_fmt", pix_fmt, "-f", "mov"});
    std::string complaint;
    const std::string movie = fm::run(args, out, complaint);
    std::string_view description, sample;
    if (!fm::description_and_sample(movie, description, sample)) {
        ADD_FAILURE() << "no sample description or data in FFmpeg's movie " << complaint;
        return {};
    }
    return qt::atom("idsc", description) + qt::atom("idat", sample);
}

// Payloads written by FFmpeg's QuickTime muxer from pictures whose pixels are
// known: its row padding, depths, colour tables and pairs must draw the same.
TEST(FFmpeg, ItsPayloadsDrawTheirPictures)
{
    g_autofree gchar *ffmpeg = g_find_program_in_path("ffmpeg");
    if (ffmpeg == nullptr)
        GTEST_SKIP() << "ffmpeg is not installed";
    for (const Size &size : {Size{97, 61}, Size{5, 3}}) {
        const std::string dims = std::to_string(size.width) + "x" + std::to_string(size.height);
        const size_t count = size_t(size.width) * size.height;
        uint32_t seed = uint32_t(count);
        std::vector<uint32_t> argb(count);
        for (auto &v : argb)
            v = next_random(seed);
        const std::vector<std::string> raw_input = {"-f", "rawvideo", "-s", dims, "-pix_fmt"};
        auto raw_args = [&](const char *format) {
            auto args = raw_input;
            args.push_back(format);
            return args;
        };
        struct Case {
            const char *name;
            std::string file;
            std::vector<uint32_t> expected;
            bool alpha;
        };
        std::vector<Case> cases;

        std::string rgb, argb_bytes, rgb555, grey;
        std::vector<uint32_t> rgb_expected, rgb555_expected, grey_expected;
        for (uint32_t v : argb) {
            for (int shift : {16, 8, 0})
                rgb += char(v >> shift);
            for (int shift : {24, 16, 8, 0})
                argb_bytes += char(v >> shift);
            rgb_expected.push_back(v & 0xFFFFFF);
            rgb555 += {char((v >> 8) & 0x7F), char(v)};
            rgb555_expected.push_back(uint32_t(expand5((v >> 10) & 31)) << 16 | uint32_t(expand5((v >> 5) & 31)) << 8 |
                                      expand5(v & 31));
            grey += char(v);
            grey_expected.push_back((v & 0xFF) * 0x010101u);
        }
        cases.push_back({"rgb24", ffmpeg_qtif("rgb24", rgb, raw_args("rgb24"), "rgb24"), rgb_expected, false});
        cases.push_back({"argb", ffmpeg_qtif("argb", argb_bytes, raw_args("argb"), "argb"), argb, true});
        cases.push_back(
            {"rgb555be", ffmpeg_qtif("rgb555be", rgb555, raw_args("rgb555be"), "rgb555be"), rgb555_expected, false});
        // FFmpeg stores grey as QuickTime does, white at 0, and inverts it.
        cases.push_back({"gray", ffmpeg_qtif("gray", grey, raw_args("gray"), "gray"), grey_expected, false});

        const std::vector<uint32_t> palette = random_colours(256, 5);
        std::vector<uint8_t> indices;
        std::vector<uint32_t> indexed_expected;
        for (uint32_t v : argb) {
            indices.push_back(uint8_t(v >> 3));
            indexed_expected.push_back(palette[indices.back()]);
        }
        cases.push_back({"pal8",
                         ffmpeg_qtif("pal8", fm::bmp8(size.width, size.height, palette.data(), indices), {}, "pal8"),
                         indexed_expected, false});

        // 4:2:2 as it is, so that only the layout is FFmpeg's.
        const Picture yuv = yuv_picture(qtif_codec_2vuy, size);
        cases.push_back(
            {"uyvy422", ffmpeg_qtif("uyvy422", yuv.payload, raw_args("uyvy422"), "uyvy422"), yuv.expected, false});
        // FFmpeg writes yuyv422 as 'yuvs'.
        const Picture yuvs = yuv_picture(qtif_codec_yuvs, size);
        cases.push_back(
            {"yuyv422", ffmpeg_qtif("yuyv422", yuvs.payload, raw_args("yuyv422"), "yuyv422"), yuvs.expected, false});

        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << " " << dims);
            ASSERT_FALSE(c.file.empty());
            Picture expected("", size.width, size.height, 0);
            expected.expected = c.expected;
            expected.alpha = c.alpha;
            g_autoptr(GdkPixbuf) want = pixbuf_of(expected);
            GError *error = nullptr;
            g_autoptr(GdkPixbuf) got =
                gdk_pixbuf_new_from_file(write_temp_file(std::string(c.name) + ".qtif", c.file).c_str(), &error);
            ASSERT_NE(got, nullptr) << error->message;
            EXPECT_TRUE(same_pixels(want, got));
        }
    }
}

} // namespace
