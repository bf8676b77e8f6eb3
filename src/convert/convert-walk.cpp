// SPDX-License-Identifier: LGPL-2.1-or-later
// Turns the command line's FILEs, folders walked included, into the ordered
// list of inputs, each with the folder its output goes to.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <utility>

#include "convert.h"
#include "qtif-i18n.h"

namespace
{

// The state that the functions below share during one collect_inputs call. They hand it down by
// reference and return nothing: whatever they find, a picture or a problem, ends as an entry in
// `inputs`. `scanning` may be null; `stop` is read through volatile because it can change while
// the walk runs.
struct Walk {
    Inputs inputs; // its folders are those walked
    const char *output_dir;
    bool have_output_dir = false;
    FileId output_id{};
    // Keeps its own copy of the ancestors: by the time the folder is walked, the vector it was
    // copied from has been popped back.
    struct Linked {
        std::string path, relative;
        std::vector<FileId> ancestors;
        FileId id;
    };
    std::deque<Linked> linked; // folders reached through symbolic links, walked last
    volatile const int *stop;
    void (*scanning)(gsize);
};

// Cuts at the last dot only: "a.tar.gz" gives "a.tar". A name whose only dot comes first, such as
// ".png", stays whole, so the stem is not emptied.
std::string stem_of(const char *name)
{
    std::string stem = name;
    const size_t dot = stem.rfind('.');
    if (dot != std::string::npos && dot != 0)
        stem.erase(dot);
    return stem;
}

// Both vectors grow together here, so that tasks[i] and results[i] are the same input; keep_share
// relies on that too. Add entries through this function only.
void add(Walk &walk, Task task, Result result = {})
{
    walk.inputs.tasks.push_back(std::move(task));
    walk.inputs.results.push_back(std::move(result));
    if (walk.scanning)
        walk.scanning(walk.inputs.tasks.size());
}

std::string base_name(const std::string &path)
{
    g_autofree gchar *base = g_path_get_basename(path.c_str());
    return base;
}

// `relative`: the path below the walked folder; "" for a command-line argument.
void add_problem(Walk &walk, const std::string &path, const std::string &relative, Outcome outcome,
                 const std::string &message)
{
    Task task;
    task.input = path;
    task.found = true;
    // Below a walked folder the key is the relative path, so an input's share does not depend on
    // where that folder lies or how it was spelled.
    task.share_key = relative.empty() ? base_name(path) : relative;
    add(walk, std::move(task), make_result(outcome, message));
}

void add_file(Walk &walk, const std::string &path, const std::string &relative, const std::string &output_dir,
              const struct stat *st)
{
    Task task;
    task.input = path;
    task.output_dir = output_dir;
    task.stem = stem_of(base_name(path).c_str());
    task.found = !relative.empty();
    task.share_key = relative.empty() ? base_name(path) : relative;
    // `st` is null for an argument that is "-" or could not be examined. It still becomes a task,
    // but there is no identity to record.
    if (st != nullptr)
        walk.inputs.files.emplace(FileId{st->st_dev, st->st_ino}, path);
    add(walk, std::move(task));
}

void walk_folder(Walk &walk, const std::string &path, const std::string &relative, std::vector<FileId> &ancestors);

void enter_folder(Walk &walk, const std::string &path, const std::string &relative, std::vector<FileId> &ancestors,
                  FileId id)
{
    // This test must come before the next one: the ancestors are in `folders` as well, so a loop
    // would otherwise be reported as a folder already walked.
    if (std::find(ancestors.begin(), ancestors.end(), id) != ancestors.end()) {
        add_problem(walk, path, relative, Outcome::skipped, _("symbolic link loop: leads back to a folder above it"));
        return;
    }
    // The emplace both asks and records: its second member is false when the folder was entered
    // before, through another link or another argument.
    if (!walk.inputs.folders.emplace(id, path).second) {
        add_problem(walk, path, relative, Outcome::skipped, _("a folder already walked under another name"));
        return;
    }
    // Pushed and popped around the walk, so that the caller's vector is unchanged for the next
    // sibling, even when the walk returns early.
    ancestors.push_back(id);
    walk_folder(walk, path, relative, ancestors);
    ancestors.pop_back();
}

// Depth first, in byte order of the names, so that every run lists the same
// inputs in the same order. `ancestors` are the folders on the way down.
void walk_folder(Walk &walk, const std::string &path, const std::string &relative, std::vector<FileId> &ancestors)
{
    DIR *dir = opendir(path.c_str());
    if (dir == nullptr) {
        add_problem(walk, path, relative, Outcome::failed, printed(_("cannot read the folder: %s"), g_strerror(errno)));
        return;
    }
    std::vector<std::string> names;
    int read_error = 0;
    for (;;) {
        // readdir returns null both at the end and on failure; only errno tells them apart, so it
        // is cleared before each call.
        errno = 0;
        const dirent *entry = readdir(dir);
        if (entry == nullptr) {
            read_error = errno;
            break;
        }
        // Hidden entries are left out, the ._ files that a Mac leaves beside
        // each picture among them, and so are this program's own temporary files.
        if (entry->d_name[0] != '.')
            names.emplace_back(entry->d_name);
    }
    // Closed before any subfolder is entered, so a deep tree does not hold one descriptor open per
    // level.
    closedir(dir);
    // The names read before the error are still handled below; the folder itself gets an extra
    // entry as failed.
    if (read_error != 0)
        add_problem(walk, path, relative, Outcome::failed,
                    printed(_("cannot read the whole folder: %s"), g_strerror(read_error)));
    std::sort(names.begin(), names.end());

    for (const std::string &name : names) {
        if (*walk.stop)
            return;
        g_autofree gchar *child_c = g_build_filename(path.c_str(), name.c_str(), nullptr);
        const std::string child = child_c;
        const std::string child_relative = relative.empty() ? name : relative + G_DIR_SEPARATOR_S + name;
        struct stat link_st, st;
        // lstat looks at the entry itself and stat at what it leads to. Both are needed: the first
        // tells a link from a folder, the second gives the type and identity of the target.
        if (lstat(child_c, &link_st) != 0) {
            if (errno == ENOENT)
                add_problem(walk, child, child_relative, Outcome::skipped, _("vanished during the run"));
            else
                add_problem(walk, child, child_relative, Outcome::failed, g_strerror(errno));
            continue;
        }
        if (stat(child_c, &st) != 0) {
            if (errno == ELOOP)
                add_problem(walk, child, child_relative, Outcome::skipped, _("symbolic link loop"));
            else if (errno == ENOENT && S_ISLNK(link_st.st_mode))
                add_problem(walk, child, child_relative, Outcome::skipped, _("broken symbolic link"));
            else
                add_problem(walk, child, child_relative, Outcome::failed, g_strerror(errno));
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            const FileId id{st.st_dev, st.st_ino};
            // It holds the outputs of this run, or of the last, which are
            // not to be converted again.
            if (walk.have_output_dir && id == walk.output_id) {
                add_problem(walk, child, child_relative, Outcome::skipped,
                            _("the output folder (-o): its files are not converted"));
                continue;
            }
            // Folders under their own names first: a link to one is walked
            // only if the folder itself is not.
            if (S_ISLNK(link_st.st_mode))
                walk.linked.push_back({child, child_relative, ancestors, id});
            else
                enter_folder(walk, child, child_relative, ancestors, id);
        } else if (S_ISREG(st.st_mode)) {
            // Without an output folder the result goes beside its input. With one, the tree is
            // mirrored using this folder's `relative`, not the child's: for "pics" walked into
            // "out", pics/a/b.png goes to "out/a" and pics/c.png to "out".
            std::string output_dir = path;
            if (walk.output_dir != nullptr) {
                g_autofree gchar *mirrored = relative.empty()
                                                 ? g_strdup(walk.output_dir)
                                                 : g_build_filename(walk.output_dir, relative.c_str(), nullptr);
                output_dir = mirrored;
            }
            add_file(walk, child, child_relative, output_dir, &st);
        } else {
            add_problem(walk, child, child_relative, Outcome::skipped, _("not a regular file"));
        }
    }
}

} // namespace

// Each argument takes one of three routes: a fixed output file, a folder, or a single file. The
// fixed output is tested first, so with it even a folder becomes a plain task and is not walked.
// When `stop` becomes nonzero, the list gathered so far is returned.
Inputs collect_inputs(char **arguments, bool recursive, const char *output_dir, const char *output_file,
                      volatile const int *stop, void (*scanning)(gsize found))
{
    Walk walk;
    walk.output_dir = output_dir;
    walk.stop = stop;
    walk.scanning = scanning;
    struct stat st;
    if (output_dir != nullptr && stat(output_dir, &st) == 0) {
        walk.have_output_dir = true;
        walk.output_id = {st.st_dev, st.st_ino};
    }

    for (char **argument = arguments; *argument != nullptr && !*stop; argument++) {
        const char *path = *argument;
        // `st` is reused for every argument and describes this one only when `exists` is true. "-"
        // is not looked up, even if a file has that name.
        const bool exists = std::strcmp(path, "-") != 0 && stat(path, &st) == 0;
        if (output_file != nullptr) {
            Task task;
            task.input = path;
            task.share_key = base_name(path);
            if (exists)
                walk.inputs.files.emplace(FileId{st.st_dev, st.st_ino}, path);
            g_autofree gchar *dir = g_path_get_dirname(output_file);
            g_autofree gchar *base = g_path_get_basename(output_file);
            task.output_dir = std::strcmp(output_file, "-") == 0 ? "" : dir;
            // The stem is the full base name here, extension included: "out/x.png" gives the
            // folder "out" and the stem "x.png".
            task.stem = std::strcmp(output_file, "-") == 0 ? "-" : base;
            task.fixed_output = true;
            task.output = output_file;
            add(walk, std::move(task));
            continue;
        }
        if (exists && S_ISDIR(st.st_mode)) {
            if (!recursive) {
                // Built by hand because add_problem would mark the task as found in a walk, while
                // this folder was named on the command line.
                Task task;
                task.input = path;
                task.share_key = base_name(path);
                add(walk, std::move(task),
                    make_result(Outcome::failed, _("is a folder (-r converts the files in it)")));
                continue;
            }
            const FileId id{st.st_dev, st.st_ino};
            // Folders are remembered across arguments: "pics pics/" walks once and skips the
            // second.
            if (!walk.inputs.folders.emplace(id, path).second) {
                add_problem(walk, path, "", Outcome::skipped, _("a folder already walked under another name"));
                continue;
            }
            // The argument itself is the first ancestor, so a link back to it counts as a loop.
            std::vector<FileId> ancestors{id};
            walk_folder(walk, path, "", ancestors);
            // Walking a linked folder can queue more links, so this runs until none is left. Each
            // entry is taken off first, and new ones go behind those waiting.
            while (!walk.linked.empty() && !*stop) {
                Walk::Linked next = std::move(walk.linked.front());
                walk.linked.pop_front();
                enter_folder(walk, next.path, next.relative, next.ancestors, next.id);
            }
            continue;
        }
        g_autofree gchar *dir = g_path_get_dirname(path);
        // A path that does not exist is added like any other file; no problem is recorded for it
        // at this stage.
        add_file(walk, path, "", output_dir ? output_dir : dir, exists ? &st : nullptr);
    }
    // `inputs` is a member, not a local variable, so without the move it would be copied.
    return std::move(walk.inputs);
}
