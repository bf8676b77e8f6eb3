// SPDX-License-Identifier: LGPL-2.1-or-later
// The fixed cost of a small load: QTIF files against the bare picture
// through the same host call, whole file and through a loader. Each pair is
// timed load by load, in turn, and reported as the medians of each side, of
// the paired ratios and of the difference in page faults; once with the
// system's MIME data alone and once with the project's merged in, since the
// host sniffs a file's type before it picks a module.
//
// Usage: bench-fixed-cost [ROUNDS [NAME]]   the pairs whose names hold NAME
//        bench-fixed-cost --write-files DIR the files, for profiling single
//                                           loads with bench-qtif --load-in-pieces
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>

#include "bench-pictures.h"
#include "host-calls.h"
#include "qtif-test-cache.h"
#include "qtif-writer.h"

namespace bp = bench_pictures;
namespace qt = qtif_writer;

namespace
{

std::string temp_dir;

std::string save(const std::string &name, const std::string &bytes)
{
    return bench_pictures::save(temp_dir, name, bytes);
}

struct File {
    std::string path, bytes, type; // type: for a loader made by type
};

File make(const std::string &name, const std::string &bytes, const char *type)
{
    return {save(name, bytes), bytes, type};
}

using Load = std::function<GdkPixbuf *()>;

// What a program that reads the file itself hands a loader.
GdkPixbuf *read_in_pieces(const File &f, size_t piece)
{
    FILE *file = std::fopen(f.path.c_str(), "rb");
    if (file == nullptr)
        return nullptr;
    GdkPixbufLoader *loader = gdk_pixbuf_loader_new_with_type(f.type.c_str(), nullptr);
    std::vector<guchar> buffer(piece);
    bool ok = true;
    for (size_t got; ok && (got = std::fread(buffer.data(), 1, piece, file)) > 0;)
        ok = gdk_pixbuf_loader_write(loader, buffer.data(), got, nullptr);
    std::fclose(file);
    return bp::close_loader(loader, ok);
}

struct Pair {
    std::string name;
    Load first, second;
};

struct Sample {
    double us, faults; // us < 0: the load failed
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

long minor_faults()
{
    rusage r;
    getrusage(RUSAGE_SELF, &r);
    return r.ru_minflt;
}

Sample timed(const Load &load)
{
    const long f0 = minor_faults();
    const auto t0 = std::chrono::steady_clock::now();
    GdkPixbuf *pixbuf = load();
    const bool loaded = pixbuf != nullptr;
    g_clear_object(&pixbuf); // freeing the picture is part of its cost
    const auto t1 = std::chrono::steady_clock::now();
    if (!loaded)
        return {-1, 0};
    return {std::chrono::duration<double, std::micro>(t1 - t0).count(), double(minor_faults() - f0)};
}

// The pictures, saved in `temp_dir`.
struct Files {
    File raw, qjpeg, bjpeg, qjpeg_hd, bjpeg_hd, qdot, bdot;
};

Files write_files()
{
    g_autoptr(GdkPixbuf) small = bp::render(640, 480, 0.15);
    g_autoptr(GdkPixbuf) hd = bp::render(1920, 1080, 0.15);
    g_autoptr(GdkPixbuf) dot = bp::render(1, 1, 0.15);
    const std::string jpeg = encode(small, "jpeg", "quality", "90"), jpeg_hd = encode(hd, "jpeg", "quality", "90");
    return {make("raw.qtif", qt::file("raw ", 640, 480, bp::raw_rows(small)), "qtif"),
            make("jpeg.qtif", qt::file("jpeg", 640, 480, jpeg), "qtif"),
            make("bare.jpg", jpeg, "jpeg"),
            make("jpeg-hd.qtif", qt::file("jpeg", 1920, 1080, jpeg_hd), "qtif"),
            make("bare-hd.jpg", jpeg_hd, "jpeg"),
            make("dot.qtif", qt::file("raw ", 1, 1, bp::raw_rows(dot)), "qtif"),
            make("dot.bmp", encode(dot, "bmp"), "bmp")};
}

int measure(int rounds, const char *filter)
{
    const Files f = write_files();
    auto whole = [](const File &file) -> Load {
        return [&file] { return gdk_pixbuf_new_from_file(file.path.c_str(), nullptr); };
    };
    auto pieces = [](const File &file, size_t piece) -> Load {
        return [&file, piece] { return bp::load_in_pieces(file.type, file.bytes, piece); };
    };
    auto read = [](const File &file, size_t piece) -> Load {
        return [&file, piece] { return read_in_pieces(file, piece); };
    };
    const std::vector<Pair> pairs = {
        {"raw 640x480: whole / pieces of 64 KiB", whole(f.raw), pieces(f.raw, 65536)},
        {"raw 640x480: whole / pieces of 4 KiB", whole(f.raw), pieces(f.raw, 4096)},
        {"raw 640x480: whole / read in pieces of 64 KiB", whole(f.raw), read(f.raw, 65536)},
        {"JPEG 640x480, whole: QTIF / bare", whole(f.qjpeg), whole(f.bjpeg)},
        {"JPEG 640x480, whole: QTIF / bare in pieces", whole(f.qjpeg), pieces(f.bjpeg, 65536)},
        {"JPEG 640x480, pieces of 64 KiB: QTIF / bare", pieces(f.qjpeg, 65536), pieces(f.bjpeg, 65536)},
        {"JPEG 640x480, pieces of 4 KiB: QTIF / bare", pieces(f.qjpeg, 4096), pieces(f.bjpeg, 4096)},
        {"JPEG 1920x1080, whole: QTIF / bare", whole(f.qjpeg_hd), whole(f.bjpeg_hd)},
        {"JPEG 1920x1080, pieces of 64 KiB: QTIF / bare", pieces(f.qjpeg_hd, 65536), pieces(f.bjpeg_hd, 65536)},
        {"1x1, whole: QTIF / BMP", whole(f.qdot), whole(f.bdot)},
        {"1x1, one piece: QTIF / BMP", pieces(f.qdot, 65536), pieces(f.bdot, 65536)},
    };
    std::printf("%s, medians of %d rounds\n", g_getenv("QTIF_FIXED_STATE"), rounds);
    std::printf("%-50s %9s %9s %7s %8s %7s\n", "", "first µs", "second µs", "ratio", "µs more", "faults");
    for (const Pair &pair : pairs) {
        if (filter != nullptr && pair.name.find(filter) == std::string::npos)
            continue;
        for (int i = 0; i < 20; i++) // modules loaded, the allocator settled
            for (const Load *load : {&pair.first, &pair.second})
                if (timed(*load).us < 0) {
                    std::fprintf(stderr, "%s: a load failed\n", pair.name.c_str());
                    return 1;
                }
        // In turn, and each pair in a loop of its own: a load that follows
        // another picture's pays for the caches that one left, and a pair
        // timed one side after the other drifts with the machine's load.
        std::vector<double> a, b, ratios, faults;
        for (int r = 0; r < rounds; r++) {
            Sample x, y;
            if (r % 2 == 0) {
                x = timed(pair.first);
                y = timed(pair.second);
            } else {
                y = timed(pair.second);
                x = timed(pair.first);
            }
            a.push_back(x.us);
            b.push_back(y.us);
            ratios.push_back(x.us / y.us);
            faults.push_back(x.faults - y.faults);
        }
        std::printf("%-50s %9.1f %9.1f %7.3f %+8.1f %+7.0f\n", pair.name.c_str(), median(a), median(b), median(ratios),
                    median(a) - median(b), median(faults));
    }
    return 0;
}

// Runs this program again under a MIME database of the build's.
bool run_child(char **argv, const char *label, const char *database)
{
    gchar **env = g_get_environ();
    const std::string dirs = std::string(database) + ":" QTIF_HOST_DATA;
    const std::string home = std::string(database) + "/home";
    env = g_environ_setenv(env, "XDG_DATA_DIRS", dirs.c_str(), TRUE);
    env = g_environ_setenv(env, "XDG_DATA_HOME", home.c_str(), TRUE);
    env = g_environ_setenv(env, "QTIF_FIXED_STATE", label, TRUE);
    std::fflush(stdout);
    gint status = 1;
    const gboolean ran = g_spawn_sync(nullptr, argv, env, G_SPAWN_CHILD_INHERITS_STDIN, nullptr, nullptr, nullptr,
                                      nullptr, &status, nullptr);
    g_strfreev(env);
    return ran && g_spawn_check_wait_status(status, nullptr);
}

} // namespace

int main(int argc, char **argv)
{
    if (!qtif_use_test_cache(QTIF_TEST_CACHE))
        return 1;
    if (argc == 3 && std::strcmp(argv[1], "--write-files") == 0) {
        temp_dir = argv[2];
        write_files();
        return 0;
    }
    if (g_getenv("QTIF_FIXED_STATE") == nullptr) {
        std::vector<gchar *> args = {argv[0], argc > 1 ? argv[1] : nullptr, argc > 2 ? argv[2] : nullptr, nullptr};
        const bool ran = run_child(args.data(), "the system's MIME data", QTIF_MIME_SYSTEM) &&
                         run_child(args.data(), "the project's MIME data merged in", QTIF_MIME_PROJECT);
        g_autofree gchar *load = nullptr;
        g_file_get_contents("/proc/loadavg", &load, nullptr, nullptr);
        std::printf("load average: %s", load != nullptr ? load : "unknown\n");
        return ran ? 0 : 1;
    }
    g_autofree gchar *dir = g_dir_make_tmp("qtif-fixed-XXXXXX", nullptr);
    temp_dir = dir;
    const int status = measure(argc > 1 ? std::atoi(argv[1]) : 400, argc > 2 ? argv[2] : nullptr);
    for (const char *name : {"raw.qtif", "jpeg.qtif", "bare.jpg", "jpeg-hd.qtif", "bare-hd.jpg", "dot.qtif", "dot.bmp"})
        g_remove((temp_dir + "/" + name).c_str());
    g_rmdir(dir);
    return status;
}
