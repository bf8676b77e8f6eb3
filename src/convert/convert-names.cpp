// SPDX-License-Identifier: LGPL-2.1-or-later
// Names the outputs so that no two inputs of a run write one name: each of
// the inputs that would is named after its whole file name instead, with a
// number where even that is shared. Decided before the run is divided among
// jobs and shares, so every division names alike.
#include <algorithm>
#include <cstring>
#include <set>

#include "convert.h"

namespace
{

struct Namer {
    std::vector<Task> &tasks;
    const Settings &settings;
    std::string here;                                  // what relative paths start from
    std::map<std::string, std::vector<gsize>> by_stem; // output folder and stem -> inputs
    std::map<gsize, std::string> wanted;               // the output each would write; "" for none
    std::set<gsize> renamed;
    std::set<std::string> given; // the names given anew
};

std::string canonical(const Namer &n, const std::string &path)
{
    g_autofree gchar *name = g_canonicalize_filename(path.c_str(), n.here.c_str());
    return name;
}

std::string in_folder(const std::string &folder, const std::string &name)
{
    g_autofree gchar *path = g_build_filename(folder.c_str(), name.c_str(), nullptr);
    return path;
}

// Read the first time it is asked: most inputs never are.
const std::string &wanted(Namer &n, gsize i)
{
    auto found = n.wanted.find(i);
    if (found == n.wanted.end()) {
        Result decided;
        const bool writes = decide_output(n.tasks[i], n.settings, &decided);
        found = n.wanted.emplace(i, writes ? canonical(n, decided.output) : "").first;
    }
    return found->second;
}

// Whether an input that keeps its name would write `name`. Only inputs of
// that folder and stem can, the extensions having no dot.
bool kept_by_another(Namer &n, gsize i, const std::string &stem, const std::string &name)
{
    const auto group = n.by_stem.find(canonical(n, in_folder(n.tasks[i].output_dir, stem)));
    if (group == n.by_stem.end())
        return false;
    for (gsize j : group->second)
        if (j != i && n.renamed.count(j) == 0 && wanted(n, j) == name)
            return true;
    return false;
}

void give_name(Namer &n, gsize i)
{
    Task &task = n.tasks[i];
    g_autofree gchar *output = g_path_get_basename(wanted(n, i).c_str());
    const char *dot = std::strrchr(output, '.');
    const std::string extension = dot ? dot : "";
    g_autofree gchar *input = g_path_get_basename(task.input.c_str());
    for (guint number = 1;; number++) {
        const std::string stem = number == 1 ? input : input + ("-" + std::to_string(number));
        const std::string name = canonical(n, in_folder(task.output_dir, stem + extension));
        if (n.given.count(name) == 0 && !kept_by_another(n, i, stem, name)) {
            n.given.insert(name);
            task.stem = stem;
            return;
        }
    }
}

} // namespace

void choose_output_names(std::vector<Task> &tasks, const std::vector<Result> &results, const Settings &settings)
{
    g_autofree gchar *here = g_get_current_dir();
    Namer n{tasks, settings, here, {}, {}, {}, {}};
    for (gsize i = 0; i < tasks.size(); i++)
        if (results[i].outcome == Outcome::pending && !tasks[i].fixed_output)
            n.by_stem[canonical(n, in_folder(tasks[i].output_dir, tasks[i].stem))].push_back(i);
    std::vector<gsize> clashing;
    for (const auto &group : n.by_stem) {
        if (group.second.size() < 2)
            continue;
        std::map<std::string, std::vector<gsize>> by_name;
        for (gsize i : group.second)
            if (!wanted(n, i).empty())
                by_name[wanted(n, i)].push_back(i);
        for (const auto &name : by_name)
            if (name.second.size() > 1)
                clashing.insert(clashing.end(), name.second.begin(), name.second.end());
    }
    // In the order of the inputs, which is the same in every run.
    std::sort(clashing.begin(), clashing.end());
    n.renamed.insert(clashing.begin(), clashing.end());
    for (gsize i : clashing)
        give_name(n, i);
}
