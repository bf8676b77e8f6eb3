// SPDX-License-Identifier: LGPL-2.1-or-later
// 'rpza' Video: every opcode against pictures whose pixels are known,
// opcodes typed by hand, the chunk length past 16 MiB, corrupt and cut
// bitstreams, and through the host.
#include <algorithm>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

#include "codec-suite.h"
#include "ffmpeg-movies.h"
#include "writer-compressed.h"

using namespace codec_suite;
namespace qc = qtif_compressed;
namespace fm = ffmpeg_movies;

namespace
{

// Decodes 'rpza' payloads and compares the result with pictures worked out beside them. The
// payloads come from the qc encoder, from bytes typed by hand and from FFmpeg, so the decoder is
// not held to the encoder's view alone. Pictures are put together in 4x4 blocks, the unit of the
// stream, and compared in raster order with the five-bit channels widened to eight. The failure
// tests hand over malformed or shortened chunks and expect an error. No test depends on data left
// by another.
TEST(Video, PicturesOfEveryOpcode)
{
    // 97x61, 5x3, 1x30 and 30x2 leave blocks cut at the right or bottom edge, 1x1 shows one pixel
    // of its only block, and 64x64 has whole blocks only.
    const struct {
        int width, height;
    } cases[] = {{97, 61}, {5, 3}, {1, 1}, {1, 30}, {64, 64}, {30, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        std::mt19937 random(uint32_t(c.width * 7 + c.height));
        // Rounded up, so a partly visible block counts: 97 pixels give 25 blocks, the last with
        // one visible column.
        const int across = (c.width + 3) / 4;
        std::vector<uint16_t> pixels(size_t(c.width) * c.height);
        // Declared outside the loops because kind 3 takes over the pair of an earlier block.
        // Starting equal makes the first block draw a fresh pair, whatever its kind.
        uint16_t a = 0, b = 0;
        for (int by = 0; by < (c.height + 3) / 4; by++)
            for (int bx = 0; bx < across; bx++) {
                // Kinds 3, 4 and 5 all end in the default case below; only 3 keeps the old pair.
                const int kind = int(random() % 6);
                // Runs of four-colour blocks share A and B.
                if (kind != 3 || a == b) {
                    a = uint16_t(random() & 0x7FFF);
                    b = uint16_t(random() & 0x7FFF);
                }
                const auto four = qc::rpza_four(a, b);
                for (int y = 0; y < 4; y++)
                    for (int x = 0; x < 4; x++) {
                        const int px = bx * 4 + x, py = by * 4 + y;
                        // `pixels` has no room for hidden columns and rows: without this check a
                        // column past the width would land in the next row, and a row past the
                        // height outside the vector.
                        if (px >= c.width || py >= c.height)
                            continue;
                        uint16_t &p = pixels[size_t(py) * c.width + px];
                        switch (kind) {
                        case 0:
                            p = 0; // skipped
                            break;
                        case 1:
                            p = a; // filled
                            break;
                        case 2:
                            p = uint16_t(random() & 0x7FFF); // sixteen colours
                            break;
                        default:
                            p = four[random() % 4];
                        }
                    }
            }
        // The encoder sees only the pixels, not the kinds, so which opcode a block gets is its own
        // choice.
        const std::string payload = qc::rpza_encode(c.width, c.height, pixels);
        std::vector<uint32_t> expected;
        for (uint16_t pixel : pixels)
            expected.push_back(expand555(pixel));
        EXPECT_TRUE(decodes(picture("rpza", c.width, c.height, 16, {}, payload, expected)));
    }
}

TEST(Video, OpcodesDrawWhatTheySay)
{
    // A is red 31, B blue 31: between them (10, 0, 20) and (20, 0, 10) in
    // five bits, 82 and 165 in eight.
    const uint32_t A = 0xFFFF0000, B = 0xFF0000FF, AB1 = 0xFF5200A5, AB2 = 0xFFA50052, K = 0xFF000000;
    // `ops` is the bare opcode stream, which rpza_chunk() wraps below. `rgba` holds alpha in the
    // top byte, then red, green and blue, for visible pixels in raster order.
    struct Case {
        const char *name;
        int width, height;
        std::string ops;
        std::vector<uint32_t> rgba;
    };
    // Colour i has red i and blue 31 - i: 0x001F, 0x041E, up to 0x3C10. Their top bits are all
    // clear, so the block reads as sixteen colours without an opcode byte; a set bit in the second
    // would make it a four-colour block.
    const std::string sixteen = [] {
        std::string s;
        for (int i = 0; i < 16; i++)
            qtif_writer::put_be16(s, uint16_t(i << 10 | (31 - i)));
        return s;
    }();
    std::vector<uint32_t> sixteen_pixels;
    for (int i = 0; i < 16; i++)
        sixteen_pixels.push_back(expand555(uint32_t(i << 10 | (31 - i))));
    // Two-bit indices run from 0 for B to 3 for A: 0x1B is 00 01 10 11, hence B, AB1, AB2, A. The
    // low five bits of an opcode hold the block count less one, so 0xC1 covers two blocks and 0xBF
    // covers 32, or 128 pixels. The fill 0x0421 is 1 in each channel, which widens to 8. Lengths
    // are passed to std::string because the bytes contain zeros, where a plain literal would end.
    const Case cases[] = {
        {"a single four-colour block: B's top bit marks it",
         4,
         1,
         std::string("\x7C\x00\x80\x1F\x1B\x00\x00\x00", 8),
         {B, AB1, AB2, A}},
        {"four colours for two blocks, cut at the width",
         5,
         2,
         std::string("\xC1\x7C\x00\x00\x1F\xE4\x00\x00\x00\x55\xAA\x00\x00", 13),
         {A, AB2, AB1, B, AB1, B, B, B, B, AB2}},
        {"sixteen colours in raster order", 4, 4, sixteen, sixteen_pixels},
        {"a fill and a skip",
         8,
         1,
         std::string("\xA0\x04\x21\x80", 4),
         {0xFF080808, 0xFF080808, 0xFF080808, 0xFF080808, K, K, K, K}},
        {"a fill of 32 blocks", 128, 1, std::string("\xBF\x7F\xFF", 3), std::vector<uint32_t>(128, 0xFFFFFFFF)},
    };
    for (const Case &c : cases) {
        // QuickTime gives the depth 16, FFmpeg 24.
        for (int depth : {16, 24}) {
            SCOPED_TRACE(testing::Message() << c.name << ", depth " << depth);
            EXPECT_TRUE(decodes(picture("rpza", c.width, c.height, depth, {}, qc::rpza_chunk(c.ops), c.rgba)));
        }
    }
}

// Sixteen-colour blocks, two bytes a pixel, take a 4096x2048 picture past
// 16 MiB, where the chunk's 24-bit length wraps as FFmpeg writes it; padding
// after the chunk still does not count.
TEST(Video, ChunkLengthWrapsPast16MiB)
{
    // 4096 * 2048 * 2 is exactly 2^24, so the four header bytes alone carry the chunk over the
    // limit.
    const int width = 4096, height = 2048;
    // The sum reaches 55276, so the mask is needed: a top bit set in a block's second colour would
    // turn it into a four-colour block.
    auto colour = [](int x, int y) { return uint16_t((x * 7 + y * 13) & 0x7FFF); };
    std::string payload = "\xE1";
    payload.reserve(4 + size_t(width) * height * 2 + 4);
    // Colours go out block by block, four rows of four, as the stream stores them; the expected
    // picture further down is filled row by row.
    for (int by = 0; by < height; by += 4)
        for (int bx = 0; bx < width; bx += 4)
            for (int y = by; y < by + 4; y++)
                for (int x = bx; x < bx + 4; x++)
                    qtif_writer::put_be16(payload, colour(x, y));
    // The 3 stands for the length bytes, not inserted yet; the length counts the whole header.
    const size_t chunk = payload.size() + 3;
    ASSERT_GT(chunk, size_t(1) << 24);
    // Each char() keeps eight bits, so the size 0x1000004 is stored as 00 00 04, which taken
    // literally would be a header with no blocks.
    payload.insert(1, {char(chunk >> 16), char(chunk >> 8), char(chunk)});
    Picture expected("rpza", width, height, 24);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            expected.expected.push_back(expand555(colour(x, y)));
    for (const std::string &padding : {std::string(), std::string(4, '\0')}) {
        SCOPED_TRACE(testing::Message() << padding.size() << " bytes of padding");
        const std::string path =
            write_temp_file("wrapped.qtif", qt::file("rpza", width, height, payload + padding, 24));
        g_autoptr(GError) error = nullptr;
        g_autoptr(GdkPixbuf) got = gdk_pixbuf_new_from_file(path.c_str(), &error);
        // Stops here on failure, since the comparison needs a pixbuf; the message is read only
        // then, when the error has been set.
        ASSERT_NE(got, nullptr) << error->message;
        EXPECT_TRUE(same_picture(expected, got));
    }
}

TEST(Video, CorruptDataFailsWithTheCodecsName)
{
    // Each entry gives name, depth, width, height, payload and the expected reason. 4000x4000 is a
    // million blocks, while 0x9F skips just 32. The header is four bytes, so length 2 is too
    // small, and length 8 exceeds the seven bytes present. 0x81 skips two blocks where the picture
    // has one; 0x80 skips one where it has two. Twenty bytes of 0x01 are a sixteen-colour block
    // short of its 32, and 0xC1 with nine bytes lacks the second block's indices.
    const std::vector<CorruptCase> cases = {
        {"rpza: unsupported depth", 32, 4, 4, qc::rpza_chunk(std::string("\xA0\x00\x00", 3)), "unsupported depth 32"},
        {"rpza: far too short for its size", 16, 4000, 4000, qc::rpza_chunk("\x9F"),
         "the data is too short for the picture"},
        {"rpza: the chunk does not open with 0xE1", 16, 4, 4, std::string("\xE2\x00\x00\x07\xA0\x00\x00", 7),
         "the chunk does not start with 0xE1"},
        {"rpza: length past the payload", 16, 4, 4, std::string("\xE1\x00\x00\x08\xA0\x00\x00", 7),
         "the data ends early"},
        {"rpza: length smaller than its header", 16, 4, 4, std::string("\xE1\x00\x00\x02\xA0\x00\x00", 7),
         "the length is smaller than its header"},
        {"rpza: undefined opcode", 16, 4, 4, qc::rpza_chunk("\xE0"), "an undefined opcode"},
        {"rpza: a skip past the picture", 16, 4, 4, qc::rpza_chunk("\x81"),
         "the blocks go past the end of the picture"},
        {"rpza: blocks missing", 16, 8, 4, qc::rpza_chunk("\x80"), "the data ends early"},
        {"rpza: a sixteen-colour block cut", 16, 4, 4, qc::rpza_chunk(std::string(20, '\x01')), "the data ends early"},
        {"rpza: a four-colour block cut", 16, 4, 4, qc::rpza_chunk(std::string("\x01\x02\x80\x00\x00", 5)),
         "the data ends early"},
        {"rpza: four-colour blocks cut", 16, 8, 4,
         qc::rpza_chunk(std::string("\xC1\x00\x00\x00\x00\x00\x00\x00\x00", 9)), "the data ends early"},
        {"rpza: a fill's colour cut", 16, 4, 4, qc::rpza_chunk("\xA0\x01"), "the data ends early"},
    };
    expect_corrupt_cases("rpza", cases);
}

// Every cut of a good payload fails, without a read past its end.
TEST(Video, EveryCutOfAPayloadFails)
{
    // 13x9 makes 4x3 blocks, with a single visible column at the right and a single row at the
    // bottom, so the cuts also fall inside edge blocks.
    std::vector<uint16_t> colours;
    for (uint32_t v : shapes(13, 9, 1u << 24, 7))
        colours.push_back(uint16_t(v & 0x7FFF));
    expect_every_cut_fails(describe("rpza", 13, 9, 16), qc::rpza_encode(13, 9, colours, true), 4, 0);
}

TEST(Video, EveryHostPathGivesThePicture)
{
    for (const auto &[w, h] : std::vector<std::pair<int, int>>{{97, 61}, {1, 1}}) {
        std::vector<uint16_t> colours;
        std::vector<uint32_t> expected;
        for (uint32_t v : shapes(w, h, 256, 3)) {
            // The multiplication copies v into all three channels: 2 gives 0x0842. Above 31 it
            // carries into the next channel, so 32 gives 0x8420, and the mask leaves 0x0420.
            colours.push_back(uint16_t(v * 0x0421 & 0x7FFF));
            expected.push_back(expand555(colours.back()));
        }
        expect_every_host_path(picture("rpza", w, h, 16, {}, qc::rpza_encode(w, h, colours), expected));
    }
}

// Movies written by FFmpeg's encoder must draw as FFmpeg's own decoder
// draws them. Its encoder corrupts its heap at many sizes; FFmpeg's muxer
// gives 'rpza' the depth 24, where QuickTime writes 16.
TEST(Video, FFmpegsPayloadsDrawTheirPictures)
{
    if (!have_ffmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    for (const Size &size : {Size{5, 3}, Size{96, 64}}) {
        std::string rgb555le;
        // Low byte first, as rgb555le wants; the & 0x7F clears the unused top bit.
        for (uint32_t v : shapes(size.width, size.height, 0x100000000ull, uint32_t(size.width)))
            rgb555le += {char(v), char((v >> 8) & 0x7F)};
        Picture expected("rpza", size.width, size.height, 24);
        // Only the size is set: the colours to match are those of FFmpeg's decoder, not of the
        // source picture.
        expected.expected.resize(size_t(size.width) * size.height);
        expect_ffmpeg_draws(rgb555le, raw_input(size, "rgb555le"), "rpza", "rgb555le", expected, "rgb555be");
    }
}

} // namespace
