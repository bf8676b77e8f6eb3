// SPDX-License-Identifier: LGPL-2.1-or-later
// What the tests and benchmarks measure: the process's memory and page
// faults, and loads timed in pairs against another decoder. Needs no test
// framework.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

// A field of /proc/self/status in KiB, such as "VmRSS:"; -1 when missing.
long status_kib(const char *field);

// The minor page faults this process has taken.
long minor_faults();

// A QTIF file written whole to a loader for the type, then closed: its
// picture, with a reference of its own, or NULL.
GdkPixbuf *load_whole_qtif(std::string_view file);

double median(std::vector<double> v);

// One load's time in seconds; a load that gives no picture sets `failed`.
// The page faults it took go to `faults`, where given.
double seconds(const std::function<GdkPixbuf *()> &load, bool &failed, std::vector<double> *faults = nullptr);

struct Result {
    double ours_ms, theirs_ms, ratio, low, high;
    bool failed;
    double ours_faults, theirs_faults; // page faults a load
};

// Pairs of loads in alternating order, so that the machine's drift falls on
// both sides; the median of the pairs' ratios, and the middle half of them.
Result paired(const std::function<GdkPixbuf *()> &ours, const std::function<GdkPixbuf *()> &theirs, int pairs);

// The largest difference of two pictures' samples; -1 when they differ in
// layout.
int largest_difference(GdkPixbuf *a, GdkPixbuf *b);

// A benchmark's last line, the day's date under its figures; then its exit
// status, saying so where a load failed.
int finish_run(bool failed);
