// SPDX-License-Identifier: LGPL-2.1-or-later
// qtif-convert: converts pictures that the host reads, QTIF included, into a
// format it writes, extracts QTIF files' pictures as they are, and explains
// QTIF files that will not load.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "convert-output.h"
#include "convert-report.h"
#include "convert.h"
#include "qtif-i18n.h"

namespace
{

// Turns a command line into a list of tasks, hands them to worker processes and prints the
// outcomes in the order of the inputs. The options land in the variables here, which main checks
// before it collects the inputs, chooses output names, narrows them to one share and starts the
// workers. Results come back through on_result in whatever order they finish and are stored in
// `run`, from which show_ready prints those whose turn has come. The sequence in main matters: the
// inputs are known before anything is written, and names are chosen before shares are cut.
gchar *output_dir = nullptr;
gchar *output_file = nullptr;
gchar *format_name = nullptr;
gchar *report_path = nullptr;
gchar *shard = nullptr;
gboolean extract = FALSE;
gboolean recursive = FALSE;
gboolean force = FALSE;
gboolean only_qtif = FALSE;
// 0 stands for the default, which main replaces with default_jobs() just before the workers start.
gint jobs = 0;
gboolean info = FALSE;
gboolean quiet = FALSE;
gboolean version = FALSE;
// Stays NULL when the command line names no FILE, so main tests it before taking its length.
gchar **inputs = nullptr;

// The parser writes through these addresses, so the variables hold the user's choices only once
// g_option_context_parse has returned. The empty last entry ends the table.
const GOptionEntry options[] = {
    {"output-dir", 'o', 0, G_OPTION_ARG_FILENAME, &output_dir, N_("Write the outputs into DIR"), N_("DIR")},
    {"output", 'O', 0, G_OPTION_ARG_FILENAME, &output_file, N_("Write the one output to FILE (- for standard output)"),
     N_("FILE")},
    {"format", 'f', 0, G_OPTION_ARG_STRING, &format_name, N_("Output format (default: png)"), N_("FORMAT")},
    {"extract", 'x', 0, G_OPTION_ARG_NONE, &extract, N_("Write each QTIF file's picture as it is stored, unconverted"),
     nullptr},
    {"recursive", 'r', 0, G_OPTION_ARG_NONE, &recursive, N_("Convert the files in folders and their subfolders"),
     nullptr},
    {"only-qtif", 0, 0, G_OPTION_ARG_NONE, &only_qtif, N_("Skip every file that is not a QTIF file"), nullptr},
    {"force", 0, 0, G_OPTION_ARG_NONE, &force, N_("Replace outputs that exist"), nullptr},
    {"jobs", 'j', 0, G_OPTION_ARG_INT, &jobs,
     N_("Convert N files at once (default: one per core, fewer when memory is short)"), N_("N")},
    {"report", 0, 0, G_OPTION_ARG_FILENAME, &report_path, N_("Write a line of JSON for every input to FILE"),
     N_("FILE")},
    {"shard", 0, 0, G_OPTION_ARG_STRING, &shard,
     N_("Convert only the K-th of N shares of the inputs, the same share on any machine"), N_("K/N")},
    {"info", 'i', 0, G_OPTION_ARG_NONE, &info, N_("Describe each file's atoms and picture instead"), nullptr},
    {"quiet", 'q', 0, G_OPTION_ARG_NONE, &quiet, N_("Print no progress line"), nullptr},
    {"version", 'V', 0, G_OPTION_ARG_NONE, &version, N_("Print the version and exit"), nullptr},
    {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &inputs, nullptr, N_("FILE...")},
    {},
};

// Returns the exit status for a usage error, so that a caller in main can print and leave in one
// statement.
int usage_error(const char *message)
{
    show_usage_error(message);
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
    // Frees the list cells alone: the formats belong to gdk-pixbuf, so the pointers collected in
    // `found` stay usable.
    g_slist_free(formats);
    return found;
}

std::string format_names(const std::vector<GdkPixbufFormat *> &formats)
{
    std::string names;
    for (GdkPixbufFormat *format : formats) {
        g_autofree gchar *name = gdk_pixbuf_format_get_name(format);
        // The separator goes before each name but the first, so "png" and "jpeg" give "png, jpeg".
        names += (names.empty() ? "" : ", ") + std::string(name);
    }
    return names;
}

// The run's results, shown in the order of the inputs, whichever worker
// finishes first.
struct Run {
    // Points into main's `collected`, and is NULL until main sets it just before the first results
    // are shown. The functions below need it set.
    const std::vector<Task> *tasks = nullptr;
    std::vector<Result> results;
    // Index of the first input not yet dealt with by show_ready; it only moves forward, so no
    // result is shown twice.
    gsize shown = 0;
    // Counts the inputs settled during the walk as well as those that workers finish.
    gsize done = 0;
    // Indexed by the value of Outcome, which has five; another outcome needs another slot.
    gsize counts[5] = {};
    Report report;
};

Run run;

void show_run_progress(bool now)
{
    show_progress(run.done, run.tasks->size(), run.counts[gsize(Outcome::failed)], now);
}

// Shows results from where the last call stopped. With `all` false it halts at the first pending
// input: if 0 and 2 are finished and 1 is not, it shows 0 and waits, and the call after 1 arrives
// shows 1 and 2. With `all` true, for the end of the run, it passes over pending inputs without
// showing them.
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
        show_result(tasks[run.shown], r, &run.report);
    }
}

void on_result(gsize index, Result &&result, void *)
{
    run.results[index] = std::move(result);
    run.done++;
    run.counts[gsize(run.results[index].outcome)]++;
    show_ready(false);
    show_run_progress(false);
}

void on_tick(void *)
{
    show_run_progress(false);
}

// Why the report may not go to `target`, its path with links followed, or
// "": it would replace an input, or lie among the inputs, where the next run
// would take it for one.
std::string report_refusal(const Inputs &collected, const std::string &target)
{
    const std::string report = shown(report_path);
    struct stat st;
    // A target that exists is compared by device and inode, which also catches an input reached by
    // another path or a hard link.
    if (stat(target.c_str(), &st) == 0) {
        const auto input = collected.files.find({st.st_dev, st.st_ino});
        if (input != collected.files.end())
            return printed(_("refusing to write the report to %s: it is the input %s"), report.c_str(),
                           shown(input->second).c_str());
    } else {
        // A target that cannot be examined has no inode to compare, so absolute, normalized paths
        // are compared instead. This catches a named input that is missing too, whose place the
        // report would otherwise take.
        g_autofree gchar *canonical = g_canonicalize_filename(target.c_str(), nullptr);
        for (const Task &task : collected.tasks) {
            g_autofree gchar *input = g_canonicalize_filename(task.input.c_str(), nullptr);
            // Files found by the walk are left to the folder check below, and "-" is standard
            // input rather than a path.
            if (!task.found && task.input != "-" && std::strcmp(input, canonical) == 0)
                return printed(_("refusing to write the report to %s: it is the input %s"), report.c_str(),
                               shown(task.input).c_str());
        }
    }
    // Looks at the target's immediate parent only, by device and inode, so a walked folder is
    // recognized under another spelling of its path.
    g_autofree gchar *folder = g_path_get_dirname(target.c_str());
    if (stat(folder, &st) == 0) {
        const auto walked = collected.folders.find({st.st_dev, st.st_ino});
        if (walked != collected.folders.end())
            return printed(_("refusing to write the report to %s: it would lie in %s, a folder that this run "
                             "converts"),
                           report.c_str(), shown(walked->second).c_str());
    }
    return "";
}

// The folders this run writes to are where a killed run left its temporary files.
void remove_leftovers_of_killed_runs()
{
    // A set, so that a folder shared by many tasks is searched once.
    std::set<std::string> folders;
    for (gsize i = 0; i < run.tasks->size(); i++) {
        const Task &task = (*run.tasks)[i];
        // Inputs already settled by the walk write nothing, so their folders are left alone.
        if (run.results[i].outcome == Outcome::pending && !task.output_dir.empty())
            folders.insert(task.output_dir);
    }
    if (!run.report.temporary.empty()) {
        g_autofree gchar *folder = g_path_get_dirname(run.report.target.c_str());
        folders.insert(folder);
    }
    for (const std::string &folder : folders)
        for (const std::string &path : remove_leftovers(folder))
            show_leftover_removed(path);
}

int describe_all(guint count)
{
    if (recursive || extract || output_dir || output_file || report_path || shard)
        return usage_error(_("--info takes files only"));
    bool all = true;
    for (guint i = 0; i < count; i++)
        all = describe(inputs[i]) && all;
    return all ? 0 : 1;
}

} // namespace

int main(int argc, char **argv)
{
    // Messages alone: numbers in the report and file names stay as they are.
    setlocale(LC_MESSAGES, "");
    qtif_bind_text_domain();
    terminal_begin(g_path_get_basename(argv[0]));
    g_autoptr(GOptionContext) context = g_option_context_new(nullptr);
    g_option_context_add_main_entries(context, options, GETTEXT_PACKAGE);
    g_option_context_set_summary(context, _("Converts pictures that gdk-pixbuf reads, QuickTime still images (QTIF)\n"
                                            "included, into a format it writes: PNG unless told otherwise.\n"
                                            "Each FILE becomes a file of the same name beside it, or in DIR;\n"
                                            "an output that exists is left as it is. - reads standard input."));
    g_option_context_set_description(context, _("Exit status: 0 when no file failed, 1 when any failed, 2 for a usage "
                                                "error or a refused report, 128 + the signal's number when "
                                                "interrupted."));
    // "-j4", as make takes it, which the option parser reads as four options.
    std::vector<std::string> split;
    std::vector<char *> arguments;
    for (int i = 0, options_end = argc; i < argc; i++) {
        // Only the first "--" sets the limit; what follows it is file names, so a file called
        // "-j4" is left whole.
        if (std::strcmp(argv[i], "--") == 0 && options_end == argc)
            options_end = i;
        // Splits only when digits alone follow: "-j4" becomes "-j" and "4", while "-j" and "-jx"
        // pass through unchanged.
        if (i < options_end && std::strncmp(argv[i], "-j", 2) == 0 && argv[i][2] != '\0' &&
            std::strspn(argv[i] + 2, "0123456789") == std::strlen(argv[i] + 2)) {
            split.emplace_back(argv[i] + 2);
            arguments.push_back(const_cast<char *>("-j"));
            arguments.push_back(nullptr); // filled in below, once `split` stops moving
            continue;
        }
        arguments.push_back(argv[i]);
    }
    // Each NULL marks the place of one split number, in order. For "-j4 a.qtif" the list is the
    // program name, "-j", NULL, "a.qtif", and the NULL becomes "4". Taking the pointers earlier
    // would be wrong, since a growing vector moves its strings.
    for (gsize i = 0, s = 0; i < arguments.size(); i++)
        if (arguments[i] == nullptr)
            arguments[i] = split[s++].data();
    // The array ends in NULL as argv does, and argc leaves that entry out.
    arguments.push_back(nullptr);
    argc = int(arguments.size() - 1);
    argv = arguments.data();
    g_autoptr(GError) error = nullptr;
    if (!g_option_context_parse(context, &argc, &argv, &error))
        return usage_error(error->message);
    if (version) {
        show_version();
        return 0;
    }
    const guint count = inputs ? g_strv_length(inputs) : 0;
    if (count == 0)
        return usage_error(_("no FILE given"));
    if (info)
        return describe_all(count);
    if (output_file != nullptr && (count > 1 || output_dir != nullptr || recursive))
        return usage_error(_("--output takes one FILE, and no --output-dir or --recursive"));
    // Standard input has no file name from which an output name could be made.
    for (guint i = 0; i < count; i++)
        if (std::strcmp(inputs[i], "-") == 0 && output_file == nullptr)
            return usage_error(_("standard input (-) needs --output FILE or --output -"));
    if (extract && format_name != nullptr)
        return usage_error(_("--extract keeps the picture's own format; it takes no --format"));
    if (jobs < 0 || jobs > 1024)
        return usage_error(_("--jobs takes a number from 1 to 1024 (0: the default)"));
    guint32 share = 0, shares = 0;
    if (shard != nullptr && !parse_shard(shard, &share, &shares))
        return usage_error(printed(_("--shard takes K/N, share K of N, with 1 <= K <= N: not \"%s\""), shard).c_str());

    Settings settings;
    settings.extract = extract;
    settings.force = force;
    settings.only_qtif = only_qtif;
    if (!extract) {
        const std::vector<GdkPixbufFormat *> formats = writable_formats();
        for (GdkPixbufFormat *candidate : formats) {
            g_autofree gchar *name = gdk_pixbuf_format_get_name(candidate);
            // Case does not matter, so "PNG" finds "png"; the host's own spelling is what is
            // stored, because gdk_pixbuf_save is given that name.
            if (g_ascii_strcasecmp(name, format_name ? format_name : "png") == 0) {
                settings.format = candidate;
                settings.format_name = name;
            }
        }
        if (settings.format == nullptr) {
            show_error(printed(_("cannot write \"%s\"; the host writes: %s"), format_name ? format_name : "png",
                               format_names(formats).c_str()));
            return 2;
        }
    }
    // Writes past a file size limit fail with an error instead of ending the run.
    signal(SIGXFSZ, SIG_IGN);
    install_interrupt_handlers();
    // Progress is wanted only where standard error is a terminal and there may be more than one
    // input to wait for.
    terminal_start_run(output_file != nullptr && std::strcmp(output_file, "-") == 0,
                       !quiet && isatty(STDERR_FILENO) && (count > 1 || recursive));
    // Nothing is written before the inputs are known, so that nothing written is one.
    Inputs collected = collect_inputs(inputs, recursive, output_dir, output_file, &interrupting_signal, show_scanning);
    // A borrowed pointer: `collected` has to outlive the workers' use of the settings.
    settings.inputs = &collected.files;
    const std::string report_file = report_path ? report_target(report_path) : "";
    if (report_path != nullptr) {
        const std::string refusal = report_refusal(collected, report_file);
        if (!refusal.empty()) {
            show_error(refusal);
            return 2;
        }
    }
    // Over every input, so that each share names its outputs as one run would.
    if (!interrupting_signal)
        choose_output_names(collected.tasks, collected.results, settings);
    if (shard != nullptr)
        keep_share(&collected, share, shares);
    if (output_dir != nullptr && g_mkdir_with_parents(output_dir, 0777) != 0) {
        // Saved at once, because the calls that build the message may change errno.
        const int e = errno;
        show_error(printed(_("cannot create %s: %s"), shown(output_dir).c_str(), g_strerror(e)));
        return 1;
    }
    if (report_path != nullptr && !report_open(&run.report, report_file)) {
        const int e = errno;
        show_error(printed(_("cannot write the report %s: %s"), shown(report_path).c_str(), g_strerror(e)));
        return 1;
    }
    run.tasks = &collected.tasks;
    // Results and tasks keep matching indices. After this move `collected.results` is no longer to
    // be read.
    run.results = std::move(collected.results);
    terminal_restart_clock(); // the time left is reckoned from here, past the walk
    remove_leftovers_of_killed_runs();

    std::vector<gsize> todo;
    for (gsize i = 0; i < run.results.size(); i++) {
        if (run.results[i].outcome == Outcome::pending) {
            todo.push_back(i);
        } else {
            run.done++;
            run.counts[gsize(run.results[i].outcome)]++;
        }
    }
    show_ready(false);
    show_run_progress(true);
    // A signal that came during the walk skips the workers altogether.
    int interrupted = interrupting_signal;
    if (!interrupted && !todo.empty()) {
        const guint workers = jobs > 0 ? guint(jobs) : default_jobs();
        interrupted = run_workers(collected.tasks, todo, settings, workers, {on_result, on_tick, nullptr});
    }
    // Without an interruption, an input still pending was never converted, so it becomes a failure
    // and the exit status shows it. After an interruption such inputs stay pending and are left
    // out of `done`.
    if (!interrupted) {
        for (gsize i : todo) {
            if (run.results[i].outcome == Outcome::pending) {
                run.results[i] = make_result(Outcome::failed, _("not converted: no worker process could be started"));
                run.done++;
                run.counts[gsize(Outcome::failed)]++;
            }
        }
    }
    show_ready(true);
    clear_progress();
    if (run.tasks->size() > 1 || recursive || interrupted)
        show_summary(run.tasks->size(), run.done, run.counts, interrupted);
    if (report_path != nullptr && !report_close(&run.report)) {
        show_report_failure(report_path, run.report);
        // A report that cannot be finished fails the run even if every picture was converted, but
        // an interruption takes precedence: signal 2 gives 130.
        return interrupted ? 128 + interrupted : 1;
    }
    if (interrupted)
        return 128 + interrupted;
    return run.counts[gsize(Outcome::failed)] > 0 ? 1 : 0;
}
