// SPDX-License-Identifier: LGPL-2.1-or-later
// What the module's own decoders cost: each codec's picture, graphics and
// photograph, at three sizes, loaded through the host on both of its paths,
// against FFmpeg decoding the same payload and converting it to the same
// pixel layout, in the same process and run.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <sys/mman.h>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>

#ifdef QTIF_HAVE_FFMPEG
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}
#endif

#include "measure.h"
#include "qtif-test-cache.h"
#include "qtif-writer.h"
#include "writer-compressed.h"
#include "writer-uncompressed.h"

namespace qt = qtif_writer;
namespace qc = qtif_compressed;
namespace uw = writer_uncompressed;

namespace
{

int WIDTH = 1920, HEIGHT = 1080;

// A picture of the kind these codecs were made for, as 0xRRGGBB: flat panels
// with thin rules, a title bar with text-like marks, bands of a gradient, and
// a photograph-like corner that only literal codes can hold.
std::vector<uint32_t> scene()
{
    std::vector<uint32_t> v(size_t(WIDTH) * HEIGHT);
    guint32 seed = 7;
    auto random = [&] { return (seed = seed * 1103515245u + 12345u) >> 16; };
    for (int y = 0; y < HEIGHT; y++)
        for (int x = 0; x < WIDTH; x++) {
            uint32_t c;
            if (y < HEIGHT / 8) {
                c = (random() % 23 == 0 && y % 12 > 3) ? 0x202020 : 0xD8D8E0;
            } else if (x < WIDTH / 4) {
                c = y % 24 == 0 ? 0x808080 : 0x3060A0;
            } else if (x < WIDTH * 5 / 8 || y < HEIGHT / 2) {
                const uint32_t band = uint32_t((x - WIDTH / 4) * 16 / WIDTH);
                c = (band * 15) << 16 | (200 - band * 10) << 8 | uint32_t(y * 64 / HEIGHT + 100);
            } else {
                const double u = double(x) / WIDTH, w = double(y) / HEIGHT;
                const int grain = int(random() % 24) - 12;
                auto channel = [&](double value) { return uint32_t(std::clamp(int(value) + grain, 0, 255)); };
                c = channel(128 + 100 * std::sin(u * 9 + w * 3)) << 16 |
                    channel(128 + 90 * std::cos(w * 7 - u * 2)) << 8 | channel(128 + 80 * std::sin((u + w) * 13));
            }
            v[size_t(y) * WIDTH + x] = c;
        }
    return v;
}

// A photograph-like picture: smooth fields of colour at every scale, as
// fractal noise gives them, with the grain of a sensor on top. Nothing
// repeats, so the codecs' runs and fills find little to hold, as in a
// real photograph.
std::vector<uint32_t> photograph()
{
    std::vector<double> sum(size_t(WIDTH) * HEIGHT * 3, 0.0);
    guint32 seed = 11;
    auto random = [&] { return ((seed = seed * 1103515245u + 12345u) >> 8 & 0xFFFF) / 65535.0; };
    double weight = 1.0, total = 0.0;
    for (int cell = std::max(WIDTH, HEIGHT) / 3; cell >= 2; cell /= 2, weight *= 0.55) {
        const int gw = WIDTH / cell + 2, gh = HEIGHT / cell + 2;
        std::vector<double> grid(size_t(gw) * gh * 3);
        for (double &g : grid)
            g = random();
        for (int y = 0; y < HEIGHT; y++) {
            const double fy = double(y) / cell;
            const int gy = int(fy);
            const double ty = fy - gy, sy = ty * ty * (3 - 2 * ty);
            for (int x = 0; x < WIDTH; x++) {
                const double fx = double(x) / cell;
                const int gx = int(fx);
                const double tx = fx - gx, sx = tx * tx * (3 - 2 * tx);
                for (int c = 0; c < 3; c++) {
                    auto at = [&](int i, int j) { return grid[(size_t(j) * gw + size_t(i)) * 3 + size_t(c)]; };
                    const double top = at(gx, gy) + (at(gx + 1, gy) - at(gx, gy)) * sx;
                    const double bottom = at(gx, gy + 1) + (at(gx + 1, gy + 1) - at(gx, gy + 1)) * sx;
                    sum[(size_t(y) * WIDTH + size_t(x)) * 3 + size_t(c)] += weight * (top + (bottom - top) * sy);
                }
            }
        }
        total += weight;
    }
    std::vector<uint32_t> v(size_t(WIDTH) * HEIGHT);
    for (size_t i = 0; i < v.size(); i++) {
        // Channels share most of their light, as in a real scene.
        const double light = (sum[3 * i] + sum[3 * i + 1] + sum[3 * i + 2]) / (3 * total);
        uint32_t c = 0;
        for (int k = 0; k < 3; k++) {
            const double value = 255 * (0.7 * light + 0.3 * sum[3 * i + size_t(k)] / total);
            const int grain = int(random() * 9) - 4;
            c = c << 8 | uint32_t(std::clamp(int(value) + grain, 0, 255));
        }
        v[i] = c;
    }
    return v;
}

// The nearest entry of the Macintosh palette's colour cube.
uint8_t mac_index(uint32_t c)
{
    auto level = [](uint32_t v) { return (255 - v + 25) / 51; };
    const uint32_t i = 36 * level(c >> 16 & 0xFF) + 6 * level(c >> 8 & 0xFF) + level(c & 0xFF);
    return uint8_t(i == 215 ? 255 : i);
}

struct Row {
    std::string name;
    int depth;
    const char *fourcc;
    std::string payload, file, path;
    guint32 palette[256]; // 0xRRGGBB, for the indexed depths
#ifdef QTIF_HAVE_FFMPEG
    AVCodecID codec;
    uint32_t codec_tag = 0;
    AVPixelFormat in = AV_PIX_FMT_NONE; // for raw video, the payload's layout
    AVPixelFormat out;                  // the host's pixel layout
#endif
};

// 4:2:2 from RGB, BT.601 video range, each pair's chroma from its first pixel.
void ycbcr(const std::vector<uint32_t> &picture, std::vector<uint8_t> &luma, std::vector<uint8_t> &cb,
           std::vector<uint8_t> &cr)
{
    const int pairs = (WIDTH + 1) / 2;
    luma.resize(picture.size());
    cb.resize(size_t(pairs) * HEIGHT);
    cr.resize(cb.size());
    for (int y = 0; y < HEIGHT; y++)
        for (int x = 0; x < WIDTH; x++) {
            const uint32_t c = picture[size_t(y) * WIDTH + x];
            const double r = c >> 16 & 0xFF, g = c >> 8 & 0xFF, b = c & 0xFF;
            const double l = 0.299 * r + 0.587 * g + 0.114 * b;
            luma[size_t(y) * WIDTH + x] = uint8_t(std::lround(16 + l * 219 / 255));
            if (x % 2 == 0) {
                cb[size_t(y) * pairs + size_t(x / 2)] = uint8_t(std::lround(128 + (b - l) / 1.772 * 224 / 255));
                cr[size_t(y) * pairs + size_t(x / 2)] = uint8_t(std::lround(128 + (r - l) / 1.402 * 224 / 255));
            }
        }
}

// The rows whose name holds `only` (all without it).
std::vector<Row> make_rows(const std::vector<uint32_t> &picture, bool photo, const char *only)
{
    std::vector<Row> rows;
    auto add = [&](const char *name, int depth, const char *fourcc, const std::function<std::string()> &payload) {
        if (only != nullptr && std::strstr(name, only) == nullptr)
            return;
        Row r;
        r.name = name;
        r.depth = depth;
        r.fourcc = fourcc;
        r.payload = payload();
        r.file = qt::file(fourcc, WIDTH, HEIGHT, r.payload, uint16_t(depth));
        rows.push_back(std::move(r));
    };
    std::vector<uint32_t> v(picture.size());
    add("raw 24", 24, "raw ", [&] { return uw::raw(WIDTH, HEIGHT, 24, picture); });
    for (size_t i = 0; i < v.size(); i++)
        v[i] = picture[i] | (i % WIDTH < size_t(WIDTH / 2) ? 0xFF000000u : 0x80000000u);
    add("raw 32", 32, "raw ", [&] { return uw::raw(WIDTH, HEIGHT, 32, v); });
    std::vector<std::vector<uint8_t>> planes(3, std::vector<uint8_t>(picture.size()));
    for (size_t i = 0; i < picture.size(); i++)
        for (int p = 0; p < 3; p++)
            planes[size_t(p)][i] = uint8_t(picture[i] >> (16 - 8 * p));
    add("8BPS 24", 24, "8BPS", [&] { return uw::planar(WIDTH, HEIGHT, planes, uw::Coding::runs); });
    std::vector<uint8_t> luma, cb, cr;
    ycbcr(picture, luma, cb, cr);
    add("2vuy", 24, "2vuy", [&] { return uw::yuv422(WIDTH, HEIGHT, luma, cb, cr, "2vuy"); });
    add("yuv2", 24, "yuv2", [&] { return uw::yuv422(WIDTH, HEIGHT, luma, cb, cr, "yuv2"); });
    add("rle 24", 24, "rle ", [&] { return qc::rle_encode(24, WIDTH, HEIGHT, picture); });
    add("rle 32", 32, "rle ", [&] { return qc::rle_encode(32, WIDTH, HEIGHT, v); });
    for (size_t i = 0; i < v.size(); i++)
        v[i] = (picture[i] >> 9 & 0x7C00) | (picture[i] >> 6 & 0x03E0) | (picture[i] >> 3 & 0x001F);
    add("rle 16", 16, "rle ", [&] { return qc::rle_encode(16, WIDTH, HEIGHT, v); });
    std::vector<uint8_t> indices(picture.size());
    for (size_t i = 0; i < v.size(); i++)
        v[i] = indices[i] = mac_index(picture[i]);
    add("rle 8", 8, "rle ", [&] { return qc::rle_encode(8, WIDTH, HEIGHT, v); });
    for (size_t i = 0; i < v.size(); i++) {
        const uint32_t c = picture[i];
        v[i] = ((c >> 16 & 0xFF) + (c >> 8 & 0xFF) + (c & 0xFF)) / 3 < 128 ? 1 : 0;
    }
    add("rle 1", 1, "rle ", [&] { return qc::rle_encode(1, WIDTH, HEIGHT, v); });
    add("smc", 8, "smc ", [&] { return qc::smc_encode(WIDTH, HEIGHT, indices); });
    std::vector<uint16_t> colours(picture.size());
    for (size_t i = 0; i < picture.size(); i++)
        colours[i] = uint16_t((picture[i] >> 9 & 0x7C00) | (picture[i] >> 6 & 0x03E0) | (picture[i] >> 3 & 0x001F));
    // A photograph as FFmpeg's encoder writes it, in sixteen-colour blocks;
    // graphics as a real encoder would, in four-colour blocks and fills.
    add("rpza", 16, "rpza", [&] { return qc::rpza_encode(WIDTH, HEIGHT, colours, !photo); });

    for (Row &r : rows) {
        // The default tables, as the module reads them, for FFmpeg's palette.
        std::fill(std::begin(r.palette), std::end(r.palette), 0);
        r.palette[0] = 0xFFFFFF;
        if (r.depth == 8) {
            for (int i = 0; i < 215; i++)
                r.palette[i] = uint32_t(0xFF - 0x33 * (i / 36)) << 16 | uint32_t(0xFF - 0x33 * (i / 6 % 6)) << 8 |
                               (0xFF - 0x33 * (i % 6));
            static const uint32_t levels[10] = {0xEE, 0xDD, 0xBB, 0xAA, 0x88, 0x77, 0x55, 0x44, 0x22, 0x11};
            for (int i = 0; i < 10; i++) {
                r.palette[215 + i] = levels[i] << 16;
                r.palette[225 + i] = levels[i] << 8;
                r.palette[235 + i] = levels[i];
                r.palette[245 + i] = levels[i] * 0x010101u;
            }
        }
#ifdef QTIF_HAVE_FFMPEG
        const std::string code = r.fourcc;
        r.codec = code == "rle "   ? AV_CODEC_ID_QTRLE
                  : code == "smc " ? AV_CODEC_ID_SMC
                  : code == "rpza" ? AV_CODEC_ID_RPZA
                  : code == "8BPS" ? AV_CODEC_ID_8BPS
                                   : AV_CODEC_ID_RAWVIDEO;
        if (code == "raw ")
            r.in = r.depth == 32 ? AV_PIX_FMT_ARGB : AV_PIX_FMT_RGB24;
        else if (code == "2vuy")
            r.in = AV_PIX_FMT_UYVY422;
        else if (code == "yuv2")
            r.in = AV_PIX_FMT_YUYV422;
        // FFmpeg's raw decoder flips yuv2's signed chroma by this tag.
        r.codec_tag = MKTAG(code[0], code[1], code[2], code[3]);
        r.out = r.depth == 32 ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;
#endif
    }
    return rows;
}

GdkPixbuf *host_file(const Row &r)
{
    return gdk_pixbuf_new_from_file(r.path.c_str(), nullptr);
}

#ifdef QTIF_HAVE_FFMPEG
// FFmpeg's decoder and converter, opened once: each picture is then a packet
// decoded and converted into a new picture of the host's layout. Opening
// them per picture, as the host does its loader, would only add to FFmpeg's side.
struct FFmpeg {
    AVCodecContext *context = nullptr;
    SwsContext *scale = nullptr;
    AVPacket *packet = nullptr;
    AVFrame *frame = nullptr;
    const Row *row = nullptr;

    bool open(const Row &r)
    {
        row = &r;
        const AVCodec *codec = avcodec_find_decoder(r.codec);
        if (codec == nullptr || (context = avcodec_alloc_context3(codec)) == nullptr)
            return false;
        context->width = WIDTH;
        context->height = HEIGHT;
        context->bits_per_coded_sample = r.depth;
        context->codec_tag = r.codec_tag;
        if (r.in != AV_PIX_FMT_NONE)
            context->pix_fmt = r.in;
        packet = av_packet_alloc();
        frame = av_frame_alloc();
        return avcodec_open2(context, codec, nullptr) == 0 && packet != nullptr && frame != nullptr;
    }

    GdkPixbuf *decode()
    {
        if (av_new_packet(packet, int(row->payload.size())) != 0)
            return nullptr;
        std::memcpy(packet->data, row->payload.data(), row->payload.size());
        // FFmpeg draws every depth up to 8 as indices, with the packet's palette.
        if (row->depth <= 8) {
            auto *palette =
                reinterpret_cast<uint32_t *>(av_packet_new_side_data(packet, AV_PKT_DATA_PALETTE, AVPALETTE_SIZE));
            for (int i = 0; palette != nullptr && i < 256; i++)
                palette[i] = 0xFF000000u | row->palette[i];
        }
        const bool decoded = avcodec_send_packet(context, packet) == 0 && avcodec_receive_frame(context, frame) == 0;
        av_packet_unref(packet);
        if (!decoded)
            return nullptr;
        scale = sws_getCachedContext(scale, WIDTH, HEIGHT, AVPixelFormat(frame->format), WIDTH, HEIGHT, row->out,
                                     SWS_POINT, nullptr, nullptr, nullptr);
        GdkPixbuf *pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, row->out == AV_PIX_FMT_RGBA, 8, WIDTH, HEIGHT);
        if (scale == nullptr || pixbuf == nullptr) {
            g_clear_object(&pixbuf);
            av_frame_unref(frame);
            return nullptr;
        }
        uint8_t *dst[4] = {gdk_pixbuf_get_pixels(pixbuf)};
        int dst_stride[4] = {gdk_pixbuf_get_rowstride(pixbuf)};
        sws_scale(scale, frame->data, frame->linesize, 0, HEIGHT, dst, dst_stride);
        av_frame_unref(frame);
        return pixbuf;
    }

    ~FFmpeg()
    {
        sws_freeContext(scale);
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&context);
    }
};
#endif

// What the page faults of a fresh buffer cost: memory of a picture's size
// written once (each page faulted in) against written again, in pages of
// 4 KiB and in the huge pages the module asks for. FFmpeg's side pays the
// first for every fresh buffer it writes; the rows count each side's faults.
void fault_cost(int pairs)
{
    const gsize bytes = gsize(WIDTH) * 3 * HEIGHT;
    for (bool huge : {false, true}) {
        std::vector<double> costs;
        long faults = 0;
        for (int i = 0; i < pairs; i++) {
            void *memory = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (memory == MAP_FAILED)
                return;
            if (huge)
                madvise(memory, bytes, MADV_HUGEPAGE);
            const long before = minor_faults();
            const auto start = std::chrono::steady_clock::now();
            std::memset(memory, i + 1, bytes);
            const auto middle = std::chrono::steady_clock::now();
            faults = minor_faults() - before;
            std::memset(memory, i + 2, bytes);
            const auto end = std::chrono::steady_clock::now();
            munmap(memory, bytes);
            costs.push_back(
                (std::chrono::duration<double>(middle - start) - std::chrono::duration<double>(end - middle)).count());
        }
        std::printf("the page faults of a fresh %dx%d RGB picture%s: %ld, %.2f ms in all\n", WIDTH, HEIGHT,
                    huge ? " in huge pages" : "", faults, 1e3 * median(costs));
    }
}

} // namespace

int main(int argc, char **argv)
{
    if (!qtif_use_test_cache(QTIF_TEST_CACHE))
        return 1;
#ifdef QTIF_HAVE_FFMPEG
    av_log_set_level(AV_LOG_QUIET);
#endif
    // The rows' files at one size, for counting a load's instructions
    // (bench/callgrind-codecs.py).
    if (argc == 4 && std::strcmp(argv[1], "--write-files") == 0) {
        WIDTH = std::atoi(argv[3]);
        HEIGHT = WIDTH * 3 / 4;
        for (bool photo : {false, true})
            for (const Row &r : make_rows(photo ? photograph() : scene(), photo, nullptr)) {
                const std::string path =
                    std::string(argv[2]) + "/" + (photo ? "photo-" : "graphics-") + r.name + ".qtif";
                if (!g_file_set_contents(path.c_str(), r.file.data(), gssize(r.file.size()), nullptr))
                    return 1;
            }
        return 0;
    }
    // Pairs at 640x480; larger pictures take fewer, at least 6.
    const int pairs = argc > 1 ? std::max(4, std::atoi(argv[1])) : 40;
    // A second argument picks the rows whose name holds it, a third the size
    // (a width), for profiling.
    const char *only = argc > 2 ? argv[2] : nullptr;
    const int only_width = argc > 3 ? std::atoi(argv[3]) : 0;
    g_autofree gchar *dir = g_dir_make_tmp("qtif-bench-codecs-XXXXXX", nullptr);

    std::printf("median of paired loads, fewer pairs for larger pictures; ns a pixel for the module's loader and "
                "FFmpeg; in brackets the middle half of the ratios; the page faults of a load through the loader and "
                "of FFmpeg's\n");
    bool failed = false;
    const struct {
        int width, height;
    } sizes[] = {{640, 480}, {1920, 1080}, {4000, 3000}};
    for (const auto &size : sizes) {
        if (only_width != 0 && size.width != only_width)
            continue;
        WIDTH = size.width;
        HEIGHT = size.height;
        const double pixels = double(WIDTH) * HEIGHT;
        const int n = std::max(6, int(pairs * 640.0 * 480.0 / pixels + 0.5));
        std::printf("\n%dx%d (%.1f Mpx), %d pairs\n", WIDTH, HEIGHT, pixels / 1e6, n);
        fault_cost(n);
        for (bool photo : {false, true}) {
            std::printf("\n%s\n", photo ? "photograph" : "graphics");
#ifdef QTIF_HAVE_FFMPEG
            std::printf("%-8s %10s %7s %7s  %-21s %-21s %-13s %s\n", "codec", "payload", "ns/px", "ffmpeg",
                        "loader / ffmpeg", "whole file / ffmpeg", "page faults", "largest difference");
#else
            std::printf("(FFmpeg's libraries were not found at build time: the host's times only)\n");
            std::printf("%-8s %10s %10s %10s  %s\n", "codec", "payload", "loader ms", "file ms", "same pixels");
#endif
            std::vector<Row> rows = make_rows(photo ? photograph() : scene(), photo, only);
            for (Row &r : rows) {
                r.path = std::string(dir) + "/picture.qtif";
                if (!g_file_set_contents(r.path.c_str(), r.file.data(), gssize(r.file.size()), nullptr)) {
                    std::fprintf(stderr, "cannot write %s\n", r.path.c_str());
                    return 1;
                }
#ifdef QTIF_HAVE_FFMPEG
                FFmpeg ffmpeg;
                if (!ffmpeg.open(r)) {
                    std::printf("%-8s FFmpeg cannot open its decoder\n", r.name.c_str());
                    continue;
                }
                const Result loader =
                    paired([&] { return load_whole_qtif(r.file); }, [&] { return ffmpeg.decode(); }, n);
                const Result file = paired([&] { return host_file(r); }, [&] { return ffmpeg.decode(); }, n);
                GdkPixbuf *ours = load_whole_qtif(r.file), *theirs = ffmpeg.decode();
                const int difference = largest_difference(ours, theirs);
                g_clear_object(&ours);
                g_clear_object(&theirs);
                char a[32], b[32];
                g_snprintf(a, sizeof a, "%.3f [%.3f, %.3f]", loader.ratio, loader.low, loader.high);
                g_snprintf(b, sizeof b, "%.3f [%.3f, %.3f]", file.ratio, file.low, file.high);
                char c[32];
                g_snprintf(c, sizeof c, "%.0f / %.0f", loader.ours_faults, loader.theirs_faults);
                std::printf("%-8s %6zu KiB %7.2f %7.2f  %-21s %-21s %-13s %d\n", r.name.c_str(),
                            r.payload.size() / 1024, 1e6 * loader.ours_ms / pixels, 1e6 * loader.theirs_ms / pixels, a,
                            b, c, difference);
                failed = failed || loader.failed || file.failed;
#else
                const Result both = paired([&] { return load_whole_qtif(r.file); }, [&] { return host_file(r); }, n);
                std::printf("%-8s %6zu KiB %10.2f %10.2f\n", r.name.c_str(), r.payload.size() / 1024, both.ours_ms,
                            both.theirs_ms);
                failed = failed || both.failed;
#endif
                std::fflush(stdout);
                g_unlink(r.path.c_str());
            }
        }
    }
    g_rmdir(dir);

    return finish_run(failed);
}
