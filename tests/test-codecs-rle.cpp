// SPDX-License-Identifier: LGPL-2.1-or-later
// 'rle ' Animation: every depth and line range against pictures whose
// pixels are known, codes typed by hand, corrupt and cut bitstreams, and
// through the host.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <random>
#include <tuple>
#include <vector>

#include "codec-suite.h"
#include "ffmpeg-movies.h"
#include "writer-compressed.h"

using namespace codec_suite;
namespace qc = qtif_compressed;
namespace fm = ffmpeg_movies;

namespace
{

// What the stream value of a pixel shows at `depth`; indices through `pal`.
uint32_t rle_shown(int depth, uint32_t v, const std::array<uint32_t, 256> &pal)
{
    // Indexed values use the default branch, which trusts v to be below 256, the size of `pal`.
    // Every result except depth 32 comes back fully opaque, while at depth 32 the alpha in the
    // value itself is kept.
    switch (depth) {
    case 16:
        return expand555(v);
    case 24:
        return opaque(v);
    case 32:
        return v; // ARGB
    default:
        return opaque(pal[v]);
    }
}

// Gives the colour expected where no code draws: transparent zero at depth 32, opaque black at 16
// and 24, and entry 0 of the table for indexed depths. With the default tables entry 0 is white,
// so an undrawn line is black at depth 24 but white at depth 1.
uint32_t rle_fresh(int depth, const std::array<uint32_t, 256> &pal)
{
    return depth == 32 ? 0 : depth == 16 || depth == 24 ? 0xFF000000 : opaque(pal[0]);
}

// Encodes generated pixel values, decodes the payload and compares it with colours worked out from
// the same values. Cases with a line range also check that lines outside the range keep their
// fresh colour.
TEST(Animation, PicturesAtEveryDepth)
{
    // The table the check consults: every depth a description may give.
    EXPECT_EQ(depths_of(qtif_codec_rle), (std::vector<int>{1, 2, 4, 8, 16, 24, 32, 33, 34, 36, 40}));
    static const uint32_t own[4] = {0x123456, 0xFF0000, 0x00FF00, 0x0000FF};
    const struct {
        int depth, width, height;
        bool own_table;
        int first, count; // the line range, none when first < 0
    } cases[] = {
        {24, 97, 61, false, -1, 0}, {24, 1, 1, false, -1, 0},    {24, 1, 40, false, -1, 0},
        {24, 700, 5, false, -1, 0}, {24, 97, 61, false, 10, 30}, {32, 97, 61, false, -1, 0},
        {32, 5, 3, false, 1, 1},    {16, 97, 61, false, -1, 0},  {16, 5, 3, false, -1, 0},
        {8, 97, 61, false, -1, 0},  {8, 97, 61, true, 0, 60},    {8, 1, 1, false, -1, 0},
        {8, 1100, 3, false, -1, 0}, {4, 97, 61, false, -1, 0},   {4, 5, 3, true, -1, 0},
        {2, 97, 61, false, -1, 0},  {2, 1, 9, false, -1, 0},     {1, 97, 61, false, -1, 0},
        {1, 5, 3, false, -1, 0},    {1, 4100, 2, false, -1, 0},  {1, 40, 20, true, 3, 9},
        {33, 97, 61, false, -1, 0}, {34, 97, 61, false, -1, 0},  {36, 97, 61, false, 30, 31},
        {40, 97, 61, false, -1, 0}, {40, 1, 1, false, -1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "depth " << c.depth << ", " << c.width << "x" << c.height
                                        << (c.own_table ? ", own table" : "") << ", lines " << c.first << "+"
                                        << c.count);
        // Depths above 32 are the grey ones and keep their bit count in the low five bits: 33
        // gives 1, 36 gives 4 and 40 gives 8.
        const int bits = c.depth > 32 ? c.depth & 0x1F : c.depth;
        // The table has no more entries than the depth can index: two at depth 1, four at depths 4
        // and 8.
        const std::string table = c.own_table ? qt::color_table(own, 1 << std::min(bits, 2)) : std::string();
        // The full depth goes in here, not `bits`, because depths 4 and 36 share a bit count but
        // not their default colours: index 5 is 0x4600A5 at depth 4 and 0xAAAAAA at depth 36.
        const auto pal = palette_of("rle ", c.width, c.height, c.depth, table);
        // The limit is one past the largest value, so 32 bits need a 64-bit type to hold it. With
        // an own table it equals the number of entries, four at depth 8 instead of 256, so that
        // each index has a known colour.
        const uint64_t limit = bits == 32 ? 0x100000000ull : c.own_table ? 1u << std::min(bits, 2) : 1ull << bits;
        const std::vector<uint32_t> values = shapes(c.width, c.height, limit, uint32_t(c.depth * 1000 + c.width));
        const std::string payload = qc::rle_encode(c.depth, c.width, c.height, values, c.first, c.count);

        std::vector<uint32_t> expected;
        for (int y = 0; y < c.height; y++)
            for (int x = 0; x < c.width; x++) {
                const bool coded = c.first < 0 || (y >= c.first && y < c.first + c.count);
                expected.push_back(coded ? rle_shown(bits, values[size_t(y) * c.width + x], pal)
                                         : rle_fresh(bits, pal));
            }
        EXPECT_TRUE(decodes(picture("rle ", c.width, c.height, c.depth, table, payload, expected)));
    }
}

// Codes whose effect is written out by hand, beside what they draw.
TEST(Animation, CodesDrawWhatTheySay)
{
    // Entry 0 is neither black nor white, so an indexed pixel that no code reaches shows up as
    // 0x123456 and can't be mistaken for a default colour.
    static const uint32_t own[4] = {0x123456, 0xFF0000, 0x00FF00, 0x0000FF};
    // The explicit lengths are needed because the pixels contain zero bytes. Built from the bare
    // literal, red would be one byte long and green would be empty.
    const std::string red = std::string("\xFF\x00\x00", 3), green = std::string("\x00\xFF\x00", 3),
                      blue = std::string("\x00\x00\xFF", 3);
    struct Case {
        const char *name;
        int depth, width, height;
        std::string table, payload;
        std::vector<uint32_t> rgba; // row by row
    };
    // These are whole ARGB words with full alpha, in the form the decoded pixels are listed below.
    const uint32_t K = 0xFF000000, R = 0xFFFF0000, G = 0xFF00FF00, B = 0xFF0000FF, W = 0xFFFFFFFF;
    // A skip byte of n passes n - 1 units, hence 3 passes two pixels at depth 24 and 0 steps back
    // one. A unit is one pixel at depths 16 and up, but four bytes at the lower depths, so at
    // depth 8 a skip byte of 2 passes four pixels. At depth 1 the top bit of the skip byte moves
    // to the next line and the low seven bits count 16-pixel units from its start: 0x81 enters a
    // line at pixel 16. A zero pair closes the frame.
    const Case cases[] = {
        {"24: a skip byte opens the line, a zero code skips, repeats and copies",
         24,
         7,
         2,
         "",
         qc::rle_chunk(qc::rle_line(3, qc::rle_repeat(2, red) + qc::rle_skip(2) + qc::rle_copy(green + blue, 3)) +
                       qc::rle_line(1, qc::rle_copy(blue, 3) + qc::rle_skip(7))),
         {K, K, R, R, K, G, B, B, K, K, K, K, K, K}},
        {"24: a skip of zero steps back one pixel",
         24,
         3,
         1,
         "",
         qc::rle_chunk(qc::rle_line(1, qc::rle_repeat(3, red) + qc::rle_skip(0) + qc::rle_copy(green, 3))),
         {R, R, G}},
        {"32: ARGB, true alpha, zero where no code reaches",
         32,
         3,
         1,
         "",
         qc::rle_chunk(qc::rle_line(2, qc::rle_copy(std::string("\x80\x10\x20\x30\xFF\x01\x02\x03", 8), 4))),
         {0, 0x80102030, 0xFF010203}},
        {"16: five bits to eight by replication",
         16,
         3,
         1,
         "",
         qc::rle_chunk(qc::rle_line(1, qc::rle_copy(std::string("\x7F\xFF\x04\x21\xC2\x10", 6), 2))),
         {W, 0xFF080808, 0xFF848484}},
        {"8: four indices a unit, the last unit cut at the width",
         8,
         6,
         2,
         qt::color_table(own, 4),
         qc::rle_chunk(qc::rle_line(1, qc::rle_copy(std::string("\x01\x02\x03\x01\x02\x03\x03\x03", 8), 4)) +
                       qc::rle_line(2, qc::rle_copy(std::string("\x03\x00\x01\x02", 4), 4))),
         {R, G, B, R, G, B, 0xFF123456, 0xFF123456, 0xFF123456, 0xFF123456, B, 0xFF123456}},
        {"4: eight pixels a unit, default table",
         4,
         9,
         1,
         "",
         qc::rle_chunk(qc::rle_line(1, qc::rle_repeat(2, std::string("\x01\x23\x45\x6F", 4)))),
         {W, 0xFFFCF305, 0xFFFF6402, 0xFFDD0806, 0xFFF20884, 0xFF4600A5, 0xFF0000D4, K, W}},
        {"2: sixteen pixels a unit",
         2,
         5,
         1,
         "",
         qc::rle_chunk(qc::rle_line(1, qc::rle_copy(std::string("\x1B\xC0\x00\x00", 4), 4))),
         {W, 0xFFACACAC, 0xFF555555, K, K}},
        {"36: grey, white at index 0",
         36,
         3,
         1,
         "",
         qc::rle_chunk(qc::rle_line(1, qc::rle_copy(std::string("\x05\xF0\x00\x00", 4), 4))),
         {W, 0xFFAAAAAA, K}},
        {"1: pairs move from line to line, -1 moves without data",
         1,
         20,
         3,
         "",
         qc::rle_chunk(qc::rle_pair(0x80, 1, "\xF0\x0F") + qc::rle_pair(0x80, -1) +
                       qc::rle_pair(0x81, 1, std::string("\xC0\x00", 2)) + qc::rle_pair(0, 0)),
         {K, K, K, K, W, W, W, W, W, W, W, W, K, K, K, K, W, W, W, W, //
          W, W, W, W, W, W, W, W, W, W, W, W, W, W, W, W, W, W, W, W, //
          W, W, W, W, W, W, W, W, W, W, W, W, W, W, W, W, K, K, W, W}},
        {"1: a skip within the line, and a repeat",
         1,
         40,
         1,
         "",
         qc::rle_chunk(qc::rle_pair(0x80, -1) + qc::rle_pair(1, -2, std::string("\x80\x01", 2)) + qc::rle_pair(0, 0)),
         {W, W, W, W, W, W, W, W, W, W, W, W, W, W, W, W, K, W, W, W,
          W, W, W, W, W, W, W, W, W, W, W, K, K, W, W, W, W, W, W, W}},
        {"1: a line entered far in", 1, 1056, 1, "", qc::rle_chunk(qc::rle_pair(0xC1, 1, std::string("\x80\x01", 2)) + qc::rle_pair(0, 0)),
         [&] {
             // The skip byte 0xC1 is 0x80 for a new line plus 65 units, and 65 times 16 is pixel
             // 1040. The data 0x80 0x01 sets the first and last bit of the unit, so pixels 1040
             // and 1055 turn black and the rest stay white.
             std::vector<uint32_t> row(1056, W);
             row[1040] = row[1055] = K;
             return row;
         }()},
        {"the line range leaves the other lines fresh",
         24,
         2,
         3,
         "",
         qc::rle_chunk(qc::rle_line(1, qc::rle_repeat(2, red)), 1, 1),
         {K, K, R, R, K, K}},
        {"bytes past the chunk are padding",
         24,
         1,
         1,
         "",
         qc::rle_chunk(qc::rle_line(1, qc::rle_copy(red, 3))) + "pad",
         {R}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(decodes(picture("rle ", c.width, c.height, c.depth, c.table, c.payload, c.rgba)));
    }
}

// Each case breaks one rule of the bitstream and names the error it must raise. A new check in the
// decoder that runs earlier than the existing ones can change which message a case gets.
TEST(Animation, CorruptDataFailsWithTheCodecsName)
{
    const std::string red = std::string("\xFF\x00\x00", 3);
    // A complete line for a picture one pixel wide at depth 24: skip byte, a copy of one pixel and
    // the end code. Cases reuse it where the line itself is good and the fault lies around it.
    const std::string line = qc::rle_line(1, qc::rle_copy(red, 3));
    // Limits sit just past what is allowed. At depth 8 and width 5, two units may overhang the
    // line, but a third would start at pixel 8, beyond the width. At depth 16 and width 3, a skip
    // of 5 passes four pixels. A chunk size of 5 is below the six bytes that the size and the
    // header word take, and a size of 8 leaves room for only part of the line range.
    const std::vector<CorruptCase> cases = {
        {"rle: unsupported depth", 12, 4, 4, qc::rle_chunk(line), "unsupported depth 12"},
        {"rle: too short for every line", 24, 4, 100, qc::rle_chunk("\x01\xFF"),
         "the data is too short for the picture"},
        {"rle: chunk past the payload", 24, 1, 1, be32(100) + std::string("\x00\x00\x01\xFF", 4),
         "the data ends early"},
        {"rle: chunk smaller than its header", 24, 1, 1, be32(5) + std::string("\x00\x00\x01\xFF", 4),
         "the chunk size is smaller than its header"},
        {"rle: line range past the picture", 24, 1, 2, qc::rle_chunk(line + line, 1, 2),
         "the lines go past the end of the picture"},
        {"rle: line range cut", 24, 1, 1, be32(8) + std::string("\x00\x08\x00\x00", 4), "the data ends early"},
        {"rle: a line without its end", 24, 2, 1, qc::rle_chunk(std::string("\x01\x01") + red), "the data ends early"},
        {"rle: lines missing", 24, 1, 3, qc::rle_chunk(line + line), "the data ends early"},
        {"rle: a copy past the end of a line", 24, 1, 1, qc::rle_chunk(qc::rle_line(1, qc::rle_copy(red + red, 3))),
         "a run goes past the end of a line"},
        {"rle: a repeat past the end of a line", 24, 3, 1, qc::rle_chunk(qc::rle_line(2, qc::rle_repeat(3, red))),
         "a run goes past the end of a line"},
        {"rle: a unit repeat past the end of a line", 8, 5, 1,
         qc::rle_chunk(qc::rle_line(1, qc::rle_repeat(3, "abcd"))), "a run goes past the end of a line"},
        {"rle: a skip past the end of a line", 16, 3, 1, qc::rle_chunk(qc::rle_line(1, qc::rle_skip(5))),
         "a skip goes outside its line"},
        {"rle: a skip byte of zero opens a line", 24, 3, 1, qc::rle_chunk(qc::rle_line(0, "")),
         "a skip goes outside its line"},
        {"rle: a copy's data cut", 32, 3, 1, qc::rle_chunk(std::string("\x01\x02\x00\x00\x00\x00\x00", 7)),
         "the data ends early"},
        {"rle: depth 1 without its closing code", 1, 16, 1, qc::rle_chunk(qc::rle_pair(0x80, 1, "ab")),
         "the data ends early"},
        {"rle: depth 1 data above the first line", 1, 16, 1,
         qc::rle_chunk(qc::rle_pair(0, 1, "ab") + qc::rle_pair(0, 0)), "a skip goes outside its line"},
        {"rle: depth 1 lines past the picture", 1, 16, 1,
         qc::rle_chunk(qc::rle_pair(0x80, -1) + qc::rle_pair(0x80, -1) + qc::rle_pair(0, 0)),
         "the lines go past the end of the picture"},
        {"rle: depth 1 copy past the end of a line", 1, 17, 1,
         qc::rle_chunk(qc::rle_pair(0x81, 2, "abcd") + qc::rle_pair(0, 0)), "a run goes past the end of a line"},
        // A frame that codes no line is no picture, whatever its size.
        {"rle: an empty payload", 32, 2, 1, "", "the frame draws no line"},
        {"rle: under 8 bytes", 8, 2, 2, std::string("\x00\x00\x00", 3), "the frame draws no line"},
        {"rle: a line range of no lines", 24, 2, 3, qc::rle_chunk("", 1, 0), "the frame draws no line"},
        {"rle: depth 1 closing code at once", 1, 16, 3, qc::rle_chunk(qc::rle_pair(0, 0)) + "pad!",
         "the frame draws no line"},
        // Every line takes two bytes, however few lines a frame codes.
        {"rle: one line of a line range", 24, 1, 100, qc::rle_chunk(line, 0, 1),
         "the data is too short for the picture"},
        {"rle: depth 1, one line of many", 1, 16, 100, qc::rle_chunk(qc::rle_pair(0x80, -1) + qc::rle_pair(0, 0)),
         "the data is too short for the picture"},
        {"rle: depth 1 skip past the end of a line", 1, 16, 1,
         qc::rle_chunk(qc::rle_pair(0x80, -1) + qc::rle_pair(2, -1) + qc::rle_pair(0, 0)),
         "a skip goes outside its line"},
    };
    expect_corrupt_cases("rle ", cases);
}

// Every cut of a good payload fails, without a read past its end.
TEST(Animation, EveryCutOfAPayloadFails)
{
    // The limit of 1 << 24 lets the values use all three colour bytes of depth 24.
    const std::vector<uint32_t> values = shapes(13, 9, 1u << 24, 7);
    expect_every_cut_fails(describe("rle ", 13, 9, 24), qc::rle_encode(24, 13, 9, values), 8, 1);
    // Depth 1 has a bitstream of its own, with skip and code pairs and a closing zero pair instead
    // of an end code for each line, so it is cut separately. `values` only lends its length here,
    // as every pixel is index 1.
    expect_every_cut_fails(describe("rle ", 13, 9, 1),
                           qc::rle_encode(1, 13, 9, std::vector<uint32_t>(values.size(), 1)), 8, 0);
}

TEST(Animation, EveryHostPathGivesThePicture)
{
    static const uint32_t own[4] = {0x203040, 0xFF8000, 0x0080FF, 0xFFFFFF};
    // These depths are all 32 or less, so they can go to rle_shown as they stand, without being
    // reduced to a bit count first.
    for (const auto &[depth, w, h, own_table] : std::vector<std::tuple<int, int, int, bool>>{
             {24, 97, 61, false}, {32, 97, 61, false}, {16, 5, 3, false}, {8, 97, 61, true}, {1, 5, 3, false}}) {
        const std::string table = own_table ? qt::color_table(own, 4) : std::string();
        const auto pal = palette_of("rle ", w, h, depth, table);
        // Depth 8 is held to four values because its row in the list uses the four-entry table. A
        // depth 8 row with the default table would still only draw indices 0 to 3.
        const uint64_t limit = depth == 32 ? 0x100000000ull : depth == 8 ? 4 : 1ull << depth;
        const std::vector<uint32_t> v = shapes(w, h, limit, uint32_t(depth));
        std::vector<uint32_t> expected;
        for (uint32_t value : v)
            expected.push_back(rle_shown(depth, value, pal));
        expect_every_host_path(picture("rle ", w, h, depth, table, qc::rle_encode(depth, w, h, v), expected));
    }
}

// Alpha that is zero everywhere means opaque; any other alpha is kept.
TEST(Animation, AlphaAtDepth32)
{
    // The second line has a skip byte of 3, which passes both pixels, and then ends. It must be
    // present because the chunk has no line range and so has to code every line. Its pixels stay
    // zero and become opaque black, 0xFF000000, once the whole picture is taken as opaque.
    const std::string invisible =
        qc::rle_chunk(qc::rle_line(1, qc::rle_repeat(2, std::string("\x00\x10\x20\x30", 4))) + qc::rle_line(3, ""));
    // One pixel with alpha 1 is enough to keep the alpha of the whole picture: its neighbour stays
    // 0x00102030 and the undrawn second line stays zero.
    const std::string faint = qc::rle_chunk(
        qc::rle_line(1, qc::rle_copy(std::string("\x00\x10\x20\x30\x01\x40\x50\x60", 8), 4)) + qc::rle_line(3, ""));
    const struct {
        const char *name;
        std::string payload;
        std::vector<uint32_t> rgba;
    } cases[] = {
        {"zero everywhere", invisible, {0xFF102030, 0xFF102030, 0xFF000000, 0xFF000000}},
        {"faint", faint, {0x00102030, 0x01405060, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        expect_every_host_path(picture("rle ", 2, 2, 32, {}, c.payload, c.rgba));
    }
}

// Movies written by FFmpeg's encoder, which is lossless: each must give the
// picture FFmpeg was given. It wants widths of multiples of 4 for grey.
TEST(Animation, FFmpegsPayloadsDrawTheirPictures)
{
    if (!have_ffmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    // Of these widths only 96 is a multiple of 4, so it is the one size at which the grey movie is
    // made. Dropping it would leave grey untested here without any failure.
    for (const Size &size : {Size{97, 61}, Size{5, 3}, Size{96, 64}}) {
        const int w = size.width, h = size.height;
        // One set of 32-bit values feeds all four formats, each of which takes the low bits it
        // needs.
        const std::vector<uint32_t> v = shapes(w, h, 0x100000000ull, uint32_t(w));
        std::string rgb, argb, rgb555, grey;
        Picture as_rgb("rle ", w, h, 24), as_argb("rle ", w, h, 32), as_555("rle ", w, h, 16),
            as_grey("rle ", w, h, 40);
        // The flag makes the comparison expect an alpha channel; the other three pictures are
        // opaque.
        as_argb.alpha = true;
        for (uint32_t value : v) {
            rgb += qc::rle_pixel(24, value & 0xFFFFFF);
            // Setting the lowest alpha bit keeps every alpha above zero, 0x00123456 becoming
            // 0x01123456. Were all of them zero, the host would show the picture opaque and the
            // expected values would be wrong. The same bit is set in the expected pixel below.
            argb += qc::rle_pixel(32, value | 0x01000000);
            // The top bit of a 5-5-5 pixel carries no colour, so it is cleared in both the input
            // and the expected value.
            rgb555 += qc::rle_pixel(16, value & 0x7FFF);
            grey += char(value);
            as_rgb.expected.push_back(opaque(value & 0xFFFFFF));
            as_argb.expected.push_back(value | 0x01000000);
            as_555.expected.push_back(expand555(value & 0x7FFF));
            // Multiplying by 0x010101 copies the grey byte into red, green and blue: 0x80 gives
            // 0x808080. White is 0xFF in FFmpeg's input, though the depth 40 table has white at
            // index 0.
            as_grey.expected.push_back(opaque((value & 0xFF) * 0x010101u));
        }
        expect_ffmpeg_draws(rgb, raw_input(size, "rgb24"), "qtrle", "rgb24", as_rgb);
        expect_ffmpeg_draws(argb, raw_input(size, "argb"), "qtrle", "argb", as_argb);
        expect_ffmpeg_draws(rgb555, raw_input(size, "rgb555be"), "qtrle", "rgb555be", as_555);
        // Widths of 97 and 5 are left out here, since the encoder would not take them for grey.
        if (w % 4 == 0)
            expect_ffmpeg_draws(grey, raw_input(size, "gray"), "qtrle", "gray", as_grey);
    }
}

} // namespace
