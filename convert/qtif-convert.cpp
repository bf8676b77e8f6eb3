// SPDX-License-Identifier: LGPL-2.1-or-later
// qtif-convert: converts pictures that the host reads, QTIF included, into a
// format it writes, extracts QTIF files' pictures as they are, and explains
// QTIF files that will not load.
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "convert.h"

namespace
{

// Turns the command line into a list of tasks, has workers carry them out, and prints one result
// for each settled input, in input order. main checks the options, collects the inputs, fails
// those whose outputs clash, and gives the indices still pending to run_workers. Results come back
// through on_result into the global run, and show_ready prints them and adds them to the report.
// run.tasks and run.results run in parallel, so both must be set before any function but the
// scanning line and clear_progress uses them. The exit status is worked out last, from the report,
// the signal and the count of failures.
const char *program = "qtif-convert";

// Set by the option parser through the table below. Null, FALSE or 0 means that the option was not
// given, and main and describe_all test for exactly that.
gchar *output_dir = nullptr;
gchar *output_file = nullptr;
gchar *format_name = nullptr;
gchar *report_path = nullptr;
gboolean extract = FALSE;
gboolean recursive = FALSE;
gboolean force = FALSE;
gboolean only_qtif = FALSE;
gint jobs = 0;
gboolean info = FALSE;
gboolean quiet = FALSE;
gboolean version = FALSE;
gchar **inputs = nullptr;

// G_OPTION_REMAINING gathers the arguments that are no option into inputs, which stays null when
// there are none. The empty entry ends the table; without it the parser would read past the array.
const GOptionEntry options[] = {
    {"output-dir", 'o', 0, G_OPTION_ARG_FILENAME, &output_dir, "Write the outputs into DIR", "DIR"},
    {"output", 'O', 0, G_OPTION_ARG_FILENAME, &output_file, "Write the one output to FILE (- for standard output)",
     "FILE"},
    {"format", 'f', 0, G_OPTION_ARG_STRING, &format_name, "Output format (default: png)", "FORMAT"},
    {"extract", 'x', 0, G_OPTION_ARG_NONE, &extract, "Write each QTIF file's picture as it is stored, unconverted",
     nullptr},
    {"recursive", 'r', 0, G_OPTION_ARG_NONE, &recursive, "Convert the files in folders and their subfolders", nullptr},
    {"only-qtif", 0, 0, G_OPTION_ARG_NONE, &only_qtif, "Skip every file that is not a QTIF file", nullptr},
    {"force", 0, 0, G_OPTION_ARG_NONE, &force, "Replace outputs that exist", nullptr},
    {"jobs", 'j', 0, G_OPTION_ARG_INT, &jobs,
     "Convert N files at once (default: one per core, fewer when memory is short)", "N"},
    {"report", 0, 0, G_OPTION_ARG_FILENAME, &report_path, "Write a line of JSON for every input to FILE", "FILE"},
    {"info", 'i', 0, G_OPTION_ARG_NONE, &info, "Describe each file's atoms and picture instead", nullptr},
    {"quiet", 'q', 0, G_OPTION_ARG_NONE, &quiet, "Print no progress line", nullptr},
    {"version", 'V', 0, G_OPTION_ARG_NONE, &version, "Print the version and exit", nullptr},
    {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &inputs, nullptr, "FILE..."},
    {},
};

// The parser's messages quote the arguments, which may be file names.
int usage_error(const char *message)
{
    std::fprintf(stderr, "%s: %s (see --help)\n", program, shown(message).c_str());
    // Returned rather than passed to exit(), so that a caller can print and leave with one return
    // statement.
    return 2;
}

std::vector<GdkPixbufFormat *> writable_formats()
{
    std::vector<GdkPixbufFormat *> found;
    GSList *formats = gdk_pixbuf_get_formats();
    for (GSList *l = formats; l; l = l->next) {
        auto *format = static_cast<GdkPixbufFormat *>(l->data);
        if (gdk_pixbuf_format_is_writable(format))
            found.push_back(format);
    }
    // Frees the list alone. The formats belong to gdk-pixbuf, so the pointers in found stay good
    // and nobody may free them.
    g_slist_free(formats);
    return found;
}

std::string format_names(const std::vector<GdkPixbufFormat *> &formats)
{
    std::string names;
    for (GdkPixbufFormat *format : formats) {
        // The name is a fresh allocation, freed at the end of each round, after std::string has
        // copied it.
        g_autofree gchar *name = gdk_pixbuf_format_get_name(format);
        names += (names.empty() ? "" : ", ") + std::string(name);
    }
    return names;
}

// The run as the terminal and the report see it: results are shown in the
// order of the inputs, whichever worker finishes first.
struct Run {
    // Points into the Inputs that main holds, so that object has to outlive every use of run.
    const std::vector<Task> *tasks = nullptr;
    // One result for each task, at the same index; Outcome::pending marks a task not settled yet.
    std::vector<Result> results;
    // Index of the first result not printed yet, while done counts the settled ones in any order:
    // with 0 and 2 finished and 1 pending, shown is 1 and done is 2.
    gsize shown = 0;
    gsize done = 0;
    // Indexed by the numeric value of Outcome, so an outcome whose value is 5 or more needs a
    // larger array.
    gsize counts[5] = {};
    Report report;
    FILE *lines = stdout;
    bool progress = false;
    bool progress_shown = false;
    gint64 started = 0;
    // When either progress line was last drawn; the scanning line and the counting line share it
    // to limit how often they write.
    gint64 progress_time = 0;
};

// Global because the callbacks are registered with a null data pointer and have no other way to
// this state.
Run run;

// Goes back to the start of the line and erases it, so that the next message does not end up
// behind leftover progress text. Does nothing when no progress line is on the screen, which keeps
// the escape codes out of redirected output.
void clear_progress()
{
    if (run.progress_shown)
        std::fputs("\r\033[K", stderr);
    run.progress_shown = false;
}

// Hours appear only when there are some, and the first number is not padded: 125 gives 2:05, and
// 3725 gives 1:02:05 (3725 / 3600 = 1, 62 % 60 = 2, 3725 % 60 = 5).
std::string duration(gint64 seconds)
{
    char text[32];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", (long long)seconds / 3600, (long long)seconds / 60 % 60,
                      (long long)seconds % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", (long long)seconds / 60, (long long)seconds % 60);
    return text;
}

// Draws at most ten times a second unless now is true, so that many quick results do not flood the
// terminal.
void show_progress(bool now)
{
    if (!run.progress)
        return;
    const gint64 time = g_get_monotonic_time();
    if (!now && time - run.progress_time < G_USEC_PER_SEC / 10)
        return;
    run.progress_time = time;
    const gsize total = run.tasks->size();
    std::string left;
    const gint64 elapsed = time - run.started;
    // The mean time for a finished input times the number left: 10 of 40 done in 20 s gives 20 /
    // 10 * 30 = 60, shown as 1:00. The test for done keeps the division from zero, and the first
    // second gives no estimate because it would jump about.
    if (run.done > 0 && run.done < total && elapsed > G_USEC_PER_SEC)
        left = ", " + duration(gint64(double(elapsed) / double(run.done) * double(total - run.done)) / G_USEC_PER_SEC) +
               " left";
    std::fprintf(stderr, "\r\033[K[%zu/%zu] %zu failed%s", run.done, total, run.counts[gsize(Outcome::failed)],
                 left.c_str());
    run.progress_shown = true;
}

void show_scanning(gsize found)
{
    if (!run.progress)
        return;
    // Only a walk that takes a while is worth a line of its own.
    const gint64 time = g_get_monotonic_time();
    if (time - run.started < G_USEC_PER_SEC / 2 || time - run.progress_time < G_USEC_PER_SEC / 10)
        return;
    run.progress_time = time;
    std::fprintf(stderr, "\r\033[Kscanning: %zu files", found);
    run.progress_shown = true;
}

// Sends results to run.lines and failures and warnings to stderr. The names and the message are
// escaped for the terminal here, while json_line gets the originals.
void print_result(const Task &task, const Result &r)
{
    const std::string input = task.input == "-" ? "standard input" : shown(task.input);
    const std::string output = r.output == "-" ? "standard output" : shown(r.output);
    const std::string message = shown(r.message);
    // Needed even for lines that go to stdout, since both streams may be the same terminal.
    clear_progress();
    // A width of 0 means that the size is not known, and the line then leaves it out.
    const std::string size = r.width > 0 ? ", " + std::to_string(r.width) + "x" + std::to_string(r.height) : "";
    const char *format = r.format.empty() ? "unknown" : r.format.c_str();
    switch (r.outcome) {
    case Outcome::converted:
        // A converted picture can still carry a message; it goes to stderr as a warning beside the
        // usual line.
        if (!r.message.empty())
            std::fprintf(stderr, "%s: %s: %s\n", program, input.c_str(), message.c_str());
        std::fprintf(run.lines, "%s: %s image%s, saved as %s\n", input.c_str(), format, size.c_str(), output.c_str());
        break;
    case Outcome::extracted:
        std::fprintf(run.lines, "%s: %s image, %s data%s, extracted as %s\n", input.c_str(), format, r.picture.c_str(),
                     size.c_str(), output.c_str());
        break;
    case Outcome::skipped:
        std::fprintf(run.lines, "%s: skipped: %s\n", input.c_str(), message.c_str());
        break;
    default:
        // Pushes out earlier result lines first, so that the failure follows them when both
        // streams lead to one place.
        std::fflush(run.lines);
        std::fprintf(stderr, "%s: %s: %s\n", program, input.c_str(), message.c_str());
        break;
    }
    // Flushed line by line, so that lines on a shared pipe keep their order.
    std::fflush(run.lines);
    // The report is written from here alone, which gives it the same order as the printed lines.
    if (run.report.fd >= 0)
        report_write(&run.report, json_line(task, r));
}

// Prints results from run.shown onward. With all false it stops at the first pending one: if 0 and
// 2 are finished, it prints 0 and holds 2 back until 1 arrives. With all true, for the end of the
// run, it steps over pending results, so inputs that an interruption left undone get neither a
// line nor a report entry.
void show_ready(bool all)
{
    const std::vector<Task> &tasks = *run.tasks;
    for (; run.shown < tasks.size(); run.shown++) {
        const Result &r = run.results[run.shown];
        if (r.outcome == Outcome::pending) {
            if (!all)
                break;
            continue;
        }
        print_result(tasks[run.shown], r);
    }
}

// Takes one finished task; index is a position in run.tasks, not in the list of work to do. The
// result must be stored and counted before the two calls that display it.
void on_result(gsize index, Result &&result, void *)
{
    run.results[index] = std::move(result);
    run.done++;
    // Read from the stored copy, because result has been moved from by now.
    run.counts[gsize(run.results[index].outcome)]++;
    show_ready(false);
    show_progress(false);
}

// Lets the time left move on while no result arrives; show_progress does its own limiting, so
// ticks may come at any rate.
void on_tick(void *)
{
    show_progress(false);
}

// Two inputs whose outputs would have the same name: the first keeps it. Only
// inputs of the same folder and stem can clash, so only those are read first.
void settle_clashes(const Settings &settings)
{
    const std::vector<Task> &tasks = *run.tasks;
    std::map<std::string, std::vector<gsize>> by_name;
    for (gsize i = 0; i < tasks.size(); i++) {
        if (run.results[i].outcome != Outcome::pending)
            continue;
        const Task &task = tasks[i];
        const std::string name = task.fixed_output ? task.output : task.output_dir + G_DIR_SEPARATOR_S + task.stem;
        // Compares names as text: out/../out/a and out/a become one key, and a relative name is
        // taken from the current folder. Symbolic links are not followed.
        g_autofree gchar *canonical = g_canonicalize_filename(name.c_str(), nullptr);
        by_name[canonical].push_back(i);
    }
    for (const auto &entry : by_name) {
        if (entry.second.size() < 2)
            continue;
        // Maps each output name to the index of the input that holds it, within this group.
        std::map<std::string, gsize> claimed;
        for (gsize i : entry.second) {
            Result decided;
            // No output could be decided, so the task stays pending and goes to the workers like
            // any other.
            if (!decide_output(tasks[i], settings, &decided))
                continue;
            // Even --force never puts an output in place of another input.
            std::string message;
            for (gsize other : entry.second)
                if (other != i && same_file(tasks[other].input.c_str(), decided.output.c_str()))
                    message = "its output would replace " + tasks[other].input + ", another input";
            g_autofree gchar *canonical = g_canonicalize_filename(decided.output.c_str(), nullptr);
            // An input refused just above claims no name, so a later one may still have it.
            if (message.empty()) {
                // emplace leaves an existing entry alone, and the indices were added in input
                // order, so the earliest input keeps the name.
                const auto [first, inserted] = claimed.emplace(canonical, i);
                if (!inserted)
                    message = decided.output + " is also the output of " + tasks[first->second].input;
            }
            // No longer pending, so main leaves this input out of the work and counts it as
            // failed.
            if (!message.empty())
                run.results[i] = make_result(Outcome::failed, message);
        }
    }
}

void summarise(int interrupted)
{
    const gsize total = run.tasks->size();
    const auto count = [](Outcome o) { return run.counts[gsize(o)]; };
    std::string parts;
    for (Outcome o : {Outcome::converted, Outcome::extracted, Outcome::skipped, Outcome::failed}) {
        // Without an interruption, the line for failures opens with their count, so listing them
        // again would repeat it.
        if (count(o) == 0 || (o == Outcome::failed && !interrupted))
            continue;
        parts += (parts.empty() ? "" : ", ") + std::to_string(count(o)) + " " + outcome_name(o);
    }
    std::fflush(stdout);
    clear_progress();
    const char *files = total == 1 ? "file" : "files";
    if (interrupted)
        std::fprintf(stderr, "%s: interrupted after %zu of %zu %s%s%s\n", program, run.done, total, files,
                     parts.empty() ? "" : ": ", parts.c_str());
    else if (count(Outcome::failed) > 0)
        std::fprintf(stderr, "%s: %zu of %zu %s failed%s%s\n", program, count(Outcome::failed), total, files,
                     parts.empty() ? "" : "; ", parts.c_str());
    else
        std::fprintf(stderr, "%s: %zu %s: %s\n", program, total, files,
                     parts.empty() ? "nothing to do" : parts.c_str());
}

// The folders this run writes to are where a killed run left its temporary files.
void remove_leftovers_of_killed_runs()
{
    // A set, so that a folder shared by many tasks is searched once. Tasks already settled, or
    // without an output folder, add nothing.
    std::set<std::string> folders;
    for (gsize i = 0; i < run.tasks->size(); i++) {
        const Task &task = (*run.tasks)[i];
        if (run.results[i].outcome == Outcome::pending && !task.output_dir.empty())
            folders.insert(task.output_dir);
    }
    for (const std::string &folder : folders)
        for (const std::string &path : remove_leftovers(folder)) {
            clear_progress();
            std::fprintf(stderr, "%s: removed %s, a temporary file that a killed run left\n", program,
                         shown(path).c_str());
        }
}

int describe_all(guint count)
{
    if (recursive || extract || output_dir || output_file || report_path)
        return usage_error("--info takes files only");
    bool all = true;
    // describe stands to the left of &&, so the files after a failed one are described too.
    for (guint i = 0; i < count; i++)
        all = describe(inputs[i]) && all;
    return all ? 0 : 1;
}

} // namespace

// Checks the whole command line before it creates a folder or empties an old report, so a usage
// error leaves both untouched.
int main(int argc, char **argv)
{
    program = g_path_get_basename(argv[0]);
    g_autoptr(GOptionContext) context = g_option_context_new(nullptr);
    g_option_context_add_main_entries(context, options, nullptr);
    g_option_context_set_summary(context, "Converts pictures that gdk-pixbuf reads, QuickTime still images (QTIF)\n"
                                          "included, into a format it writes: PNG unless told otherwise.\n"
                                          "Each FILE becomes a file of the same name beside it, or in DIR;\n"
                                          "an output that exists is left as it is. - reads standard input.");
    g_option_context_set_description(context, "Exit status: 0 when no file failed, 1 when any failed, 2 for a usage "
                                              "error, 128 + the signal's number when interrupted.");
    // "-j4", as make takes it, which the option parser reads as four options.
    std::vector<std::string> split;
    std::vector<char *> arguments;
    // options_end is the index of the first "--"; a -j4 after it is a file name and stays whole.
    // Before it, -j4 becomes -j and 4, while -j alone or -jx goes to the parser unchanged.
    for (int i = 0, options_end = argc; i < argc; i++) {
        if (std::strcmp(argv[i], "--") == 0 && options_end == argc)
            options_end = i;
        if (i < options_end && std::strncmp(argv[i], "-j", 2) == 0 && argv[i][2] != '\0' &&
            std::strspn(argv[i] + 2, "0123456789") == std::strlen(argv[i] + 2)) {
            split.emplace_back(argv[i] + 2);
            arguments.push_back(const_cast<char *>("-j"));
            arguments.push_back(nullptr); // filled in below, once `split` stops moving
            continue;
        }
        arguments.push_back(argv[i]);
    }
    // Each null marks the place of one number, in the order they were split off, so s counts
    // through split in step.
    for (gsize i = 0, s = 0; i < arguments.size(); i++)
        if (arguments[i] == nullptr)
            arguments[i] = split[s++].data();
    // argv has to end in a null pointer that argc does not count.
    arguments.push_back(nullptr);
    argc = int(arguments.size() - 1);
    argv = arguments.data();
    g_autoptr(GError) error = nullptr;
    if (!g_option_context_parse(context, &argc, &argv, &error))
        return usage_error(error->message);
    if (version) {
        std::printf("qtif-convert %s\n", QTIF_VERSION);
        return 0;
    }
    const guint count = inputs ? g_strv_length(inputs) : 0;
    if (count == 0)
        return usage_error("no FILE given");
    if (info)
        return describe_all(count);
    if (output_file != nullptr && (count > 1 || output_dir != nullptr || recursive))
        return usage_error("--output takes one FILE, and no --output-dir or --recursive");
    for (guint i = 0; i < count; i++)
        if (std::strcmp(inputs[i], "-") == 0 && output_file == nullptr)
            return usage_error("standard input (-) needs --output FILE or --output -");
    if (extract && format_name != nullptr)
        return usage_error("--extract keeps the picture's own format; it takes no --format");
    if (jobs < 0 || jobs > 1024)
        return usage_error("--jobs takes a number from 1 to 1024 (0: the default)");

    Settings settings;
    settings.extract = extract;
    settings.force = force;
    settings.only_qtif = only_qtif;
    if (!extract) {
        const std::vector<GdkPixbufFormat *> formats = writable_formats();
        for (GdkPixbufFormat *candidate : formats) {
            g_autofree gchar *name = gdk_pixbuf_format_get_name(candidate);
            // Case does not matter, so PNG finds png; the settings then carry the host's own
            // spelling.
            if (g_ascii_strcasecmp(name, format_name ? format_name : "png") == 0) {
                settings.format = candidate;
                settings.format_name = name;
            }
        }
        if (settings.format == nullptr) {
            std::fprintf(stderr, "%s: cannot write \"%s\"; the host writes: %s\n", program,
                         format_name ? format_name : "png", format_names(formats).c_str());
            return 2;
        }
    }
    if (output_dir != nullptr && g_mkdir_with_parents(output_dir, 0777) != 0) {
        // Saved at once, because the calls that build the message may change errno.
        const int e = errno;
        std::fprintf(stderr, "%s: cannot create %s: %s\n", program, shown(output_dir).c_str(), g_strerror(e));
        return 1;
    }
    // Writes past a file size limit fail with an error instead of ending the run.
    signal(SIGXFSZ, SIG_IGN);
    if (report_path != nullptr && !report_open(&run.report, report_path)) {
        const int e = errno;
        std::fprintf(stderr, "%s: cannot write the report %s: %s\n", program, shown(report_path).c_str(),
                     g_strerror(e));
        return 1;
    }
    // The picture itself takes standard output, so the result lines must go elsewhere or they
    // would end up in its data.
    if (output_file != nullptr && std::strcmp(output_file, "-") == 0)
        run.lines = stderr;

    // Comes before the walk through the inputs, which is given interrupting_signal to watch.
    install_interrupt_handlers();
    run.progress = !quiet && isatty(STDERR_FILENO) && (count > 1 || recursive);
    run.started = g_get_monotonic_time();
    Inputs collected =
        collect_inputs(inputs, recursive, output_dir, output_file, report_path, &interrupting_signal, show_scanning);
    // Only the results are moved out of collected; the tasks stay there for run.tasks and
    // run_workers.
    run.tasks = &collected.tasks;
    run.results = std::move(collected.results);
    run.started = g_get_monotonic_time(); // the time left is reckoned from here, past the walk
    if (!interrupting_signal)
        settle_clashes(settings);
    // Has to follow settle_clashes and the setting of run.results, since it looks only at folders
    // of tasks that are still pending.
    remove_leftovers_of_killed_runs();

    std::vector<gsize> todo;
    for (gsize i = 0; i < run.results.size(); i++) {
        if (run.results[i].outcome == Outcome::pending) {
            todo.push_back(i);
        } else {
            // Inputs settled before the work starts never pass through on_result, so they are
            // counted here.
            run.done++;
            run.counts[gsize(run.results[i].outcome)]++;
        }
    }
    show_ready(false);
    show_progress(true);
    int interrupted = interrupting_signal;
    if (!interrupted && !todo.empty()) {
        const guint workers = jobs > 0 ? guint(jobs) : default_jobs();
        interrupted = run_workers(collected.tasks, todo, settings, workers, {on_result, on_tick, nullptr});
    }
    // After an uninterrupted run, a result still pending means that nobody took the task, which
    // counts as a failure. After an interruption pending results stay so, and the summary tells
    // how many were done.
    if (!interrupted) {
        for (gsize i : todo) {
            if (run.results[i].outcome == Outcome::pending) {
                run.results[i] = make_result(Outcome::failed, "not converted: no worker process could be started");
                run.done++;
                run.counts[gsize(Outcome::failed)]++;
            }
        }
    }
    show_ready(true);
    clear_progress();
    if (run.tasks->size() > 1 || recursive || interrupted)
        summarise(interrupted);
    // Must follow the last show_ready, which may still write lines to the report.
    if (report_path != nullptr && !report_close(&run.report)) {
        // report_write stops at its first error, so the lost lines are the last ones: 7 written
        // and 3 lost reads as its last 3 of 10.
        if (run.report.lost > 0)
            std::fprintf(stderr,
                         "%s: the report %s is incomplete: its last %zu of %zu lines could not be written: %s\n",
                         program, shown(report_path).c_str(), run.report.lost, run.report.lines + run.report.lost,
                         g_strerror(run.report.error));
        else
            std::fprintf(stderr, "%s: cannot write the report %s: %s\n", program, shown(report_path).c_str(),
                         g_strerror(run.report.error));
        // A bad report turns success into 1, but an interruption keeps its own status: SIGINT,
        // signal 2, gives 130.
        return interrupted ? 128 + interrupted : 1;
    }
    if (interrupted)
        return 128 + interrupted;
    return run.counts[gsize(Outcome::failed)] > 0 ? 1 : 0;
}
