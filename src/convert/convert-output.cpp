// SPDX-License-Identifier: LGPL-2.1-or-later
// Writes an output under a temporary name that is renamed into place only once
// the output is complete, and removes what killed runs left.
#include "convert-output.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "qtif-i18n.h"

namespace
{

constexpr char TEMPORARY_MARK[] = ".qtif-convert-";
constexpr char TEMPORARY_END[] = ".tmp";

// The start time of a process, in clock ticks since boot; FALSE when it is
// gone, a zombie, or cannot be seen.
bool process_start(pid_t pid, guint64 *start)
{
    g_autofree gchar *path = g_strdup_printf("/proc/%d/stat", int(pid));
    g_autofree gchar *stat = nullptr;
    if (!g_file_get_contents(path, &stat, nullptr, nullptr))
        return false;
    // Fields after the command, which may hold any character: state is 3, start time 22.
    const char *p = std::strrchr(stat, ')');
    if (p == nullptr || p[1] != ' ' || p[2] == 'Z')
        return false;
    p += 2;
    for (int field = 3; field < 22; field++) {
        p = std::strchr(p, ' ');
        if (p == nullptr)
            return false;
        p++;
    }
    *start = g_ascii_strtoull(p, nullptr, 10);
    return true;
}

bool all_digits(const std::string &text)
{
    return !text.empty() && text.size() < 20 && text.find_first_not_of("0123456789") == std::string::npos;
}

// The writer that a temporary file's name gives: ".STEM.qtif-convert-PID-START.tmp",
// or ".STEM.qtif-convert-PID.tmp" as earlier versions named them.
bool temporary_writer(const char *name, Writer *writer)
{
    const std::string text = name;
    const size_t mark = text.rfind(TEMPORARY_MARK);
    if (name[0] != '.' || mark == std::string::npos || mark == 0 || !g_str_has_suffix(name, TEMPORARY_END))
        return false;
    const size_t from = mark + std::strlen(TEMPORARY_MARK);
    const std::string id = text.substr(from, text.size() - std::strlen(TEMPORARY_END) - from);
    const size_t dash = id.find('-');
    const std::string pid = id.substr(0, dash);
    const std::string start = dash == std::string::npos ? "0" : id.substr(dash + 1);
    if (!all_digits(pid) || !all_digits(start))
        return false;
    const guint64 number = g_ascii_strtoull(pid.c_str(), nullptr, 10);
    if (number == 0 || number > G_MAXINT32)
        return false;
    writer->pid = pid_t(number);
    writer->start = g_ascii_strtoull(start.c_str(), nullptr, 10);
    return true;
}

// Whether the process that wrote a temporary file has ended. A process ID
// that is in use again, by a process that started at another time, is not
// the writer.
bool writer_gone(const Writer &writer)
{
    if (writer.start != 0 && access("/proc/self/stat", F_OK) == 0) {
        guint64 start = 0;
        return !process_start(writer.pid, &start) || start != writer.start;
    }
    return kill(writer.pid, 0) != 0 && errno == ESRCH;
}

// The temporary file being written, for the signal handler to remove.
char current_temporary[PATH_MAX + 1];

// A signal for the process reaches whichever thread does not block it, and
// the host's encoders and decoders may run threads of their own (glycin's,
// under gdk-pixbuf 2.44): blocking it in this thread alone would let another
// thread end the worker between an output's rename and its report. So the
// handler itself defers while interruptions are held.
std::atomic<int> interruptions_held{0};
std::atomic<int> interruption_pending{0};

void remove_temporary_and_exit(int signal)
{
    if (interruptions_held.load()) {
        interruption_pending.store(signal);
        // Released meanwhile: whichever of the two takes the signal acts on it.
        if (interruptions_held.load() || interruption_pending.exchange(0) == 0)
            return;
    }
    if (current_temporary[0] != '\0')
        unlink(current_temporary);
    _exit(128 + signal);
}

bool fail(Result *result, const std::string &message)
{
    result->outcome = Outcome::failed;
    result->message = message;
    return false;
}

void block_interruptions()
{
    interruptions_held.store(1);
    sigset_t set;
    sigemptyset(&set);
    add_interrupting_signals(&set);
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

} // namespace

Output::Output(const Task &task, const Settings &settings, std::string final_path)
    : task_(task), settings_(settings), final_(std::move(final_path))
{
}

Output::~Output()
{
    discard();
}

bool Output::open(Result *result)
{
    if (final_ == "-") {
        fd_ = STDOUT_FILENO;
        return true;
    }
    if (!task_.fixed_output && g_mkdir_with_parents(task_.output_dir.c_str(), 0777) != 0) {
        const int e = errno;
        return fail(result, printed(_("cannot create %s: %s"), task_.output_dir.c_str(), g_strerror(e)));
    }
    temporary_ = temporary_path(task_, writer_of(getpid()));
    if (temporary_.size() > PATH_MAX)
        return fail(result, g_strerror(ENAMETOOLONG));
    std::memcpy(current_temporary, temporary_.c_str(), temporary_.size() + 1);
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        const int e = errno;
        current_temporary[0] = '\0';
        return fail(result, printed(_("cannot write %s: %s"), final_.c_str(), g_strerror(e)));
    }
    // Held while it is written: another run that cannot see this
    // process (another PID namespace) leaves the file alone.
    flock(fd_, LOCK_EX | LOCK_NB);
    return true;
}

bool Output::write(const void *data, gsize length)
{
    const char *p = static_cast<const char *>(data);
    while (length > 0 && write_errno_ == 0) {
        const ssize_t n = ::write(fd_, p, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            write_errno_ = errno;
        else {
            p += n;
            length -= gsize(n);
        }
    }
    return write_errno_ == 0;
}

void Output::commit(Outcome done, Result *result)
{
    result->outcome = Outcome::failed;
    if (final_ == "-") {
        fd_ = -1;
        if (write_errno_ != 0)
            result->message = printed(_("cannot write to standard output: %s"), g_strerror(write_errno_));
        else
            result->outcome = done;
        return;
    }
    // On disk before it has its name, so that a crash leaves no empty picture under it.
    if (write_errno_ == 0 && fdatasync(fd_) != 0)
        write_errno_ = errno;
    if (close(fd_) != 0 && write_errno_ == 0)
        write_errno_ = errno;
    fd_ = -1;
    if (write_errno_ != 0) {
        result->message = printed(_("cannot write %s: %s"), final_.c_str(), g_strerror(write_errno_));
        return;
    }
    // From here the output is either complete under its name or gone:
    // an interruption waits until the worker has reported it.
    block_interruptions();
    int failure = 0;
    if (settings_.force) {
        if (rename(temporary_.c_str(), final_.c_str()) != 0)
            failure = errno;
    } else if (renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, final_.c_str(), RENAME_NOREPLACE) != 0) {
        failure = errno;
        // File systems without the flag: a hard link will not replace either.
        if (failure == EINVAL || failure == ENOSYS || failure == ENOTSUP) {
            failure = link(temporary_.c_str(), final_.c_str()) == 0 ? 0 : errno;
            if (failure == 0)
                unlink(temporary_.c_str());
        }
    }
    if (failure == 0) {
        temporary_.clear();
        current_temporary[0] = '\0';
        result->outcome = done;
    } else if (failure == EEXIST) {
        result->outcome = Outcome::skipped;
        result->message = printed(_("%s exists (--force replaces it)"), final_.c_str());
    } else {
        result->message = printed(_("cannot write %s: %s"), final_.c_str(), g_strerror(failure));
    }
}

void Output::discard()
{
    if (fd_ >= 0 && fd_ != STDOUT_FILENO)
        close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) {
        unlink(temporary_.c_str());
        temporary_.clear();
        current_temporary[0] = '\0';
    }
}

gboolean write_to_output(const gchar *buffer, gsize count, GError **, gpointer data)
{
    // A write error is kept by the output and reported once the saver returns.
    static_cast<Output *>(data)->write(buffer, count);
    return TRUE;
}

bool same_file(const char *a, const char *b)
{
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

Writer writer_of(pid_t pid)
{
    Writer writer;
    writer.pid = pid;
    if (!process_start(pid, &writer.start))
        writer.start = 0;
    return writer;
}

std::string temporary_path(const std::string &folder, const std::string &stem, const Writer &writer)
{
    // Short enough that the longest name still leaves room for the suffix.
    const std::string name = "." + stem.substr(0, 200) + TEMPORARY_MARK + std::to_string(writer.pid) + "-" +
                             std::to_string(writer.start) + TEMPORARY_END;
    g_autofree gchar *path = g_build_filename(folder.c_str(), name.c_str(), nullptr);
    return path;
}

std::string temporary_path(const Task &task, const Writer &writer)
{
    return temporary_path(task.output_dir, task.stem, writer);
}

std::vector<std::string> remove_leftovers(const std::string &folder)
{
    std::vector<std::string> removed;
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr)
        return removed;
    const uid_t user = geteuid();
    while (const dirent *entry = readdir(dir)) {
        Writer writer;
        if (!temporary_writer(entry->d_name, &writer) || !writer_gone(writer))
            continue;
        const int fd = openat(dirfd(dir), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st;
        const bool ours =
            fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == user && flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (ours && unlinkat(dirfd(dir), entry->d_name, 0) == 0) {
            g_autofree gchar *path = g_build_filename(folder.c_str(), entry->d_name, nullptr);
            removed.emplace_back(path);
        }
        close(fd);
    }
    closedir(dir);
    std::sort(removed.begin(), removed.end());
    return removed;
}

void add_interrupting_signals(sigset_t *set)
{
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(set, s);
}

void guard_outputs_against_signals()
{
    struct sigaction action = {};
    action.sa_handler = remove_temporary_and_exit;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaction(s, &action, nullptr);
    // Writes fail with an error instead: a closed pipe, a file size limit.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}

void release_interruptions()
{
    interruptions_held.store(0);
    if (const int signal = interruption_pending.exchange(0))
        remove_temporary_and_exit(signal);
    sigset_t set;
    sigemptyset(&set);
    add_interrupting_signals(&set);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
}
