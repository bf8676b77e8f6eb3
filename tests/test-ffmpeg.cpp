// SPDX-License-Identifier: LGPL-2.1-or-later
// The compressors that FFmpeg's decoders draw through the bridge: one table
// of small movies that Debian's ffmpeg writes at test time, turned into QTIF
// files and read through the host on both paths against ffmpeg's own decode.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ffmpeg-movies.h"
#include "qtif-codes.h"
#include "harness.h"
#include "qtif-description.h"

namespace fm = ffmpeg_movies;

// Files as an installed module meets them, with the project's MIME data,
// which the test is given: without it, the stock database of Debian 13 and
// later takes a file whose description atom is 2560 to 2815 bytes long
// ("\0\0\n" ahead of "idsc") for a TGA.

namespace
{

bool have_ffmpeg_cli()
{
    g_autofree gchar *found = g_find_program_in_path("ffmpeg");
    return found != nullptr;
}

// The bridge and its helper, which decodes with it for this test process,
// when they are built and not taken away.
bool bridge_available()
{
#ifdef QTIF_HAVE_FFMPEG_BRIDGE
    const char *path = g_getenv("QTIF_FFMPEG_BRIDGE"), *helper = g_getenv("QTIF_FFMPEG_HELPER");
    return path != nullptr && g_file_test(path, G_FILE_TEST_IS_REGULAR) && helper != nullptr &&
           g_file_test(helper, G_FILE_TEST_IS_EXECUTABLE);
#else
    return false;
#endif
}

struct Compressor {
    const char *name;
    std::vector<std::string> encode; // ffmpeg's output options
    int width, height;
    bool alpha;
    bool deep; // more than 8 bits a channel
    // What the picture's Y'CbCr means: QuickTime's default for the size, or
    // what the colr atom or the bitstream says.
    const char *matrix, *range;
    // A colr atom's payload added to the description that ffmpeg wrote.
    std::string colr = {};
};

// nclc: primaries, transfer function, matrix; nclx adds the range's flag.
std::string colr(const char *type, int primaries, int transfer, int matrix, int full_range = -1)
{
    std::string payload(type, 4);
    for (int v : {primaries, transfer, matrix})
        qt::put_be16(payload, uint16_t(v));
    if (full_range >= 0)
        payload += char(full_range ? 0x80 : 0);
    return payload;
}

// Every compressor Debian's ffmpeg writes that the module leaves to FFmpeg.
const std::vector<Compressor> &compressors()
{
    static const std::vector<Compressor> table = {
        {"Cinepak", {"-c:v", "cinepak"}, 96, 64, false, false, "bt601", "tv"},
        {"Sorenson Video", {"-c:v", "svq1"}, 96, 64, false, false, "bt601", "tv"},
        {"H.261", {"-c:v", "h261"}, 176, 144, false, false, "bt601", "tv"},
        {"H.263", {"-c:v", "h263"}, 128, 96, false, false, "bt601", "tv"},
        {"MPEG-4", {"-c:v", "mpeg4"}, 98, 62, false, false, "bt601", "tv"},
        {"H.264", {"-c:v", "libx264", "-pix_fmt", "yuv420p"}, 96, 64, false, false, "bt601", "tv"},
        // HD sizes default to BT.709.
        {"H.264 HD", {"-c:v", "libx264", "-pix_fmt", "yuv420p"}, 1280, 720, false, false, "bt709", "tv"},
        // A colr atom overrides the default, range included.
        {"H.264, colr nclc BT.709",
         {"-c:v", "libx264", "-pix_fmt", "yuv420p"},
         96,
         64,
         false,
         false,
         "bt709",
         "tv",
         colr("nclc", 1, 1, 1)},
        {"H.264, colr nclx BT.709 full range",
         {"-c:v", "libx264", "-pix_fmt", "yuv420p"},
         96,
         64,
         false,
         false,
         "bt709",
         "pc",
         colr("nclx", 1, 1, 1, 1)},
        // So does what the bitstream declares, where no colr atom does.
        {"H.264 declaring BT.709 and full range",
         {"-c:v", "libx264", "-pix_fmt", "yuvj420p", "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc",
          "bt709", "-color_range", "pc"},
         96,
         64,
         false,
         false,
         "bt709",
         "pc"},
        {"HEVC 10-bit",
         {"-c:v", "libx265", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p10le"},
         96,
         64,
         false,
         true,
         "bt601",
         "tv"},
        {"DV NTSC", {"-c:v", "dvvideo", "-pix_fmt", "yuv411p"}, 720, 480, false, false, "bt601", "tv"},
        {"DV PAL", {"-c:v", "dvvideo", "-pix_fmt", "yuv420p"}, 720, 576, false, false, "bt601", "tv"},
        {"JPEG 2000", {"-c:v", "jpeg2000", "-pix_fmt", "yuv444p"}, 96, 64, false, false, "bt601", "tv"},
        // Deep rows are converted in bands of 32: the last one here is short.
        {"HEVC 12-bit 4:4:4",
         {"-c:v", "libx265", "-x265-params", "log-level=error", "-pix_fmt", "yuv444p12le"},
         96,
         72,
         false,
         true,
         "bt601",
         "tv"},
        {"ProRes 422", {"-c:v", "prores_ks", "-pix_fmt", "yuv422p10le"}, 96, 64, false, true, "bt601", "tv"},
        {"ProRes 4444 with alpha",
         {"-c:v", "prores_ks", "-profile:v", "4444", "-pix_fmt", "yuva444p10le"},
         96,
         64,
         true,
         true,
         "bt601",
         "tv"},
    };
    return table;
}

struct Made {
    std::string movie_path, qtif, complaint;
    size_t payload_length = 0;
};

// A one-frame movie of a test pattern, and the QTIF file made of its sample
// description and sample.
Made make(const Compressor &c)
{
    Made made;
    const std::string size = std::to_string(c.width) + "x" + std::to_string(c.height);
    std::string source = "testsrc2=s=" + size;
    if (c.alpha)
        source += ",format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='255*X/W'";
    std::vector<std::string> args = {"-f", "lavfi", "-i", source, "-frames:v", "1"};
    args.insert(args.end(), c.encode.begin(), c.encode.end());
    args.insert(args.end(), {"-f", "mov"});
    made.movie_path = write_temp_file("compressor.mov", "");
    const std::string movie = fm::run(args, made.movie_path, made.complaint);
    std::string_view description, sample;
    if (movie.empty() || !fm::description_and_sample(movie, description, sample)) {
        made.complaint += " (no sample description)";
        return made;
    }
    made.payload_length = sample.size();
    std::string described(description);
    if (!c.colr.empty()) {
        described += qt::atom("colr", c.colr);
        described.replace(0, 4, qt::atom_sized(uint32_t(described.size()), "", "").substr(0, 4));
    }
    made.qtif = qt::atom("idsc", described) + qt::atom("idat", sample);
    return made;
}

// ffmpeg's own decode, converted as the row says: at 16 bits a channel for
// deep pictures, else at 8, as 16-bit values.
std::vector<uint16_t> reference(const Compressor &c, const Made &made, std::string &complaint)
{
    const char *format = c.deep ? (c.alpha ? "rgba64le" : "rgb48le") : (c.alpha ? "rgba" : "rgb24");
    const std::string filter = std::string("scale=flags=bilinear+accurate_rnd+full_chroma_int:in_color_matrix=") +
                               c.matrix + ":in_range=" + c.range + ",format=" + format;
    const std::string out = fm::run({"-i", made.movie_path, "-vf", filter, "-f", "rawvideo"},
                                    write_temp_file("compressor.raw", ""), complaint);
    std::vector<uint16_t> values(c.deep ? out.size() / 2 : out.size());
    for (size_t i = 0; i < values.size(); i++)
        values[i] =
            c.deep ? uint16_t(uint8_t(out[2 * i]) | uint8_t(out[2 * i + 1]) << 8) : uint16_t(uint8_t(out[i]) * 257);
    return values;
}

// Within `tolerance` of the reference rounded to 8 bits at every sample, and
// without a bias: cutting 16 bits to 8 instead of rounding shows as a mean
// error near -0.5.
::testing::AssertionResult near_reference(GdkPixbuf *got, const std::vector<uint16_t> &expected, int tolerance)
{
    const int w = gdk_pixbuf_get_width(got), h = gdk_pixbuf_get_height(got);
    const int channels = gdk_pixbuf_get_n_channels(got), stride = gdk_pixbuf_get_rowstride(got);
    if (expected.size() != size_t(w) * h * channels)
        return ::testing::AssertionFailure()
               << "ffmpeg's decode has " << expected.size() << " samples, expected " << size_t(w) * h * channels;
    const guint8 *pixels = gdk_pixbuf_read_pixels(got);
    double sum = 0;
    int worst = 0;
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w * channels; x++) {
            const int want = (expected[(size_t(y) * w) * channels + x] * 255 + 32767) / 65535;
            const int diff = pixels[y * stride + x] - want;
            sum += diff;
            worst = MAX(worst, std::abs(diff));
        }
    const double bias = sum / (double(w) * h * channels);
    if (worst > tolerance || std::fabs(bias) > 0.2)
        return ::testing::AssertionFailure() << "largest difference " << worst << ", mean " << bias;
    return ::testing::AssertionSuccess();
}

// The threads of this process.
int threads()
{
    int n = 0;
    if (GDir *dir = g_dir_open("/proc/self/task", 0, nullptr)) {
        while (g_dir_read_name(dir) != nullptr)
            n++;
        g_dir_close(dir);
    }
    return n;
}

// Whether this process has FFmpeg's bridge or libraries mapped.
bool ffmpeg_mapped()
{
    g_autofree gchar *maps = nullptr;
    return g_file_get_contents("/proc/self/maps", &maps, nullptr, nullptr) &&
           (std::strstr(maps, "libqtif-ffmpeg") != nullptr || std::strstr(maps, "libavcodec") != nullptr);
}

// The description's code as the errors quote it.
std::string quoted_code(const std::string &qtif)
{
    return "'" + qtif.substr(12, 4) + "'";
}

// Per channel, against ffmpeg's decode. Both sides convert with the same
// libswscale and flags and agree exactly here; one level is left for its
// code paths that round apart on other processors.
constexpr int TOLERANCE = 1;

TEST(Compressors, DrawnByFFmpegOnBothPathsAndCutFilesFail)
{
    if (!bridge_available())
        GTEST_SKIP() << "the FFmpeg bridge is not built";
    if (!have_ffmpeg_cli())
        GTEST_SKIP() << "ffmpeg is not installed";
    const int threads_before = threads();
    for (const Compressor &c : compressors()) {
        SCOPED_TRACE(c.name);
        const Made made = make(c);
        ASSERT_FALSE(made.qtif.empty()) << made.complaint;
        const std::string path = write_temp_file("compressor.qtif", made.qtif);

        g_autoptr(GError) error = nullptr;
        g_autoptr(GdkPixbuf) whole = gdk_pixbuf_new_from_file(path.c_str(), &error);
        ASSERT_NE(whole, nullptr) << error->message;
        EXPECT_EQ(gdk_pixbuf_get_width(whole), c.width);
        EXPECT_EQ(gdk_pixbuf_get_height(whole), c.height);
        EXPECT_EQ(bool(gdk_pixbuf_get_has_alpha(whole)), c.alpha);
        std::string complaint;
        EXPECT_TRUE(near_reference(whole, reference(c, made, complaint), TOLERANCE)) << complaint;

        const Loaded pieces = load_in_pieces(made.qtif, {7, 4096}, "qtif");
        ASSERT_TRUE(pieces.loads()) << (pieces.error ? pieces.error->message : "no picture");
        EXPECT_EQ(pieces.format, "qtif");
        EXPECT_TRUE(same_pixels(whole, pieces.image));

        // Cut in the middle of the sample: an error on every path, naming
        // the codec, and never a picture with it.
        const std::string cut = made.qtif.substr(0, made.qtif.size() - made.payload_length / 2);
        g_autoptr(GError) cut_error = nullptr;
        g_autoptr(GdkPixbuf) none = gdk_pixbuf_new_from_file(write_temp_file("cut.qtif", cut).c_str(), &cut_error);
        EXPECT_EQ(none, nullptr);
        ASSERT_NE(cut_error, nullptr);
        EXPECT_TRUE(has_error(cut_error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE));
        EXPECT_NE(std::strstr(cut_error->message, quoted_code(made.qtif).c_str()), nullptr) << cut_error->message;
        for (size_t piece : {size_t(0), size_t(1000)}) {
            const Loaded cut_pieces = load_in_pieces(cut, {piece}, "qtif");
            EXPECT_FALSE(cut_pieces.loads());
            ASSERT_NE(cut_pieces.error, nullptr);
            // The file-name prefix aside, which only a load from a file has.
            EXPECT_TRUE(g_str_has_suffix(cut_error->message, cut_pieces.error->message)) << cut_error->message;
        }
    }
    // FFmpeg decoded in its helper process: no thread is left behind here,
    // and no FFmpeg library was ever mapped.
    EXPECT_EQ(threads(), threads_before);
    EXPECT_FALSE(ffmpeg_mapped());
}

// Loads on many threads at once, each with a decoder of its own, give the
// picture that one load alone gives.
TEST(Compressors, ConcurrentLoadsAgree)
{
    if (!bridge_available())
        GTEST_SKIP() << "the FFmpeg bridge is not built";
    if (!have_ffmpeg_cli())
        GTEST_SKIP() << "ffmpeg is not installed";
    std::vector<std::string> files;
    for (const Compressor &c : compressors())
        if (std::strcmp(c.name, "H.264") == 0 || std::strcmp(c.name, "ProRes 4444 with alpha") == 0) {
            const Made made = make(c);
            ASSERT_FALSE(made.qtif.empty()) << made.complaint;
            files.push_back(made.qtif);
        }
    std::vector<Loaded> alone;
    for (const std::string &file : files)
        alone.push_back(load_in_pieces(file, {}, "qtif"));
    constexpr int THREADS = 8;
    std::vector<std::vector<Loaded>> results(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 3; round++)
                for (const std::string &file : files)
                    results[size_t(t)].push_back(load_in_pieces(file, {size_t(1000 + t)}, "qtif"));
        });
    for (std::thread &thread : threads)
        thread.join();
    for (const auto &loads : results)
        for (size_t i = 0; i < loads.size(); i++) {
            ASSERT_TRUE(loads[i].loads()) << (loads[i].error ? loads[i].error->message : "no picture");
            EXPECT_TRUE(same_pixels(alone[i % files.size()].image, loads[i].image));
        }
}

// Pictures that the module or the host draws never load the bridge: in a
// fresh process, since other tests here load it.
TEST(Compressors, OtherPicturesLoadNoFFmpeg)
{
    if (!bridge_available())
        GTEST_SKIP() << "the FFmpeg bridge is not built";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Every load's objects are released before the child exits, for the
    // leak checkers.
    const auto loads_all = [] {
        g_autoptr(GdkPixbuf) picture = test_picture(12, 8, false);
        const std::string rgb(12 * 8 * 3, '\x40');
        for (const std::string &file :
             {qt::file("png ", 12, 8, encode(picture, "png")), qt::file("jpeg", 12, 8, encode(picture, "jpeg")),
              qt::file("raw ", 12, 8, rgb, 24), qt::atom("idat", encode(picture, "png"))})
            if (!load_in_pieces(file, {}, "qtif").loads() || !load_in_pieces(file, {3}, "qtif").loads())
                return false;
        return true;
    };
    EXPECT_EXIT(std::exit(!loads_all() ? 2 : ffmpeg_mapped() ? 1 : 0), ::testing::ExitedWithCode(0), "");
}

// The processes whose parent is one of these, by /proc's lists of children.
std::vector<pid_t> children_of(pid_t pid)
{
    std::vector<pid_t> found;
    g_autofree gchar *tasks = g_strdup_printf("/proc/%d/task", int(pid));
    if (GDir *dir = g_dir_open(tasks, 0, nullptr)) {
        while (const gchar *task = g_dir_read_name(dir)) {
            g_autofree gchar *list = nullptr;
            g_autofree gchar *path = g_strdup_printf("%s/%s/children", tasks, task);
            if (!g_file_get_contents(path, &list, nullptr, nullptr))
                continue;
            gchar **pids = g_strsplit(g_strstrip(list), " ", -1);
            for (gchar **p = pids; *p != nullptr; p++)
                if (**p != '\0')
                    found.push_back(pid_t(std::atoi(*p)));
            g_strfreev(pids);
        }
        g_dir_close(dir);
    }
    return found;
}

// A process's state, its parent and its process group, from /proc, where
// it is one of FFmpeg's helper processes; false otherwise.
bool helper_stat(const char *pid, char *state, int *parent, int *group)
{
    g_autofree gchar *stat = nullptr;
    g_autofree gchar *path = g_strdup_printf("/proc/%s/stat", pid);
    // pid (comm) state ppid pgrp
    return g_ascii_isdigit(pid[0]) && g_file_get_contents(path, &stat, nullptr, nullptr) &&
           std::strstr(stat, "(qtif-ffmpeg-hel)") != nullptr &&
           std::sscanf(std::strrchr(stat, ')') + 2, "%c %d %d", state, parent, group) == 3;
}

// Every helper that this process starts is of its process group, which
// holds no other test, however the tests are run; so is each death test's.
[[maybe_unused]] const int own_process_group = setpgid(0, 0);

// This process's FFmpeg helper, or 0: no child of this process, but of its
// process group, and no child of another helper, as its workers are.
pid_t helper_process()
{
    std::vector<std::pair<int, int>> found; // pid, parent
    if (GDir *dir = g_dir_open("/proc", 0, nullptr)) {
        while (const gchar *name = g_dir_read_name(dir)) {
            char state;
            int parent, group;
            if (helper_stat(name, &state, &parent, &group) && group == getpgrp())
                found.emplace_back(std::atoi(name), parent);
        }
        g_dir_close(dir);
    }
    for (const auto &candidate : found)
        if (std::none_of(found.begin(), found.end(),
                         [&](const auto &other) { return other.first == candidate.second; }))
            return pid_t(candidate.first);
    return 0;
}

// Kills the helper's workers that are running, which is to say decoding,
// and notes them in `killed`.
bool kill_running_workers(pid_t helper, std::vector<pid_t> &killed_pids)
{
    bool killed = false;
    for (pid_t worker : children_of(helper)) {
        char state;
        int parent, group;
        const std::string pid = std::to_string(worker);
        if (helper_stat(pid.c_str(), &state, &parent, &group) && state == 'R' && kill(worker, SIGKILL) == 0) {
            killed_pids.push_back(worker);
            killed = true;
        }
    }
    return killed;
}

// The processes whose end this process heard of. The host may have children
// of its own (gdk-pixbuf 2.44's glycin loaders).
pid_t sigchld_from[64];
int sigchld_seen;
void note_sigchld(int, siginfo_t *info, void *)
{
    if (sigchld_seen < int(G_N_ELEMENTS(sigchld_from)))
        sigchld_from[sigchld_seen++] = info->si_pid;
}

// The helper's decodes fail the load they serve, with the codec named and
// what happened, and nothing else: the next load succeeds, and the host
// hears of no helper or worker ending (SIGCHLD), has neither as its child
// (for its waitpid(-1) to reap) and keeps no zombie.
TEST(Compressors, HelperFailuresFailTheirLoadAlone)
{
    if (!bridge_available())
        GTEST_SKIP() << "the FFmpeg bridge is not built";
    if (!have_ffmpeg_cli())
        GTEST_SKIP() << "ffmpeg is not installed";
    // A few tenths of a second to decode, time to find the decode and kill it.
    const Made made =
        make({"JPEG 2000", {"-c:v", "jpeg2000", "-pix_fmt", "yuv444p"}, 2048, 2048, false, false, "bt601", "tv"});
    ASSERT_FALSE(made.qtif.empty()) << made.complaint;
    const std::string path = write_temp_file("slow.qtif", made.qtif);
    struct sigaction counting = {}, saved = {};
    counting.sa_sigaction = note_sigchld;
    counting.sa_flags = SA_SIGINFO;
    sigaction(SIGCHLD, &counting, &saved);
    sigchld_seen = 0;
    std::vector<pid_t> ended; // the helpers and workers killed here
    struct Case {
        const char *name;
        const char *time_limit;
        bool kill_decode, kill_helper;
        const char *says; // nullptr: the load succeeds
    };
    const Case cases[] = {
        {"a first load", nullptr, false, false, nullptr},
        {"the decode killed", nullptr, true, false, "its process ended with signal 9 (Killed)"},
        {"past its time", "0.05", false, false, "it ran past its time limit of 0.05 s and was stopped"},
        {"the helper killed between loads", nullptr, false, true, nullptr},
        {"a load after them", nullptr, false, false, nullptr},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.time_limit != nullptr)
            g_setenv("QTIF_FFMPEG_TIME_LIMIT", c.time_limit, TRUE);
        if (c.kill_helper) {
            const pid_t helper = helper_process();
            ASSERT_GT(helper, 0);
            kill(helper, SIGKILL);
            ended.push_back(helper);
        }
        GError *error = nullptr;
        GdkPixbuf *image = nullptr;
        std::thread load([&] { image = gdk_pixbuf_new_from_file(path.c_str(), &error); });
        if (c.kill_decode) {
            const pid_t helper = helper_process();
            bool killed = false;
            for (int i = 0; i < 5000 && !killed && helper > 0; i++) {
                killed = kill_running_workers(helper, ended);
                g_usleep(500);
            }
            EXPECT_TRUE(killed) << "helper " << helper;
        }
        load.join();
        g_unsetenv("QTIF_FFMPEG_TIME_LIMIT");
        if (c.says == nullptr) {
            EXPECT_NE(image, nullptr) << (error != nullptr ? error->message : "");
            EXPECT_EQ(error, nullptr);
        } else {
            EXPECT_EQ(image, nullptr);
            ASSERT_NE(error, nullptr);
            EXPECT_TRUE(has_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE));
            EXPECT_NE(std::strstr(error->message, "'mjp2'"), nullptr) << error->message;
            EXPECT_NE(std::strstr(error->message, c.says), nullptr) << error->message;
        }
        g_clear_object(&image);
        g_clear_error(&error);
    }
    sigaction(SIGCHLD, &saved, nullptr);
    for (int i = 0; i < sigchld_seen; i++)
        EXPECT_EQ(std::count(ended.begin(), ended.end(), sigchld_from[i]), 0) << sigchld_from[i];
    g_autofree gchar *own = nullptr;
    g_file_get_contents("/proc/self/comm", &own, nullptr, nullptr);
    for (pid_t child : children_of(getpid())) {
        g_autofree gchar *stat = nullptr;
        g_autofree gchar *stat_path = g_strdup_printf("/proc/%d/stat", int(child));
        if (g_file_get_contents(stat_path, &stat, nullptr, nullptr)) {
            EXPECT_EQ(std::strstr(stat, "(qtif-ffmpeg-hel)"), nullptr) << stat;
            // The helper's starter, a copy of this program, left unreaped.
            const std::string zombie = "(" + std::string(g_strstrip(own)) + ") Z ";
            EXPECT_EQ(std::strstr(stat, zombie.c_str()), nullptr) << stat;
        }
    }
    // A child forked from a host with a helper loads with one of its own.
    const pid_t child = fork();
    if (child == 0) {
        GdkPixbuf *picture = gdk_pixbuf_new_from_file(path.c_str(), nullptr);
        const bool drawn = picture != nullptr;
        g_clear_object(&picture);
        _exit(drawn ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A sample that FFmpeg's decoder refuses: the error names the codec and
// gives FFmpeg's reason, alike on both paths.
TEST(Compressors, RefusedPayloadsSayWhoAndWhy)
{
    if (!bridge_available())
        GTEST_SKIP() << "the FFmpeg bridge is not built";
    if (!have_ffmpeg_cli())
        GTEST_SKIP() << "ffmpeg is not installed";
    // FFmpeg's complaints go to the host's log, not to the terminal.
    const std::string terminal = write_temp_file("stderr.txt", "");
    for (const Compressor &c : compressors()) {
        SCOPED_TRACE(c.name);
        const Made made = make(c);
        ASSERT_FALSE(made.qtif.empty()) << made.complaint;
        const std::string description = made.qtif.substr(8, made.qtif.size() - made.payload_length - 16);
        // As long as the real one, which its bound lets through.
        const std::string garbled =
            qt::atom("idsc", description) + qt::atom("idat", std::string(made.payload_length, '\xff'));
        const std::string path = write_temp_file("garbled.qtif", garbled);
        std::fflush(stderr);
        const int saved = dup(2), captured = open(terminal.c_str(), O_WRONLY | O_APPEND);
        dup2(captured, 2);
        close(captured);
        g_autoptr(GError) error = nullptr;
        g_autoptr(GdkPixbuf) none = gdk_pixbuf_new_from_file(path.c_str(), &error);
        const Loaded pieces = load_in_pieces(garbled, {5}, "qtif");
        std::fflush(stderr);
        dup2(saved, 2);
        close(saved);
        EXPECT_EQ(none, nullptr);
        ASSERT_NE(error, nullptr);
        EXPECT_TRUE(has_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE));
        EXPECT_NE(std::strstr(error->message, "decoder: "), nullptr) << error->message;
        ASSERT_NE(pieces.error, nullptr);
        EXPECT_TRUE(g_str_has_suffix(error->message, pieces.error->message)) << pieces.error->message;
    }
    g_autofree gchar *printed = nullptr;
    ASSERT_TRUE(g_file_get_contents(terminal.c_str(), &printed, nullptr, nullptr));
    EXPECT_STREQ(printed, "");
}

// The codes that reach FFmpeg, with the decoder each reaches, and codes that
// FFmpeg would decode but QuickTime's stills never carried (NULL).
struct Code {
    const char *code, *decoder;
};
const Code CODES[] = {
    {"cvid", "cinepak"},
    {"SVQ1", "svq1"},
    {"SVQ3", "svq3"},
    {"h261", "h261"},
    {"H261", "h261"},
    {"h263", "h263"},
    {"mp4v", "mpeg4"},
    {"avc1", "h264"},
    {"hvc1", "hevc"},
    {"hev1", "hevc"},
    {"dvc ", "dvvideo"},
    {"dvcp", "dvvideo"},
    {"dvpp", "dvvideo"},
    {"dv5n", "dvvideo"},
    {"dv5p", "dvvideo"},
    {"dvh2", "dvvideo"},
    {"dvh3", "dvvideo"},
    {"dvh5", "dvvideo"},
    {"dvh6", "dvvideo"},
    {"dvhp", "dvvideo"},
    {"dvhq", "dvvideo"},
    {"mjp2", "jpeg2000"},
    {"mjpb", "mjpegb"},
    {"apco", "prores"},
    {"apcs", "prores"},
    {"apcn", "prores"},
    {"apch", "prores"},
    {"ap4h", "prores"},
    {"ap4x", "prores"},
    {"qdrw", "qdraw"},
    {"v210", "v210"},
    {"v410", "v410"},
    // FFmpeg's QuickTime table, then its AVI table, held these.
    {"SNOW", nullptr},
    {"FFV1", nullptr},
    {"vp09", nullptr},
    {"av01", nullptr},
    {"Hap1", nullptr},
    {"icod", nullptr},
    {"AVdn", nullptr},
    {"XVID", nullptr},
    {"svqi", nullptr},
    {"avc3", nullptr},
    {"dvh1", nullptr},
    {"b16g", nullptr},
    {"r210", nullptr},
    {"MJPG", nullptr},
    {"IV32", nullptr},
    {"exr ", nullptr},
    {"WMV3", nullptr},
    {"tscc", nullptr},
    {"CVID", nullptr},
    // Motion JPEG A is JPEG, which the host reads where the payload shows it.
    {"mjpa", nullptr},
};

const std::string CODE_PAYLOAD(4096, '\x01');

std::string code_file(const char *code)
{
    return qt::file(code, 16, 16, CODE_PAYLOAD);
}

// Whether this FFmpeg has a decoder of the name (not every release keeps
// every one), as far as its command line tells.
bool has_decoder(const char *name)
{
    static const std::string listed = [] {
        gchar *out = nullptr;
        const gchar *argv[] = {"ffmpeg", "-hide_banner", "-decoders", nullptr};
        std::string text;
        if (g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr,
                         GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDERR_TO_DEV_NULL), nullptr, nullptr, &out, nullptr,
                         nullptr, nullptr))
            text = out;
        g_free(out);
        return text;
    }();
    return listed.empty() || listed.find(std::string(" ") + name + " ") != std::string::npos;
}

// A code off the list fails at once, on every path, with the module's own
// words (or, where the host reads the bare payload as a format of its own,
// as glycin's readers take it for TGA, with the host's verdict), and loads
// nothing of FFmpeg and starts no helper: in a fresh process, since other
// tests here start one. A code on it reaches the decoder the list names.
TEST(Compressors, OnlyTheListReachesFFmpeg)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto refused_without_ffmpeg = [] {
        const Loaded bare = load_in_pieces(CODE_PAYLOAD, {});
        const bool unknown =
            bare.error != nullptr && g_error_matches(bare.error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_UNKNOWN_TYPE);
        for (const Code &c : CODES) {
            if (c.decoder != nullptr)
                continue;
            const std::string file = code_file(c.code);
            Loaded from_file;
            from_file.image = gdk_pixbuf_new_from_file(write_temp_file("code.qtif", file).c_str(), &from_file.error);
            const Loaded paths[] = {slot_load(file), load_in_pieces(file, {7}, "qtif"), std::move(from_file)};
            const std::string named = "'" + std::string(c.code) + "'";
            for (const Loaded &path : paths)
                if (path.image != nullptr || path.error == nullptr ||
                    (unknown ? !g_error_matches(path.error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_UNKNOWN_TYPE) ||
                                   !g_str_has_suffix(path.error->message, "format, which cannot be decoded here") ||
                                   std::strstr(path.error->message, named.c_str()) == nullptr
                             : !g_str_has_suffix(path.error->message, bare.error->message))) {
                    std::fprintf(stderr, "%s: %s\n", c.code, path.error ? path.error->message : "a picture");
                    return false;
                }
        }
        return true;
    };
    EXPECT_EXIT(std::exit(!refused_without_ffmpeg() ? 2
                          : ffmpeg_mapped()         ? 1
                          : helper_process() != 0   ? 3
                                                    : 0),
                ::testing::ExitedWithCode(0), "");
    if (!bridge_available())
        return;
    for (const Code &c : CODES) {
        if (c.decoder == nullptr || !has_decoder(c.decoder))
            continue;
        SCOPED_TRACE(c.code);
        const Loaded loaded = load_in_pieces(code_file(c.code), {}, "qtif");
        if (loaded.loads())
            continue;
        const std::string decoder = std::string("FFmpeg's ") + c.decoder + " decoder: ";
        EXPECT_NE(std::strstr(loaded.error->message, decoder.c_str()), nullptr) << loaded.error->message;
    }
}

// Flat pictures at the encoders' highest compression, their smallest
// payloads: each loads, and cut to one byte below the bound for its size it
// is refused before any canvas, naming the compressor, while cut to the
// bound itself it is left to FFmpeg.
TEST(Compressors, FlatPicturesClearTheirBounds)
{
    if (!bridge_available())
        GTEST_SKIP() << "the FFmpeg bridge is not built";
    if (!have_ffmpeg_cli())
        GTEST_SKIP() << "ffmpeg is not installed";
    struct Flat {
        const char *name;
        std::vector<std::string> encode;
        int width, height;
    };
    const Flat flats[] = {
        {"Cinepak", {"-c:v", "cinepak", "-max_strips", "1"}, 256, 256},
        {"Sorenson Video", {"-c:v", "svq1", "-qscale:v", "31"}, 256, 256},
        {"H.261", {"-c:v", "h261", "-qscale:v", "31"}, 352, 288},
        {"H.263", {"-c:v", "h263", "-qscale:v", "31"}, 352, 288},
        {"MPEG-4", {"-c:v", "mpeg4", "-qscale:v", "31"}, 256, 256},
        {"H.264", {"-c:v", "libx264", "-crf", "51", "-pix_fmt", "yuv420p"}, 1024, 1024},
        {"HEVC",
         {"-c:v", "libx265", "-crf", "51", "-x265-params", "log-level=error", "-pix_fmt", "yuv420p"},
         1024,
         1024},
        {"DV NTSC", {"-c:v", "dvvideo", "-pix_fmt", "yuv411p"}, 720, 480},
        {"DVCPRO50", {"-c:v", "dvvideo", "-pix_fmt", "yuv422p"}, 720, 576},
        {"JPEG 2000", {"-c:v", "jpeg2000", "-q:v", "31", "-pix_fmt", "yuv420p"}, 1024, 1024},
        {"ProRes 422 Proxy", {"-c:v", "prores_ks", "-profile:v", "0", "-qscale:v", "31"}, 256, 256},
        {"v210", {"-c:v", "v210"}, 96, 16},
        {"v410", {"-c:v", "v410"}, 96, 16},
    };
    for (const Flat &f : flats) {
        SCOPED_TRACE(f.name);
        Made made;
        std::vector<std::string> args = {
            "-f",        "lavfi",
            "-i",        "color=c=0x808080:s=" + std::to_string(f.width) + "x" + std::to_string(f.height),
            "-frames:v", "1"};
        args.insert(args.end(), f.encode.begin(), f.encode.end());
        args.insert(args.end(), {"-f", "mov"});
        const std::string movie = fm::run(args, write_temp_file("flat.mov", ""), made.complaint);
        // Debian 14's FFmpeg writes v410 no more, nor reads it.
        if (movie.empty() && made.complaint.find("Unknown encoder") != std::string::npos)
            continue;
        std::string_view description, sample;
        ASSERT_TRUE(!movie.empty() && fm::description_and_sample(movie, description, sample)) << made.complaint;
        guint32 fourcc = 0;
        for (int i = 4; i < 8; i++)
            fourcc = fourcc << 8 | guint8(description[size_t(i)]);
        const QtifCode *code = qtif_ffmpeg_code_find(fourcc);
        ASSERT_NE(code, nullptr);
        const size_t bound = size_t(qtif_ffmpeg_least_payload(code, f.width, f.height));
        ASSERT_GE(sample.size(), bound);
        ASSERT_GT(bound, 1u);
        const auto with = [&](size_t n) {
            return qt::atom("idsc", description) + qt::atom("idat", sample.substr(0, n));
        };
        const Loaded whole = load_in_pieces(with(sample.size()), {4096}, "qtif");
        EXPECT_TRUE(whole.loads()) << whole.error->message;
        const std::string too_short =
            std::string("QTIF ") + code->name + " ('" + code->code + "') data: the data is too short for the picture";
        for (size_t n : {bound - 1, bound}) {
            const std::string file = with(n);
            Loaded from_file;
            from_file.image = gdk_pixbuf_new_from_file(write_temp_file("flat.qtif", file).c_str(), &from_file.error);
            const Loaded paths[] = {slot_load(file), load_in_pieces(file, {7}, "qtif"), std::move(from_file)};
            for (const Loaded &path : paths) {
                const bool refused = path.error != nullptr && g_str_has_suffix(path.error->message, too_short.c_str());
                EXPECT_EQ(refused, n < bound) << n << " bytes: " << (path.error ? path.error->message : "a picture");
            }
        }
    }
    // Past FFmpeg's cap, however many bytes justify it: the error of a
    // picture too large to hold.
    const int width = 10001, height = int(QTIF_FFMPEG_MAX_PIXELS / 10000);
    const std::string huge = qt::file(
        "avc1", width, height,
        std::string(size_t(qtif_ffmpeg_least_payload(qtif_ffmpeg_code_find(qtif_fourcc("avc1")), width, height)),
                    '\x01'));
    const Loaded paths[] = {slot_load(huge), load_in_pieces(huge, {4096}, "qtif")};
    for (const Loaded &path : paths)
        EXPECT_TRUE(has_error(path.error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                              "Not enough memory to load a 10001 by 10000 QTIF image"));
}

// Without the bridge (not built, or its libraries gone at run time) every
// such file fails as before, with the codec named.
// Without the bridge the payload gets the verdict that the host gives it
// bare, in a decoder that sniffs, on every path: where the host knows no
// such format, the module's error naming the compressor; where it reads the
// payload as a format of its own, that reader's picture or failure (glycin's
// readers, which decode for gdk-pixbuf 2.44, read a JPEG 2000 codestream
// themselves and take the HEVC payloads for TGA pictures).
TEST(Compressors, WithoutTheBridgeNamedInErrors)
{
    if (bridge_available())
        GTEST_SKIP() << "the FFmpeg bridge is here";
    if (!have_ffmpeg_cli())
        GTEST_SKIP() << "ffmpeg is not installed";
    for (const Compressor &c : compressors()) {
        SCOPED_TRACE(c.name);
        const Made made = make(c);
        ASSERT_FALSE(made.qtif.empty()) << made.complaint;
        gchar code[5];
        memcpy(code, made.qtif.data() + 12, 4);
        code[4] = '\0';
        const std::string named = std::string("'") + code + "'";
        const Loaded bare = load_in_pieces(made.qtif.substr(made.qtif.size() - made.payload_length), {});
        Loaded file;
        file.image = gdk_pixbuf_new_from_file(write_temp_file("compressor.qtif", made.qtif).c_str(), &file.error);
        const Loaded paths[] = {slot_load(made.qtif), load_in_pieces(made.qtif, {4096}, "qtif"), std::move(file)};
        for (const Loaded &path : paths) {
            SCOPED_TRACE(&path == &paths[0] ? "whole-file slot" : &path == &paths[1] ? "in pieces" : "from a file");
            if (bare.loads()) {
                EXPECT_TRUE(path.loads()) << (path.error ? path.error->message : "");
                EXPECT_TRUE(same_pixels(bare.image, path.image));
                continue;
            }
            ASSERT_NE(path.error, nullptr);
            EXPECT_EQ(path.image, nullptr);
            ASSERT_NE(bare.error, nullptr);
            if (bare.error->domain == GDK_PIXBUF_ERROR && bare.error->code == GDK_PIXBUF_ERROR_UNKNOWN_TYPE) {
                EXPECT_TRUE(has_error(path.error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_UNKNOWN_TYPE));
                EXPECT_TRUE(g_str_has_suffix(path.error->message, "format, which cannot be decoded here"))
                    << path.error->message;
                EXPECT_NE(std::strstr(path.error->message, named.c_str()), nullptr) << path.error->message;
            } else {
                EXPECT_TRUE(has_error(path.error, bare.error->domain, bare.error->code));
                EXPECT_TRUE(g_str_has_suffix(path.error->message, bare.error->message)) << path.error->message;
            }
        }
    }
}

} // namespace
