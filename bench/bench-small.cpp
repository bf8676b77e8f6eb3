// SPDX-License-Identifier: LGPL-2.1-or-later
// What a small file can cost: for each of the module's own codecs the input
// that asks most memory for its bytes, and the host's own decoders' worst
// small inputs beside them, through the host's calls. Reports the growth of
// the peak resident size over each call, that growth per byte of input, and
// the time the call took.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>

#include "ffmpeg-movies.h"
#include "qtif-codes.h"
#include "measure.h"
#include "qtif-test-cache.h"
#include "qtif-writer.h"
#include "writer-claims.h"
#include "writer-compressed.h"
#include "writer-uncompressed.h"

namespace fm = ffmpeg_movies;
namespace qt = qtif_writer;
namespace qc = qtif_compressed;
namespace uw = writer_uncompressed;
using namespace writer_claims;

namespace
{

struct Input {
    std::string name;
    std::string bytes;
    const char *suffix; // the file name's, which picks the host's module
};

// A one-frame movie of a flat picture by ffmpeg: its sample description
// and its sample, empty when ffmpeg fails.
bool flat_movie(const std::vector<std::string> &encode, int width, int height, const std::string &dir,
                std::string &description, std::string &sample)
{
    std::vector<std::string> args = {
        "-f",        "lavfi", "-i", "color=c=0x808080:s=" + std::to_string(width) + "x" + std::to_string(height),
        "-frames:v", "1"};
    args.insert(args.end(), encode.begin(), encode.end());
    args.insert(args.end(), {"-f", "mov"});
    std::string complaint;
    const std::string movie = fm::run(args, dir + "/flat.mov", complaint);
    std::string_view d, p;
    if (movie.empty() || !fm::description_and_sample(movie, d, p))
        return false;
    const auto *b = reinterpret_cast<const guint8 *>(d.data());
    description.assign(d.substr(0, size_t(b[0]) << 24 | size_t(b[1]) << 16 | size_t(b[2]) << 8 | b[3]));
    sample.assign(p);
    return true;
}

// The largest square (or, for H.261, CIF-shaped) picture that `bytes` of
// payload justify for a code, within FFmpeg's cap.
int largest_side(const QtifCode *code, size_t bytes)
{
    int side = 16;
    while (side < 65535 && guint64(side + 16) * guint64(side + 16) <= QTIF_FFMPEG_MAX_PIXELS &&
           qtif_ffmpeg_least_payload(code, side + 16, side + 16) <= bytes)
        side += 16;
    return side;
}

guint32 fourcc_of(const std::string &code)
{
    return guint32(guint8(code[0])) << 24 | guint32(guint8(code[1])) << 16 | guint32(guint8(code[2])) << 8 |
           guint8(code[3]);
}

std::string with_size(std::string description, int width, int height)
{
    description.replace(32, 2, be(uint32_t(width), 2));
    description.replace(34, 2, be(uint32_t(height), 2));
    return description;
}

// For each of FFmpeg's compressors, the flat picture of under 1 KiB that
// its encoder makes at the largest size, and a payload under 1 KiB behind a
// description that claims the largest picture the bound lets through: the
// encoder's description where there is an encoder, its bytes padded out.
void ffmpeg_inputs(std::vector<Input> &out, const std::string &dir)
{
    g_autofree gchar *ffmpeg = g_find_program_in_path("ffmpeg");
    if (ffmpeg == nullptr || g_getenv("QTIF_FFMPEG_BRIDGE") == nullptr)
        return;
    struct Encoder {
        const char *name;
        std::vector<std::string> encode;
        std::vector<std::pair<int, int>> sizes; // the first whose file is under 1 KiB is taken
    };
    // Their smallest codings: no encoder's notes in the bitstream or the
    // description.
    const std::vector<std::string> no_sei = {"-bsf:v", "filter_units=remove_types=6|39"};
    const std::string x265 = "log-level=error:info=0";
    const Encoder encoders[] = {
        {"Cinepak", {"-c:v", "cinepak", "-max_strips", "1"}, {{112, 112}, {96, 96}}},
        {"Sorenson Video", {"-c:v", "svq1", "-qscale:v", "31"}, {{416, 416}, {384, 384}, {256, 256}}},
        {"H.261", {"-c:v", "h261", "-qscale:v", "31"}, {{176, 144}}},
        {"H.263", {"-c:v", "h263", "-qscale:v", "31"}, {{176, 144}, {128, 96}}},
        {"MPEG-4", {"-c:v", "mpeg4", "-qscale:v", "31"}, {{256, 256}, {224, 224}}},
        {"H.264",
         {"-c:v", "libx264", "-crf", "51", "-pix_fmt", "yuv420p", no_sei[0], no_sei[1]},
         {{2048, 2048}, {1920, 1920}, {1792, 1792}, {1536, 1536}}},
        {"HEVC 4:4:4 12-bit",
         {"-c:v", "libx265", "-crf", "51", "-x265-params", x265, "-pix_fmt", "yuv444p12le", no_sei[0], no_sei[1]},
         {{2880, 1620}, {2560, 1440}, {1920, 1080}}},
        {"HEVC 4:2:0 10-bit",
         {"-c:v", "libx265", "-crf", "51", "-x265-params", x265, "-pix_fmt", "yuv420p10le", no_sei[0], no_sei[1]},
         {{2880, 1620}, {2560, 1440}, {1920, 1080}}},
        {"DV", {"-c:v", "dvvideo", "-pix_fmt", "yuv411p"}, {{720, 480}}},
        {"JPEG 2000 4:4:4", {"-c:v", "jpeg2000", "-q:v", "31", "-pix_fmt", "yuv444p"}, {{1024, 1024}, {768, 768}}},
        {"ProRes 4444",
         {"-c:v", "prores_ks", "-profile:v", "4444", "-pix_fmt", "yuva444p10le", "-qscale:v", "31"},
         {{160, 160}, {128, 128}}},
        {"v410", {"-c:v", "v410"}, {{16, 15}}},
    };
    constexpr size_t SMALL = 1023;
    for (const Encoder &e : encoders) {
        std::string description, sample, size;
        for (const auto &[w, h] : e.sizes) {
            if (!flat_movie(e.encode, w, h, dir, description, sample))
                break;
            size = std::to_string(w) + "x" + std::to_string(h);
            if (16 + description.size() + sample.size() <= SMALL) {
                out.push_back({"'" + description.substr(4, 4) + "' " + e.name + ", flat " + size,
                               qt::atom("idsc", description) + qt::atom("idat", sample), ".qtif"});
                break;
            }
        }
        // The same description claiming the largest picture that the rest
        // of the 1 KiB justifies.
        const QtifCode *entry =
            description.size() >= 86 ? qtif_ffmpeg_code_find(fourcc_of(description.substr(4, 4))) : nullptr;
        if (entry == nullptr || 16 + description.size() >= SMALL)
            continue;
        sample.resize(SMALL - 16 - description.size(), '\0');
        const int side = largest_side(entry, sample.size());
        const std::string claim = std::to_string(side) + "x" + std::to_string(side);
        out.push_back({"'" + description.substr(4, 4) + "' " + e.name + ", " + size + "'s, claiming " + claim,
                       qt::atom("idsc", with_size(description, side, side)) + qt::atom("idat", sample), ".qtif"});
    }
    // Compressors that Debian's ffmpeg does not write.
    for (const char *code : {"SVQ3", "mjpb", "qdrw"}) {
        const QtifCode *entry = qtif_ffmpeg_code_find(fourcc_of(code));
        const int side = largest_side(entry, SMALL - 102);
        const std::string claim = std::to_string(side) + "x" + std::to_string(side);
        out.push_back({std::string("'") + code + "' " + entry->name + ", claiming " + claim,
                       qt::file(code, side, side, std::string(SMALL - 102, '\x01')), ".qtif"});
    }
}

std::vector<Input> inputs(const std::string &dir)
{
    constexpr int W = 4000, H = 4000;
    std::vector<Input> out;
    const auto qtif = [&](std::string name, const char *codec, int width, int height, int depth,
                          const std::string &payload) {
        out.push_back({std::move(name), qt::file(codec, width, height, payload, uint16_t(depth)), ".qtif"});
    };
    // Uncompressed: the canvas over the payload is fixed by the depth, 24 at
    // depth 1; a cut file allocates once 1/32 of its canvas has come.
    const std::string raw1 = std::string(size_t(W / 8) * H, '\0');
    qtif("raw , depth 1", "raw ", W, H, 1, raw1);
    out.push_back({"raw , depth 1, cut to 1/32 of its canvas",
                   qt::atom("idsc", qt::image_description("raw ", W, H, guint32(raw1.size()), 1)) +
                       qt::atom_sized(guint32(8 + raw1.size()), "idat", raw1.substr(0, size_t(W) * H * 3 / 32 + 1)),
                   ".qtif"});
    qtif("2vuy", "2vuy", 2000, 2000, 24, std::string(size_t(2000) * 2 * 2000, '\x80'));
    // The codecs' densest codings, of a flat picture.
    const std::vector<uint8_t> flat(size_t(W) * H, 0);
    qtif("8BPS, depth 8", "8BPS", W, H, 8, uw::planar(W, H, {flat}, uw::Coding::runs));
    qtif("smc ", "smc ", W, H, 8, qc::smc_encode(W, H, std::vector<uint8_t>(size_t(W) * H, 1)));
    qtif("rpza", "rpza", W, H, 16, qc::rpza_encode(W, H, std::vector<uint16_t>(size_t(W) * H, 0x7C00)));
    std::string lines;
    for (int y = 0; y < H; y++)
        lines += qc::rle_line(1, "");
    qtif("rle , every line coded, none drawn", "rle ", W, H, 32, qc::rle_chunk(lines));
    // Two bytes a line at least: the widest lines cost most for their bytes.
    std::string wide_lines;
    for (int y = 0; y < 200; y++)
        wide_lines += qc::rle_line(1, "");
    qtif("rle , 65535x200, every line coded", "rle ", 65535, 200, 32, qc::rle_chunk(wide_lines));
    qtif("rle , one line of a line range (refused)", "rle ", W, H, 32, qc::rle_chunk(qc::rle_line(1, ""), 0, 1));
    // The host's own decoders.
    out.push_back({"JPEG claiming 65500x10900", jpeg_claiming(65500, 10900), ".jpg"});
    out.push_back({"PNG claiming 10000x10000", png_claiming(10000, 10000), ".png"});
    out.push_back({"GIF claiming 10000x10000", gif_claiming(10000, 10000), ".gif"});
    ffmpeg_inputs(out, dir);
    return out;
}

struct Call {
    const char *name;
    void (*run)(const std::string &path, const std::string &bytes);
};

void drop(GdkPixbuf *picture)
{
    if (picture != nullptr)
        g_object_unref(picture);
}

void whole_file(const std::string &path, const std::string &)
{
    drop(gdk_pixbuf_new_from_file(path.c_str(), nullptr));
}

void thumbnail(const std::string &path, const std::string &)
{
    drop(gdk_pixbuf_new_from_file_at_size(path.c_str(), 128, 128, nullptr));
}

void file_info(const std::string &path, const std::string &)
{
    gdk_pixbuf_get_file_info(path.c_str(), nullptr, nullptr);
}

void pieces(const std::string &path, const std::string &bytes)
{
    GdkPixbufLoader *loader = g_str_has_suffix(path.c_str(), ".qtif") ? gdk_pixbuf_loader_new_with_type("qtif", nullptr)
                                                                      : gdk_pixbuf_loader_new();
    bool ok = true;
    for (size_t at = 0; ok && at < bytes.size(); at += 65536)
        ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar *>(bytes.data() + at),
                                     std::min<size_t>(65536, bytes.size() - at), nullptr);
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
}

const Call CALLS[] = {{"new_from_file", whole_file},
                      {"loader, 64 KiB pieces", pieces},
                      {"at_size 128", thumbnail},
                      {"get_file_info", file_info}};

// A small good file in the format that `path`'s suffix names, written there.
std::string tiny_file(const std::string &path)
{
    std::string bytes;
    if (g_str_has_suffix(path.c_str(), ".qtif"))
        bytes = qt::file("raw ", 2, 2, std::string(16, '\x40'), 24);
    else if (g_str_has_suffix(path.c_str(), ".jpg"))
        bytes = encoded(8, 8, "jpeg");
    else if (g_str_has_suffix(path.c_str(), ".png"))
        bytes = encoded(8, 8, "png");
    else
        bytes = gif_claiming(1, 1);
    g_file_set_contents(path.c_str(), bytes.data(), gssize(bytes.size()), nullptr);
    return bytes;
}

// One call in a process of its own, so that no earlier load's memory hides
// this one's: the call is warmed up on a tiny file of the same format, then
// measured. Prints the peak's growth in KiB and the time in ms.
int measure(const char *path, const char *call_name)
{
    std::string bytes;
    gchar *text = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(path, &text, &length, nullptr))
        return 1;
    bytes.assign(text, length);
    g_free(text);
    for (const Call &call : CALLS) {
        if (std::strcmp(call.name, call_name) != 0)
            continue;
        g_autofree gchar *dir = g_path_get_dirname(path);
        const std::string warm = std::string(dir) + "/warm" + std::strrchr(path, '.');
        call.run(warm, tiny_file(warm));
        std::ofstream("/proc/self/clear_refs") << "5";
        const long before = status_kib("VmRSS:");
        const auto start = std::chrono::steady_clock::now();
        call.run(path, bytes);
        const auto end = std::chrono::steady_clock::now();
        std::printf("%ld %f\n", status_kib("VmHWM:") - before,
                    std::chrono::duration<double, std::milli>(end - start).count());
        return 0;
    }
    return 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (!qtif_use_test_cache(QTIF_TEST_CACHE))
        return 1;
    // A bound on what any input may take, on a machine shared with others.
    const rlimit bound = {rlim_t(4) << 30, rlim_t(4) << 30};
    setrlimit(RLIMIT_AS, &bound);
    if (argc == 4 && std::strcmp(argv[1], "--measure") == 0)
        return measure(argv[2], argv[3]);

    gchar *dir = g_dir_make_tmp("qtif-bench-small-XXXXXX", nullptr);
    std::printf("%-40s %9s  %-22s %10s %12s %9s\n", "input", "bytes", "call", "peak MB", "peak / byte", "ms");
    for (const Input &input : inputs(dir)) {
        const std::string path = std::string(dir) + "/input" + input.suffix;
        g_file_set_contents(path.c_str(), input.bytes.data(), gssize(input.bytes.size()), nullptr);
        for (const Call &call : CALLS) {
            // The most memory and the least time of three runs.
            long growth = 0;
            double best_ms = 1e9;
            for (int round = 0; round < 3; round++) {
                const gchar *child[] = {argv[0], "--measure", path.c_str(), call.name, nullptr};
                gchar *out = nullptr;
                gint status = 0;
                long kib = 0;
                double ms = 0;
                if (g_spawn_sync(nullptr, const_cast<gchar **>(child), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out,
                                 nullptr, &status, nullptr) &&
                    g_spawn_check_wait_status(status, nullptr) && std::sscanf(out, "%ld %lf", &kib, &ms) == 2) {
                    growth = std::max(growth, kib);
                    best_ms = std::min(best_ms, ms);
                }
                g_free(out);
            }
            std::printf("%-40s %9zu  %-22s %10.1f %12.0f %9.2f\n", input.name.c_str(), input.bytes.size(), call.name,
                        growth / 1024.0, growth * 1024.0 / double(input.bytes.size()), best_ms);
            std::fflush(stdout);
        }
        g_unlink(path.c_str());
        g_unlink((std::string(dir) + "/warm" + input.suffix).c_str());
    }
    g_rmdir(dir);
    g_free(dir);
    return 0;
}
