// SPDX-License-Identifier: LGPL-2.1-or-later
// The converter's records, shared by its units: what each input is to become
// and what became of it; and the units that need no header of their own.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gdk-pixbuf/gdk-pixbuf.h>

enum class Outcome : guint8 { pending, converted, extracted, skipped, failed };

// What the whole run is asked to do.
struct Settings {
    GdkPixbufFormat *format = nullptr; // the format to write; NULL when extracting
    std::string format_name;           // its name, as gdk_pixbuf_save takes it
    bool extract = false;
    bool force = false;
    bool only_qtif = false;
    // Every input file of the run, by device and inode, which no output replaces.
    const std::map<std::pair<dev_t, ino_t>, std::string> *inputs = nullptr;
};

// One input. Standard input is "-"; output "-" is standard output.
struct Task {
    std::string input;
    std::string output_dir;    // where the output goes
    std::string stem;          // its file name, less the extension
    bool fixed_output = false; // -O: output_dir/stem is the whole name
    bool found = false;        // found in a folder rather than named
    std::string output;        // with fixed_output: the output that -O names
    // What the input's share is reckoned from: its path below the walked
    // folder, or the file name alone of a FILE named outright, so that the
    // same tree gives the same shares wherever it is.
    std::string share_key;
};

struct Result {
    Outcome outcome = Outcome::pending;
    std::string output;
    std::string format;  // the host's name for the file's format: "qtif", "jpeg"
    std::string picture; // a QTIF file's image data: the host's name for its format
    std::string codec;   // a QTIF file's codec, as its description names it: "jpeg", "raw "
    gint width = 0;
    gint height = 0;
    std::string message; // why it failed or was skipped, or a warning beside a picture
};

Result make_result(Outcome outcome, std::string message);

// A message from a translated printf format, in which a translation may move
// the words around the arguments.
std::string printed(const char *format, ...) G_GNUC_PRINTF(1, 2);

using FileId = std::pair<dev_t, ino_t>;

// convert-walk.cpp: the inputs in the order they are reported, with the
// results already known for what a folder walk could not use.
struct Inputs {
    std::vector<Task> tasks;
    std::vector<Result> results;           // Outcome::pending where the input is to be read
    std::map<FileId, std::string> files;   // the input files, the first path to each
    std::map<FileId, std::string> folders; // the folders walked
};
// Stops early, returning what it has, once `stop` is set.
// The output folder is reported as skipped.
Inputs collect_inputs(char **arguments, bool recursive, const char *output_dir, const char *output_file,
                      volatile const int *stop, void (*scanning)(gsize found));

// convert-names.cpp: inputs whose outputs would have one name each get one
// of their own, the same whichever share or job converts them.
void choose_output_names(std::vector<Task> &tasks, const std::vector<Result> &results, const Settings &settings);

// convert-shard.cpp: --shard K/N. FALSE when `text` is not K/N with 1 <= K <= N.
bool parse_shard(const char *text, guint32 *k, guint32 *n);
// The share, 1 to N, of an input whose share key is `key`.
guint32 share_of(const std::string &key, guint32 n);
// Keeps the inputs of share K alone.
void keep_share(Inputs *inputs, guint32 k, guint32 n);

// convert-file.cpp: one input's conversion or extraction.
// Decides, without writing, where the output of `task` would go, whether or
// not a file is there. FALSE, with the outcome in *result, when nothing
// would be written.
gboolean decide_output(const Task &task, const Settings &settings, Result *result);
Result process(const Task &task, const Settings &settings);

// convert-workers.cpp: runs tasks in worker processes.
struct Progress {
    void (*result)(gsize index, Result &&result, void *data);
    void (*tick)(void *data); // at least twice a second
    void *data;
};
// One worker per core, as long as the memory available holds a load of the
// largest picture the host makes for each.
guint default_jobs();
// Returns the signal that interrupted the run, or 0.
int run_workers(const std::vector<Task> &tasks, const std::vector<gsize> &todo, const Settings &settings, guint jobs,
                const Progress &progress);
// Set by the signal handlers; the walk and the workers stop when it is.
extern volatile int interrupting_signal;
void install_interrupt_handlers();

// convert-info.cpp: --info for one file; FALSE when it does not load.
bool describe(const char *path);
