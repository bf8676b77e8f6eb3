// SPDX-License-Identifier: LGPL-2.1-or-later
// Crafted and damaged files on both paths: each ends with its own result and
// error, never with a crash, a hang or a host warning.
#include <pthread.h>

#include <cstring>
#include <deque>
#include <fstream>
#include <optional>
#include <tuple>
#include <vector>

#include <gio/gio.h>

#include "harness.h"
#include "qtif-container.h"
#include "qtif-incremental.h"
#include "qtif-nested.h"
#include "writer-compressed.h"
#include "writer-uncompressed.h"

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#else
#define RUNNING_ON_VALGRIND 0
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QTIF_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QTIF_ADDRESS_SANITIZER 1
#endif
#endif
#ifndef QTIF_ADDRESS_SANITIZER
#define QTIF_ADDRESS_SANITIZER 0
#endif

namespace qc = qtif_compressed;
namespace uw = writer_uncompressed;

// A stream has no name: the host knows a file that opens with an image
// description only from the project's MIME data, as after an install.
[[maybe_unused]] static const bool project_mime = use_mime_database(QTIF_PROJECT_MIME);

namespace
{

long status_kib(const char *field)
{
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::strlen(field)));
    return -1;
}

// Every hostile input is small: none may cost more than this at its peak.
constexpr long PEAK_BOUND_KIB = 32 * 1024;

// What `load` adds to the process's peak resident size, in KiB (the peak is
// reset first); -1 where it means nothing: a sanitizer's quarantine and
// valgrind's own memory.
template <class Load> long peak_growth_kib(Load load)
{
    if (QTIF_ADDRESS_SANITIZER || RUNNING_ON_VALGRIND) {
        load();
        return -1;
    }
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = status_kib("VmRSS:");
    load();
    return status_kib("VmHWM:") - before;
}

enum class Image { no, yes, any };

struct Expect {
    Image image;
    int code = -1;                 // -1: no error
    const char *message = nullptr; // part of the message, when given (the host may name the file first)
};

// The whole-file slot; without an error location it must decide the same.
Loaded whole_file(const std::string &bytes, long *position = nullptr)
{
    Owned<FILE> f(temp_file_stream(bytes));
    Loaded out;
    out.image.reset(qtif_load_whole(f, out.error.out()));
    if (position != nullptr)
        *position = std::ftell(f);
    std::rewind(f);
    Owned<GdkPixbuf> again(qtif_load_whole(f, nullptr));
    EXPECT_EQ(again != nullptr, out.image != nullptr) << "without an error location";
    return out;
}

// The same from a memory stream, whose size the module cannot learn.
Loaded whole_memory(std::string bytes)
{
    Owned<FILE> f(fmemopen(bytes.data(), bytes.size(), "rb"));
    Loaded out;
    out.image.reset(qtif_load_whole(f, out.error.out()));
    return out;
}

void on_prepared(GdkPixbuf *image, GdkPixbufAnimation *, gpointer data)
{
    static_cast<Loaded *>(data)->image = owned_ref(image);
}

// Feeds the bytes in pieces of `piece` (0: all at once) and stops; the error
// contract is checked at every call, and every call after a failure fails
// with an error too. The image is the one the host heard of.
Loaded incremental(const std::string &bytes, size_t piece)
{
    Loaded out;
    gpointer context = qtif_incremental_begin(nullptr, on_prepared, nullptr, &out, out.error.out());
    EXPECT_NE(context, nullptr);
    if (context == nullptr)
        return out;
    bool ok = true;
    for (size_t at = 0; ok && at < bytes.size();) {
        const size_t n = piece ? MIN(piece, bytes.size() - at) : bytes.size();
        ok = qtif_incremental_feed(context, reinterpret_cast<const guchar *>(bytes.data() + at), guint(n),
                                   out.error.out());
        EXPECT_EQ(ok, out.error == nullptr) << "feed at " << at;
        at += n;
    }
    if (!ok) {
        Owned<GError> again, stop_error;
        EXPECT_FALSE(qtif_incremental_feed(context, reinterpret_cast<const guchar *>("more"), 4, again.out()));
        EXPECT_NE(again, nullptr) << "a feed after the failure";
        EXPECT_FALSE(qtif_incremental_stop(context, stop_error.out()));
        EXPECT_NE(stop_error, nullptr) << "stop after the failure";
        return out;
    }
    const gboolean stopped = qtif_incremental_stop(context, out.error.out());
    EXPECT_EQ(bool(stopped), out.error == nullptr);
    return out;
}

::testing::AssertionResult meets(const Loaded &out, const Expect &expect)
{
    if (expect.image != Image::any && (out.image != nullptr) != (expect.image == Image::yes))
        return ::testing::AssertionFailure()
               << (out.image ? "an image" : "no image") << ", error " << (out.error ? out.error->message : "none");
    if (expect.code < 0)
        return out.error == nullptr ? ::testing::AssertionSuccess()
                                    : ::testing::AssertionFailure() << "unexpected error " << out.error->message;
    if (out.error == nullptr || out.error->domain != GDK_PIXBUF_ERROR || out.error->code != expect.code)
        return ::testing::AssertionFailure()
               << "error " << (out.error ? out.error->message : "none") << ", expected code " << expect.code;
    if (expect.message && std::strstr(out.error->message, expect.message) == nullptr)
        return ::testing::AssertionFailure() << "message \"" << out.error->message << "\"";
    return ::testing::AssertionSuccess();
}

constexpr int CORRUPT = GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
constexpr int UNKNOWN = GDK_PIXBUF_ERROR_UNKNOWN_TYPE;
const char *const NO_IMAGE_DATA = "Failed to find an image data atom.";
const char *const NO_PICTURE = "The QTIF image data holds no picture.";
const char *const TOO_DEEP = "QTIF image nested more than";

std::string nested(const std::string &picture, int levels)
{
    std::string bytes = picture;
    for (int i = 0; i < levels; i++)
        bytes = qt::atom("idat", bytes);
    return bytes;
}

// Incremental only: what a size-limit failure leaves behind. The rejected
// length stays in `pending`, and a later call takes no byte: it spends the
// budget and fails on it.
struct Refused {
    guint32 pending;
    gint32 atoms_left;
};

struct Case {
    std::string name;
    std::string bytes;
    Expect whole, incremental;
    long position = -1; // whole file only: where the stream stands afterwards (-1: anywhere)
    std::optional<Refused> refused = std::nullopt;
};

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
    static std::deque<std::string> messages; // keeps the c_str()s below alive
    messages.clear();
    const auto corrupt = [](const char *message) { return Expect{Image::no, CORRUPT, message}; };
    const auto row = [&](std::string name, std::string file, const char *message) {
        cases.push_back({std::move(name), std::move(file), corrupt(message), corrupt(message)});
    };
    // Refused while the picture is drawn, here from a file that lacks its
    // last `missing` bytes: the host may have been shown the picture.
    const auto late = [&](std::string name, const std::string &file, const char *message, size_t missing) {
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
        messages.push_back(std::string(name) + " data: unsupported depth " + std::to_string(depth));
        row("'" + std::string(codec) + "' at depth " + std::to_string(depth), qt::file(codec, W, H, payload, depth),
            messages.back().c_str());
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

// A few bytes that claim a huge picture, or hold none: each fails, on every
// path, with the same error and without the memory that it claims.
void claimed_picture_cases(std::vector<Case> &cases)
{
    const auto claims = [](const char *codec, int width, int height, int depth, guint32 payload_length) {
        return qt::atom("idsc", qt::image_description(codec, width, height, payload_length, uint16_t(depth))) +
               qt::atom_sized(8 + payload_length, "idat", "");
    };
    const auto fails = [&](std::string name, std::string bytes, const char *message) {
        const Expect failure{Image::no, CORRUPT, message};
        cases.push_back({std::move(name), std::move(bytes), failure, failure});
    };
    // 89 MB: every row of a 65535x10922 picture at depth 1, 2 GiB drawn.
    constexpr guint32 rows_at_depth_1 = 8192 * 10922;
    fails("raw 65535x10922 claiming 89 MB, holding nothing", claims("raw ", 65535, 10922, 1, rows_at_depth_1),
          "('raw ') data: the image data ends before the last row");
    for (const auto &[codec, depth] : {std::pair{"8BPS", 24}, {"smc ", 8}, {"rpza", 16}}) {
        static std::deque<std::string> messages; // keeps the c_str()s alive
        messages.push_back("('" + std::string(codec) + "') data: the image data ends early");
        fails(std::string(codec) + " 65535x10922 claiming 89 MB, holding nothing",
              claims(codec, 65535, 10922, depth, rows_at_depth_1), messages.back().c_str());
    }
    fails("rle 65535x8191 with an empty payload", claims("rle ", 65535, 8191, 32, 0),
          "('rle ') data: the frame draws no line");
    fails("2vuy 10000x5000 cut", claims("2vuy", 10000, 5000, 24, 2 * 10000 * 5000),
          "('2vuy') data: the image data ends before the last row");
    // The host's ICNS decoder takes these bytes and makes no picture of them.
    if (g_file_test(QTIF_HOST_MODULEDIR "/libpixbufloader-icns.so", G_FILE_TEST_EXISTS))
        fails("image data holding \"icns\"", qt::atom("idat", "icns"), NO_PICTURE);
    fails("cut inside its description", qt::atom("idsc", qt::image_description("png ", 30, 20, 0)).substr(0, 76),
          NO_IMAGE_DATA);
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
    const auto as_bare = [](const std::string &payload, const char *message) -> Expect {
        Loaded bare = load_in_pieces(payload, {});
        if (bare.error == nullptr || bare.error->domain != GDK_PIXBUF_ERROR) {
            ADD_FAILURE() << "the host reads a run of 0x01 bytes";
            return {Image::no, UNKNOWN};
        }
        return {Image::no, bare.error->code, bare.error->code == UNKNOWN ? message : nullptr};
    };

    std::vector<Case> cases;
    static std::vector<std::string> messages; // keeps the c_str()s below alive
    messages.clear();
    messages.reserve(16);
    const auto size_message = [](guint32 payload_length) {
        return "QTIF atom size too large (" + std::to_string(gint(payload_length)) + " bytes)";
    };
    // Sizes below 8 wrap to lengths above the limit, which shows them as -8 to -1.
    for (guint32 size : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, QTIF_ATOM_PAYLOAD_MAX + 9, 0xFFFFFFFFu}) {
        messages.push_back(size_message(size - 8));
        for (const char *tag : {"idat", "free"}) {
            const Expect refusal{Image::no, CORRUPT, messages.back().c_str()};
            cases.push_back({std::string("size ") + std::to_string(size) + " " + tag,
                             qt::atom_sized(size, tag, "") + valid, refusal, refusal, 8,
                             Refused{size - 8, QTIF_ATOM_BUDGET - 1}});
        }
    }
    const char *over = messages[8].c_str();
    cases.insert(
        cases.end(),
        {
            {"size limit on an atom that would be stepped over",
             qt::atom("idsc", "abc") + qt::atom_sized(QTIF_ATOM_PAYLOAD_MAX + 9, "free", ""),
             {Image::no, CORRUPT, over},
             {Image::no, CORRUPT, over},
             19,
             Refused{QTIF_ATOM_PAYLOAD_MAX + 1, QTIF_ATOM_BUDGET - 2}},
            {"size 8, skipped", qt::atom("free", "") + valid, {Image::yes}, {Image::yes}},
            {"size 8, image data", qt::atom("idat", "") + valid, {Image::no, UNKNOWN}, {Image::no, UNKNOWN}},
            {"limit, skipped",
             qt::atom_sized(QTIF_ATOM_PAYLOAD_MAX + 8, "free", "") + valid,
             {Image::no, CORRUPT, NO_IMAGE_DATA},
             {Image::no, CORRUPT, NO_IMAGE_DATA}},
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
            {"empty picture", qt::atom("idat", ""), {Image::no, UNKNOWN}, {Image::no, UNKNOWN}},
            {"small garbage picture", qt::atom("idat", std::string(100, '\x01')),
             as_bare(std::string(100, '\x01'), nullptr), as_bare(std::string(100, '\x01'), nullptr)},
            {"large garbage picture", qt::atom("idat", std::string(10000, '\x01')),
             as_bare(std::string(10000, '\x01'), nullptr), as_bare(std::string(10000, '\x01'), nullptr)},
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
    // A payload the host cannot read is named by the description's codec,
    // however much of it the host was shown.
    for (const auto &[codec, message] : {std::pair{"cvid", "QTIF image data in the Cinepak ('cvid') format, which "
                                                           "cannot be decoded here"},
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

// One condition, one message: every path that fails says the same.
::testing::AssertionResult same_reason(const Loaded &out, const Loaded &reference)
{
    if (out.error == nullptr || reference.error == nullptr)
        return ::testing::AssertionSuccess();
    // The host may name the file first.
    const std::string message = out.error->message, expected = reference.error->message;
    if (message.size() >= expected.size() &&
        message.compare(message.size() - expected.size(), expected.size(), expected) == 0)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << message << "\" where the whole-file slot says \"" << expected
                                         << "\"";
}

::testing::AssertionResult within_bound(long peak_kib)
{
    if (peak_kib <= PEAK_BOUND_KIB)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "peak grew by " << peak_kib << " KiB";
}

TEST(Hostile, EachInputEndsAsItShould)
{
    for (const Case &c : hostile_cases()) {
        SCOPED_TRACE(c.name);
        long position = -1;
        Loaded whole;
        EXPECT_TRUE(within_bound(peak_growth_kib([&] { whole = whole_file(c.bytes, &position); }))) << "whole file";
        EXPECT_TRUE(meets(whole, c.whole)) << "whole file";
        if (c.position >= 0) {
            EXPECT_EQ(position, c.position) << "whole file";
        }
        for (size_t piece : {size_t(0), size_t(1), size_t(4096)}) {
            Loaded pieces;
            EXPECT_TRUE(within_bound(peak_growth_kib([&] { pieces = incremental(c.bytes, piece); })))
                << "in pieces of " << piece;
            EXPECT_TRUE(meets(pieces, c.incremental)) << "in pieces of " << piece;
            EXPECT_TRUE(same_reason(pieces, whole)) << "in pieces of " << piece;
        }

        if (c.refused) {
            Owned<GError> error;
            auto *context = static_cast<QtifIncrementalState *>(
                qtif_incremental_begin(nullptr, nullptr, nullptr, nullptr, nullptr));
            ASSERT_NE(context, nullptr);
            EXPECT_FALSE(qtif_incremental_feed(context, reinterpret_cast<const guchar *>(c.bytes.data()),
                                               guint(c.bytes.size()), nullptr));
            EXPECT_EQ(context->phase, QTIF_PHASE_HEADER);
            EXPECT_EQ(context->pending, c.refused->pending);
            EXPECT_EQ(context->atoms_left, c.refused->atoms_left);
            EXPECT_EQ(context->decoder, nullptr);
            EXPECT_FALSE(qtif_incremental_feed(context, reinterpret_cast<const guchar *>("next"), 4, error.out()));
            EXPECT_TRUE(has_error(error, GDK_PIXBUF_ERROR, CORRUPT, NO_IMAGE_DATA));
            EXPECT_EQ(context->atoms_left, 0);
            qtif_incremental_stop(context, nullptr);
        }
    }
}

// A stream whose size the module cannot learn: the payload's buffer grows
// with what arrives, so a claimed picture costs no more than from a file.
TEST(Hostile, ClaimedPicturesFromAMemoryStream)
{
    std::vector<Case> cases;
    claimed_picture_cases(cases);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Loaded memory;
        EXPECT_TRUE(within_bound(peak_growth_kib([&] { memory = whole_memory(c.bytes); })));
        EXPECT_TRUE(meets(memory, c.whole));
        EXPECT_TRUE(same_reason(memory, whole_file(c.bytes)));
    }
}

// A file cut at any byte: an error before the picture, never a warning, and
// inside the picture the verdict of the host on the bare cut picture.
TEST(Hostile, CutAtEveryOffset)
{
    const std::string png = png_bytes(30, 20);
    const std::string valid = qt::file("png ", 30, 20, png);
    const size_t payload_start = valid.size() - png.size();
    for (size_t cut = 0; cut < valid.size(); cut++) {
        SCOPED_TRACE(cut);
        const std::string bytes = valid.substr(0, cut);
        Expect expect{Image::no, CORRUPT, NO_IMAGE_DATA};
        if (cut >= payload_start) {
            Loaded bare = load_in_pieces(png.substr(0, cut - payload_start), {});
            expect = bare.loads() ? Expect{Image::yes} : Expect{Image::no, bare.error->code};
        }
        EXPECT_TRUE(meets(whole_file(bytes), expect));
        for (size_t piece : {size_t(0), size_t(7)})
            EXPECT_TRUE(meets(incremental(bytes, piece), expect)) << "in pieces of " << piece;
    }
}

// Nested files go through the host: the nested decoders reach the module
// that the host loaded, and so must the outermost load.
Loaded host_whole_file(const std::string &bytes)
{
    const std::string path = write_temp_file("nested.qtif", bytes);
    Loaded out;
    out.image.reset(gdk_pixbuf_new_from_file(path.c_str(), out.error.out()));
    return out;
}

TEST(Nesting, DecodedUpToTheLimitAndRefusedBeyond)
{
    const std::string png = png_bytes(30, 20);
    const struct {
        int levels;
        Expect expect;
    } cases[] = {
        {2, {Image::yes}},
        {QTIF_NESTING_MAX + 1, {Image::yes}},
        {QTIF_NESTING_MAX + 2, {Image::no, CORRUPT, TOO_DEEP}},
        {20000, {Image::no, CORRUPT, TOO_DEEP}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.levels);
        const std::string bytes = nested(png, c.levels);
        EXPECT_TRUE(meets(host_whole_file(bytes), c.expect)) << "whole file";
        EXPECT_TRUE(meets(load_in_pieces(bytes, {}, "qtif"), c.expect)) << "incremental";
    }
}

// The guard holds on a small stack too, on both paths.
TEST(Nesting, DeepNestingOnASmallStack)
{
    static const std::string bytes = nested(png_bytes(30, 20), 20000);
    static bool whole_failed, incremental_failed;
    whole_failed = incremental_failed = false;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t thread;
    auto run = [](void *) -> void * {
        whole_failed = meets(host_whole_file(bytes), {Image::no, CORRUPT, TOO_DEEP});
        incremental_failed = meets(load_in_pieces(bytes, {}, "qtif"), {Image::no, CORRUPT, TOO_DEEP});
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, nullptr), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(whole_failed);
    EXPECT_TRUE(incremental_failed);
}

// Depth belongs to one load: a load the application starts from its callback
// is not nested inside the load that called it.
TEST(Nesting, LoadsFromCallbacksAreNotNested)
{
    static const std::string inner = nested(png_bytes(12, 12), QTIF_NESTING_MAX + 1);
    static int inner_loaded;
    inner_loaded = 0;
    auto on_size = +[](GdkPixbufLoader *, gint, gint, gpointer) { inner_loaded += host_whole_file(inner).loads(); };
    const std::string outer = nested(png_bytes(150, 90), QTIF_NESTING_MAX + 1);
    auto loader = adopt(gdk_pixbuf_loader_new_with_type("qtif", nullptr));
    g_signal_connect(loader.get(), "size-prepared", G_CALLBACK(on_size), nullptr);
    EXPECT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar *>(outer.data()), outer.size(), nullptr));
    EXPECT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
    EXPECT_NE(gdk_pixbuf_loader_get_pixbuf(loader), nullptr);
    EXPECT_EQ(inner_loaded, 1);
}

// Through the host as well, with the same results; no warning (fatal here).
Loaded host_stream(const std::string &bytes)
{
    auto stream = adopt(g_memory_input_stream_new_from_data(bytes.data(), gssize(bytes.size()), nullptr));
    Loaded out;
    out.image.reset(gdk_pixbuf_new_from_stream(stream, nullptr, out.error.out()));
    return out;
}

Loaded host_thumbnail(const std::string &bytes)
{
    const std::string path = write_temp_file("thumbnail.qtif", bytes);
    Loaded out;
    out.image.reset(gdk_pixbuf_new_from_file_at_size(path.c_str(), 128, 128, out.error.out()));
    return out;
}

Loaded host_animation(const std::string &bytes)
{
    const std::string path = write_temp_file("animation.qtif", bytes);
    Loaded out;
    Owned<GdkPixbufAnimation> animation(gdk_pixbuf_animation_new_from_file(path.c_str(), out.error.out()));
    if (animation != nullptr)
        out.image = owned_ref(gdk_pixbuf_animation_get_static_image(animation));
    return out;
}

// Through every host call as well, with the same results and the same
// reasons; no warning (fatal here).
TEST(Hostile, ThroughTheHost)
{
    for (const Case &c : hostile_cases()) {
        SCOPED_TRACE(c.name);
        const Loaded reference = whole_file(c.bytes);
        const auto check = [&](const char *call, const Expect &expect, auto load) {
            Loaded out;
            EXPECT_TRUE(within_bound(peak_growth_kib([&] { out = load(); }))) << call;
            EXPECT_TRUE(meets(out, expect)) << call;
            EXPECT_TRUE(same_reason(out, reference)) << call;
        };
        check("new_from_file", c.whole, [&] { return host_whole_file(c.bytes); });
        check("new_from_file_at_size", c.incremental, [&] { return host_thumbnail(c.bytes); });
        check("animation_new_from_file", c.incremental, [&] { return host_animation(c.bytes); });
        // Without a name the host knows the file by its first atom alone.
        const std::string first = c.bytes.substr(4, 4);
        if (first == "idsc" || first == "idat")
            check("new_from_stream", c.incremental, [&] { return host_stream(c.bytes); });
        for (size_t piece : {size_t(0), size_t(7)})
            check(piece == 0 ? "loader, at once" : "loader, pieces of 7", c.incremental,
                  [&] { return load_in_pieces(c.bytes, {piece}, "qtif"); });
        const std::string path = write_temp_file("info.qtif", c.bytes);
        EXPECT_TRUE(within_bound(peak_growth_kib([&] { gdk_pixbuf_get_file_info(path.c_str(), nullptr, nullptr); })))
            << "get_file_info";
    }
}

} // namespace
