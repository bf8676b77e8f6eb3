// SPDX-License-Identifier: LGPL-2.1-or-later
// The hostile table's rows.
#include "hostile-table.h"

#include <tuple>

#include "harness.h"
#include "qtif-atom-walk.h"
#include "writer-compressed.h"
#include "writer-uncompressed.h"

namespace qc = qtif_compressed;
namespace uw = writer_uncompressed;

namespace
{

// The description's big-endian 16-bit field at `at`, replaced.
std::string with_field(std::string description, size_t at, uint16_t value)
{
    description[at] = char(value >> 8);
    description[at + 1] = char(value);
    return description;
}

// Descriptions and payloads that the module's own codecs must refuse. Each
// codec refuses a payload that cannot hold the claimed size before the
// picture is allocated: the error says so, not that memory ran out.
void own_codec_cases(std::vector<Case> &cases)
{
    constexpr int W = 5, H = 3;
    std::vector<uint32_t> rgb, indices;
    std::vector<uint16_t> colours;
    for (uint32_t i = 0; i < W * H; i++) {
        rgb.push_back(i * 0x112233u & 0xFFFFFF);
        indices.push_back(i % 2);
        colours.push_back(uint16_t(i * 0x0421u & 0x7FFF));
    }
    const std::vector<uint8_t> index_bytes(indices.begin(), indices.end());
    const std::string raw = uw::raw(W, H, 24, rgb), raw8 = uw::raw(W, H, 8, indices);
    const std::string rle = qc::rle_encode(24, W, H, rgb), smc = qc::smc_encode(W, H, index_bytes),
                      rpza = qc::rpza_encode(W, H, colours),
                      planar = uw::planar(W, H, {index_bytes, index_bytes, index_bytes}, uw::Coding::runs);
    const std::string yuv =
        uw::yuv422(W, H, index_bytes, std::vector<uint8_t>(9, 0x40), std::vector<uint8_t>(9, 0xC0), "2vuy");
    const std::string description = qt::image_description("raw ", W, H, 0, 24);
    static const uint32_t two[2] = {0xFFFFFF, 0};
    const std::string indexed = qt::image_description("raw ", W, H, 0, 8, qt::color_table(two, 2));
    std::string indexed_cut = indexed;
    indexed_cut.resize(indexed.size() - 4);
    const auto corrupt = [](const std::string &message) { return Expect{Image::no, CORRUPT, message}; };
    const auto row = [&](std::string name, std::string file, const std::string &message) {
        cases.push_back({std::move(name), std::move(file), corrupt(message), corrupt(message)});
    };
    // Refused while the picture is drawn, here from a file that lacks its
    // last `missing` bytes: the host may have been shown the picture.
    const auto late = [&](std::string name, const std::string &file, const std::string &message, size_t missing) {
        cases.push_back(
            {std::move(name), file.substr(0, file.size() - missing), corrupt(message), {Image::any, CORRUPT, message}});
    };

    row("description too short", qt::atom("idsc", description.substr(0, 60)) + qt::atom("idat", raw),
        "QTIF image description is too short");
    row("colour table that ends before its header",
        qt::atom("idsc", with_field(qt::image_description("raw ", W, H, 0, 8), 84, 0)) + qt::atom("idat", raw8),
        "QTIF image description ends before its colour table");
    row("colour table claiming more entries than it holds",
        qt::atom("idsc", with_field(indexed, 86 + 6, 255)) + qt::atom("idat", raw8),
        "QTIF colour table claims more entries than the image description holds");
    row("colour table cut short", qt::atom("idsc", indexed_cut) + qt::atom("idat", raw8),
        "QTIF colour table claims more entries than the image description holds");
    row("width 0", qt::file("raw ", 0, H, raw), "('raw ') data: the picture has a width or height of 0");
    row("height 0", qt::file("smc ", W, 0, smc, 8), "('smc ') data: the picture has a width or height of 0");
    row("raw height 0", qt::file("raw ", W, 0, raw), "('raw ') data: the picture has a width or height of 0");
    for (const auto &[codec, depth, payload, name] :
         std::vector<std::tuple<const char *, uint16_t, std::string, const char *>>{
             {"raw ", 0, raw, "Uncompressed ('raw ')"},
             {"raw ", 7, raw, "Uncompressed ('raw ')"},
             {"raw ", 12, raw, "Uncompressed ('raw ')"},
             {"raw ", 48, raw, "Uncompressed ('raw ')"},
             {"raw ", 64, raw, "Uncompressed ('raw ')"},
             {"raw ", 65535, raw, "Uncompressed ('raw ')"},
             {"rle ", 12, rle, "Animation ('rle ')"},
             {"rle ", 65535, rle, "Animation ('rle ')"},
             {"smc ", 16, smc, "Graphics ('smc ')"},
             {"rpza", 32, rpza, "Video ('rpza')"},
             {"8BPS", 16, planar, "Planar RGB ('8BPS')"},
         }) {
        row("'" + std::string(codec) + "' at depth " + std::to_string(depth), qt::file(codec, W, H, payload, depth),
            std::string(name) + " data: unsupported depth " + std::to_string(depth));
    }
    row("raw payload shorter than the picture", qt::file("raw ", W, H, raw.substr(0, raw.size() - 1), 24),
        "('raw ') data: the data is shorter than the picture");
    row("2vuy payload shorter than the picture", qt::file("2vuy", W, H, yuv.substr(0, yuv.size() - 1), 24),
        "('2vuy') data: the data is shorter than the picture");
    // The raw cut of one byte takes only the last row's padding.
    late("raw cut short", qt::file("raw ", W, H, raw, 24), "('raw ') data: the image data ends before the last row", 1);
    late("raw cut inside a pixel", qt::file("raw ", W, H, raw, 24),
         "('raw ') data: the image data ends before the last row", 5);
    late("rle cut short", qt::file("rle ", W, H, rle, 24), "('rle ') data: the image data ends early", 1);
    late("rle cut ten bytes short", qt::file("rle ", W, H, rle, 24), "('rle ') data: the image data ends early", 10);
    late("smc cut short", qt::file("smc ", W, H, smc, 8), "('smc ') data: the image data ends early", 1);
    late("rpza cut short", qt::file("rpza", W, H, rpza, 16), "('rpza') data: the image data ends early", 1);
    late("rpza cut three bytes short", qt::file("rpza", W, H, rpza, 16), "('rpza') data: the image data ends early", 3);
    late("8BPS cut short", qt::file("8BPS", W, H, planar, 24), "('8BPS') data: the image data ends early", 1);
    late("2vuy cut short", qt::file("2vuy", W, H, yuv, 24), "('2vuy') data: the image data ends before the last row",
         4);
    // The idat claims 20 bytes, but the file ends 5 bytes into the frame.
    late("rle cut where a frame that changes nothing would end", qt::file("rle ", 4, 3, std::string(20, '\0'), 24),
         "('rle ') data: the image data ends early", 15);
    std::string long_line = planar;
    long_line[6] = char(0x80); // the second plane's first line claims over 32 KiB
    late("8BPS line longer than the data", qt::file("8BPS", W, H, long_line, 24), "('8BPS') data: the data ends early",
         0);
    late("rle repeat past the end of a line",
         qt::file("rle ", 1, 1, qc::rle_chunk(qc::rle_line(1, qc::rle_repeat(2, std::string(3, 'x')))), 24),
         "('rle ') data: a run goes past the end of a line", 0);
    late("smc undefined opcode", qt::file("smc ", 4, 4, qc::smc_chunk("\xF0"), 8), "('smc ') data: an undefined opcode",
         0);
    late("rpza undefined opcode", qt::file("rpza", 4, 4, qc::rpza_chunk("\xE0"), 16),
         "('rpza') data: an undefined opcode", 0);
    row("smc 60000x60000 from one opcode", qt::file("smc ", 60000, 60000, qc::smc_chunk("\x60\x01"), 8),
        "('smc ') data: the data is too short for the picture");
    const std::string tiny(16, '\0');
    row("raw 65535x65535 from a tiny payload", qt::file("raw ", 65535, 65535, tiny, 32),
        "('raw ') data: the data is shorter than the picture");
    for (const auto &[codec, depth] : {std::pair{"smc ", 8}, {"rpza", 16}, {"8BPS", 32}})
        row("'" + std::string(codec) + "' 65535x65535 from a tiny payload", qt::file(codec, 65535, 65535, tiny, depth),
            "data: the data is too short for the picture");
    // An Animation frame that draws no line is no picture, whatever its size
    // (an empty payload is among the claimed pictures below).
    // Padding brings the frame to the two bytes a line that a picture this
    // high takes, so that its header decides.
    const std::string padding(2 * 8191, '\0');
    for (const auto &[name, depth, payload] : std::vector<std::tuple<const char *, uint16_t, std::string>>{
             {"seven bytes", 32, std::string(7, '\0')},
             {"a line range of no lines", 32, qc::rle_chunk("", 0, 0) + padding},
             {"a closing code at once, depth 1", 1, qc::rle_chunk(qc::rle_pair(0, 0)) + padding},
         })
        row(std::string("rle 65535x8191 from ") + name, qt::file("rle ", 65535, 8191, payload, depth),
            "('rle ') data: the frame draws no line");
    // A line range or an early closing code could leave a picture of any
    // height fresh; under two bytes a line it is no picture.
    row("rle 65535x8191 from one line of a line range",
        qt::file("rle ", 65535, 8191, qc::rle_chunk(qc::rle_line(1, ""), 0, 1), 32),
        "('rle ') data: the data is too short for the picture");
    row("rle 65535x8191 from one line, depth 1",
        qt::file("rle ", 65535, 8191, qc::rle_chunk(qc::rle_pair(0x80, -1) + qc::rle_pair(0, 0)), 1),
        "('rle ') data: the data is too short for the picture");
    // More pixels than the host can index, whatever the image data holds.
    const Expect unindexable{Image::no, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                             "Not enough memory to load a 65535 by 12000 QTIF image"};
    cases.push_back({"raw 65535x12000 at depth 1",
                     qt::atom("idsc", qt::image_description("raw ", 65535, 12000, 0, 1)) +
                         qt::atom_sized(8 + 8192 * 12000, "idat", std::string(100, '\0')),
                     unindexable, unindexable});
}

} // namespace

// A few bytes that claim a huge picture, or hold none: each fails, on every
// path, with the same error and without the memory that it claims.
void claimed_picture_cases(std::vector<Case> &cases)
{
    const auto claims = [](const char *codec, int width, int height, int depth, guint32 payload_length) {
        return qt::atom("idsc", qt::image_description(codec, width, height, payload_length, uint16_t(depth))) +
               qt::atom_sized(8 + payload_length, "idat", "");
    };
    const auto fails = [&](std::string name, std::string bytes, const std::string &message) {
        const Expect failure{Image::no, CORRUPT, message};
        cases.push_back({std::move(name), std::move(bytes), failure, failure});
    };
    // 89 MB: every row of a 65535x10922 picture at depth 1, 2 GiB drawn.
    constexpr guint32 rows_at_depth_1 = 8192 * 10922;
    fails("raw 65535x10922 claiming 89 MB, holding nothing", claims("raw ", 65535, 10922, 1, rows_at_depth_1),
          "('raw ') data: the image data ends before the last row");
    for (const auto &[codec, depth] : {std::pair{"8BPS", 24}, {"smc ", 8}, {"rpza", 16}})
        fails(std::string(codec) + " 65535x10922 claiming 89 MB, holding nothing",
              claims(codec, 65535, 10922, depth, rows_at_depth_1),
              "('" + std::string(codec) + "') data: the image data ends early");
    fails("rle 65535x8191 with an empty payload", claims("rle ", 65535, 8191, 32, 0),
          "('rle ') data: the frame draws no line");
    fails("2vuy 10000x5000 cut", claims("2vuy", 10000, 5000, 24, 2 * 10000 * 5000),
          "('2vuy') data: the image data ends before the last row");
    // The host's ICNS decoder takes these bytes and makes no picture of them.
    if (g_file_test(QTIF_HOST_MODULEDIR "/libpixbufloader-icns.so", G_FILE_TEST_EXISTS))
        fails("image data holding \"icns\"", qt::atom("idat", "icns"), NO_PICTURE);
    fails("cut inside its description", qt::atom("idsc", qt::image_description("png ", 30, 20, 0)).substr(0, 76),
          NO_HEADER);
}

std::vector<Case> hostile_cases()
{
    const std::string png = png_bytes(30, 20);
    const std::string valid = qt::file("png ", 30, 20, png);
    std::string big = png_bytes(150, 90);
    std::string rejected = big;
    rejected[rejected.size() / 2] ^= 0x5A; // inside compressed data: a checksum fails mid-stream
    std::string ten;
    for (int i = 0; i < 10; i++)
        ten += qt::atom("free", "12345");
    const std::string garbage(300, '\x01');
    // The verdict the host gives the bare payload, in a decoder that sniffs:
    // a run of 0x01 bytes is an unknown format to gdk-pixbuf 2.42 and a
    // corrupt TGA picture to glycin. An unknown one fails with `message`,
    // where given.
    const auto as_bare = [](const std::string &payload, const std::string &message) -> Expect {
        Loaded bare = load_in_pieces(payload, {});
        if (bare.error == nullptr || bare.error->domain != GDK_PIXBUF_ERROR) {
            ADD_FAILURE() << "the host reads a run of 0x01 bytes";
            return {Image::no, UNKNOWN};
        }
        return {Image::no, bare.error->code, bare.error->code == UNKNOWN ? message : std::string()};
    };

    std::vector<Case> cases;
    const auto size_message = [](guint32 payload_length) {
        return "QTIF atom size too large (" + std::to_string(gint(payload_length)) + " bytes)";
    };
    // Sizes below 8 wrap to lengths above the limit, which shows them as -8 to -1.
    for (guint32 size : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, QTIF_ATOM_PAYLOAD_MAX + 9, 0xFFFFFFFFu}) {
        for (const char *tag : {"idat", "free"}) {
            const Expect refusal{Image::no, CORRUPT, size_message(size - 8)};
            cases.push_back({std::string("size ") + std::to_string(size) + " " + tag,
                             qt::atom_sized(size, tag, "") + valid, refusal, refusal, 8});
        }
    }
    const std::string over = size_message(QTIF_ATOM_PAYLOAD_MAX + 1);
    cases.insert(
        cases.end(),
        {
            {"size limit on an atom that would be stepped over",
             qt::atom("idsc", "abc") + qt::atom_sized(QTIF_ATOM_PAYLOAD_MAX + 9, "free", ""),
             {Image::no, CORRUPT, over},
             {Image::no, CORRUPT, over},
             19},
            {"size 8, skipped", qt::atom("free", "") + valid, {Image::yes}, {Image::yes}},
            {"size 8, image data", qt::atom("idat", "") + valid, {Image::no, UNKNOWN}, {Image::no, UNKNOWN}},
            // The seek past the end succeeds; the next header is missing.
            {"limit, skipped",
             qt::atom_sized(QTIF_ATOM_PAYLOAD_MAX + 8, "free", "") + valid,
             {Image::no, CORRUPT, NO_HEADER},
             {Image::no, CORRUPT, NO_HEADER}},
            // The image data is a QTIF file whose description comes first,
            // which the project's MIME data lets the host recognise.
            {"limit, image data",
             qt::atom_sized(QTIF_ATOM_PAYLOAD_MAX + 8, "idat", "") + valid,
             {Image::yes},
             {Image::yes}},
            {"tags in other cases",
             qt::atom("IDAT", png) + qt::atom("Idat", png) + qt::atom("idaT", png) + valid,
             {Image::yes},
             {Image::yes}},
            {"image-data bytes inside a payload",
             qt::atom("udta", qt::atom("idat", "junk")) + valid,
             {Image::yes},
             {Image::yes}},
            // The eleventh header is never read.
            {"image data as the eleventh atom",
             ten + qt::atom("idat", png),
             {Image::no, CORRUPT, NO_IMAGE_DATA},
             {Image::no, CORRUPT, NO_IMAGE_DATA},
             long(ten.size())},
            // The tenth atom ends the walk, whole or cut, as its seek does.
            {"ten atoms without image data",
             ten,
             {Image::no, CORRUPT, NO_IMAGE_DATA},
             {Image::no, CORRUPT, NO_IMAGE_DATA},
             long(ten.size())},
            {"ten atoms, the last cut",
             ten.substr(0, ten.size() - 2),
             {Image::no, CORRUPT, NO_IMAGE_DATA},
             {Image::no, CORRUPT, NO_IMAGE_DATA}},
            {"ten atoms, the last a cut description",
             ten.substr(0, ten.size() - 13) + qt::atom("idsc", qt::image_description("png ", 30, 20, 0)).substr(0, 50),
             {Image::no, CORRUPT, NO_IMAGE_DATA},
             {Image::no, CORRUPT, NO_IMAGE_DATA}},
            {"nine atoms and part of a header",
             ten.substr(0, ten.size() - 10),
             {Image::no, CORRUPT, NO_HEADER},
             {Image::no, CORRUPT, NO_HEADER}},
            {"atoms end without image data",
             qt::atom("idsc", "abc") + qt::atom("free", "12345"),
             {Image::no, CORRUPT, NO_HEADER},
             {Image::no, CORRUPT, NO_HEADER},
             24},
            {"cut inside an atom stepped over",
             qt::atom("free", "12345").substr(0, 10),
             {Image::no, CORRUPT, NO_HEADER},
             {Image::no, CORRUPT, NO_HEADER}},
            {"empty picture", qt::atom("idat", ""), {Image::no, UNKNOWN}, {Image::no, UNKNOWN}},
            {"small garbage picture", qt::atom("idat", std::string(100, '\x01')), as_bare(std::string(100, '\x01'), ""),
             as_bare(std::string(100, '\x01'), "")},
            {"large garbage picture", qt::atom("idat", std::string(10000, '\x01')),
             as_bare(std::string(10000, '\x01'), ""), as_bare(std::string(10000, '\x01'), "")},
            {"picture cut inside its header",
             qt::atom("idat", png_bytes(50, 50).substr(0, 20)),
             {Image::no, CORRUPT},
             {Image::no, CORRUPT}},
            // A payload in one of the host's own formats keeps the host's reason.
            {"garbage called JPEG",
             qt::atom("idsc", qt::image_description("jpeg", 30, 20, 0)) + qt::atom("idat", garbage),
             as_bare(garbage, "Unrecognized image file format"), as_bare(garbage, "Unrecognized image file format")},
            // The host may have heard of the picture before the failure.
            {"picture rejected mid-stream", qt::atom("idat", rejected), {Image::no, CORRUPT}, {Image::any, CORRUPT}},
        });
    // A payload that neither the host nor FFmpeg reads is named by the
    // description's codec, however much of it the host was shown.
    for (const auto &[codec, message] : {std::pair{"kpcd", "QTIF image data in the Kodak Photo CD ('kpcd') format, "
                                                           "which cannot be decoded here"},
                                         {"xyzw", "QTIF image data in the unknown 'xyzw' format, which cannot be "
                                                  "decoded here"}})
        for (size_t size : {size_t(50), garbage.size(), size_t(5000)})
            cases.push_back({"'" + std::string(codec) + "' payload of " + std::to_string(size) + " bytes",
                             qt::atom("idsc", qt::image_description(codec, 30, 20, 0)) +
                                 qt::atom("idat", std::string(size, '\x01')),
                             as_bare(std::string(size, '\x01'), message), as_bare(std::string(size, '\x01'), message)});
    own_codec_cases(cases);
    claimed_picture_cases(cases);
    return cases;
}
