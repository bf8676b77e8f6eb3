// SPDX-License-Identifier: LGPL-2.1-or-later
#include "measure.h"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

// Reads this process's memory and fault counters, times loads and compares decoded pictures.
// paired() runs both loaders through seconds(), which brackets a load with the clock and
// minor_faults(), and reduces the samples with median(). A failed load doesn't stop the run: its
// flag is carried along in Result, and finish_run() turns such a flag into an exit status.
long status_kib(const char *field)
{
    std::ifstream status("/proc/self/status");
    // stol skips the blanks after the field name and stops at the unit, so "VmRSS:   5120 kB"
    // gives 5120.
    for (std::string line; std::getline(status, line);)
        if (line.rfind(field, 0) == 0)
            return std::stol(line.substr(std::strlen(field)));
    return -1;
}

long minor_faults()
{
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

GdkPixbuf *load_whole_qtif(std::string_view file)
{
    GdkPixbufLoader *loader = gdk_pixbuf_loader_new_with_type("qtif", nullptr);
    const bool ok =
        gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar *>(file.data()), file.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr);
    // The loader owns this picture, so a reference is taken before the loader goes.
    GdkPixbuf *pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
    if (pixbuf != nullptr)
        g_object_ref(pixbuf);
    else
        gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return pixbuf;
}

// Sorts a copy, so the caller's order stays. An even count takes the mean of the middle two: {1,
// 2, 4, 9} gives 3. An empty list gives 0.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double seconds(const std::function<GdkPixbuf *()> &load, bool &failed, std::vector<double> *faults)
{
    const long before = minor_faults();
    const auto start = std::chrono::steady_clock::now();
    GdkPixbuf *pixbuf = load();
    // The clock stops before the faults are read and the picture is freed, so neither is in the
    // time.
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (faults != nullptr)
        faults->push_back(double(minor_faults() - before));
    failed = failed || pixbuf == nullptr;
    g_clear_object(&pixbuf);
    return s;
}

Result paired(const std::function<GdkPixbuf *()> &ours, const std::function<GdkPixbuf *()> &theirs, int pairs)
{
    std::vector<double> a, b, ratios, a_faults, b_faults;
    bool failed = false;
    for (int i = 0; i < 2; i++) // warm caches and the host's module list
        seconds(ours, failed), seconds(theirs, failed);
    for (int i = 0; i < pairs; i++) {
        double x, y;
        if (i % 2 == 0) {
            x = seconds(ours, failed, &a_faults);
            y = seconds(theirs, failed, &b_faults);
        } else {
            y = seconds(theirs, failed, &b_faults);
            x = seconds(ours, failed, &a_faults);
        }
        a.push_back(x);
        b.push_back(y);
        ratios.push_back(x / y);
    }
    std::sort(ratios.begin(), ratios.end());
    // The ratio is ours over theirs, so below 1 ours is faster. With 20 pairs the bounds are
    // entries 5 and 15 of the sorted ratios; pairs must be at least 1.
    return {
        1000 * median(a), 1000 * median(b), median(ratios),  ratios[size_t(pairs / 4)], ratios[size_t(pairs * 3 / 4)],
        failed,           median(a_faults), median(b_faults)};
}

int largest_difference(GdkPixbuf *a, GdkPixbuf *b)
{
    if (a == nullptr || b == nullptr || gdk_pixbuf_get_n_channels(a) != gdk_pixbuf_get_n_channels(b) ||
        gdk_pixbuf_get_width(a) != gdk_pixbuf_get_width(b) || gdk_pixbuf_get_height(a) != gdk_pixbuf_get_height(b))
        return -1;
    int worst = 0;
    // Samples only: the padding up to the rowstride is left out, and the two strides may differ.
    const int row = gdk_pixbuf_get_width(a) * gdk_pixbuf_get_n_channels(a);
    for (int y = 0; y < gdk_pixbuf_get_height(a); y++) {
        const guint8 *p = gdk_pixbuf_read_pixels(a) + gsize(y) * gdk_pixbuf_get_rowstride(a);
        const guint8 *q = gdk_pixbuf_read_pixels(b) + gsize(y) * gdk_pixbuf_get_rowstride(b);
        for (int i = 0; i < row; i++)
            worst = std::max(worst, std::abs(int(p[i]) - int(q[i])));
    }
    return worst;
}

int finish_run(bool failed)
{
    char date[32];
    const time_t now = time(nullptr);
    // In UTC, so the date doesn't hang on the machine's time zone.
    strftime(date, sizeof date, "%Y-%m-%d", gmtime(&now));
    std::printf("\n%s\n", date);
    if (failed) {
        std::fprintf(stderr, "a load failed\n");
        return 1;
    }
    return 0;
}
