// SPDX-License-Identifier: LGPL-2.1-or-later
// Runs the conversions in worker processes, one file at a time each. Inside
// one process the host's loads serialise on GIO's content-type lock: on small
// pictures threads converted at half the rate of processes, on large ones at
// the same rate. A worker that crashes on a file takes only that file with it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "convert-output.h"
#include "convert-report.h"
#include "convert.h"
#include "qtif-i18n.h"

volatile int interrupting_signal = 0;

namespace
{

int interrupt_pipe[2] = {-1, -1};

void on_interrupt(int signal)
{
    const int saved = errno;
    interrupting_signal = signal;
    if (interrupt_pipe[1] >= 0) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = write(interrupt_pipe[1], &byte, 1);
    }
    errno = saved;
}

bool read_all(int fd, void *buffer, gsize length)
{
    char *p = static_cast<char *>(buffer);
    while (length > 0) {
        const ssize_t n = read(fd, p, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= gsize(n);
    }
    return true;
}

bool write_all(int fd, const void *buffer, gsize length)
{
    const char *p = static_cast<const char *>(buffer);
    while (length > 0) {
        const ssize_t n = write(fd, p, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        length -= gsize(n);
    }
    return true;
}

void put_u32(std::string &out, guint32 v)
{
    out.append(reinterpret_cast<const char *>(&v), sizeof v);
}

void put_text(std::string &out, const std::string &text)
{
    put_u32(out, guint32(text.size()));
    out += text;
}

std::string serialise(const Result &r)
{
    std::string body;
    put_u32(body, guint32(r.outcome));
    put_u32(body, guint32(r.width));
    put_u32(body, guint32(r.height));
    for (const std::string *text : {&r.output, &r.format, &r.picture, &r.codec, &r.message})
        put_text(body, *text);
    std::string message;
    put_u32(message, guint32(body.size()));
    return message + body;
}

bool take_u32(const std::string &in, gsize &at, guint32 *v)
{
    if (in.size() - at < sizeof *v)
        return false;
    std::memcpy(v, in.data() + at, sizeof *v);
    at += sizeof *v;
    return true;
}

bool deserialise(const std::string &in, Result *r)
{
    gsize at = 0;
    guint32 outcome, width, height;
    if (!take_u32(in, at, &outcome) || !take_u32(in, at, &width) || !take_u32(in, at, &height))
        return false;
    r->outcome = Outcome(outcome);
    r->width = gint(width);
    r->height = gint(height);
    for (std::string *text : {&r->output, &r->format, &r->picture, &r->codec, &r->message}) {
        guint32 length;
        if (!take_u32(in, at, &length) || in.size() - at < length)
            return false;
        text->assign(in, at, length);
        at += length;
    }
    return true;
}

struct Worker {
    pid_t pid;
    Writer writer;
    int fd;
    gssize task; // the index of the task it has, or -1
    bool closing;
};

[[noreturn]] void worker_main(int fd, pid_t parent, const std::vector<Task> &tasks, const Settings &settings)
{
    guard_outputs_against_signals();
    // A parent that is killed takes its workers with it, the output being
    // written removed: nobody would report what they finish. The parent may
    // have died before this call.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent)
        _exit(1);
    for (;;) {
        guint32 index;
        if (!read_all(fd, &index, sizeof index) || index >= tasks.size())
            _exit(0);
        const std::string message = serialise(process(tasks[index], settings));
        if (!write_all(fd, message.data(), message.size()))
            _exit(1);
        release_interruptions();
    }
}

bool spawn(std::vector<Worker> &workers, const std::vector<Task> &tasks, const Settings &settings)
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
        return false;
    // Nothing buffered may be written twice, by the parent and by a copy.
    std::fflush(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        close(pair[0]);
        close(pair[1]);
        return false;
    }
    if (pid == 0) {
        close(pair[0]);
        for (const Worker &w : workers)
            close(w.fd);
        close(interrupt_pipe[0]);
        close(interrupt_pipe[1]);
        interrupt_pipe[1] = -1;
        worker_main(pair[1], parent, tasks, settings);
    }
    close(pair[1]);
    workers.push_back({pid, writer_of(pid), pair[0], -1, false});
    return true;
}

// The most that converting one file may take: the largest picture that the
// module or the host's own decoders make, 2 GiB of pixels (gdk-pixbuf indexes
// them with int), and a quarter more for the decoder's and the encoder's own
// buffers. A worker converting a 65535x8191 RGBA picture peaked at 2054 MB.
constexpr guint64 WORST_LOAD = 2304ull << 20;

// A number from a file such as /proc/meminfo: the first after `key`, or 0.
guint64 number_in(const char *path, const char *key)
{
    g_autofree gchar *text = nullptr;
    if (!g_file_get_contents(path, &text, nullptr, nullptr))
        return 0;
    const char *at = key[0] == '\0' ? text : std::strstr(text, key);
    return at ? g_ascii_strtoull(at + std::strlen(key), nullptr, 10) : 0;
}

// The memory that new processes may take without pushing others out: the
// system's available memory, less where a control group limits this one or
// a group above it (version 2, or version 1's memory controller). 0 when
// unknown.
guint64 available_memory()
{
    guint64 memory = number_in("/proc/meminfo", "MemAvailable:") * 1024;
    g_autofree gchar *groups = nullptr;
    if (!g_file_get_contents("/proc/self/cgroup", &groups, nullptr, nullptr))
        return memory;
    struct Hierarchy {
        const char *line, *root, *limit, *used;
    };
    for (const Hierarchy &h :
         {Hierarchy{"0::/", "/sys/fs/cgroup", "memory.max", "memory.current"},
          Hierarchy{":memory:/", "/sys/fs/cgroup/memory", "memory.limit_in_bytes", "memory.usage_in_bytes"}}) {
        const char *line = std::strstr(groups, h.line);
        if (line == nullptr || (line != groups && h.line[0] == '0' && line[-1] != '\n'))
            continue;
        line = std::strchr(line + 1, '/');
        std::string group(line, std::strcspn(line, "\n"));
        for (;;) {
            const std::string folder = h.root + group + "/";
            // No limit reads as 0 ("max") or as a number beyond any memory.
            const guint64 limit = number_in((folder + h.limit).c_str(), "");
            const guint64 used = number_in((folder + h.used).c_str(), "");
            if (limit > 0 && limit < (guint64(1) << 60))
                memory = MIN(memory == 0 ? G_MAXUINT64 : memory, limit > used ? limit - used : 1);
            if (group == "/")
                break;
            group.erase(MAX(group.rfind('/'), size_t(1)));
        }
    }
    return memory;
}

std::string ending(int status)
{
    if (WIFSIGNALED(status))
        return printed(_("the converter stopped on this file: %s"), strsignal(WTERMSIG(status)));
    return printed(_("the converter stopped on this file with status %d"), WEXITSTATUS(status));
}

} // namespace

guint default_jobs()
{
    const guint cores = g_get_num_processors();
    const guint64 memory = available_memory();
    if (memory == 0)
        return cores;
    return guint(CLAMP(memory / WORST_LOAD, guint64(1), guint64(cores)));
}

void install_interrupt_handlers()
{
    if (pipe2(interrupt_pipe, O_NONBLOCK | O_CLOEXEC) != 0)
        interrupt_pipe[0] = interrupt_pipe[1] = -1;
    struct sigaction action = {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaction(s, &action, nullptr);
}

int run_workers(const std::vector<Task> &tasks, const std::vector<gsize> &todo, const Settings &settings, guint jobs,
                const Progress &progress)
{
    std::vector<Worker> workers;
    gsize next = 0;
    const guint wanted = guint(MIN(gsize(jobs), todo.size()));
    for (guint i = 0; i < wanted; i++) {
        if (!spawn(workers, tasks, settings)) {
            const int e = errno;
            show_error(printed(_("cannot start a worker: %s"), g_strerror(e)));
            break;
        }
    }
    bool forwarded = false;
    while (!workers.empty()) {
        for (Worker &w : workers) {
            if (w.task >= 0 || w.closing)
                continue;
            if (next < todo.size() && !interrupting_signal) {
                const guint32 index = guint32(todo[next]);
                if (write_all(w.fd, &index, sizeof index)) {
                    w.task = gssize(todo[next++]);
                    continue;
                }
            }
            shutdown(w.fd, SHUT_WR);
            w.closing = true;
        }

        std::vector<pollfd> fds;
        for (const Worker &w : workers)
            fds.push_back({w.fd, POLLIN, 0});
        fds.push_back({interrupt_pipe[0], POLLIN, 0});
        const int ready = poll(fds.data(), fds.size(), 250);
        if (ready < 0 && errno != EINTR)
            break;
        if (interrupting_signal && !forwarded) {
            // Workers outside the terminal's process group hear it from here.
            for (const Worker &w : workers)
                kill(w.pid, interrupting_signal);
            forwarded = true;
            char drain[64];
            while (read(interrupt_pipe[0], drain, sizeof drain) > 0) {
            }
        }

        for (gsize i = workers.size(); i-- > 0;) {
            if (fds[i].revents == 0)
                continue;
            Worker &w = workers[i];
            guint32 length = 0;
            std::string body;
            Result result;
            bool got = read_all(w.fd, &length, sizeof length);
            if (got) {
                body.resize(length);
                got = read_all(w.fd, body.data(), length) && deserialise(body, &result);
            }
            if (got && w.task >= 0) {
                const gsize index = gsize(w.task);
                w.task = -1;
                progress.result(index, std::move(result), progress.data);
                continue;
            }
            close(w.fd);
            int status = 0;
            while (waitpid(w.pid, &status, 0) < 0 && errno == EINTR) {
            }
            if (w.task >= 0) {
                // Its temporary file, if the worker had no time to remove it.
                unlink(temporary_path(tasks[gsize(w.task)], w.writer).c_str());
                if (!interrupting_signal)
                    progress.result(gsize(w.task), make_result(Outcome::failed, ending(status)), progress.data);
            }
            const bool replace = !interrupting_signal && next < todo.size();
            workers.erase(workers.begin() + gssize(i));
            if (replace)
                spawn(workers, tasks, settings);
        }
        progress.tick(progress.data);
    }
    return interrupting_signal;
}
