// SPDX-License-Identifier: LGPL-2.1-or-later
// What the codec suites share: pictures whose pixels are known, a codec's
// slots driven as the module drives them, every host path a QTIF file
// takes, and FFmpeg's movies as a second opinion.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <vector>

#include "harness.h"
#include "qtif-codec.h"

namespace codec_suite
{

uint32_t next_random(uint32_t &seed);
std::vector<uint32_t> random_colours(int count, uint32_t seed);

// Values with the shapes the compressed codecs care about: long runs, runs
// of zero, two alternating values, noise; `limit` bounds each value.
std::vector<uint32_t> shapes(int width, int height, uint64_t limit, uint32_t seed);

// Colours are 0xAARRGGBB throughout.
inline uint32_t opaque(uint32_t rgb)
{
    return 0xFF000000u | rgb;
}
uint8_t expand5(uint32_t v);
// An x-R5-G5-B5 word, opaque.
uint32_t expand555(uint32_t c);

int depth_bits(int depth);
std::string code_of(const QtifCodec *codec);
std::string bytes_of(std::initializer_list<int> values);

// The depths the module's table gives the codec.
std::vector<int> depths_of(const QtifCodec &codec);

struct Size {
    int width, height;
};

QtifImageDescription describe(const char *codec, int width, int height, int depth, const std::string &table = {},
                              const std::string &extensions = {});

// A canvas whose rows are followed by guard bytes, with an odd rowstride, so
// that a codec writing outside its pixels or assuming a stride shows.
struct Canvas {
    static constexpr int GUARD = 5;
    std::vector<uint8_t> bytes;
    QtifCanvas canvas{};
    int channels;
    uint8_t fill;

    Canvas(int width, int height, bool alpha, uint8_t fill_byte = 0x5A);
    uint32_t pixel(int x, int y) const; // alpha 0xFF on an RGB canvas
    ::testing::AssertionResult guards_intact() const;
    // Alpha is compared only where the canvas has it.
    ::testing::AssertionResult shows(const std::vector<uint32_t> &expected) const;
};

// A QTIF picture and the pixels it must show.
struct Picture {
    std::string codec;
    int width = 0, height = 0, depth = 24;
    std::string table;      // the description's own colour table, or none
    std::string extensions; // the description's atoms after it
    std::string payload;
    std::vector<uint32_t> expected;
    bool alpha = false;

    Picture(std::string code, int w, int h, int bits);
    QtifImageDescription description() const;
    std::string description_bytes() const;
    std::string file() const;
};
std::ostream &operator<<(std::ostream &out, const Picture &p);

// The picture a payload must show, `pixels` raster order; with alpha at
// depth 32.
Picture picture(const char *codec, int width, int height, int depth, const std::string &table,
                const std::string &payload, const std::vector<uint32_t> &pixels);

// The palette a description ends up with, for pictures built from indices.
std::array<uint32_t, 256> palette_of(const char *codec, int width, int height, int depth,
                                     const std::string &table = {});

GdkPixbuf *pixbuf_of(const Picture &p);
::testing::AssertionResult same_picture(const Picture &expected, GdkPixbuf *actual);

// Row codecs: the payload drawn `rows` rows a call, as pieces arrive.
void draw_rows(const QtifCodec &codec, const QtifImageDescription &d, const std::string &payload, Canvas &canvas,
               int rows);
// Checks a row codec's payload, then draws it whole and row by row onto
// canvases with and without alpha; every one must show `expected`.
void expect_rows(const QtifCodec &codec, const QtifImageDescription &d, const std::string &payload,
                 const std::vector<uint32_t> &expected, bool alpha);

// Whole-payload codecs: the payload checked and drawn as the module does it,
// onto a canvas whose contents are junk. An exact copy of the payload, so
// that a read past its end is a finding for the sanitizers.
Loaded decode_whole(const QtifImageDescription &d, const std::string &payload);
::testing::AssertionResult decodes(const Picture &p);

// A description and payload length that check() must accept or refuse.
struct CheckCase {
    int width, height, depth;
    uint64_t payload; // bytes the atom says it holds
    bool accepted;
    bool alpha;
};
void expect_checks(const QtifCodec &codec, const std::vector<CheckCase> &cases);

// Checked and drawn as the module does it, the payload fails with the
// message that names the codec and gives `reason`.
::testing::AssertionResult fails_with(const QtifImageDescription &d, const std::string &payload, const char *reason);

// A payload of a compressed codec that must fail, and why.
struct CorruptCase {
    const char *name;
    int depth, width, height;
    std::string payload;
    const char *reason;
};
// Each case, described with `codec`, fails with its reason.
void expect_corrupt_cases(const char *codec, const std::vector<CorruptCase> &cases);
// A chunk length typed by hand.
std::string be32(uint32_t v);

// Every cut of a good payload from `least` bytes on, but for its last
// `padding`, its chunk's length made to fit (32 bits at the start for 'rle ',
// else the low 24 of 32) so that the codes themselves are judged: each fails
// with an error, and none reads past what it was given.
void expect_every_cut_fails(const QtifImageDescription &d, const std::string &payload, size_t least, size_t padding);

// Every host path a file takes gives the picture: a file load, its size from
// the file's head, a loader fed whole and in pieces (row codecs showing each
// row once its bytes justify the canvas, the others the whole picture at the
// last byte) and a scaled load.
void expect_every_host_path(const Picture &p);

// A QTIF file made of the one-frame movie FFmpeg's encoder `codec` writes
// from `input`: its sample description is an image description, its sample
// the image data; the movie is left at `*movie_path` when asked. Empty, with
// a test failure, when FFmpeg fails.
std::string ffmpeg_qtif(const std::string &name, const std::string &input, const std::vector<std::string> &input_args,
                        const char *codec, const char *pix_fmt, std::string *movie_path = nullptr);
// The file FFmpeg's encoder writes from `input` gives `expected`; with a
// `reference` pixel format ("rgb24" or "rgb555be"), the picture FFmpeg's own
// decoder draws from its movie, for a lossy encoder.
void expect_ffmpeg_draws(const std::string &input, const std::vector<std::string> &input_args, const char *codec,
                         const char *pix_fmt, Picture expected, const char *reference = nullptr);
// The arguments that describe raw input of this size and pixel format.
std::vector<std::string> raw_input(Size size, const char *pix_fmt);
bool have_ffmpeg();

} // namespace codec_suite
