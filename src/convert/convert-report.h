// SPDX-License-Identifier: LGPL-2.1-or-later
// All that the converter shows: the lines on the terminal and the JSON
// report. No other unit prints.
#pragma once

#include <string>

#include "convert.h"

// Text for a terminal, control characters and bytes that are not UTF-8
// escaped, so that no name can move the cursor or start a line of its own.
std::string shown(const std::string &text);

// The name that the converter's messages start with.
void terminal_begin(const char *program);
// Where a run's lines go: standard output, or standard error when the
// output itself goes to standard output; and whether a progress line is
// shown, on standard error. The time left is reckoned from here.
void terminal_start_run(bool lines_on_stderr, bool progress);
void terminal_restart_clock();

// "PROGRAM: MESSAGE" on standard error; names in it go through shown().
void show_error(const std::string &message);
void show_usage_error(const std::string &message);
void show_version();
// --info's description of one file, on standard output.
void show_info(const std::string &text);

void show_scanning(gsize found);
void show_progress(gsize done, gsize total, gsize failed, bool now);
void clear_progress();

// The report, written a whole line at a time: a line that does not fit is
// taken back, and nothing more is written. It is written beside its file
// under a temporary name and renamed into place at the end, so that a run
// that is killed leaves the last report as it was.
struct Report {
    int fd = -1;
    std::string target;    // the file it becomes
    std::string temporary; // "" for a pipe or a device, written as it is
    guint64 length = 0;    // the bytes of whole lines written
    gsize lines = 0;
    gsize lost = 0; // lines that could not be written
    int error = 0;
};
// The file that a report's path names, symbolic links followed: the report
// replaces what a link points to, not the link.
std::string report_target(const char *path);
// FALSE, with errno set, when it cannot be written.
bool report_open(Report *report, const std::string &target);
// FALSE, with report->error set, when any line is missing; the report is in
// place all the same when it holds whole lines, and left as it was otherwise.
bool report_close(Report *report);
void show_report_failure(const char *path, const Report &report);

// One input's line on the terminal, and in the report where it is open.
void show_result(const Task &task, const Result &result, Report *report);
// `counts` by Outcome.
void show_summary(gsize total, gsize done, const gsize *counts, int interrupted);
void show_leftover_removed(const std::string &path);
