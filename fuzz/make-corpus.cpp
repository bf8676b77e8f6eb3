// SPDX-License-Identifier: LGPL-2.1-or-later
// Writes the fuzz targets' seed corpus: small QTIF files of every shape the
// module meets, each followed by a cutting plan for the incremental target.
#include <cstdio>
#include <string>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>

#include "ffmpeg-movies.h"
#include "host-calls.h"
#include "qtif-writer.h"
#include "writer-compressed.h"
#include "writer-uncompressed.h"

namespace qt = qtif_writer;
namespace qc = qtif_compressed;
namespace uw = writer_uncompressed;

// Builds a list of name and bytes pairs in memory, then writes each one as seed-NAME into the
// directory given. main starts the list with files that vary the atoms and the embedded pictures,
// codec_seeds appends the ones encoded here, and ffmpeg_seeds appends those cut out of movies.
// Writing starts only after the whole list is built, so a compressor that fails leaves no new
// seeds behind. The default size of 7 by 5 is odd both ways, which leaves partial blocks and an
// unpaired last pixel in each row.
constexpr int W = 7, H = 5;

// Values below `limit` with runs, zeros and changes, as the codecs meet them.
static std::vector<uint32_t> values(uint64_t limit, int width = W, int height = H)
{
    std::vector<uint32_t> v;
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            v.push_back(x < 2   ? 0
                        : x < 4 ? uint32_t(y * 0x9E3779B1u % limit)
                                : uint32_t((x * 7 + y * 13) * 0x2545F491u % limit));
    return v;
}

// A file per codec and depth for the pictures the module draws itself.
static void codec_seeds(std::vector<std::pair<std::string, std::string>> &seeds)
{
    static const uint32_t four[4] = {0x102030, 0xF0E0D0, 0x00FF00, 0x0000FF};
    const std::string table = qt::color_table(four, 4);
    for (int depth : {1, 2, 4, 8, 16, 24, 32, 33, 34, 36, 40}) {
        // Depths above 32 carry their bits per pixel in the low five bits: 33 gives 1 and 40 gives
        // 8, while 32 itself must stay 32. The limit is 64 bits wide because 1 << 32 does not fit
        // in 32.
        const int bits = depth > 32 ? depth & 0x1F : depth;
        const uint64_t limit = bits == 32 ? 0x100000000ull : 1ull << bits;
        const std::vector<uint32_t> v = values(limit);
        const std::string d = std::to_string(depth);
        seeds.push_back({"rle-" + d, qt::file("rle ", W, H, qc::rle_encode(depth, W, H, v), uint16_t(depth))});
        seeds.push_back({"raw-" + d, qt::file("raw ", W, H, uw::raw(W, H, depth, v), uint16_t(depth))});
    }
    // Values 0 to 3 only, so that every index has an entry in the four-colour table.
    const std::vector<uint32_t> small = values(4);
    seeds.push_back({"rle-8-table-lines", qt::file("rle ", W, H, qc::rle_encode(8, W, H, small, 1, 3), 8, table)});
    seeds.push_back({"rle-24-lines", qt::file("rle ", W, H, qc::rle_encode(24, W, H, values(1u << 24), 2, 2), 24)});

    // 9 by 6 is no multiple of 4 either way: in 4 by 4 blocks it takes three across and two down,
    // the last column of blocks holding one pixel column and the bottom row two pixel rows.
    const std::vector<uint32_t> blocks = values(256, 9, 6);
    const std::vector<uint8_t> indices(blocks.begin(), blocks.end());
    seeds.push_back({"smc-8", qt::file("smc ", 9, 6, qc::smc_encode(9, 6, indices), 8)});
    std::vector<uint8_t> few;
    for (uint32_t i : small)
        few.push_back(uint8_t(i));
    seeds.push_back({"smc-8-table", qt::file("smc ", W, H, qc::smc_encode(W, H, few), 8, table)});
    std::vector<uint16_t> colours;
    for (uint32_t c : blocks)
        colours.push_back(uint16_t(c * 0x0421u & 0x7FFF));
    // The multiplier adds each value to itself shifted by 5 and by 10 bits, and the mask keeps bit
    // 15 clear: 3 becomes 0x0C63, the same level in all three 5-bit channels.
    seeds.push_back({"rpza-16", qt::file("rpza", 9, 6, qc::rpza_encode(9, 6, colours, true), 16)});

    for (int depth : {8, 24, 32}) {
        std::vector<std::vector<uint8_t>> planes;
        // The plane count must agree with the decoder's: one at depth 8, three at 24, four at 32.
        // Each plane has a lower limit than the one before (256, 216, 176, 136), so their contents
        // differ.
        for (int p = 0; p < (depth == 8 ? 1 : depth / 8); p++) {
            const std::vector<uint32_t> v = values(256 - uint64_t(p) * 40);
            planes.emplace_back(v.begin(), v.end());
        }
        seeds.push_back({"8BPS-" + std::to_string(depth),
                         qt::file("8BPS", W, H, uw::planar(W, H, planes, uw::Coding::runs), uint16_t(depth))});
    }
    // Chroma is halved across only, rounded up: 7 pixels need 4 samples in each of the 5 rows. The
    // second chroma plane is the first read backwards, which keeps the two distinct.
    const std::vector<uint32_t> y = values(256), chroma = values(256, (W + 1) / 2);
    const std::vector<uint8_t> luma(y.begin(), y.end()), cb(chroma.begin(), chroma.end()),
        cr(chroma.rbegin(), chroma.rend());
    seeds.push_back({"2vuy", qt::file("2vuy", W, H, uw::yuv422(W, H, luma, cb, cr, "2vuy"), 24)});
    seeds.push_back({"yuv2", qt::file("yuv2", W, H, uw::yuv422(W, H, luma, cb, cr, "yuv2"), 24)});
    // Padded rows, a 'colr' and a 'gama' atom.
    const std::string colour = qt::colr(1, 1, 1, 1) + qt::atom("gama", std::string("\0\x02\x66\x66", 4));
    seeds.push_back(
        {"yuvs-padded-colr", qt::file("yuvs", W, H, uw::yuv422(W, H, luma, cb, cr, "yuvs", 20), 24, {}, colour)});
    // The same coded picture as rpza-16, but with 24 in the depth field and a profile that is just
    // one repeated letter.
    seeds.push_back({"rpza-24-profile", qt::file("rpza", 9, 6, qc::rpza_encode(9, 6, colours, true), 24, {},
                                                 qt::atom("colr", "prof" + std::string(132, 'p')))});
}

// A file per compressor that FFmpeg's bridge draws, from one-frame movies
// that the ffmpeg program writes; none without it.
static bool ffmpeg_seeds(const std::string &directory, std::vector<std::pair<std::string, std::string>> &seeds)
{
    g_autofree gchar *found = g_find_program_in_path("ffmpeg");
    if (found == nullptr) {
        // A missing ffmpeg counts as success, so the other seeds are still written.
        std::fprintf(stderr, "ffmpeg is not installed: no seeds for FFmpeg's compressors\n");
        return true;
    }
    const struct {
        const char *name, *size;
        std::vector<std::string> encode;
    } compressors[] = {
        {"cinepak", "16x16", {"-c:v", "cinepak"}},
        {"svq1", "16x16", {"-c:v", "svq1"}},
        {"h261", "176x144", {"-c:v", "h261"}},
        {"h263", "128x96", {"-c:v", "h263"}},
        {"mpeg4", "16x16", {"-c:v", "mpeg4"}},
        {"h264", "16x16", {"-c:v", "libx264", "-pix_fmt", "yuv420p"}},
        {"hevc", "16x16", {"-c:v", "libx265", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p10le"}},
        {"dv", "720x480", {"-c:v", "dvvideo", "-pix_fmt", "yuv411p"}},
        {"jpeg2000", "16x16", {"-c:v", "jpeg2000"}},
        {"prores", "16x16", {"-c:v", "prores_ks", "-pix_fmt", "yuv422p10le"}},
        {"prores-4444", "16x16", {"-c:v", "prores_ks", "-profile:v", "4444", "-pix_fmt", "yuva444p10le"}},
    };
    // One scratch file serves every compressor in turn and is unlinked after the loop, even when
    // some failed.
    const std::string movie_path = directory + "/.movie.mov";
    bool made = true;
    for (const auto &c : compressors) {
        // Flat areas and edges, small enough to mutate quickly.
        std::vector<std::string> args = {"-f", "lavfi", "-i", std::string("testsrc=s=") + c.size, "-frames:v", "1"};
        // ffmpeg applies options to the next file named, so the codec's must come after the input
        // to act on the output.
        args.insert(args.end(), c.encode.begin(), c.encode.end());
        args.insert(args.end(), {"-f", "mov"});
        std::string complaint;
        // The movie needs a name of its own: the two views below own no bytes, and it outlives
        // their use in the seed.
        const std::string movie = ffmpeg_movies::run(args, movie_path, complaint);
        std::string_view description, sample;
        if (!ffmpeg_movies::description_and_sample(movie, description, sample)) {
            std::fprintf(stderr, "%s: %s\n", c.name, complaint.c_str());
            // The loop goes on after a failure so that one run reports every compressor that does
            // not work.
            made = false;
            continue;
        }
        seeds.push_back({std::string("ffmpeg-") + c.name, qt::atom("idsc", description) + qt::atom("idat", sample)});
    }
    g_unlink(movie_path.c_str());
    return made;
}

// A flat-coloured picture of the given size in the host's `type`.
static std::string flat(int width, int height, const char *type)
{
    g_autoptr(GdkPixbuf) picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    // The colour is packed as RGBA; the picture has no alpha channel, so the final ff is not
    // stored.
    gdk_pixbuf_fill(picture, 0x3366ccff);
    return encode(picture, type);
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "Usage: %s DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::string png = flat(8, 6, "png"), jpeg = flat(8, 6, "jpeg"), bmp = flat(4, 3, "bmp"),
                      tiff = flat(4, 3, "tiff");
    std::string nine;
    // Payloads of 0 to 8 bytes, so the atoms also differ in length and the image data comes tenth.
    for (int i = 0; i < 9; i++)
        nine += qt::atom("free", std::string(size_t(i), 'x'));
    // The explicit length keeps the zero byte inside the plan. The incremental target reads the
    // last byte, 5, as five plan bytes (5 % 33) and the picture's own size (5 / 33 % 4 is 0). The
    // pieces are then 1, 7, 0, 9 and (129 - 127) * 512 = 1024 bytes, repeated until the stream is
    // used up.
    const std::string plan = std::string("\x01\x07\x00\x09\x81", 5) + "\x05";
    std::vector<std::pair<std::string, std::string>> seeds = {
        {"canonical-png", qt::file("png ", 8, 6, png)},
        {"image-data-only-jpeg", qt::atom("idat", jpeg)},
        {"bmp", qt::file("BMPf", 4, 3, bmp)},
        {"tiff", qt::file("tiff", 4, 3, tiff)},
        // The host writes no GIF: a 2 by 1 one, its palette black and white.
        {"gif",
         qt::file("gif ", 2, 1,
                  std::string("GIF89a\x02\0\x01\0\x80\0\0\0\0\0\xFF\xFF\xFF,\0\0\0\0\x02\0\x01\0\0\x02\x02\x44\x0A\0;",
                              36))},
        {"tenth-atom", nine + qt::atom("idat", png)},
        {"two-images", qt::atom("idat", png) + qt::atom("idat", jpeg)},
        {"nested", qt::atom("idat", qt::atom("idat", png))},
        {"empty-image-data", qt::atom("idat", "")},
        {"size-limit", qt::atom_sized(3, "idat", png)},
        {"cut", qt::file("png ", 8, 6, png).substr(0, 120)},
    };
    codec_seeds(seeds);
    if (!ffmpeg_seeds(argv[1], seeds))
        return 1;
    for (const auto &[name, file] : seeds) {
        const std::string path = std::string(argv[1]) + "/seed-" + name;
        // The plan goes after the file, where the incremental target looks for it; the other
        // targets get it as six trailing bytes.
        const std::string bytes = file + plan;
        if (!g_file_set_contents(path.c_str(), bytes.data(), gssize(bytes.size()), nullptr)) {
            std::fprintf(stderr, "cannot write %s\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
