// SPDX-License-Identifier: LGPL-2.1-or-later
// 'smc ' Graphics: every opcode family against pictures whose pixels are
// known, opcodes typed by hand, corrupt and cut bitstreams, and through the
// host.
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

// Decodes 'smc ' payloads and compares the result with pictures of palette indices turned into
// colours. This test builds blocks that favour different opcodes, lets the qc encoder choose among
// them, and gathers in one mask the families it used. The next test types the opcodes by hand,
// which pins down bit order, cache slots and repeat rules without the encoder. The remaining tests
// cover malformed and cut chunks, the host's loading paths and FFmpeg's own files.
TEST(Graphics, PicturesOfEveryOpcodeFamily)
{
    static uint32_t own[256];
    // Entry 1 is 0x010203 and entry 2 is 0x020406; only entry 255 exceeds 24 bits and is cut to
    // 0x0100FD. All 256 colours differ, so a wrong index shows.
    for (int i = 0; i < 256; i++)
        own[i] = uint32_t(i * 0x010203) & 0xFFFFFF;
    const struct {
        int width, height;
        bool own_table;
        int colours; // how many indices the picture uses
    } cases[] = {
        {97, 61, false, 256}, {97, 61, true, 6},  {5, 3, false, 3},      {1, 1, false, 256},
        {1, 30, false, 9},    {64, 64, true, 40}, {200, 120, false, 23},
    };
    // Kept outside the loop because the check at the end is on all the pictures together; a small
    // one cannot use every family.
    unsigned families = 0; // a bit for each opcode family the pictures used
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << ", " << c.colours << " colours");
        const std::string table = c.own_table ? qt::color_table(own, 256) : std::string();
        const auto pal = palette_of("smc ", c.width, c.height, 8, table);
        // Blocks of few colours each, some repeated, so that every family turns up.
        std::mt19937 random(uint32_t(c.width * 31 + c.colours));
        std::vector<uint8_t> indices(size_t(c.width) * c.height);
        const int across = (c.width + 3) / 4;
        // The colour sets of all blocks so far, in stream order and across block rows, so that the
        // first block of a row can repeat the last of the row before.
        std::vector<std::vector<uint8_t>> sets;
        for (int by = 0; by < (c.height + 3) / 4; by++)
            for (int bx = 0; bx < across; bx++) {
                const int kind = int(random() % 9);
                std::vector<uint8_t> set;
                // Indexed by `kind`. The two leading ones serve only the very first block, when
                // there is no set to repeat yet.
                static const int sizes[] = {1, 1, 2, 2, 3, 4, 7, 8, 16};
                if (kind < 2 && !sets.empty()) {
                    // Takes the last set or the one before it, matching the repeats of one block
                    // and of two; the min() keeps to the last while there is just one.
                    set = sets[sets.size() - 1 - random() % std::min<size_t>(sets.size(), 2)];
                } else {
                    // Draws may coincide, so the size is an upper limit: sixteen draws from 3
                    // colours leave at most three.
                    for (int k = 0; k < sizes[kind]; k++)
                        set.push_back(uint8_t(random() % c.colours));
                }
                sets.push_back(set);
                // Seeded from the set alone, so a repeated set gives the same sixteen pixels,
                // without which no block would repeat. Hidden pixels draw nothing, so a cut block
                // can differ from a whole one with the same set.
                std::mt19937 pixels(uint32_t(set.size() * 7 + set[0]));
                for (int y = 0; y < 4; y++)
                    for (int x = 0; x < 4; x++)
                        if (bx * 4 + x < c.width && by * 4 + y < c.height)
                            indices[size_t(by * 4 + y) * c.width + bx * 4 + x] = set[pixels() % set.size()];
            }
        // A row of blocks of zeros, which are skipped, and one like the row
        // above; then long runs: of one block, of one colour, of two blocks.
        auto band = [&](int top, auto index) {
            // `index` receives the row within the band, 0 to 3, not the row of the picture.
            for (int y = top; y < top + 4 && y < c.height; y++)
                for (int x = 0; x < c.width; x++)
                    indices[size_t(y) * c.width + x] = uint8_t(index(x, y - top));
        };
        // The second band copies rows 4 to 7 into rows 8 to 11, so it needs all twelve rows, and
        // the random blocks in rows 4 to 7 must already be in place.
        if (c.height >= 12) {
            band(0, [](int, int) { return 0; });
            band(8, [&](int x, int y) { return indices[size_t(y + 4) * c.width + x]; });
        }
        // The bands hold sixteen distinct indices (16 to 31) in each block, then 5 alone, then
        // blocks of 3 and 4 alternating with blocks of 1 and 2. They ignore the case's `colours`,
        // which limits just the random blocks.
        if (c.height >= 24) {
            band(12, [](int x, int y) { return 16 + y * 4 + x % 4; });
            band(16, [](int, int) { return 5; });
            band(20, [](int x, int y) { return (x / 4) % 2 ? 1 + (x + y) % 2 : 3 + (x + y) % 2; });
        }
        const std::string payload = qc::smc_encode(c.width, c.height, indices, &families);
        std::vector<uint32_t> expected;
        for (uint8_t index : indices)
            expected.push_back(opaque(pal[index]));
        EXPECT_TRUE(decodes(picture("smc ", c.width, c.height, 8, table, payload, expected)));
    }
    // Fifteen bits, one for each high nibble from 0x0 to 0xE.
    EXPECT_EQ(families, 0x7FFFu); // all but the undefined 0xF0
}

TEST(Graphics, OpcodesDrawWhatTheySay)
{
    static uint32_t own[256];
    // Entry i is the grey of level i, so a colour in a failure message reads directly as the index
    // drawn.
    for (int i = 0; i < 256; i++)
        own[i] = 0x010101u * uint32_t(i);
    const std::string table = qt::color_table(own, 256);
    auto grey = [](int i) { return opaque(0x010101u * uint32_t(i)); };
    struct Case {
        const char *name;
        int width, height;
        std::string ops;
        // The expected colour at (x, y), computed rather than listed because one picture is 1036
        // pixels wide.
        std::function<uint32_t(int, int)> pixel;
    };
    // 257 pairs fill the cache and wrap to slot 0, which 0x90 then reads.
    std::string wrap;
    // Each round adds one block: 0x80, a pair, and zero flags that pick the first colour, k + 1.
    // char() wraps, so k = 255 stores the pair (0, 1) and k = 256 the pair (1, 2).
    for (int k = 0; k <= 256; k++)
        wrap += std::string("\x80") + char(k + 1) + char(k + 2) + std::string("\x00\x00", 2);
    // All flags set, so both blocks show the second colour of their slot: 2 from slot 0 and 1 from
    // slot 255. With the 257 before them they make 259 blocks, 1036 pixels.
    wrap += std::string("\x90\x00\xFF\xFF\x90\xFF\xFF\xFF", 8);
    const Case cases[] = {
        {"octets: 3-bit indices interleaved over six bytes", 4, 4,
         // Rows 0-1 index 0..7 in order, rows 2-3 index 7..0.
         std::string("\xC0\x0A\x0B\x0C\x0D\x0E\x0F\x10\x11", 9) + std::string("\x05\x36\x97\x78\xFA\xC8", 6),
         [](int x, int y) {
             // Each pair of bytes holds one row in its first three nibbles: 053 is 0 1 2 3, 977 is
             // 4 5 6 7, FAC is 7 6 5 4. The nibbles left over, 6, 8 and 8, form the last row, 3 2
             // 1 0.
             const int k = (y % 2) * 4 + x;
             return opaque(0x010101u * uint32_t(10 + (y < 2 ? k : 7 - k)));
         }},
        {"a cache that wrapped: slot 0 holds the 257th pair, slot 255 the 256th", 1036, 4, wrap,
         [&](int x, int) {
             const int block = x / 4;
             return block < 257 ? grey((block + 1) & 0xFF) : block == 257 ? grey(258 & 0xFF) : grey(257 & 0xFF);
         }},
        {"quads: two bits a pixel, most significant first", 4, 4,
         std::string("\xA0\x01\x02\x03\x04\x1B\x1B\xE4\xE4", 9),
         [&](int x, int y) { return grey(y < 2 ? 1 + x : 4 - x); }},
        {"pairs: 1 picks the second colour; skips leave index 0", 8, 4, std::string("\x80\x05\x06\x80\x01\x00", 6),
         [&](int x, int y) {
             // The flags 0x8001 have only their first and last bits set, which are the top left
             // and bottom right pixels.
             return x >= 4 ? grey(0) : grey(y == 0 && x == 0 ? 6 : y == 3 && x == 3 ? 6 : 5);
         }},
        {"a repeat at the start of a block row copies the whole block above, hidden columns too", 6, 8,
         std::string("\x60\x07\xE0\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10\x20", 20) +
             std::string("\x60\x09", 2),
         [&](int x, int y) {
             // Six pixels are two blocks across, so the literal block at the right shows only its
             // first two columns. The 0x20 then repeats it at the left of the next row, where all
             // four are visible: its first row must read 1 2 3 4, although 3 and 4 were never on
             // screen.
             if (y < 4)
                 return x < 4 ? grey(7) : grey(1 + 4 * y + (x - 4));
             return x < 4 ? grey(1 + 4 * (y - 4) + x) : grey(9);
         }},
        {"repeats of two blocks, counted by the next byte", 20, 4,
         std::string("\x60\x01\x60\x02\x50\x00\x60\x03", 8), // two blocks, then the pair again once
         [&](int x, int) { return x < 16 ? grey(x / 4 % 2 ? 2 : 1) : grey(3); }},
        {"a skip counted by the next byte, then a literal block", 12, 4,
         std::string("\x10\x01\xE0", 3) + std::string(16, '\x09'), [&](int x, int) { return grey(x < 8 ? 0 : 9); }},
        {"bytes past the length are padding", 4, 4, std::string("\x60\x04", 2), [&](int, int) { return grey(4); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> expected;
        for (int y = 0; y < c.height; y++)
            for (int x = 0; x < c.width; x++)
                expected.push_back(c.pixel(x, y));
        std::string payload = qc::smc_chunk(c.ops);
        // Chosen by the case's name: renaming that case would drop the extra bytes. They follow
        // smc_chunk(), so the stored length does not count them.
        if (std::strstr(c.name, "padding"))
            payload += "pad";
        EXPECT_TRUE(decodes(picture("smc ", c.width, c.height, 8, table, payload, expected)));
    }
}

TEST(Graphics, CorruptDataFailsWithTheCodecsName)
{
    // The low nibble of an opcode, or the byte after it, is a count less one: 0x01 skips two
    // blocks where there is one, and 0x70 0x04 fills five where 5x5 has four. The 0xA0 quad fills
    // slot 0 only, so index 1 is still empty. A 12x4 picture has three blocks, so after two fills
    // a repeat of two has room for just one. be32(9) claims more than the six bytes present, and
    // be32(3) is less than the four of the length itself.
    const std::vector<CorruptCase> cases = {
        {"smc: unsupported depth", 16, 4, 4, qc::smc_chunk("\x60\x01"), "unsupported depth 16"},
        {"smc: far too short for its size", 8, 65535, 65535, qc::smc_chunk("\x60\x01"),
         "the data is too short for the picture"},
        {"smc: shorter than its header", 8, 4, 4, std::string("\x00\x00", 2), "the data is too short for the picture"},
        {"smc: length past the payload", 8, 4, 4, be32(9) + "\x60\x01", "the data ends early"},
        {"smc: length smaller than its header", 8, 4, 4, be32(3) + "\x60\x01", "the length is smaller than its header"},
        {"smc: undefined opcode", 8, 4, 4, qc::smc_chunk("\xF0\x01"), "an undefined opcode"},
        {"smc: pair cache index never filled", 8, 4, 4, qc::smc_chunk(std::string("\x90\x00\x00\x00", 4)),
         "a colour cache index was never filled"},
        {"smc: quad cache index past the filled slots", 8, 8, 4,
         qc::smc_chunk(std::string("\xA0\x01\x02\x03\x04\x00\x00\x00\x00\xB0\x01\x00\x00\x00\x00", 15)),
         "a colour cache index was never filled"},
        {"smc: octet cache index never filled", 8, 4, 4,
         qc::smc_chunk(std::string("\xD0\x07", 2) + std::string(6, '\0')), "a colour cache index was never filled"},
        {"smc: a repeat before any block", 8, 4, 4, qc::smc_chunk("\x20"), "a block repeats before any block"},
        {"smc: a repeat of two after one block", 8, 12, 4, qc::smc_chunk("\x60\x01\x40"),
         "a block repeats before any block"},
        {"smc: a skip past the picture", 8, 4, 4, qc::smc_chunk("\x01"), "the blocks go past the end of the picture"},
        {"smc: repeats of two past the picture", 8, 12, 4, qc::smc_chunk("\x60\x01\x60\x02\x40"),
         "the blocks go past the end of the picture"},
        {"smc: a fill past the picture", 8, 5, 5, qc::smc_chunk("\x70\x04\x01"),
         "the blocks go past the end of the picture"},
        {"smc: blocks missing", 8, 8, 4, qc::smc_chunk("\x60\x01"), "the data ends early"},
        {"smc: a block's flags cut", 8, 4, 4, qc::smc_chunk(std::string("\x80\x01\x02\x00", 4)), "the data ends early"},
        {"smc: a literal block cut", 8, 4, 4, qc::smc_chunk("\xE0\x01\x02"), "the data ends early"},
    };
    expect_corrupt_cases("smc ", cases);
}

// Every cut of a good payload fails, without a read past its end.
TEST(Graphics, EveryCutOfAPayloadFails)
{
    // The cast keeps the low byte of each value, so the indices may fall anywhere in the palette.
    std::vector<uint8_t> indices;
    for (uint32_t v : shapes(13, 9, 1u << 24, 7))
        indices.push_back(uint8_t(v));
    expect_every_cut_fails(describe("smc ", 13, 9, 8), qc::smc_encode(13, 9, indices), 4, 0);
}

TEST(Graphics, EveryHostPathGivesThePicture)
{
    for (const auto &[w, h] : std::vector<std::pair<int, int>>{{97, 61}, {1, 1}}) {
        // The values serve both as bytes for the encoder and as palette positions below, which
        // agrees only while they stay under 256, the limit passed here.
        const std::vector<uint32_t> v = shapes(w, h, 256, 3);
        const std::vector<uint8_t> indices(v.begin(), v.end());
        const auto pal = palette_of("smc ", w, h, 8);
        std::vector<uint32_t> expected;
        for (uint32_t index : v)
            expected.push_back(opaque(pal[index]));
        expect_every_host_path(picture("smc ", w, h, 8, {}, qc::smc_encode(w, h, indices), expected));
    }
}

// Movies written by FFmpeg's encoder must draw as FFmpeg's own decoder
// draws them.
TEST(Graphics, FFmpegsPayloadsDrawTheirPictures)
{
    if (!have_ffmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    std::array<uint32_t, 256> palette;
    // The product wraps as unsigned arithmetic. The multiplier is odd, so the low 24 bits differ
    // for all 256 entries and two indices cannot share a colour.
    for (int i = 0; i < 256; i++)
        palette[size_t(i)] = uint32_t(i * 0x9E3779B1u) & 0xFFFFFF;
    for (const Size &size : {Size{97, 61}, Size{5, 3}, Size{96, 64}}) {
        std::vector<uint8_t> indices;
        // Multiples of 11 keep their low byte and the rest fall to 0 to 3, which gives blocks of
        // few colours with scattered others among them.
        for (uint32_t v : shapes(size.width, size.height, 0x100000000ull, uint32_t(size.width)))
            indices.push_back(uint8_t(v % 11 == 0 ? v : v % 4));
        Picture expected("smc ", size.width, size.height, 8);
        expected.expected.resize(indices.size());
        // The BMP carries the palette and the size itself, so no input arguments are needed; the
        // comparison is in RGB, after the palette has been applied.
        expect_ffmpeg_draws(fm::bmp8(size.width, size.height, palette.data(), indices), {}, "smc", "pal8", expected,
                            "rgb24");
    }
}

} // namespace
