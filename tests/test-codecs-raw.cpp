// SPDX-License-Identifier: LGPL-2.1-or-later
// 'raw ': every depth, drawn slot by slot and through the host, against
// pictures whose pixels are known.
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

// Odd sizes, single pixels and single columns are where row arithmetic fails.
constexpr Size sizes[] = {{97, 61}, {5, 3}, {1, 1}, {1, 7}, {6, 2}};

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

// Every depth a description may give: indexed, 5-5-5 RGB, RGB, ARGB, grey.
const std::vector<int> raw_depths = {1, 2, 4, 8, 16, 24, 32, 33, 34, 36, 40};

TEST(Raw, DrawsEveryDepthAndSize)
{
    // The table the check consults: the same depths, and only those.
    EXPECT_EQ(depths_of(qtif_codec_raw), raw_depths);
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

TEST(Raw, RefusesShortPayloadsAndDepthsItLacks)
{
    expect_checks(qtif_codec_raw, {
                                      // Exactly enough, one byte short; row padding counts.
                                      {5, 3, 24, 48, true, false},
                                      {5, 3, 24, 47, false, false},
                                      {5, 3, 24, 45, false, false},
                                      {9, 2, 1, 4, true, false},
                                      {9, 2, 1, 3, false, false},
                                      {3, 3, 32, 36, true, true},
                                      {3, 3, 32, 35, false, true},
                                      {1, 1, 40, 2, true, false},
                                      {1, 1, 40, 1, false, false},
                                      // A huge claim and a small payload: refused before anything is allocated,
                                      // even where the size in bytes exceeds 32 bits.
                                      {65535, 65535, 32, 0xFFFFFFFFu, false, true},
                                      {65535, 65535, 24, 20, false, false},
                                      {4, 4, 0, 1000, false, false},
                                      {4, 4, 3, 1000, false, false},
                                      {4, 4, 12, 1000, false, false},
                                      {4, 4, 15, 1000, false, false},
                                      {4, 4, 35, 1000, false, false},
                                      {4, 4, 48, 1000, false, false},
                                      {4, 4, 64, 1000, false, false},
                                      {4, 4, 0xFFFF, 1000, false, false},
                                  });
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

TEST(Raw, EveryHostPathGivesThePicture)
{
    // Rows that are the canvas's bytes, in payloads longer than one read of
    // the whole-file path, which ends inside a row.
    for (const Picture &p :
         {raw_picture(1, {97, 61}, true), raw_picture(2, {5, 3}, false), raw_picture(4, {5, 3}, true),
          raw_picture(8, {97, 61}, false), raw_picture(16, {5, 3}, false), raw_picture(24, {97, 61}, false),
          raw_picture(24, {1, 1}, false), raw_picture(24, {641, 40}, false), raw_picture(32, {97, 61}, false),
          raw_picture(32, {300, 60}, false), transparent_raw({5, 3}), raw_picture(33, {1, 7}, false),
          raw_picture(40, {97, 61}, false)})
        expect_every_host_path(p);
}

// Payloads written by FFmpeg's QuickTime muxer from pictures whose pixels are
// known: its row padding, depths and colour tables must draw the same.
TEST(Raw, FFmpegsPayloadsDrawTheirPictures)
{
    if (!have_ffmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    for (const Size &size : {Size{97, 61}, Size{5, 3}}) {
        const size_t count = size_t(size.width) * size.height;
        uint32_t seed = uint32_t(count);
        std::vector<uint32_t> argb(count);
        for (auto &v : argb)
            v = next_random(seed);
        struct Case {
            const char *pix_fmt;
            std::string input;
            std::vector<uint32_t> expected;
            bool alpha;
            std::vector<std::string> input_args;
        };
        std::vector<Case> cases(4);
        cases[0] = {"rgb24", {}, {}, false, raw_input(size, "rgb24")};
        cases[1] = {"argb", {}, argb, true, raw_input(size, "argb")};
        cases[2] = {"rgb555be", {}, {}, false, raw_input(size, "rgb555be")};
        // FFmpeg stores grey as QuickTime does, white at 0, and inverts it.
        cases[3] = {"gray", {}, {}, false, raw_input(size, "gray")};
        for (uint32_t v : argb) {
            for (int shift : {16, 8, 0})
                cases[0].input += char(v >> shift);
            cases[0].expected.push_back(opaque(v & 0xFFFFFF));
            for (int shift : {24, 16, 8, 0})
                cases[1].input += char(v >> shift);
            cases[2].input += {char((v >> 8) & 0x7F), char(v)};
            cases[2].expected.push_back(expand555(v));
            cases[3].input += char(v);
            cases[3].expected.push_back(opaque((v & 0xFF) * 0x010101u));
        }
        const std::vector<uint32_t> palette = random_colours(256, 5);
        Case indexed = {"pal8", {}, {}, false, {}};
        std::vector<uint8_t> indices;
        for (uint32_t v : argb) {
            indices.push_back(uint8_t(v >> 3));
            indexed.expected.push_back(opaque(palette[indices.back()]));
        }
        indexed.input = fm::bmp8(size.width, size.height, palette.data(), indices);
        cases.push_back(indexed);

        for (const Case &c : cases) {
            SCOPED_TRACE(testing::Message() << c.pix_fmt << " " << size.width << "x" << size.height);
            const std::string file = ffmpeg_qtif(c.pix_fmt, c.input, c.input_args, "rawvideo", c.pix_fmt);
            ASSERT_FALSE(file.empty());
            Picture expected("raw ", size.width, size.height, 0);
            expected.expected = c.expected;
            expected.alpha = c.alpha;
            g_autoptr(GError) error = nullptr;
            g_autoptr(GdkPixbuf) got =
                gdk_pixbuf_new_from_file(write_temp_file(std::string(c.pix_fmt) + ".qtif", file).c_str(), &error);
            ASSERT_NE(got, nullptr) << error->message;
            EXPECT_TRUE(same_picture(expected, got));
        }
    }
}

} // namespace
