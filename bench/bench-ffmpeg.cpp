// SPDX-License-Identifier: LGPL-2.1-or-later
// What the FFmpeg bridge costs: pictures in the compressors it draws, loaded
// through the host, against FFmpeg's decoder and conversion called directly
// on the same payload, in alternating runs in one process; then what its
// helper process costs, against decoding in this process: with the helper
// running, in alternating runs, and for the first picture, in fresh
// processes of bench-ffmpeg-first-load.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswscale/swscale.h>
}

#include "ffmpeg-movies.h"
#include "qtif-ffmpeg.h"
#include "measure.h"
#include "qtif-test-cache.h"
#include "qtif-whole-file.h"
#include "qtif-writer.h"

namespace qt = qtif_writer;
namespace fm = ffmpeg_movies;

namespace
{

// `encode` holds ffmpeg's output options for one still. `name` is more than a label: main looks
// for "4444" in it to decide whether the picture has alpha. `size` goes as it stands into the test
// source's filter string.
struct Compressor {
    const char *name, *size;
    std::vector<std::string> encode;
};

// One prepared picture in two forms: `file`, also saved at `path`, is the QTIF that the host
// loads, and `payload` is the bare sample that direct() decodes. `parameters` is a plain owning
// pointer, null until the movie has been read back and freed at the end of main, so a copy of a
// filled Row would share it.
struct Row {
    Compressor compressor;
    std::string movie_path, file, path, payload;
    AVCodecParameters *parameters;
};

// The decoder's parameters as FFmpeg's own reader takes them from the movie.
AVCodecParameters *movie_parameters(const std::string &path)
{
    AVFormatContext *format = nullptr;
    // On failure avformat_open_input() frees the context itself, so there is nothing to close
    // here.
    if (avformat_open_input(&format, path.c_str(), nullptr, nullptr) < 0)
        return nullptr;
    AVCodecParameters *parameters = avcodec_parameters_alloc();
    // A copy, because closing the input frees the stream and its parameters. A movie without
    // streams gives default parameters, not null.
    if (format->nb_streams > 0)
        avcodec_parameters_copy(parameters, format->streams[0]->codecpar);
    avformat_close_input(&format);
    return parameters;
}

// FFmpeg called directly, as a program that has the payload and the
// parameters would: a decoder opened for the picture, one packet, its
// conversion into a picture of the host's layout.
GdkPixbuf *direct(const Row &r, bool alpha)
{
    const AVCodec *codec = avcodec_find_decoder(r.parameters->codec_id);
    AVCodecContext *context = avcodec_alloc_context3(codec);
    AVPacket *packet = av_packet_alloc();
    AVFrame *frame = av_frame_alloc();
    GdkPixbuf *pixbuf = nullptr;
    avcodec_parameters_to_context(context, r.parameters);
    // With one thread, FFmpeg's own frame and slice threading stay off and the measured time is
    // that of a single decoding thread.
    context->thread_count = 1;
    // av_new_packet() also allocates the zeroed padding after the data that FFmpeg's bitstream
    // readers may read past the end, which the payload string does not offer.
    if (avcodec_open2(context, codec, nullptr) == 0 && av_new_packet(packet, int(r.payload.size())) == 0) {
        std::memcpy(packet->data, r.payload.data(), r.payload.size());
        // The null packet marks the end of the stream. A decoder that holds pictures back for
        // reordering would otherwise ask for more input and not give out its only frame.
        if (avcodec_send_packet(context, packet) == 0 && avcodec_send_packet(context, nullptr) == 0 &&
            avcodec_receive_frame(context, frame) == 0) {
            const AVPixelFormat out = alpha ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24;
            pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, frame->width, frame->height);
            uint8_t *planes[4] = {gdk_pixbuf_get_pixels(pixbuf)};
            int strides[4] = {gdk_pixbuf_get_rowstride(pixbuf)};
            if (frame->format == out) {
                // Already in the host's layout: as the bridge, a copy.
                av_image_copy_plane(planes[0], strides[0], frame->data[0], frame->linesize[0],
                                    frame->width * (alpha ? 4 : 3), frame->height);
            } else {
                // Made and freed in each call, so the cost of setting up the conversion is part of
                // every direct time.
                SwsContext *scale = sws_getContext(
                    frame->width, frame->height, AVPixelFormat(frame->format), frame->width, frame->height, out,
                    SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
                // HD: BT.709, as QuickTime took such pictures without a colr atom.
                sws_setColorspaceDetails(scale, sws_getCoefficients(SWS_CS_ITU709), 0,
                                         sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
                // Converts all rows in one slice, from 0 to the frame's height, straight into the
                // pixbuf's memory with the pixbuf's own row stride.
                sws_scale(scale, frame->data, frame->linesize, 0, frame->height, planes, strides);
                sws_freeContext(scale);
            }
        }
    }
    // Reached on success and failure alike. These functions accept null and clear the pointer they
    // are given, so a step that failed above needs no clean-up of its own.
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return pixbuf;
}

// The module's whole-file reader, FFmpeg decoding where `place` says.
GdkPixbuf *load_at(const std::string &file, QtifFfmpegPlace place)
{
    qtif_ffmpeg_set_place(place);
    FILE *f = fmemopen(const_cast<char *>(file.data()), file.size(), "rb");
    GdkPixbuf *pixbuf = f != nullptr ? qtif_load_whole(f, nullptr) : nullptr;
    if (f != nullptr)
        std::fclose(f);
    qtif_ffmpeg_set_place(QTIF_FFMPEG_IN_HELPER);
    return pixbuf;
}

// The first load and the median of the later ones, in ms, in each of
// `processes` fresh processes.
bool first_loads(const char *place, const std::string &path, const std::string &png, int processes,
                 std::vector<double> &first, std::vector<double> &later)
{
    for (int i = 0; i < processes; i++) {
        gchar *out = nullptr;
        gint status = 0;
        const gchar *child[] = {QTIF_BENCH_FIRST_LOAD, place, path.c_str(), png.c_str(), nullptr};
        if (!g_spawn_sync(nullptr, const_cast<gchar **>(child), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &out,
                          nullptr, &status, nullptr) ||
            !g_spawn_check_wait_status(status, nullptr)) {
            g_free(out);
            return false;
        }
        gchar *rest = nullptr;
        first.push_back(g_ascii_strtod(out, &rest));
        later.push_back(g_ascii_strtod(rest, nullptr));
        g_free(out);
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (!qtif_use_test_cache(QTIF_TEST_CACHE))
        return 1;
    // The build tree's bridge, here and in the first-load processes.
    g_setenv("QTIF_FFMPEG_BRIDGE", QTIF_BENCH_BRIDGE, FALSE);
    g_setenv("QTIF_FFMPEG_HELPER", QTIF_BENCH_HELPER, FALSE);
    const int pairs = argc > 1 ? std::max(4, std::atoi(argv[1])) : 20;
    g_autofree gchar *ffmpeg = g_find_program_in_path("ffmpeg");
    if (ffmpeg == nullptr) {
        std::fprintf(stderr, "ffmpeg is not installed: it writes the benchmark's movies\n");
        return 77;
    }
    g_autofree gchar *dir = g_dir_make_tmp("qtif-bench-ffmpeg-XXXXXX", nullptr);
    const Compressor compressors[] = {
        {"H.264", "1920x1080", {"-c:v", "libx264", "-pix_fmt", "yuv420p"}},
        {"JPEG 2000", "1920x1080", {"-c:v", "jpeg2000", "-pix_fmt", "yuv444p"}},
        {"Cinepak", "1920x1080", {"-c:v", "cinepak"}},
        {"ProRes 422", "1920x1080", {"-c:v", "prores_ks", "-pix_fmt", "yuv422p10le"}},
        {"ProRes 4444", "1920x1080", {"-c:v", "prores_ks", "-profile:v", "4444", "-pix_fmt", "yuva444p10le"}},
        {"Cinepak", "320x240", {"-c:v", "cinepak"}},
    };
    std::vector<Row> rows;
    for (const Compressor &c : compressors)
        rows.push_back({c, {}, {}, {}, {}, nullptr});
    bool failed = false;
    int n = 0;
    for (Row &r : rows) {
        const Compressor &c = r.compressor;
        // A test pattern under grain, which the encoders cannot flatten.
        std::vector<std::string> args = {
            "-f", "lavfi", "-i", std::string("testsrc2=s=") + c.size + ",noise=alls=12:allf=t", "-frames:v", "1"};
        args.insert(args.end(), c.encode.begin(), c.encode.end());
        args.insert(args.end(), {"-f", "mov"});
        r.movie_path = std::string(dir) + "/" + std::to_string(n) + ".mov";
        r.path = std::string(dir) + "/" + std::to_string(n++) + ".qtif";
        std::string complaint;
        const std::string movie = fm::run(args, r.movie_path, complaint);
        std::string_view description, sample;
        if (!fm::description_and_sample(movie, description, sample)) {
            std::fprintf(stderr, "%s: %s\n", c.name, complaint.c_str());
            return 1;
        }
        r.payload = std::string(sample);
        r.file = qt::atom("idsc", description) + qt::atom("idat", sample);
        r.parameters = movie_parameters(r.movie_path);
        if (r.parameters == nullptr ||
            !g_file_set_contents(r.path.c_str(), r.file.data(), gssize(r.file.size()), nullptr)) {
            std::fprintf(stderr, "%s: cannot write or read back the movie\n", c.name);
            return 1;
        }
    }

    std::printf("median of %d paired loads; in brackets the middle half of the ratios\n\n", pairs);
    std::printf("%-12s %-10s %8s %9s %9s  %-21s %-21s %s\n", "codec", "size", "payload", "host ms", "ffmpeg ms",
                "loader / ffmpeg", "whole file / ffmpeg", "largest difference");
    for (const Row &r : rows) {
        const bool alpha = std::strstr(r.compressor.name, "4444") != nullptr;
        const Result loader = paired([&] { return load_whole_qtif(r.file); }, [&] { return direct(r, alpha); }, pairs);
        const Result file = paired([&] { return gdk_pixbuf_new_from_file(r.path.c_str(), nullptr); },
                                   [&] { return direct(r, alpha); }, pairs);
        GdkPixbuf *ours = load_whole_qtif(r.file), *theirs = direct(r, alpha);
        const int worst = largest_difference(ours, theirs);
        g_clear_object(&ours);
        g_clear_object(&theirs);
        char a[40], b[40];
        g_snprintf(a, sizeof a, "%.3f [%.3f, %.3f]", loader.ratio, loader.low, loader.high);
        g_snprintf(b, sizeof b, "%.3f [%.3f, %.3f]", file.ratio, file.low, file.high);
        std::printf("%-12s %-10s %4zu KiB %9.2f %9.2f  %-21s %-21s %d\n", r.compressor.name, r.compressor.size,
                    r.payload.size() / 1024, loader.ours_ms, loader.theirs_ms, a, b, worst);
        failed = failed || loader.failed || file.failed;
    }

    // The helper against decoding in this process, as the module did before
    // it and the glycin loader does: with the helper running, then for the
    // first picture that needs FFmpeg, in fresh processes.
    const std::string png = std::string(dir) + "/png.qtif";
    {
        GdkPixbuf *picture = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 96, 64);
        gdk_pixbuf_fill(picture, 0x336699ff);
        gchar *bytes = nullptr;
        gsize length = 0;
        gdk_pixbuf_save_to_buffer(picture, &bytes, &length, "png", nullptr, nullptr);
        const std::string png_file = qt::atom("idat", std::string(bytes, length));
        g_free(bytes);
        g_object_unref(picture);
        g_file_set_contents(png.c_str(), png_file.data(), gssize(png_file.size()), nullptr);
    }
    std::printf("\nFFmpeg in its helper process / in this process; then the first load in %d fresh processes\n\n", 15);
    std::printf("%-12s %-10s %9s %9s  %-21s %12s %12s %9s\n", "codec", "size", "helper ms", "here ms", "helper / here",
                "first helper", "first here", "extra ms");
    for (const Row &r : rows) {
        if (std::strcmp(r.compressor.name, "H.264") != 0 && std::strcmp(r.compressor.size, "320x240") != 0)
            continue;
        const Result running = paired([&] { return load_at(r.file, QTIF_FFMPEG_IN_HELPER); },
                                      [&] { return load_at(r.file, QTIF_FFMPEG_IN_PROCESS); }, pairs);
        std::vector<double> first_helper, later_helper, first_here, later_here;
        // Alternating, so that the machine's drift falls on both.
        for (int i = 0; i < 15; i++)
            failed = failed || !first_loads("helper", r.path, png, 1, first_helper, later_helper) ||
                     !first_loads("in-process", r.path, png, 1, first_here, later_here);
        char a[40];
        g_snprintf(a, sizeof a, "%.3f [%.3f, %.3f]", running.ratio, running.low, running.high);
        std::printf("%-12s %-10s %9.2f %9.2f  %-21s %12.2f %12.2f %9.2f\n", r.compressor.name, r.compressor.size,
                    running.ours_ms, running.theirs_ms, a, median(first_helper), median(first_here),
                    median(first_helper) - median(first_here));
        failed = failed || running.failed;
    }

    for (Row &r : rows) {
        avcodec_parameters_free(&r.parameters);
        g_unlink(r.path.c_str());
        g_unlink(r.movie_path.c_str());
    }
    for (const char *name : {"png.qtif"})
        g_unlink((std::string(dir) + "/" + name).c_str());
    g_rmdir(dir);

    return finish_run(failed);
}
