// SPDX-License-Identifier: LGPL-2.1-or-later
// 4:2:2 Y'CbCr ('2vuy', 'yuv2', 'yuvs'): every byte order, matrix and range
// against a floating-point reference, the row strides writers use, and
// through the host.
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

TEST(Yuv, RefusesShortPayloads)
{
    // Four bytes a pair, odd widths rounded up to a pair; any depth.
    expect_checks(qtif_codec_2vuy, {{5, 3, 24, 36, true, false}, {5, 3, 24, 35, false, false}});
    expect_checks(qtif_codec_yuv2, {{1, 1, 24, 4, true, false},
                                    {1, 1, 16, 3, false, false},
                                    {1, 1, 0, 4, true, false},
                                    {65535, 65535, 24, 0xFFFFFFFFu, false, false}});
}

TEST(Yuv, EveryHostPathGivesThePicture)
{
    for (const Picture &p : {yuv_picture(qtif_codec_2vuy, {97, 61}), yuv_picture(qtif_codec_yuv2, {5, 3}),
                             yuv_picture(qtif_codec_yuvs, {17, 5}, 40, BT709)})
        expect_every_host_path(p);
}

// FFmpeg's muxer writes 4:2:2 as it is given, so that only the layout is
// FFmpeg's: uyvy422 as '2vuy', yuyv422 as 'yuvs'.
TEST(Yuv, FFmpegsPayloadsDrawTheirPictures)
{
    if (!have_ffmpeg())
        GTEST_SKIP() << "ffmpeg is not installed";
    for (const Size &size : {Size{97, 61}, Size{5, 3}}) {
        for (const auto &[codec, pix_fmt] : {std::pair{&qtif_codec_2vuy, "uyvy422"}, {&qtif_codec_yuvs, "yuyv422"}}) {
            SCOPED_TRACE(testing::Message() << pix_fmt << " " << size.width << "x" << size.height);
            const Picture p = yuv_picture(*codec, size);
            const std::string file = ffmpeg_qtif(pix_fmt, p.payload, raw_input(size, pix_fmt), "rawvideo", pix_fmt);
            ASSERT_FALSE(file.empty());
            g_autoptr(GError) error = nullptr;
            g_autoptr(GdkPixbuf) got =
                gdk_pixbuf_new_from_file(write_temp_file(std::string(pix_fmt) + ".qtif", file).c_str(), &error);
            ASSERT_NE(got, nullptr) << error->message;
            EXPECT_TRUE(same_picture(p, got));
        }
    }
}

} // namespace
