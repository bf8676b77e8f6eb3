// SPDX-License-Identifier: LGPL-2.1-or-later
// Writing an output safely: under a temporary name in its own folder, renamed
// into place only once complete, and what killed runs left behind.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "convert.h"

// An output written under a temporary name in its own folder, renamed into
// place when complete and removed otherwise. "-" is standard output.
class Output
{
public:
    Output(const Task &task, const Settings &settings, std::string final_path);
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;
    ~Output();

    // FALSE, with the outcome in *result, when it cannot be written.
    bool open(Result *result);
    // FALSE once a write has failed; the error is reported by commit().
    bool write(const void *data, gsize length);
    // The outcome once the data is all written: `done` or skipped/failed.
    void commit(Outcome done, Result *result);

private:
    void discard();

    const Task &task_;
    const Settings &settings_;
    std::string final_;
    std::string temporary_;
    int fd_ = -1;
    int write_errno_ = 0;
};

// A saver's callback that writes to the Output in `data`.
gboolean write_to_output(const gchar *buffer, gsize count, GError **error, gpointer data);

bool same_file(const char *a, const char *b);

// The process that writes an output: its ID and its start time, which
// together name it even after its ID is reused.
struct Writer {
    pid_t pid = 0;
    guint64 start = 0;
};
Writer writer_of(pid_t pid);
// The name an output is written under until it is complete: in `folder`,
// after the file name less its extension, or the whole name of a report.
std::string temporary_path(const std::string &folder, const std::string &stem, const Writer &writer);
std::string temporary_path(const Task &task, const Writer &writer);
// Removes the temporary files that killed runs left in `folder`, those of
// writers that are gone and nothing else, and returns their paths.
std::vector<std::string> remove_leftovers(const std::string &folder);

// The signals that end a run: SIGINT, SIGTERM and SIGHUP.
void add_interrupting_signals(sigset_t *set);
// Worker processes call this before reading tasks: an interruption removes
// the output being written before the process ends.
void guard_outputs_against_signals();
// An output renamed into place holds off interruption until it is reported;
// the worker lets it through once it has.
void release_interruptions();
