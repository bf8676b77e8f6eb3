// SPDX-License-Identifier: LGPL-2.1-or-later
// What the QTIF container costs beside the picture it holds: every load of a
// QTIF file is measured against the host decoding the same picture directly,
// in the same process and run, and reported as a ratio.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib/gstdio.h>

#include "bench-pictures.h"
#include "host-calls.h"
#include "qtif-test-cache.h"
#include "qtif-writer.h"

namespace qt = qtif_writer;
using bench_pictures::load_in_pieces;
using bench_pictures::raw_rows;
using bench_pictures::render;

namespace
{

struct Picture {
    std::string name, type; // type: the host's name for the picture's format
    std::string bytes, qtif;
    std::string direct_path, qtif_path;
};

std::string temp_dir;
Picture photo, large_png, tiny_png, drawn;
std::string skip_path, skip_qtif; // the photograph behind nine large atoms

std::string save(const std::string &name, const std::string &bytes)
{
    return bench_pictures::save(temp_dir, name, bytes);
}

std::string encoded(GdkPixbuf *pixbuf, const char *type, const char *key = nullptr, const char *value = nullptr)
{
    std::string bytes = encode(pixbuf, type, key, value);
    if (bytes.empty()) {
        std::fprintf(stderr, "cannot encode %s\n", type);
        std::exit(1);
    }
    return bytes;
}

void prepare(Picture &p, const std::string &name, const char *type, std::string bytes, int w, int h)
{
    p.name = name;
    p.type = type;
    p.bytes = std::move(bytes);
    p.qtif = qt::file(p.type == "jpeg" ? "jpeg" : "png ", w, h, p.bytes);
    p.direct_path = save(name + (p.type == "jpeg" ? ".jpg" : ".png"), p.bytes);
    p.qtif_path = save(name + ".qtif", p.qtif);
}

void prepare_pictures()
{
    g_autoptr(GdkPixbuf) photograph = render(2048, 1536, 0.15);
    prepare(photo, "photo-jpeg", "jpeg", encoded(photograph, "jpeg", "quality", "90"), 2048, 1536);
    g_autoptr(GdkPixbuf) big = render(1600, 1200, 0.05);
    prepare(large_png, "large-png", "png", encoded(big, "png"), 1600, 1200);
    g_autoptr(GdkPixbuf) tiny = render(16, 16, 0.0);
    prepare(tiny_png, "tiny-png", "png", encoded(tiny, "png"), 16, 16);
    // Drawn by the module, against the same picture as a PNG.
    g_autoptr(GdkPixbuf) large = render(4000, 3000, 0.05);
    prepare(drawn, "drawn-raw", "png", encoded(large, "png"), 4000, 3000);
    drawn.qtif = qt::file("raw ", 4000, 3000, raw_rows(large));
    drawn.qtif_path = save(drawn.name + ".qtif", drawn.qtif);

    std::string skipped;
    for (int i = 0; i < 9; i++)
        skipped += qt::atom(i == 0 ? "idsc" : "free", std::string(10 * 1000 * 1000, char(i)));
    skip_qtif = skipped + qt::atom("idat", photo.bytes);
    skip_path = save("skip.qtif", skip_qtif);
}

using Load = std::function<GdkPixbuf *()>;

Load whole_file(const std::string &path)
{
    return [&path] { return gdk_pixbuf_new_from_file(path.c_str(), nullptr); };
}

// What a gallery or a file manager's preview asks for.
Load at_size(const std::string &path, int size)
{
    return [&path, size] { return gdk_pixbuf_new_from_file_at_size(path.c_str(), size, size, nullptr); };
}

Load in_pieces(const std::string &type, const std::string &bytes, size_t piece)
{
    return [&type, &bytes, piece] { return load_in_pieces(type, bytes, piece); };
}

double seconds_for(const Load &load, bool &failed)
{
    const auto start = std::chrono::steady_clock::now();
    GdkPixbuf *pixbuf = load();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    failed = failed || pixbuf == nullptr;
    g_clear_object(&pixbuf);
    return seconds;
}

// Each iteration loads the QTIF file and the bare picture, in alternating
// order, so that the machine's drift falls on both sides of the ratio.
void paired(benchmark::State &state, const Load &qtif, const Load &direct)
{
    double qtif_seconds = 0, direct_seconds = 0;
    bool failed = false;
    for (auto _ : state) {
        const bool qtif_first = state.iterations() % 2 == 0;
        double q, d;
        if (qtif_first) {
            q = seconds_for(qtif, failed);
            d = seconds_for(direct, failed);
        } else {
            d = seconds_for(direct, failed);
            q = seconds_for(qtif, failed);
        }
        qtif_seconds += q;
        direct_seconds += d;
        state.SetIterationTime(q + d);
    }
    if (failed)
        state.SkipWithError("a load failed");
    const double n = double(state.iterations());
    state.counters["qtif_ms"] = 1000 * qtif_seconds / n;
    state.counters["direct_ms"] = 1000 * direct_seconds / n;
    state.counters["ratio"] = qtif_seconds / direct_seconds;
}

// Collects each pair's median ratio over the repetitions, and its spread.
class Collector : public benchmark::ConsoleReporter
{
public:
    struct Ratio {
        std::string name;
        double median = 0, stddev = 0;
    };
    std::vector<Ratio> ratios;

    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &run : runs) {
            const auto ratio = run.counters.find("ratio");
            if (ratio == run.counters.end())
                continue;
            if (run.aggregate_name == "median")
                ratios.push_back({run.run_name.function_name, ratio->second.value});
            else if (run.aggregate_name == "stddev" && !ratios.empty())
                ratios.back().stddev = ratio->second.value;
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

const std::string QTIF_TYPE = "qtif", SNIFFED = "";
constexpr int REPETITIONS = 7;

// The run sees either the system's MIME data alone or with the project's
// merged in; which one, the parent sets up (see main).
const char *mime_label()
{
    return g_getenv("QTIF_BENCH_MERGED_MIME") != nullptr ? ", with the project's MIME data merged in"
                                                         : ", with the system's MIME data alone";
}

void register_pair(const std::string &name, Load qtif, Load direct)
{
    benchmark::RegisterBenchmark(name.c_str(), [qtif, direct](benchmark::State &s) { paired(s, qtif, direct); })
        ->Unit(benchmark::kMillisecond)
        ->Repetitions(REPETITIONS)
        ->ReportAggregatesOnly(true)
        ->UseManualTime();
}

// Peak resident memory of one load, whole-file or at a size (0: none), in a
// process of its own.
long peak_rss_kib(const char *self, const std::string &path, int size = 0)
{
    int fds[2];
    if (pipe(fds) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        const std::string at = std::to_string(size);
        execl(self, self, "--peak-rss", path.c_str(), at.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    char text[64] = {};
    const ssize_t n = read(fds[0], text, sizeof text - 1);
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return n > 0 ? std::atol(text) : -1;
}

int peak_rss_child(const char *path, int size)
{
    GdkPixbuf *pixbuf = size > 0 ? gdk_pixbuf_new_from_file_at_size(path, size, size, nullptr)
                                 : gdk_pixbuf_new_from_file(path, nullptr);
    if (pixbuf == nullptr)
        return 1;
    // VmHWM, not getrusage(): the kernel carries ru_maxrss over from the parent.
    gchar *status = nullptr;
    if (!g_file_get_contents("/proc/self/status", &status, nullptr, nullptr))
        return 1;
    const char *hwm = std::strstr(status, "VmHWM:");
    std::printf("%ld\n", hwm ? std::atol(hwm + 6) : -1L);
    g_free(status);
    g_object_unref(pixbuf);
    return 0;
}

struct ProcessCost {
    double seconds = 0;
    long peak_kib = -1;
};

// Runs a command and reports its wall time and peak resident memory. This
// runs in a small process of its own, exec'd for the purpose: the kernel
// counts the memory of the process that forks and execs the command in its
// peak, and the benchmark's own is large.
int process_cost_child(char **command)
{
    const auto start = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
        execv(command[0], command);
        _exit(127);
    }
    int status = 0;
    rusage usage = {};
    if (pid < 0 || wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return 1;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.6f %ld\n", seconds, usage.ru_maxrss);
    return 0;
}

ProcessCost process_cost(const char *self, const std::vector<std::string> &command)
{
    int fds[2];
    ProcessCost cost;
    if (pipe(fds) != 0)
        return cost;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        std::vector<char *> args = {const_cast<char *>(self), const_cast<char *>("--process-cost")};
        for (const std::string &word : command)
            args.push_back(const_cast<char *>(word.c_str()));
        args.push_back(nullptr);
        execv(self, args.data());
        _exit(127);
    }
    close(fds[1]);
    char text[64] = {};
    const ssize_t n = read(fds[0], text, sizeof text - 1);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (n > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        std::sscanf(text, "%lf %ld", &cost.seconds, &cost.peak_kib);
    return cost;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double stddev(const std::vector<double> &values)
{
    double mean = 0, sum = 0;
    for (double v : values)
        mean += v / double(values.size());
    for (double v : values)
        sum += (v - mean) * (v - mean);
    return std::sqrt(sum / double(values.size() - 1));
}

// gdk-pixbuf-thumbnailer -s 128, a process per thumbnail as a file manager
// runs it, on the QTIF file and on the bare picture in alternating order.
void thumbnailer_rows(const char *self, const std::vector<Picture *> &pictures)
{
    constexpr int RUNS = 9;
    std::printf("\ngdk-pixbuf-thumbnailer -s 128, per process: QTIF / direct, median of %d paired runs +- their "
                "standard deviation\n",
                RUNS);
    const std::string out = temp_dir + "/thumbnail.png";
    for (Picture *p : pictures) {
        std::vector<double> time_ratios, memory_ratios;
        std::vector<double> qtif_kib, direct_kib;
        bool failed = false;
        for (int run = 0; run < RUNS && !failed; run++) {
            ProcessCost cost[2];
            for (int k = 0; k < 2; k++) {
                const bool qtif = (run + k) % 2 == 0;
                cost[qtif ? 0 : 1] =
                    process_cost(self, {QTIF_THUMBNAILER, "-s", "128", qtif ? p->qtif_path : p->direct_path, out});
            }
            failed = cost[0].peak_kib < 0 || cost[1].peak_kib < 0;
            time_ratios.push_back(cost[0].seconds / cost[1].seconds);
            memory_ratios.push_back(double(cost[0].peak_kib) / double(cost[1].peak_kib));
            qtif_kib.push_back(double(cost[0].peak_kib));
            direct_kib.push_back(double(cost[1].peak_kib));
        }
        if (failed) {
            std::printf("  %-12s the thumbnailer failed\n", p->name.c_str());
            continue;
        }
        std::printf("  %-12s time %.3f +- %.3f   peak RSS %.3f +- %.3f (%.0f vs %.0f KiB)\n", p->name.c_str(),
                    median(time_ratios), stddev(time_ratios), median(memory_ratios), stddev(memory_ratios),
                    median(qtif_kib), median(direct_kib));
    }
}

// One load, whole-file when `piece` is 0, for profiling with callgrind.
int load_once(const char *type, const char *path, long piece)
{
    GdkPixbuf *pixbuf = nullptr;
    if (piece <= 0) {
        pixbuf = gdk_pixbuf_new_from_file(path, nullptr);
    } else {
        gchar *data = nullptr;
        gsize size = 0;
        if (!g_file_get_contents(path, &data, &size, nullptr))
            return 1;
        pixbuf = load_in_pieces(type, std::string(data, size), size_t(piece));
        g_free(data);
    }
    if (pixbuf == nullptr)
        return 1;
    g_object_unref(pixbuf);
    return 0;
}

// Loads per second over a fixed time, on `threads` threads at once.
double loads_per_second(const Load &load, unsigned threads)
{
    std::atomic<long> loads{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> workers;
    const auto start = std::chrono::steady_clock::now();
    for (unsigned t = 0; t < threads; t++) {
        workers.emplace_back([&] {
            while (!stop.load(std::memory_order_relaxed)) {
                GdkPixbuf *pixbuf = load();
                g_clear_object(&pixbuf);
                loads++;
            }
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    stop = true;
    for (auto &w : workers)
        w.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return double(loads.load()) / seconds;
}

constexpr int SCALING_ROUNDS = 5;

// Speedups from one thread to `threads`. Rounds visit every load in turn, so
// that the machine's drift falls on all of them, and each rate is the best of
// its rounds: on a shared machine interference only ever slows a round down.
// `spread` gets each round's own ratio of the first speedup to the second.
std::vector<double> speedups(const std::vector<Load> &loads, unsigned threads, std::vector<double> &single,
                             std::vector<double> &spread)
{
    std::vector<double> ones(loads.size(), 0), manys(loads.size(), 0);
    for (int round = 0; round < SCALING_ROUNDS; round++) {
        std::vector<double> ups;
        for (size_t i = 0; i < loads.size(); i++) {
            const double one = loads_per_second(loads[i], 1), many = loads_per_second(loads[i], threads);
            ones[i] = std::max(ones[i], one);
            manys[i] = std::max(manys[i], many);
            ups.push_back(many / one);
        }
        spread.push_back(ups[0] / ups[1]);
    }
    std::sort(spread.begin(), spread.end());
    std::vector<double> ups;
    for (size_t i = 0; i < loads.size(); i++)
        ups.push_back(manys[i] / ones[i]);
    single = ones;
    return ups;
}

void remove_temp_dir()
{
    GDir *dir = g_dir_open(temp_dir.c_str(), 0, nullptr);
    for (const gchar *name; dir && (name = g_dir_read_name(dir));) {
        g_autofree gchar *path = g_build_filename(temp_dir.c_str(), name, nullptr);
        g_unlink(path);
    }
    if (dir)
        g_dir_close(dir);
    g_rmdir(temp_dir.c_str());
}

} // namespace

// A MIME database of the system's package files, and optionally the
// project's, compiled into `root`/mime; FALSE when it cannot be made.
bool make_mime_database(const std::string &root, bool with_project)
{
    const std::string packages = root + "/mime/packages";
    g_mkdir_with_parents(packages.c_str(), 0700);
    std::vector<std::string> sources;
    if (GDir *dir = g_dir_open("/usr/share/mime/packages", 0, nullptr)) {
        for (const gchar *name; (name = g_dir_read_name(dir));)
            sources.push_back(std::string("/usr/share/mime/packages/") + name);
        g_dir_close(dir);
    }
    if (with_project)
        sources.push_back(QTIF_MIME_PACKAGE);
    for (const std::string &source : sources) {
        g_autofree gchar *text = nullptr;
        gsize size = 0;
        g_autofree gchar *base = g_path_get_basename(source.c_str());
        const std::string copy = packages + "/" + base;
        if (!g_file_get_contents(source.c_str(), &text, &size, nullptr) ||
            !g_file_set_contents(copy.c_str(), text, gssize(size), nullptr))
            return false;
    }
    const gchar *argv[] = {"update-mime-database", nullptr, nullptr};
    const std::string mime = root + "/mime";
    argv[1] = mime.c_str();
    gint status = 1;
    // Quiet: it warns that the database is outside the search path, which the
    // child's environment takes care of.
    return g_spawn_sync(nullptr, const_cast<gchar **>(argv), nullptr,
                        GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
                        nullptr, nullptr, nullptr, nullptr, &status, nullptr) &&
           g_spawn_check_wait_status(status, nullptr);
}

// Runs this program again against the MIME data in `root`, printing as it goes.
int run_child(char **argv, const std::string &root, const std::string &empty, bool merged)
{
    gchar **env = g_get_environ();
    // The host's other data behind it, as in the tests: glycin, which decodes
    // for gdk-pixbuf 2.44, finds its loaders there.
    const std::string dirs = root + ":" QTIF_HOST_DATA;
    env = g_environ_setenv(env, "XDG_DATA_DIRS", dirs.c_str(), TRUE);
    env = g_environ_setenv(env, "XDG_DATA_HOME", empty.c_str(), TRUE);
    env = g_environ_setenv(env, "QTIF_BENCH_CHILD", "1", TRUE);
    if (merged) {
        env = g_environ_setenv(env, "QTIF_BENCH_MERGED_MIME", "1", TRUE);
        env = g_environ_setenv(env, "QTIF_BENCH_SCALING", "1", TRUE);
    }
    std::fflush(stdout);
    gint status = 1;
    const gboolean ran = g_spawn_sync(nullptr, argv, env, G_SPAWN_CHILD_INHERITS_STDIN, nullptr, nullptr, nullptr,
                                      nullptr, &status, nullptr);
    g_strfreev(env);
    return ran && g_spawn_check_wait_status(status, nullptr) ? 0 : 1;
}

// The whole benchmark against the system's MIME data alone, then the rows
// that the project's MIME data changes with it merged in: both measured, not
// whatever this machine happens to have installed.
int run_both_mime_states(int argc, char **argv)
{
    g_autofree gchar *dir = g_dir_make_tmp("qtif-bench-mime-XXXXXX", nullptr);
    temp_dir = dir;
    const std::string stock = temp_dir + "/stock", merged = temp_dir + "/merged", empty = temp_dir + "/empty";
    g_mkdir_with_parents(empty.c_str(), 0700);
    int status = 1;
    if (make_mime_database(stock, false) && make_mime_database(merged, true)) {
        std::vector<gchar *> args(argv, argv + argc);
        args.push_back(nullptr);
        status = run_child(args.data(), stock, empty, false);
        std::vector<gchar *> rows = {argv[0], const_cast<gchar *>("--benchmark_filter=^whole/"), nullptr};
        bool filtered = false;
        for (int i = 1; i < argc; i++)
            filtered = filtered || g_str_has_prefix(argv[i], "--benchmark_filter");
        if (status == 0 && !filtered)
            status = run_child(rows.data(), merged, empty, true);
    } else {
        std::fprintf(stderr, "cannot build MIME databases (update-mime-database from shared-mime-info)\n");
    }
    const gchar *rm[] = {"rm", "-rf", dir, nullptr};
    g_spawn_sync(nullptr, const_cast<gchar **>(rm), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, nullptr,
                 nullptr, nullptr);
    return status;
}

int main(int argc, char **argv)
{
    if (!qtif_use_test_cache(QTIF_TEST_CACHE))
        return 1;
    if (argc == 4 && std::strcmp(argv[1], "--peak-rss") == 0)
        return peak_rss_child(argv[2], std::atoi(argv[3]));
    if (argc >= 3 && std::strcmp(argv[1], "--process-cost") == 0)
        return process_cost_child(argv + 2);
    if (argc >= 5 && std::strcmp(argv[1], "--load-in-pieces") == 0) { // for profiling loads
        for (long i = 1; i < (argc > 5 ? std::atol(argv[5]) : 1); i++)
            load_once(argv[2], argv[3], std::atol(argv[4]));
        return load_once(argv[2], argv[3], std::atol(argv[4]));
    }

    if (argc == 3 && std::strcmp(argv[1], "--write-pictures") == 0) {
        temp_dir = argv[2]; // kept, for profiling single loads
        prepare_pictures();
        return 0;
    }
    if (g_getenv("QTIF_BENCH_CHILD") == nullptr)
        return run_both_mime_states(argc, argv);
    g_autofree gchar *dir = g_dir_make_tmp("qtif-bench-XXXXXX", nullptr);
    temp_dir = dir;
    prepare_pictures();

    for (Picture *p : {&photo, &large_png, &tiny_png})
        register_pair("whole/" + p->name, whole_file(p->qtif_path), whole_file(p->direct_path));
    for (Picture *p : {&photo, &large_png}) {
        for (size_t piece : {size_t(1), size_t(64), size_t(4096), size_t(65536)})
            register_pair("pieces-" + std::to_string(piece) + "/" + p->name, in_pieces(QTIF_TYPE, p->qtif, piece),
                          in_pieces(p->type, p->bytes, piece));
    }
    for (int size : {128, 512})
        for (Picture *p : {&photo, &large_png, &drawn})
            register_pair("at-" + std::to_string(size) + "/" + p->name, at_size(p->qtif_path, size),
                          at_size(p->direct_path, size));
    // The cost of skipping: the picture behind 90 MB of other atoms, against
    // the picture alone in its QTIF file.
    register_pair("skip-90MB-whole/" + photo.name, whole_file(skip_path), whole_file(photo.qtif_path));
    register_pair("skip-90MB-pieces-65536/" + photo.name, in_pieces(QTIF_TYPE, skip_qtif, 65536),
                  in_pieces(QTIF_TYPE, photo.qtif, 65536));

    bool filtered = false; // a partial run skips the scaling measurement
    for (int i = 1; i < argc; i++)
        filtered = filtered || g_str_has_prefix(argv[i], "--benchmark_filter");
    benchmark::Initialize(&argc, argv);
    Collector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);

    std::printf("\nQTIF / direct, median of the paired ratios over %d repetitions, and their standard deviation\n"
                "(skip rows: against the picture alone in QTIF)%s\n",
                REPETITIONS, mime_label());
    for (const auto &ratio : collector.ratios)
        std::printf("  %-40s %.3f  +- %.3f\n", ratio.name.c_str(), ratio.median, ratio.stddev);

    std::printf("\nPeak resident memory of one load, QTIF - direct\n");
    for (int size : {0, 128}) {
        for (Picture *p : {&photo, &large_png, &drawn}) {
            const long q = peak_rss_kib(argv[0], p->qtif_path, size), d = peak_rss_kib(argv[0], p->direct_path, size);
            const std::string name = (size ? "at-" + std::to_string(size) : std::string("whole")) + "/" + p->name;
            std::printf("  %-40s %+ld KiB (%ld vs %ld KiB)\n", name.c_str(), q - d, q, d);
        }
    }
    if (!filtered)
        thumbnailer_rows(argv[0], {&photo, &large_png, &drawn});

    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    if (!filtered || g_getenv("QTIF_BENCH_SCALING") != nullptr) {
        g_autoptr(GdkPixbuf) medium = render(800, 600, 0.15);
        Picture scaling;
        prepare(scaling, "scaling-jpeg", "jpeg", encoded(medium, "jpeg", "quality", "90"), 800, 600);
        std::vector<double> single, spread;
        const std::vector<double> up =
            speedups({whole_file(scaling.qtif_path), whole_file(scaling.direct_path),
                      in_pieces(scaling.type, scaling.bytes, 65536), in_pieces(SNIFFED, scaling.bytes, 8192)},
                     cores, single, spread);
        const double q = up[0], d = up[1];
        std::printf("\nScaling: loads of an 800x600 JPEG, 1 thread and %u threads (best of %d rounds%s)\n", cores,
                    SCALING_ROUNDS, mime_label());
        std::printf("  qtif, whole file            %8.1f loads/s, speedup %.2f\n", single[0], up[0]);
        std::printf("  direct, whole file          %8.1f loads/s, speedup %.2f\n", single[1], up[1]);
        std::printf("  direct, through a loader    %8.1f loads/s, speedup %.2f\n", single[2], up[2]);
        std::printf("  loader sniffing, 8 KiB      %8.1f loads/s, speedup %.2f\n", single[3], up[3]);
        std::printf("  QTIF speedup / direct speedup: %.3f (rounds alone: %.3f to %.3f)\n", q / d, spread.front(),
                    spread.back());
    }

    char date[32];
    const time_t now = time(nullptr);
    strftime(date, sizeof date, "%Y-%m-%d", gmtime(&now));
    std::printf("\n%s, %u cores\n", date, cores);
    remove_temp_dir();
    return 0;
}
