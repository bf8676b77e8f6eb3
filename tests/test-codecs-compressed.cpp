// SPDX-License-Identifier: LGPL-2.1-or-later
// The Animation ('rle '), Graphics ('smc ') and Video ('rpza') decoders:
// slot by slot against pictures whose pixels are known, corrupt bitstreams,
// and through the host library.
#include <array>
#include <cstring>
#include <functional>
#include <random>
#include <tuple>
#include <vector>

#include "ffmpeg-movies.h"
#include "harness.h"
#include "qtif-codec.h"
#include "writer-compressed.h"

namespace qc = qtif_compressed;
namespace fm = ffmpeg_movies;

namespace
{

// A picture as 0xRRGGBBAA per pixel, raster order.
struct Picture {
    // These two fix the length of rgba at width * height. same_picture uses them to index it, so
    // they must not change after construction.
    int width = 0, height = 0;
    // Whether the decoded pixbuf must have an alpha channel, which same_picture checks separately
    // from the pixels. When this is false, the low byte of each entry in rgba must still be 0xFF,
    // because a three-channel pixel is compared as if its alpha were 0xFF.
    bool alpha = false;
    std::vector<uint32_t> rgba;

    // The default fill is transparent black, which can never match a pixbuf without alpha. Callers
    // that pass false for a therefore overwrite the whole of rgba before comparing.
    Picture(int w, int h, bool a, uint32_t fill = 0) : width(w), height(h), alpha(a), rgba(size_t(w) * h, fill) {}
    uint32_t &at(int x, int y) { return rgba[size_t(y) * width + x]; }
};

// The shift drops whatever is in the top byte, so a value that still carries alpha or noise there
// may be passed: 0x80123456 and 0x123456 both give 0x123456FF.
uint32_t opaque(uint32_t rgb)
{
    return (rgb << 8) | 0xFF;
}

// Takes a big-endian-ordered x-R5-G5-B5 word as a number. The masks ignore bit 15, so a marker bit
// there does not change the colour.
uint32_t expand555(uint32_t c)
{
    // Copies the top three of the five bits into the low end, so that 0 stays 0 and 31 becomes
    // 255. In between, 1 gives 8, 16 gives 132 (0x84) and 20 gives 160 | 5 = 165.
    auto e = [](uint32_t v) { return (v << 3) | (v >> 2); };
    return opaque((e((c >> 10) & 0x1F) << 16) | (e((c >> 5) & 0x1F) << 8) | e(c & 0x1F));
}

::testing::AssertionResult same_picture(const Picture &expected, GdkPixbuf *actual)
{
    // Comes first so that a failed decode is reported as such and no getter is called on a null
    // pixbuf.
    if (actual == nullptr)
        return ::testing::AssertionFailure() << "no picture";
    // The loop below runs over the expected size and trusts the pixbuf to hold that many pixels,
    // so a difference in size has to end the comparison here.
    if (gdk_pixbuf_get_width(actual) != expected.width || gdk_pixbuf_get_height(actual) != expected.height)
        return ::testing::AssertionFailure()
               << "size " << gdk_pixbuf_get_width(actual) << "x" << gdk_pixbuf_get_height(actual) << ", expected "
               << expected.width << "x" << expected.height;
    if (bool(gdk_pixbuf_get_has_alpha(actual)) != expected.alpha)
        return ::testing::AssertionFailure() << "alpha channel " << gdk_pixbuf_get_has_alpha(actual);
    // Rows are stepped by the rowstride, since a pixbuf may pad them: a row of 5 RGB pixels has 15
    // bytes of data but commonly takes 16.
    const int channels = gdk_pixbuf_get_n_channels(actual), stride = gdk_pixbuf_get_rowstride(actual);
    const guint8 *pixels = gdk_pixbuf_read_pixels(actual);
    for (int y = 0; y < expected.height; y++)
        for (int x = 0; x < expected.width; x++) {
            const guint8 *p = pixels + y * stride + x * channels;
            // Builds the number byte by byte in memory order R, G, B, A, so the result does not
            // depend on the byte order of the host. A picture of three channels gets 0xFF as its
            // alpha.
            const uint32_t got =
                (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | (channels == 4 ? p[3] : 0xFF);
            const uint32_t want = expected.rgba[size_t(y) * expected.width + x];
            if (got != want) {
                // The first wrong pixel in raster order ends the comparison. Its position and both
                // values are enough to find the code that drew it, where a list of every
                // difference would bury it.
                char text[96];
                g_snprintf(text, sizeof text, "pixel (%d, %d) is %08x, expected %08x", x, y, got, want);
                return ::testing::AssertionFailure() << text;
            }
        }
    return ::testing::AssertionSuccess();
}

// One payload through the codec's slots, as the framework drives them.
struct Decoded {
    // Owned by this struct, and null whenever parsing, the codec lookup, the check or the drawing
    // failed. Tests of corrupt data rely on that.
    GdkPixbuf *pixbuf = nullptr;
    GError *error = nullptr;

    Decoded(const std::string &description, const std::string &payload)
    {
        // Lives for the constructor alone. The parsed size, depth and palette are used by check
        // and draw_whole below and are not kept.
        QtifImageDescription d;
        if (!qtif_description_parse(reinterpret_cast<const guint8 *>(description.data()), description.size(), &d,
                                    &error))
            return;
        // The codec is looked up by the code in the description, as parsed, so a test selects its
        // decoder purely through the description it builds.
        const QtifCodec *codec = qtif_codec_find(d.codec);
        // Both conditions give an ordinary error instead of a crash, so a test that names a codec
        // without a draw_whole slot fails with a readable message.
        if (codec == nullptr || codec->draw_whole == nullptr) {
            g_set_error_literal(&error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED, "not a whole-payload codec");
            return;
        }
        // Filled in by check, and decides whether the pixbuf gets three or four channels. That is
        // why check has to run before the pixbuf is made.
        gboolean has_alpha = FALSE;
        // The codec sees the payload's size before any memory is taken for the picture. A refusal
        // here leaves pixbuf null and error set.
        if (!codec->check(&d, guint32(payload.size()), &has_alpha, &error))
            return;
        pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, has_alpha, 8, d.width, d.height);
        // Undefined on entry: the codec must draw every pixel.
        gdk_pixbuf_fill(pixbuf, 0xA55AA55A);
        // The canvas borrows the pixbuf's own memory and rowstride, so the codec draws straight
        // into the picture and nothing is copied back afterwards.
        QtifCanvas canvas = {gdk_pixbuf_get_pixels(pixbuf), gsize(gdk_pixbuf_get_rowstride(pixbuf)), d.width, d.height,
                             has_alpha};
        // A failed draw may have left some rows drawn and others still holding the fill. The
        // half-made picture is dropped, so that a non-null pixbuf means a complete decode.
        if (!codec->draw_whole(&d, reinterpret_cast<const guint8 *>(payload.data()), payload.size(), &canvas, &error))
            g_clear_object(&pixbuf);
    }
    ~Decoded()
    {
        // Both calls accept a null pointer, so this works for whichever of the two was never set.
        g_clear_object(&pixbuf);
        g_clear_error(&error);
    }
};

// The codec is a four-character code, padded with a space where it is shorter ('rle '). The
// default empty table stands for a description without its own colours; palette_of tells which
// palette the parser then settles on.
std::string describe(const char *codec, int w, int h, int depth, const std::string &table = {})
{
    return qt::image_description(codec, w, h, 0, uint16_t(depth), table);
}

// The do/while makes the macro one statement and gives decoded_ its own scope, so it can be used
// repeatedly in a function. Each argument is evaluated once. The message behind EXPECT_EQ is
// streamed only when the check fails, which is when error is not null and may be dereferenced.
#define EXPECT_DECODES(description, payload, expected)                                                                 \
    do {                                                                                                               \
        Decoded decoded_((description), (payload));                                                                    \
        EXPECT_EQ(decoded_.error, nullptr) << decoded_.error->message;                                                 \
        EXPECT_TRUE(same_picture((expected), decoded_.pixbuf));                                                        \
    } while (0)

// The palette a description ends up with, for pictures built from indices.
std::array<uint32_t, 256> palette_of(const std::string &description)
{
    // Asks the real parser, so the expected colours follow its handling of depth and colour table.
    // If the description does not parse, the result is all zeros and the decode of the same
    // description reports the error.
    QtifImageDescription d;
    std::array<uint32_t, 256> out{};
    if (qtif_description_parse(reinterpret_cast<const guint8 *>(description.data()), description.size(), &d, nullptr))
        std::copy(std::begin(d.palette), std::end(d.palette), out.begin());
    return out;
}

// Values with the shapes the codecs care about: long runs, runs of zero,
// two alternating values, noise; `limit` bounds each value.
std::vector<uint32_t> shapes(int width, int height, uint64_t limit, uint32_t seed)
{
    // The output of mt19937 is fixed by the C++ standard, and plain % is used in place of a
    // distribution, whose results may differ between libraries. A seed therefore gives the same
    // picture everywhere, and a failure can be repeated.
    std::mt19937 random(seed);
    std::vector<uint32_t> v(size_t(width) * height);
    // The limit is 64 bits wide so that 0x100000000 can be passed: a remainder by that leaves the
    // 32-bit number untouched, and every value can turn up. A limit of 0 is not allowed.
    auto pick = [&] { return uint32_t(random() % limit); };
    for (int y = 0; y < height; y++) {
        uint32_t *row = &v[size_t(y) * width];
        // Has no step of its own: x moves on by n at the end of the body, and n is at least 1, so
        // the loop ends.
        for (int x = 0; x < width;) {
            // A run has 1 to 300 pixels but is cut at the end of its row. In wide pictures that is
            // more than a one-byte count can hold, so an encoder has to split runs; narrow ones
            // have runs that reach the row's edge.
            const int n = std::min(width - x, 1 + int(random() % 300));
            // Both are drawn whatever shape follows. With a small limit they may be equal, and the
            // alternating shape then becomes a plain run.
            const uint32_t a = pick(), b = pick();
            switch (random() % 5) {
            case 0: // zeros, which the encoders skip
                std::fill(row + x, row + x + n, 0);
                break;
            case 1:
                std::fill(row + x, row + x + n, a);
                break;
            case 2:
                for (int i = 0; i < n; i++)
                    row[x + i] = i % 2 ? a : b;
                break;
            // Takes two of the five outcomes, 3 and 4, so noise is twice as likely as any other
            // shape.
            default:
                for (int i = 0; i < n; i++)
                    row[x + i] = pick();
            }
            x += n;
        }
    }
    return v;
}

// ---- 'rle ' ---------------------------------------------------------------

// What the stream value of a pixel shows at `depth`; indices through `pal`.
uint32_t rle_shown(int depth, uint32_t v, const std::array<uint32_t, 256> &pal)
{
    // Expects the bits per index, not the description's depth: grey depths 33 to 40 must be
    // reduced to 1 to 8 first, or they would still land in the palette case but with the caller's
    // limit not matching.
    switch (depth) {
    case 16:
        return expand555(v);
    case 24:
        return opaque(v);
    case 32:
        // The stream holds ARGB and Picture holds RGBA, so alpha moves from the top byte to the
        // bottom: 0x80102030 becomes 0x10203080.
        return (v << 8) | (v >> 24);
    default:
        // v indexes a table of 256 entries without a check, so the caller has to keep it below
        // 256.
        return opaque(pal[v]);
    }
}

// The colour of a pixel that no code reaches: transparent black at 32, opaque black at 16 and 24,
// and the colour of index 0 at the indexed depths, which is not black in general. Like rle_shown,
// it takes the reduced depth.
uint32_t rle_fresh(int depth, const std::array<uint32_t, 256> &pal)
{
    return depth == 32 ? 0 : depth == 16 || depth == 24 ? 0x000000FF : opaque(pal[0]);
}

// Encodes random shapes, decodes them, and compares with colours worked out directly from the same
// values. The sizes include widths that do not fill the last unit of a line at the indexed depths,
// such as 97 and 5, and widths of 1.
TEST(Animation, PicturesAtEveryDepth)
{
    // Colours that differ in every channel order, so swapped bytes show. A depth of 1 uses the
    // first two entries and a larger indexed depth all four.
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
        // Depths above 32 are the grey versions of the indexed ones: 33 & 0x1F is 1, 36 gives 4
        // and 40 gives 8. The full depth still goes into the description and the encoder; the
        // reduced one picks limits and colours here.
        const int bits = c.depth > 32 ? c.depth & 0x1F : c.depth;
        // The table has as many entries as the index can reach, up to the four in own: 2 at depth
        // 1, 4 at depths 4 and 8.
        const std::string table = c.own_table ? qt::color_table(own, 1 << std::min(bits, 2)) : std::string();
        const std::string description = describe("rle ", c.width, c.height, c.depth, table);
        // The colours come from the parser, so this test judges the indices and not the palette
        // itself. CodesDrawWhatTheySay writes out colours of the default table by hand.
        const auto pal = palette_of(description);
        // An own table has at most four colours, so the values stay within it even at depth 8.
        // Otherwise the limit is the full range of the depth, and at 32 it needs the 64-bit
        // constant.
        const uint64_t limit = bits == 32 ? 0x100000000ull : c.own_table ? 1u << std::min(bits, 2) : 1ull << bits;
        const std::vector<uint32_t> values = shapes(c.width, c.height, limit, uint32_t(c.depth * 1000 + c.width));
        const std::string payload = qc::rle_encode(c.depth, c.width, c.height, values, c.first, c.count);

        Picture expected(c.width, c.height, c.depth == 32);
        for (int y = 0; y < c.height; y++)
            for (int x = 0; x < c.width; x++) {
                const bool coded = c.first < 0 || (y >= c.first && y < c.first + c.count);
                expected.at(x, y) =
                    coded ? rle_shown(bits, values[size_t(y) * c.width + x], pal) : rle_fresh(bits, pal);
            }
        EXPECT_DECODES(description, payload, expected);
    }
}

// Codes whose effect is written out by hand, beside what they draw.
TEST(Animation, CodesDrawWhatTheySay)
{
    // The expected pixels in this test are written by hand and do not pass through rle_shown, so a
    // mistake shared by the encoder and the decoder would still show here.
    static const uint32_t own[4] = {0x123456, 0xFF0000, 0x00FF00, 0x0000FF};
    // The lengths are given because the literals contain zero bytes. Without them green and blue
    // would be empty strings, since each starts with a zero.
    const std::string red = std::string("\xFF\x00\x00", 3), green = std::string("\x00\xFF\x00", 3),
                      blue = std::string("\x00\x00\xFF", 3);
    struct Case {
        const char *name;
        int depth, width, height;
        std::string table, payload;
        // Must hold width * height entries, since it replaces the whole pixel store of the
        // expected picture.
        std::vector<uint32_t> rgba; // row by row
    };
    // At depth 1 with the default table a set bit shows K and a clear bit W, which is why pixels
    // without data are W there but K at depths 16 and 24.
    const uint32_t K = 0x000000FF, R = 0xFF0000FF, G = 0x00FF00FF, B = 0x0000FFFF, W = 0xFFFFFFFF;
    // Skip counts are one more than the pixels they leave. In the first case the opening byte 3
    // leaves two K pixels, two R follow, a skip of 2 leaves one K, and G and B end the line of
    // seven. A skip of 0 therefore steps back by one, so the next case overwrites its third R with
    // G.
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
         {0, 0x10203080, 0x010203FF}},
        {"16: five bits to eight by replication",
         16,
         3,
         1,
         "",
         qc::rle_chunk(qc::rle_line(1, qc::rle_copy(std::string("\x7F\xFF\x04\x21\xC2\x10", 6), 2))),
         {W, 0x080808FF, 0x848484FF}},
        {"8: four indices a unit, the last unit cut at the width",
         8,
         6,
         2,
         qt::color_table(own, 4),
         qc::rle_chunk(qc::rle_line(1, qc::rle_copy(std::string("\x01\x02\x03\x01\x02\x03\x03\x03", 8), 4)) +
                       qc::rle_line(2, qc::rle_copy(std::string("\x03\x00\x01\x02", 4), 4))),
         {R, G, B, R, G, B, 0x123456FF, 0x123456FF, 0x123456FF, 0x123456FF, B, 0x123456FF}},
        {"4: eight pixels a unit, default table",
         4,
         9,
         1,
         "",
         qc::rle_chunk(qc::rle_line(1, qc::rle_repeat(2, std::string("\x01\x23\x45\x6F", 4)))),
         {W, 0xFCF305FF, 0xFF6402FF, 0xDD0806FF, 0xF20884FF, 0x4600A5FF, 0x0000D4FF, K, W}},
        {"2: sixteen pixels a unit",
         2,
         5,
         1,
         "",
         qc::rle_chunk(qc::rle_line(1, qc::rle_copy(std::string("\x1B\xC0\x00\x00", 4), 4))),
         {W, 0xACACACFF, 0x555555FF, K, K}},
        {"36: grey, white at index 0",
         36,
         3,
         1,
         "",
         qc::rle_chunk(qc::rle_line(1, qc::rle_copy(std::string("\x05\xF0\x00\x00", 4), 4))),
         {W, 0xAAAAAAFF, K}},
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
             // The pair opens with 0xC1: the top bit starts a line and the lower seven bits, 0x41
             // = 65, skip 65 units of 16 pixels, to pixel 1040. The data 0x8001 sets its first and
             // last bit, which are pixels 1040 and 1055, the last of the line.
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
        Picture expected(c.width, c.height, c.depth == 32);
        // Replaces the vector made by the constructor, so the two must have the same length;
        // same_picture indexes it by the picture's size without a check.
        expected.rgba = c.rgba;
        EXPECT_DECODES(describe("rle ", c.width, c.height, c.depth, c.table), c.payload, expected);
    }
}

// ---- 'smc ' ---------------------------------------------------------------

TEST(Graphics, PicturesOfEveryOpcodeFamily)
{
    // Fills the picture block by block from small sets of colours, encodes it, and decodes it
    // again. The mix is chosen so that the encoder has a reason to use each of its opcode
    // families, which the check after the loop confirms.
    static uint32_t own[256];
    // The multiplier is odd, so the low 24 bits differ for all 256 indices and a wrong index
    // cannot show the right colour. The mask matters at the top end, where 255 * 0x010203 needs
    // more than 24 bits.
    for (int i = 0; i < 256; i++)
        own[i] = uint32_t(i * 0x010203) & 0xFFFFFF;
    const struct {
        int width, height;
        bool own_table;
        // Bounds the random blocks. The bands drawn over tall pictures use fixed indices, 0 to 5
        // and 16 to 31, whatever this says.
        int colours; // how many indices the picture uses
    } cases[] = {
        {97, 61, false, 256}, {97, 61, true, 6},  {5, 3, false, 3},      {1, 1, false, 256},
        {1, 30, false, 9},    {64, 64, true, 40}, {200, 120, false, 23},
    };
    // Declared outside the loop and handed to each encode, so the bits gather over all the
    // pictures and no single one has to use every family.
    unsigned families = 0; // a bit for each opcode family the pictures used
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << ", " << c.colours << " colours");
        const std::string description =
            describe("smc ", c.width, c.height, 8, c.own_table ? qt::color_table(own, 256) : std::string());
        const auto pal = palette_of(description);
        // Blocks of few colours each, some repeated, so that every family turns up.
        std::mt19937 random(uint32_t(c.width * 31 + c.colours));
        std::vector<uint8_t> indices(size_t(c.width) * c.height);
        // Rounds up, so a partly visible block at the right edge counts: a width of 97 gives 25
        // blocks, the last showing one column.
        const int across = (c.width + 3) / 4;
        // The colour set of each block so far, in coding order, with reused sets entered again.
        // Its last two entries therefore always belong to the two blocks just before.
        std::vector<std::vector<uint8_t>> sets;
        for (int by = 0; by < (c.height + 3) / 4; by++)
            for (int bx = 0; bx < across; bx++) {
                // Ranges over 0 to 8, one for each entry of sizes. Kinds 0 and 1 reuse an earlier
                // set where there is one; for the first block they fall through to a single
                // colour.
                const int kind = int(random() % 9);
                std::vector<uint8_t> set;
                static const int sizes[] = {1, 1, 2, 2, 3, 4, 7, 8, 16};
                if (kind < 2 && !sets.empty()) {
                    // Goes back one or two blocks, which yields repeats of one block and of
                    // alternating pairs. The min keeps the step at one while there is just a
                    // single earlier set.
                    set = sets[sets.size() - 1 - random() % std::min<size_t>(sets.size(), 2)];
                } else {
                    for (int k = 0; k < sizes[kind]; k++)
                        set.push_back(uint8_t(random() % c.colours));
                }
                sets.push_back(set);
                // Seeded from the set alone, so a reused set is laid out in the same way and gives
                // an identical block, which a repeat opcode needs. Pixels outside the picture draw
                // no number, so a block cut at the right edge is laid out differently from a whole
                // one.
                std::mt19937 pixels(uint32_t(set.size() * 7 + set[0]));
                for (int y = 0; y < 4; y++)
                    for (int x = 0; x < 4; x++)
                        if (bx * 4 + x < c.width && by * 4 + y < c.height)
                            indices[size_t(by * 4 + y) * c.width + bx * 4 + x] = set[pixels() % set.size()];
            }
        // A row of blocks of zeros, which are skipped, and one like the row
        // above; then long runs: of one block, of one colour, of two blocks.
        auto band = [&](int top, auto index) {
            // Overwrites one row of blocks, cut at the bottom of the picture. The callback
            // receives the column of the picture but the row inside the band, 0 to 3.
            for (int y = top; y < top + 4 && y < c.height; y++)
                for (int x = 0; x < c.width; x++)
                    indices[size_t(y) * c.width + x] = uint8_t(index(x, y - top));
        };
        // The bands need the rows they write or read to exist: rows 0 to 11 here and 12 to 23
        // below. Smaller pictures keep their random blocks.
        if (c.height >= 12) {
            band(0, [](int, int) { return 0; });
            // Here y counts inside the band, so y + 4 reads rows 4 to 7, the row of blocks
            // directly above rows 8 to 11.
            band(8, [&](int x, int y) { return indices[size_t(y + 4) * c.width + x]; });
        }
        if (c.height >= 24) {
            // Every block holds the same sixteen different indices, 16 to 31, so the first needs a
            // literal block and the rest can repeat it.
            band(12, [](int x, int y) { return 16 + y * 4 + x % 4; });
            band(16, [](int, int) { return 5; });
            // Even blocks are a checkerboard of 3 and 4, odd ones of 1 and 2, so each block
            // differs from its neighbour and equals the one two back.
            band(20, [](int x, int y) { return (x / 4) % 2 ? 1 + (x + y) % 2 : 3 + (x + y) % 2; });
        }
        const std::string payload = qc::smc_encode(c.width, c.height, indices, &families);
        Picture expected(c.width, c.height, false);
        for (size_t i = 0; i < indices.size(); i++)
            expected.rgba[i] = opaque(pal[indices[i]]);
        EXPECT_DECODES(description, payload, expected);
    }
    // If a change to the pictures or to the encoder stops a family from turning up, this fails,
    // and the decoder's code for that family does not silently go untested.
    EXPECT_EQ(families, 0x7FFFu); // all but the undefined 0xF0
}

TEST(Graphics, OpcodesDrawWhatTheySay)
{
    static uint32_t own[256];
    // Index i shows as the grey level i, so a failure message gives the index directly: a pixel
    // 0A0A0AFF came from index 10.
    for (int i = 0; i < 256; i++)
        own[i] = 0x010101u * uint32_t(i);
    const std::string table = qt::color_table(own, 256);
    auto grey = [](int i) { return opaque(0x010101u * uint32_t(i)); };
    struct Case {
        const char *name;
        int width, height;
        std::string ops;
        // Gives the expected colour at x, y. Several of these capture grey by reference, which
        // works because they are called while this test's locals are alive.
        std::function<uint32_t(int, int)> pixel;
    };
    // 257 pairs fill the cache and wrap to slot 0, which 0x90 then reads.
    std::string wrap;
    // Each step is one block: opcode 0x80, the colours k + 1 and k + 2, and flags of zero, which
    // fill the block with the first colour. The char conversion wraps, so k = 255 uses colours 0
    // and 1, and k = 256 uses 1 and 2.
    for (int k = 0; k <= 256; k++)
        wrap += std::string("\x80") + char(k + 1) + char(k + 2) + std::string("\x00\x00", 2);
    // Two blocks by cache index, with all flag bits set so that the second colour shows. Slot 0
    // gives 258 & 0xFF = 2 and slot 255 gives 257 & 0xFF = 1. With the 257 blocks before them they
    // make 259 blocks, the width of 1036.
    wrap += std::string("\x90\x00\xFF\xFF\x90\xFF\xFF\xFF", 8);
    // In the first case the flag words are 0x0536, 0x9778 and 0xFAC8. The top three digits of the
    // first two make 0x053977, which read three bits at a time is 0 to 7. The top three digits of
    // the third, followed by the last digit of each word, make 0xFAC688, which is 7 down to 0.
    const Case cases[] = {
        {"octets: 3-bit indices interleaved over six bytes", 4, 4,
         // Rows 0-1 index 0..7 in order, rows 2-3 index 7..0.
         std::string("\xC0\x0A\x0B\x0C\x0D\x0E\x0F\x10\x11", 9) + std::string("\x05\x36\x97\x78\xFA\xC8", 6),
         [](int x, int y) {
             const int k = (y % 2) * 4 + x;
             return opaque(0x010101u * uint32_t(10 + (y < 2 ? k : 7 - k)));
         }},
        {"a cache that wrapped: slot 0 holds the 257th pair, slot 255 the 256th", 1036, 4, wrap,
         [&](int x, int) {
             // Blocks 0 to 256 show their own first colour, block + 1, and the last two show what
             // they read from slots 0 and 255.
             const int block = x / 4;
             return block < 257 ? grey((block + 1) & 0xFF) : block == 257 ? grey(258 & 0xFF) : grey(257 & 0xFF);
         }},
        {"quads: two bits a pixel, most significant first", 4, 4,
         std::string("\xA0\x01\x02\x03\x04\x1B\x1B\xE4\xE4", 9),
         [&](int x, int y) { return grey(y < 2 ? 1 + x : 4 - x); }},
        {"pairs: 1 picks the second colour; skips leave index 0", 8, 4, std::string("\x80\x05\x06\x80\x01\x00", 6),
         [&](int x, int y) {
             // The flags 0x8001 have their first and last bit set, which are the top left and
             // bottom right pixels of the first block. They take the second colour, 6, and the
             // other fourteen take 5. The closing 0x00 skips the second block.
             return x >= 4 ? grey(0) : grey(y == 0 && x == 0 ? 6 : y == 3 && x == 3 ? 6 : 5);
         }},
        {"a repeat at the start of a block row copies the whole block above, hidden columns too", 6, 8,
         std::string("\x60\x07\xE0\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10\x20", 20) +
             std::string("\x60\x09", 2),
         [&](int x, int y) {
             // The second block holds 1 to 16, but at a width of 6 just its first two columns can
             // be seen, for instance 1 and 2 in the top row.
             if (y < 4)
                 return x < 4 ? grey(7) : grey(1 + 4 * y + (x - 4));
             // The repeat comes first in its row, so its source is the last block of the row
             // above. All four columns show here, so a decoder that copied from the visible pixels
             // alone would get columns 2 and 3 wrong.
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
        Picture expected(c.width, c.height, false);
        for (int y = 0; y < c.height; y++)
            for (int x = 0; x < c.width; x++)
                expected.at(x, y) = c.pixel(x, y);
        std::string payload = qc::smc_chunk(c.ops);
        // The case's name switches the padding on, so the word must stay in it. The bytes are
        // added after smc_chunk has written its length, which therefore does not cover them.
        if (std::strstr(c.name, "padding"))
            payload += "pad";
        EXPECT_DECODES(describe("smc ", c.width, c.height, 8, table), payload, expected);
    }
}

// ---- 'rpza' ---------------------------------------------------------------

TEST(Video, PicturesOfEveryOpcode)
{
    // Includes sizes with partly visible blocks on the right, at the bottom and on both sides, and
    // a single pixel.
    const struct {
        int width, height;
    } cases[] = {{97, 61}, {5, 3}, {1, 1}, {1, 30}, {64, 64}, {30, 2}};
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height);
        std::mt19937 random(uint32_t(c.width * 7 + c.height));
        const int across = (c.width + 3) / 4;
        std::vector<uint16_t> pixels(size_t(c.width) * c.height);
        // They start out equal so that the first block draws new colours even if it is of kind 3.
        // They live outside the loops because a block of kind 3 carries on with the pair of the
        // block before it.
        uint16_t a = 0, b = 0;
        for (int by = 0; by < (c.height + 3) / 4; by++)
            for (int bx = 0; bx < across; bx++) {
                // Kinds 0 to 2 are a skip, a fill and sixteen colours; 3 to 5 all use four
                // colours. Kind 3 alone keeps the previous A and B, so that one opcode can cover
                // several blocks.
                const int kind = int(random() % 6);
                // Runs of four-colour blocks share A and B.
                if (kind != 3 || a == b) {
                    a = uint16_t(random() & 0x7FFF);
                    b = uint16_t(random() & 0x7FFF);
                }
                // The four colours come from the writer's helper, so that blocks of the default
                // case are ones the encoder can store with an A, a B and two bits a pixel.
                const auto four = qc::rpza_four(a, b);
                for (int y = 0; y < 4; y++)
                    for (int x = 0; x < 4; x++) {
                        const int px = bx * 4 + x, py = by * 4 + y;
                        // Parts of a block outside the picture are not stored. The encoder gets
                        // the visible pixels alone and has to fill in the rest itself.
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
        const std::string payload = qc::rpza_encode(c.width, c.height, pixels);
        Picture expected(c.width, c.height, false);
        for (size_t i = 0; i < pixels.size(); i++)
            expected.rgba[i] = expand555(pixels[i]);
        EXPECT_DECODES(describe("rpza", c.width, c.height, 16), payload, expected);
    }
}

TEST(Video, OpcodesDrawWhatTheySay)
{
    // A is red 31, B blue 31: between them (10, 0, 20) and (20, 0, 10) in
    // five bits, 82 and 165 in eight.
    const uint32_t A = 0xFF0000FF, B = 0x0000FFFF, AB1 = 0x5200A5FF, AB2 = 0xA50052FF, K = 0x000000FF;
    struct Case {
        const char *name;
        int width, height;
        std::string ops;
        std::vector<uint32_t> rgba;
    };
    // The colours keep bit 15 clear, the largest word being 0x3C10. The first byte is then below
    // 0x80, so it is a colour and not an opcode, and the second word lacks the top bit that would
    // mark a four-colour block.
    const std::string sixteen = [] {
        std::string s;
        for (int i = 0; i < 16; i++)
            qtif_writer::put_be16(s, uint16_t(i << 10 | (31 - i)));
        return s;
    }();
    std::vector<uint32_t> sixteen_pixels;
    for (int i = 0; i < 16; i++)
        sixteen_pixels.push_back(expand555(uint32_t(i << 10 | (31 - i))));
    // Index 0 is B and 3 is A. In the first case 0x801F is B with its marker bit, and 0x1B is 00
    // 01 10 11, so the row reads B, AB1, AB2, A. In the second, 0xC1 covers two blocks: 0xE4 gives
    // A, AB2, AB1, B, and the second block shows just its first column, AB1 from 0x55 and AB2 from
    // 0xAA.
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
         {0x080808FF, 0x080808FF, 0x080808FF, 0x080808FF, K, K, K, K}},
        {"a fill of 32 blocks", 128, 1, std::string("\xBF\x7F\xFF", 3), std::vector<uint32_t>(128, 0xFFFFFFFF)},
    };
    for (const Case &c : cases) {
        Picture expected(c.width, c.height, false);
        // The rows beyond the picture's height are absent from rgba, although their index bytes
        // are in the payload; a height of 1 compares the first row of each block.
        expected.rgba = c.rgba;
        // QuickTime gives the depth 16, FFmpeg 24.
        for (int depth : {16, 24}) {
            SCOPED_TRACE(testing::Message() << c.name << ", depth " << depth);
            EXPECT_DECODES(describe("rpza", c.width, c.height, depth), qc::rpza_chunk(c.ops), expected);
        }
    }
}

// Sixteen-colour blocks, two bytes a pixel, take a 4096x2048 picture past
// 16 MiB, where the chunk's 24-bit length wraps as FFmpeg writes it; padding
// after the chunk still does not count.
TEST(Video, ChunkLengthWrapsPast16MiB)
{
    const int width = 4096, height = 2048;
    // The mask keeps bit 15 clear, so each block reads as sixteen plain colours with no opcode
    // byte. That fixes the payload at two bytes a pixel.
    auto colour = [](int x, int y) { return uint16_t((x * 7 + y * 13) & 0x7FFF); };
    // Just the opening byte for now. The length goes in behind it once the size is known.
    std::string payload = "\xE1";
    // Room for the 4 header bytes, the pixels and 4 spare, so that neither the appending nor the
    // later insert moves 16 MiB around.
    payload.reserve(4 + size_t(width) * height * 2 + 4);
    for (int by = 0; by < height; by += 4)
        for (int bx = 0; bx < width; bx += 4)
            for (int y = by; y < by + 4; y++)
                for (int x = bx; x < bx + 4; x++)
                    qtif_writer::put_be16(payload, colour(x, y));
    // The three length bytes are not in yet but count towards the chunk: 1 + 16777216 + 3 =
    // 16777220.
    const size_t chunk = payload.size() + 3;
    // Keeps the test meaningful: with a smaller picture the length would fit its field and nothing
    // would wrap.
    ASSERT_GT(chunk, size_t(1) << 24);
    // 16777220 is 0x1000004, and the conversions keep its low 24 bits, so the field reads 00 00
    // 04. Taken literally that is a chunk of 4 bytes, just the header.
    payload.insert(1, {char(chunk >> 16), char(chunk >> 8), char(chunk)});
    Picture expected(width, height, false);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            expected.at(x, y) = expand555(colour(x, y));
    for (const std::string &padding : {std::string(), std::string(4, '\0')}) {
        SCOPED_TRACE(testing::Message() << padding.size() << " bytes of padding");
        // Goes through a file and the host library, unlike the other tests of this codec above, so
        // the whole path has to cope with a payload of this size.
        const std::string path =
            write_temp_file("wrapped.qtif", qt::file("rpza", width, height, payload + padding, 24));
        GError *error = nullptr;
        g_autoptr(GdkPixbuf) got = gdk_pixbuf_new_from_file(path.c_str(), &error);
        ASSERT_NE(got, nullptr) << error->message;
        EXPECT_TRUE(same_picture(expected, got));
    }
}

// ---- corrupt data -----------------------------------------------------------

TEST(CompressedCodecs, CorruptDataFailsWithTheCodecsName)
{
    const std::string red = std::string("\xFF\x00\x00", 3);
    // Writes a size field by hand where a case needs one that disagrees with its data; rle_chunk
    // and smc_chunk are used where the length should fit.
    auto be32 = [](uint32_t v) {
        std::string s;
        qtif_writer::put_be32(s, v);
        return s;
    };
    // One red pixel, a complete line for a picture of width 1. The cases that use it are wrong in
    // their line range, line count or size, not in the line itself.
    const std::string line = qc::rle_line(1, qc::rle_copy(red, 3));
    const struct {
        const char *name, *codec;
        int depth, width, height;
        // The wrong lengths sit close to the limits. For 'smc ', 9 is declared over 6 bytes
        // present, and 3 is less than the 4 bytes of the length field; for 'rpza', 8 is declared
        // over 7 bytes, and 2 is less than its 4-byte header.
        std::string payload;
        // The tail of the error message, compared in full. A payload refused for a different
        // reason than the one its case describes therefore fails the test.
        const char *reason;
    } cases[] = {
        {"rle: unsupported depth", "rle ", 12, 4, 4, qc::rle_chunk(line), "unsupported depth 12"},
        {"rle: too short for every line", "rle ", 24, 4, 100, qc::rle_chunk("\x01\xFF"),
         "the data is too short for the picture"},
        {"rle: chunk past the payload", "rle ", 24, 1, 1, be32(100) + std::string("\x00\x00\x01\xFF", 4),
         "the data ends early"},
        {"rle: chunk smaller than its header", "rle ", 24, 1, 1, be32(5) + std::string("\x00\x00\x01\xFF", 4),
         "the chunk size is smaller than its header"},
        {"rle: line range past the picture", "rle ", 24, 1, 2, qc::rle_chunk(line + line, 1, 2),
         "the lines go past the end of the picture"},
        {"rle: line range cut", "rle ", 24, 1, 1, be32(8) + std::string("\x00\x08\x00\x00", 4), "the data ends early"},
        {"rle: a line without its end", "rle ", 24, 2, 1, qc::rle_chunk(std::string("\x01\x01") + red),
         "the data ends early"},
        {"rle: lines missing", "rle ", 24, 1, 3, qc::rle_chunk(line + line), "the data ends early"},
        {"rle: a copy past the end of a line", "rle ", 24, 1, 1,
         qc::rle_chunk(qc::rle_line(1, qc::rle_copy(red + red, 3))), "a run goes past the end of a line"},
        {"rle: a repeat past the end of a line", "rle ", 24, 3, 1,
         qc::rle_chunk(qc::rle_line(2, qc::rle_repeat(3, red))), "a run goes past the end of a line"},
        {"rle: a unit repeat past the end of a line", "rle ", 8, 5, 1,
         qc::rle_chunk(qc::rle_line(1, qc::rle_repeat(3, "abcd"))), "a run goes past the end of a line"},
        {"rle: a skip past the end of a line", "rle ", 16, 3, 1, qc::rle_chunk(qc::rle_line(1, qc::rle_skip(5))),
         "a skip goes outside its line"},
        {"rle: a skip byte of zero opens a line", "rle ", 24, 3, 1, qc::rle_chunk(qc::rle_line(0, "")),
         "a skip goes outside its line"},
        {"rle: a copy's data cut", "rle ", 32, 3, 1, qc::rle_chunk(std::string("\x01\x02\x00\x00\x00\x00\x00", 7)),
         "the data ends early"},
        {"rle: depth 1 without its closing code", "rle ", 1, 16, 1, qc::rle_chunk(qc::rle_pair(0x80, 1, "ab")),
         "the data ends early"},
        {"rle: depth 1 data above the first line", "rle ", 1, 16, 1,
         qc::rle_chunk(qc::rle_pair(0, 1, "ab") + qc::rle_pair(0, 0)), "a skip goes outside its line"},
        {"rle: depth 1 lines past the picture", "rle ", 1, 16, 1,
         qc::rle_chunk(qc::rle_pair(0x80, -1) + qc::rle_pair(0x80, -1) + qc::rle_pair(0, 0)),
         "the lines go past the end of the picture"},
        {"rle: depth 1 copy past the end of a line", "rle ", 1, 17, 1,
         qc::rle_chunk(qc::rle_pair(0x81, 2, "abcd") + qc::rle_pair(0, 0)), "a run goes past the end of a line"},
        // A frame that codes no line is no picture, whatever its size.
        {"rle: an empty payload", "rle ", 32, 2, 1, "", "the frame draws no line"},
        {"rle: under 8 bytes", "rle ", 8, 2, 2, std::string("\x00\x00\x00", 3), "the frame draws no line"},
        {"rle: a line range of no lines", "rle ", 24, 2, 3, qc::rle_chunk("", 1, 0), "the frame draws no line"},
        {"rle: depth 1 closing code at once", "rle ", 1, 16, 3, qc::rle_chunk(qc::rle_pair(0, 0)) + "pad!",
         "the frame draws no line"},
        // Every line takes two bytes, however few lines a frame codes.
        {"rle: one line of a line range", "rle ", 24, 1, 100, qc::rle_chunk(line, 0, 1),
         "the data is too short for the picture"},
        {"rle: depth 1, one line of many", "rle ", 1, 16, 100,
         qc::rle_chunk(qc::rle_pair(0x80, -1) + qc::rle_pair(0, 0)), "the data is too short for the picture"},
        {"rle: depth 1 skip past the end of a line", "rle ", 1, 16, 1,
         qc::rle_chunk(qc::rle_pair(0x80, -1) + qc::rle_pair(2, -1) + qc::rle_pair(0, 0)),
         "a skip goes outside its line"},

        {"smc: unsupported depth", "smc ", 16, 4, 4, qc::smc_chunk("\x60\x01"), "unsupported depth 16"},
        {"smc: far too short for its size", "smc ", 8, 65535, 65535, qc::smc_chunk("\x60\x01"),
         "the data is too short for the picture"},
        {"smc: shorter than its header", "smc ", 8, 4, 4, std::string("\x00\x00", 2),
         "the data is too short for the picture"},
        {"smc: length past the payload", "smc ", 8, 4, 4, be32(9) + "\x60\x01", "the data ends early"},
        {"smc: length smaller than its header", "smc ", 8, 4, 4, be32(3) + "\x60\x01",
         "the length is smaller than its header"},
        {"smc: undefined opcode", "smc ", 8, 4, 4, qc::smc_chunk("\xF0\x01"), "an undefined opcode"},
        {"smc: pair cache index never filled", "smc ", 8, 4, 4, qc::smc_chunk(std::string("\x90\x00\x00\x00", 4)),
         "a colour cache index was never filled"},
        {"smc: quad cache index past the filled slots", "smc ", 8, 8, 4,
         qc::smc_chunk(std::string("\xA0\x01\x02\x03\x04\x00\x00\x00\x00\xB0\x01\x00\x00\x00\x00", 15)),
         "a colour cache index was never filled"},
        {"smc: octet cache index never filled", "smc ", 8, 4, 4,
         qc::smc_chunk(std::string("\xD0\x07", 2) + std::string(6, '\0')), "a colour cache index was never filled"},
        {"smc: a repeat before any block", "smc ", 8, 4, 4, qc::smc_chunk("\x20"), "a block repeats before any block"},
        {"smc: a repeat of two after one block", "smc ", 8, 12, 4, qc::smc_chunk("\x60\x01\x40"),
         "a block repeats before any block"},
        {"smc: a skip past the picture", "smc ", 8, 4, 4, qc::smc_chunk("\x01"),
         "the blocks go past the end of the picture"},
        {"smc: repeats of two past the picture", "smc ", 8, 12, 4, qc::smc_chunk("\x60\x01\x60\x02\x40"),
         "the blocks go past the end of the picture"},
        {"smc: a fill past the picture", "smc ", 8, 5, 5, qc::smc_chunk("\x70\x04\x01"),
         "the blocks go past the end of the picture"},
        {"smc: blocks missing", "smc ", 8, 8, 4, qc::smc_chunk("\x60\x01"), "the data ends early"},
        {"smc: a block's flags cut", "smc ", 8, 4, 4, qc::smc_chunk(std::string("\x80\x01\x02\x00", 4)),
         "the data ends early"},
        {"smc: a literal block cut", "smc ", 8, 4, 4, qc::smc_chunk("\xE0\x01\x02"), "the data ends early"},

        {"rpza: unsupported depth", "rpza", 32, 4, 4, qc::rpza_chunk(std::string("\xA0\x00\x00", 3)),
         "unsupported depth 32"},
        {"rpza: far too short for its size", "rpza", 16, 4000, 4000, qc::rpza_chunk("\x9F"),
         "the data is too short for the picture"},
        {"rpza: the chunk does not open with 0xE1", "rpza", 16, 4, 4, std::string("\xE2\x00\x00\x07\xA0\x00\x00", 7),
         "the chunk does not start with 0xE1"},
        {"rpza: length past the payload", "rpza", 16, 4, 4, std::string("\xE1\x00\x00\x08\xA0\x00\x00", 7),
         "the data ends early"},
        {"rpza: length smaller than its header", "rpza", 16, 4, 4, std::string("\xE1\x00\x00\x02\xA0\x00\x00", 7),
         "the length is smaller than its header"},
        {"rpza: undefined opcode", "rpza", 16, 4, 4, qc::rpza_chunk("\xE0"), "an undefined opcode"},
        {"rpza: a skip past the picture", "rpza", 16, 4, 4, qc::rpza_chunk("\x81"),
         "the blocks go past the end of the picture"},
        {"rpza: blocks missing", "rpza", 16, 8, 4, qc::rpza_chunk("\x80"), "the data ends early"},
        {"rpza: a sixteen-colour block cut", "rpza", 16, 4, 4, qc::rpza_chunk(std::string(20, '\x01')),
         "the data ends early"},
        {"rpza: a four-colour block cut", "rpza", 16, 4, 4, qc::rpza_chunk(std::string("\x01\x02\x80\x00\x00", 5)),
         "the data ends early"},
        {"rpza: four-colour blocks cut", "rpza", 16, 8, 4,
         qc::rpza_chunk(std::string("\xC1\x00\x00\x00\x00\x00\x00\x00\x00", 9)), "the data ends early"},
        {"rpza: a fill's colour cut", "rpza", 16, 4, 4, qc::rpza_chunk("\xA0\x01"), "the data ends early"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Built directly and not through EXPECT_DECODES, since here an error is the expected
        // result.
        Decoded decoded(describe(c.codec, c.width, c.height, c.depth), c.payload);
        EXPECT_EQ(decoded.pixbuf, nullptr);
        const char *name = std::strcmp(c.codec, "rle ") == 0   ? "Animation"
                           : std::strcmp(c.codec, "smc ") == 0 ? "Graphics"
                                                               : "Video";
        // For example: Corrupt QTIF Animation ('rle ') data: the data ends early. The domain and
        // the code are checked along with the text.
        const std::string message = std::string("Corrupt QTIF ") + name + " ('" + c.codec + "') data: " + c.reason;
        EXPECT_TRUE(has_error(decoded.error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, message.c_str()));
    }
}

// Every cut of a good payload, its length field made to fit so that the
// codes themselves are judged: each fails with an error, and none reads past
// what it was given (the sanitizer builds check that).
TEST(CompressedCodecs, EveryCutOfAPayloadFails)
{
    // The same 117 values feed all three codecs, cut down to each one's range: the low 8 bits for
    // indices and the low 15 for colours.
    const std::vector<uint32_t> values = shapes(13, 9, 1u << 24, 7);
    std::vector<uint8_t> indices;
    std::vector<uint16_t> colours;
    for (uint32_t v : values) {
        indices.push_back(uint8_t(v));
        colours.push_back(uint16_t(v & 0x7FFF));
    }
    const struct {
        std::string description, payload;
        // The starting length is at least 4, so the size field patched below lies wholly inside
        // the cut. For 'rle ' the last byte of the payload is not needed to draw the picture, so
        // the cut that drops just that byte is left out.
        size_t least, padding; // the shortest cut judged; bytes no code needs
    } cases[] = {
        {describe("rle ", 13, 9, 24), qc::rle_encode(24, 13, 9, values), 8, 1},
        {describe("rle ", 13, 9, 1), qc::rle_encode(1, 13, 9, std::vector<uint32_t>(values.size(), 1)), 8, 0},
        {describe("smc ", 13, 9, 8), qc::smc_encode(13, 9, indices), 4, 0},
        {describe("rpza", 13, 9, 16), qc::rpza_encode(13, 9, colours, true), 4, 0},
    };
    for (const auto &c : cases) {
        // A description holds its own size in the first four bytes and the codec's code in the
        // next four.
        SCOPED_TRACE(c.description.substr(4, 4));
        // Stops short of the full payload, which would decode without an error.
        for (size_t n = c.least; n < c.payload.size() - c.padding; n++) {
            std::string cut = c.payload.substr(0, n);
            // Rewrites the size so that the cut agrees with itself; otherwise the length check
            // would refuse each one before any code was read. 'rle ' has four bytes of size at the
            // start, the other two have three bytes behind their first one.
            if (c.description.compare(4, 4, "rle ") == 0)
                cut.replace(0, 4, std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)});
            else
                cut.replace(1, 3, std::string{char(n >> 16), char(n >> 8), char(n)});
            Decoded decoded(c.description, cut);
            // Just the presence of an error is checked, because the reason depends on where the
            // cut falls.
            EXPECT_NE(decoded.error, nullptr) << n << " of " << c.payload.size() << " bytes";
        }
    }
}

// ---- through the host ---------------------------------------------------------

// A QTIF file and the picture it holds.
struct HostPicture {
    // The name labels failures; file holds a complete QTIF file, ready to be written out or fed to
    // a loader.
    std::string name, file;
    Picture picture;
};

// Pairs each file with a picture worked out from the same values without decoding, so the tests
// that use these check the host's result against something independent of the decoders.
std::vector<HostPicture> host_pictures()
{
    std::vector<HostPicture> out;
    static const uint32_t own[4] = {0x203040, 0xFF8000, 0x0080FF, 0xFFFFFF};
    for (const auto &[depth, w, h, table] : std::vector<std::tuple<int, int, int, bool>>{
             {24, 97, 61, false}, {32, 97, 61, false}, {16, 5, 3, false}, {8, 97, 61, true}, {1, 5, 3, false}}) {
        const std::string t = table ? qt::color_table(own, 4) : std::string();
        // Used to look up the palette. The file below gets its own description from qt::file, so
        // depth and table must be the same in both or the expected colours would be wrong.
        const std::string description = describe("rle ", w, h, depth, t);
        const auto pal = palette_of(description);
        // At depth 8 the own table has four colours, so the indices stop at 3. The other depths
        // use their full range: 2 values at depth 1, 65536 at 16.
        const uint64_t limit = depth == 32 ? 0x100000000ull : depth == 8 ? 4 : 1ull << depth;
        const std::vector<uint32_t> v = shapes(w, h, limit, uint32_t(depth));
        Picture p(w, h, depth == 32);
        for (size_t i = 0; i < v.size(); i++)
            p.rgba[i] = rle_shown(depth, v[i], pal);
        out.push_back({"rle depth " + std::to_string(depth),
                       qt::file("rle ", w, h, qc::rle_encode(depth, w, h, v), uint16_t(depth), t), p});
    }
    for (const auto &[w, h] : std::vector<std::pair<int, int>>{{97, 61}, {1, 1}}) {
        const std::vector<uint32_t> v = shapes(w, h, 256, 3);
        // Narrowing loses nothing, since the limit above was 256.
        const std::vector<uint8_t> indices(v.begin(), v.end());
        const auto pal = palette_of(describe("smc ", w, h, 8));
        Picture p(w, h, false);
        for (size_t i = 0; i < v.size(); i++)
            p.rgba[i] = opaque(pal[v[i]]);
        out.push_back({"smc " + std::to_string(w), qt::file("smc ", w, h, qc::smc_encode(w, h, indices), 8), p});
        std::vector<uint16_t> colours;
        Picture q(w, h, false);
        for (size_t i = 0; i < v.size(); i++) {
            // Multiplying by 0x0421 puts the value into all three colour fields, so 1 becomes
            // 0x0421, a dark grey. From 32 up it spills into the next field and gives other
            // colours. The mask then clears bit 15.
            colours.push_back(uint16_t(v[i] * 0x0421 & 0x7FFF));
            q.rgba[i] = expand555(colours.back());
        }
        out.push_back({"rpza " + std::to_string(w), qt::file("rpza", w, h, qc::rpza_encode(w, h, colours), 16), q});
    }
    return out;
}

// Counts a loader's signals. Its address is passed as the signals' user data, so an instance must
// stay alive for as long as its loader can emit.
struct Heard {
    int sizes = 0, prepared = 0, updates = 0, width = 0, height = 0;
    // Static, because GObject calls it as a plain C function. The size is kept as well as counted,
    // so the test can compare it with the picture's.
    static void on_size(GdkPixbufLoader *, gint w, gint h, gpointer data)
    {
        auto *heard = static_cast<Heard *>(data);
        heard->sizes++;
        heard->width = w;
        heard->height = h;
    }
    static void on_prepared(GdkPixbufLoader *, gpointer data) { static_cast<Heard *>(data)->prepared++; }
    static void on_updated(GdkPixbufLoader *, gint, gint, gint, gint, gpointer data)
    {
        static_cast<Heard *>(data)->updates++;
    }
};

TEST(Host, EveryPathGivesThePicture)
{
    for (const HostPicture &hp : host_pictures()) {
        SCOPED_TRACE(hp.name);
        const Picture &p = hp.picture;
        const std::string path = write_temp_file("compressed.qtif", hp.file);
        GError *error = nullptr;
        g_autoptr(GdkPixbuf) from_file = gdk_pixbuf_new_from_file(path.c_str(), &error);
        ASSERT_NE(from_file, nullptr) << error->message;
        EXPECT_TRUE(same_picture(p, from_file));

        // Asks for the format and size without loading the picture. The returned format belongs to
        // the library and is not freed, but its name is a new string and is.
        int width = 0, height = 0;
        GdkPixbufFormat *format = gdk_pixbuf_get_file_info(path.c_str(), &width, &height);
        ASSERT_NE(format, nullptr);
        g_autofree gchar *format_name = gdk_pixbuf_format_get_name(format);
        EXPECT_STREQ(format_name, "qtif");
        EXPECT_EQ(width, p.width);
        EXPECT_EQ(height, p.height);

        // Single bytes and sevens split header fields and codes at awkward places, 4096 is an
        // ordinary read size, and the last gives the file in one write.
        for (size_t piece : {size_t(1), size_t(7), size_t(4096), hp.file.size()}) {
            SCOPED_TRACE(testing::Message() << "pieces of " << piece);
            // Naming the type skips the detection by content, so even the one-byte writes go
            // straight to this loader. Detection is covered by the loads from a file above.
            g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new_with_type("qtif", nullptr);
            Heard heard;
            g_signal_connect(loader, "size-prepared", G_CALLBACK(Heard::on_size), &heard);
            g_signal_connect(loader, "area-prepared", G_CALLBACK(Heard::on_prepared), &heard);
            g_signal_connect(loader, "area-updated", G_CALLBACK(Heard::on_updated), &heard);
            // The check at the top of the body runs before each write, the last included, so an
            // update is allowed from the final write on and no earlier.
            for (size_t at = 0; at < hp.file.size(); at += piece) {
                // The picture is shown once its last byte is in, not before.
                EXPECT_EQ(heard.updates, 0) << at << " bytes in";
                ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar *>(hp.file.data() + at),
                                                    std::min(piece, hp.file.size() - at), &error))
                    << error->message;
            }
            // Must come before the checks below: closing ends the load and reports anything still
            // wrong with it.
            ASSERT_TRUE(gdk_pixbuf_loader_close(loader, &error)) << error->message;
            // The pixbuf belongs to the loader and is borrowed here, so it is not released.
            EXPECT_TRUE(same_picture(p, gdk_pixbuf_loader_get_pixbuf(loader)));
            EXPECT_EQ(heard.sizes, 1);
            EXPECT_EQ(heard.width, p.width);
            EXPECT_EQ(heard.height, p.height);
            EXPECT_EQ(heard.prepared, 1);
            // The number of updates is left open, since a picture may be announced in one piece or
            // several; the size and the pixbuf are announced once.
            EXPECT_GE(heard.updates, 1);
        }
    }
}

// Alpha that is zero everywhere means opaque; any other alpha is kept.
TEST(Host, AnimationAlphaAtDepth32)
{
    // Two pixels of alpha 0 on the first line; the second line opens with a skip byte of 3, which
    // leaves both of its pixels undrawn. Every alpha in the picture is then zero.
    const std::string invisible =
        qc::rle_chunk(qc::rle_line(1, qc::rle_repeat(2, std::string("\x00\x10\x20\x30", 4))) + qc::rle_line(3, ""));
    // Differs in that one pixel has an alpha of 1. That single value is enough to keep the zero
    // alphas of the other three as they are.
    const std::string faint = qc::rle_chunk(
        qc::rle_line(1, qc::rle_copy(std::string("\x00\x10\x20\x30\x01\x40\x50\x60", 8), 4)) + qc::rle_line(3, ""));
    const struct {
        const char *name;
        std::string payload;
        std::vector<uint32_t> rgba;
    } cases[] = {
        {"zero everywhere", invisible, {0x102030FF, 0x102030FF, 0x000000FF, 0x000000FF}},
        {"faint", faint, {0x10203000, 0x40506001, 0, 0}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Both cases expect an alpha channel. Where zero means opaque, the channel stays and its
        // bytes become 0xFF, also in the pixels that no code drew.
        Picture expected(2, 2, true);
        expected.rgba = c.rgba;
        GError *error = nullptr;
        g_autoptr(GdkPixbuf) got = gdk_pixbuf_new_from_file(
            write_temp_file("alpha.qtif", qt::file("rle ", 2, 2, c.payload, 32)).c_str(), &error);
        ASSERT_NE(got, nullptr) << error->message;
        EXPECT_TRUE(same_picture(expected, got));
    }
}

// ---- FFmpeg as a second opinion -------------------------------------------------

// Movies written by FFmpeg's encoders: their sample description and sample
// make a QTIF file. Animation is lossless, so it must give the picture
// FFmpeg was given; Graphics and Video must match FFmpeg's own decoding.
TEST(FFmpeg, ItsPayloadsDrawTheirPictures)
{
    // Searches the PATH. Without the program the test is skipped, not failed, so the suite also
    // runs on machines that lack it.
    g_autofree gchar *found = g_find_program_in_path("ffmpeg");
    if (found == nullptr)
        GTEST_SKIP() << "ffmpeg is not installed";
    struct Case {
        std::string name, input;
        std::vector<std::string> input_args;
        const char *codec, *pix_fmt;
        int width, height;
        // For cases with a reference this supplies just the size and the alpha flag; its pixels
        // are overwritten by FFmpeg's decoding.
        Picture expected;      // the source picture, for the lossless codec
        const char *reference; // else FFmpeg's decoding to this pixel format
    };
    std::vector<Case> cases;
    // Sizes its encoders take: qtrle wants widths of multiples of 4 for grey,
    // and its rpza encoder corrupts its heap at many sizes.
    for (const auto &[w, h] : std::vector<std::pair<int, int>>{{97, 61}, {5, 3}, {96, 64}}) {
        const std::string dims = std::to_string(w) + "x" + std::to_string(h);
        // Full 32-bit noise and runs, from which each pixel format below takes the bits it needs,
        // so all the inputs at one size have the same structure.
        const std::vector<uint32_t> v = shapes(w, h, 0x100000000ull, uint32_t(w));
        std::string rgb, argb, rgb555, rgb555le, grey;
        Picture as_rgb(w, h, false), as_argb(w, h, true), as_555(w, h, false), as_grey(w, h, false);
        for (size_t i = 0; i < v.size(); i++) {
            rgb += qc::rle_pixel(24, v[i] & 0xFFFFFF);
            // Setting the lowest alpha bit keeps any alpha from being zero, so the rule that an
            // all-zero alpha means opaque cannot come into play.
            argb += qc::rle_pixel(32, v[i] | 0x01000000);
            rgb555 += qc::rle_pixel(16, v[i] & 0x7FFF);
            // The same 15-bit colour as above with its low byte first, the order that the rgb555le
            // input for 'rpza' needs.
            rgb555le += {char(v[i]), char((v[i] >> 8) & 0x7F)};
            grey += char(v[i]);
            as_rgb.rgba[i] = opaque(v[i] & 0xFFFFFF);
            // The empty palette is never read, because depth 32 does not look colours up.
            as_argb.rgba[i] = rle_shown(32, v[i] | 0x01000000, {});
            as_555.rgba[i] = expand555(v[i] & 0x7FFF);
            as_grey.rgba[i] = opaque((v[i] & 0xFF) * 0x010101u);
        }
        auto raw = [&](const char *format) {
            return std::vector<std::string>{"-f", "rawvideo", "-s", dims, "-pix_fmt", format};
        };
        cases.push_back({"qtrle rgb24 " + dims, rgb, raw("rgb24"), "qtrle", "rgb24", w, h, as_rgb, nullptr});
        cases.push_back({"qtrle argb " + dims, argb, raw("argb"), "qtrle", "argb", w, h, as_argb, nullptr});
        cases.push_back({"qtrle rgb555 " + dims, rgb555, raw("rgb555be"), "qtrle", "rgb555be", w, h, as_555, nullptr});
        if (w % 4 == 0)
            cases.push_back({"qtrle gray " + dims, grey, raw("gray"), "qtrle", "gray", w, h, as_grey, nullptr});
        std::array<uint32_t, 256> palette;
        // The product wraps as an unsigned number, and its odd multiplier keeps the low 24 bits
        // different for all 256 entries, so no two indices share a colour.
        for (int i = 0; i < 256; i++)
            palette[size_t(i)] = uint32_t(i * 0x9E3779B1u) & 0xFFFFFF;
        std::vector<uint8_t> indices;
        Picture as_indexed(w, h, false);
        for (size_t i = 0; i < v.size(); i++) {
            // Most pixels use indices 0 to 3, and those whose value divides by 11 may use any.
            // Blocks thus range from one colour to several, which gives the encoder different
            // opcodes to choose from.
            indices.push_back(uint8_t(v[i] % 11 == 0 ? v[i] : v[i] % 4));
            as_indexed.rgba[i] = opaque(palette[indices.back()]);
        }
        cases.push_back(
            {"smc " + dims, fm::bmp8(w, h, palette.data(), indices), {}, "smc", "pal8", w, h, as_indexed, "rgb24"});
        // Of the sizes above, 5x3 and 96x64 qualify and 97x61 does not.
        if (w % 4 == 0 || w < 8)
            cases.push_back({"rpza " + dims, rgb555le, raw("rgb555le"), "rpza", "rgb555le", w, h, as_555, "rgb555be"});
    }
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The movie's file is created first, so that its path exists to hand to FFmpeg; the second
        // run below reads the movie back from it.
        const std::string in = write_temp_file("ffmpeg.in", c.input), movie_path = write_temp_file("ffmpeg.mov", "");
        std::vector<std::string> args = c.input_args;
        // Output options have to follow the input, so they are appended to the input's own
        // arguments. A single frame is encoded, since a QTIF file holds one picture.
        args.insert(args.end(), {"-i", in, "-frames:v", "1", "-c:v", c.codec, "-pix_fmt", c.pix_fmt, "-f", "mov"});
        std::string complaint;
        const std::string movie = fm::run(args, movie_path, complaint);
        // These are views and own no bytes, so movie must stay alive until the file has been put
        // together.
        std::string_view described, mdat;
        ASSERT_TRUE(fm::description_and_sample(movie, described, mdat)) << complaint;
        // FFmpeg's muxer gives 'rpza' the depth 24, where QuickTime writes 16.
        const std::string description(described);
        // The sample description and the sample go in unchanged, so the decoder sees FFmpeg's own
        // depth, size and data, not a version made by the test writers.
        const std::string file = qt::atom("idsc", description) + qt::atom("idat", mdat);
        Picture expected = c.expected;
        if (c.reference != nullptr) {
            const std::string decoded = fm::run({"-i", movie_path, "-f", "rawvideo", "-pix_fmt", c.reference},
                                                write_temp_file("ffmpeg.out", ""), complaint);
            // rgb24 takes three bytes a pixel and rgb555be two, so 96x64 gives 18432 or 12288. The
            // loop below reads by pixel number without a check and depends on this one.
            ASSERT_EQ(decoded.size(), size_t(c.width) * c.height * (std::strcmp(c.reference, "rgb24") == 0 ? 3 : 2))
                << complaint;
            for (size_t i = 0; i < expected.rgba.size(); i++) {
                const auto *p = reinterpret_cast<const uint8_t *>(decoded.data());
                expected.rgba[i] = std::strcmp(c.reference, "rgb24") == 0
                                       ? opaque(uint32_t(p[3 * i]) << 16 | uint32_t(p[3 * i + 1]) << 8 | p[3 * i + 2])
                                       : expand555(uint32_t(p[2 * i]) << 8 | p[2 * i + 1]);
            }
        }
        GError *error = nullptr;
        g_autoptr(GdkPixbuf) got = gdk_pixbuf_new_from_file(write_temp_file("ffmpeg.qtif", file).c_str(), &error);
        ASSERT_NE(got, nullptr) << error->message;
        EXPECT_TRUE(same_picture(expected, got));
    }
}

} // namespace
