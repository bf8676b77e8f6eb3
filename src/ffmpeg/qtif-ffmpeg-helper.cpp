// SPDX-License-Identifier: LGPL-2.1-or-later
// qtif-ffmpeg-helper: where FFmpeg decodes for the module and the converter,
// outside the program that asked. The core starts one per process and sends
// it requests on its control socket. It loads the bridge once, locks itself
// down and hands each decode to a worker, a child of its own that a
// stricter filter holds, which sets the limits of its picture, decodes into
// shared memory and waits for the next: a decode then costs about what it
// costs in process, its memory already mapped. The helper itself never
// reads a file's bytes; it stops a worker past its time, says how a worker
// ended to the load it served, and retires workers after a few decodes.
//
//   qtif-ffmpeg-helper BRIDGE   (with its control socket as descriptor 3)
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <locale.h>
#include <malloc.h>
#include <poll.h>
#include <seccomp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#include "qtif-ffmpeg-helper.h"
#include "qtif-ffmpeg-interface.h"
#include "qtif-i18n.h"

namespace
{

const QtifFfmpegBridge *bridge;

// A worker, and the decode it is on.
struct Worker {
    pid_t pid;
    int socket; // jobs go out on it, and the word that it is idle comes back
    int reply;  // the requester's socket, while it decodes: -1 when idle
    int jobs;
    uint32_t fourcc;
    uint64_t wall_ms;
    int64_t deadline_ms;
    bool overdue;
    uint32_t cpu_seconds;
};
std::vector<Worker> workers;

// Idle workers kept, and the decodes after which a worker is retired, so
// that what one file's decode left in a worker's memory does not last.
constexpr int KEPT_IDLE = 4;
constexpr int JOBS_A_WORKER = 32;

int64_t now_ms()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

void reply(int fd, uint32_t kind, const char *text)
{
    QtifHelperReply r = {};
    r.kind = kind;
    const size_t n = text != nullptr ? strnlen(text, sizeof r.text) : 0;
    if (n > 0)
        memcpy(r.text, text, n);
    // The requester may have gone: no signal for that.
    send(fd, &r, sizeof r.kind + n, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void reply_failure(int fd, uint32_t fourcc, const char *what)
{
    const char *name = bridge->decoder_name(fourcc);
    char *words = name != nullptr ? g_strdup_printf(_("FFmpeg's %s decoder: %s"), name, what)
                                  : g_strdup_printf(_("FFmpeg: %s"), what);
    reply(fd, QTIF_HELPER_FAILED, words);
    g_free(words);
}

// ---- The sandbox ----------------------------------------------------------

// The calls that both the helper and its children make: memory, time,
// their sockets and descriptors already open. Nothing that names a path,
// makes a socket or a process, or maps code.
const int common_calls[] = {
    SCMP_SYS(read),
    SCMP_SYS(write),
    SCMP_SYS(close),
    SCMP_SYS(lseek),
    SCMP_SYS(pread64),
    SCMP_SYS(pwrite64),
    SCMP_SYS(readv),
    SCMP_SYS(writev),
    SCMP_SYS(sendmsg),
    SCMP_SYS(sendto),
    SCMP_SYS(recvmsg),
    SCMP_SYS(recvfrom),
    SCMP_SYS(munmap),
    SCMP_SYS(brk),
    SCMP_SYS(madvise),
    SCMP_SYS(mremap),
    SCMP_SYS(futex),
    SCMP_SYS(exit),
    SCMP_SYS(exit_group),
    SCMP_SYS(rt_sigreturn),
    SCMP_SYS(rt_sigprocmask),
    SCMP_SYS(clock_gettime),
    SCMP_SYS(clock_getres),
    SCMP_SYS(gettimeofday),
    SCMP_SYS(clock_nanosleep),
    SCMP_SYS(nanosleep),
    SCMP_SYS(getpid),
    SCMP_SYS(gettid),
    SCMP_SYS(sched_yield),
    SCMP_SYS(sched_getaffinity),
    SCMP_SYS(getrandom),
    SCMP_SYS(restart_syscall),
    SCMP_SYS(set_robust_list),
    SCMP_SYS(getrusage),
    // AddressSanitizer's runtime asks for its signal stack.
    SCMP_SYS(sigaltstack),
};

const int canvas_calls[] = {SCMP_SYS(memfd_create), SCMP_SYS(ftruncate)};

// The helper's own: waiting on its sockets and children, forking one (as
// glibc's fork() does, nothing else of clone's) with a socket to it,
// killing one, and setting the child's filter.
const int helper_calls[] = {
    SCMP_SYS(poll),
    SCMP_SYS(ppoll),
    SCMP_SYS(wait4),
    SCMP_SYS(waitid),
};

bool allow_all(scmp_filter_ctx filter, const int *calls, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, calls[i], 0) != 0)
            return false;
    return true;
}

// A call allowed where its argument `arg`, masked, equals `value`
// (libseccomp's own macros are C99 compound literals).
bool allow_if(scmp_filter_ctx filter, int call, unsigned arg, scmp_datum_t mask, scmp_datum_t value)
{
    const scmp_arg_cmp condition = {arg, SCMP_CMP_MASKED_EQ, mask, value};
    return seccomp_rule_add_array(filter, SCMP_ACT_ALLOW, call, 1, &condition) == 0;
}

bool allow_if_equal(scmp_filter_ctx filter, int call, unsigned arg, scmp_datum_t value)
{
    return allow_if(filter, call, arg, ~scmp_datum_t(0), value);
}

// Anything else fails with EPERM, where a decoder that asks for something
// unusual (the number of processors from /sys, say) goes on without it.
scmp_filter_ctx make_filter(bool helper)
{
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (filter == nullptr)
        return nullptr;
    bool ok = allow_all(filter, common_calls, G_N_ELEMENTS(common_calls)) &&
              allow_if(filter, SCMP_SYS(mmap), 2, PROT_EXEC, 0) &&
              allow_if(filter, SCMP_SYS(mprotect), 2, PROT_EXEC, 0);
    // A worker sets each decode's limits itself, and makes its canvas.
    ok = ok && allow_if_equal(filter, SCMP_SYS(prlimit64), 0, 0) &&
         allow_all(filter, canvas_calls, G_N_ELEMENTS(canvas_calls));
    if (ok && helper)
        ok = allow_all(filter, helper_calls, G_N_ELEMENTS(helper_calls)) &&
             allow_if_equal(filter, SCMP_SYS(socketpair), 0, AF_UNIX) &&
             allow_if_equal(filter, SCMP_SYS(clone), 0, CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID | SIGCHLD) &&
             allow_if_equal(filter, SCMP_SYS(kill), 1, SIGKILL) &&
             allow_if_equal(filter, SCMP_SYS(prctl), 0, PR_SET_SECCOMP) &&
             allow_if_equal(filter, SCMP_SYS(prctl), 0, PR_SET_PDEATHSIG) &&
             allow_if_equal(filter, SCMP_SYS(prctl), 0, PR_SET_DUMPABLE) &&
             // glibc tries clone3 first for threads, and falls back to
             // clone where the kernel knows no clone3.
             seccomp_rule_add(filter, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0) == 0;
    if (!ok) {
        seccomp_release(filter);
        return nullptr;
    }
    return filter;
}

// The children's filter as BPF, made while libseccomp may still probe the
// kernel; a child then loads it with one call.
std::vector<sock_filter> child_program;

bool export_child_filter()
{
    scmp_filter_ctx filter = make_filter(false);
    if (filter == nullptr)
        return false;
    const int fd = memfd_create("qtif-seccomp", MFD_CLOEXEC);
    bool ok = fd >= 0 && seccomp_export_bpf(filter, fd) == 0;
    seccomp_release(filter);
    const off_t size = ok ? lseek(fd, 0, SEEK_END) : 0;
    ok = ok && size > 0 && size % sizeof(sock_filter) == 0;
    if (ok) {
        child_program.resize(size_t(size) / sizeof(sock_filter));
        ok = pread(fd, child_program.data(), size_t(size), 0) == size;
    }
    if (fd >= 0)
        close(fd);
    return ok;
}

// The helper's own address space once FFmpeg is loaded, which a child's
// limit comes on top of.
uint64_t base_address_space;

void measure_address_space()
{
    char text[128] = {};
    const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        const ssize_t n = read(fd, text, sizeof text - 1);
        close(fd);
        if (n > 0)
            base_address_space = g_ascii_strtoull(text, nullptr, 10) * uint64_t(sysconf(_SC_PAGESIZE));
    }
    // Its heap grows a little with the requests it holds, and a worker's
    // with what its decoders keep (up to the trimming threshold, and what
    // fragments).
    base_address_space += 192u << 20;
}

// ---- A worker ------------------------------------------------------------

// The worker's canvas: a memfd that stays mapped from one decode to the
// next, so that its pages are not allocated and cleared again each time;
// the requester reads the picture from it. Large ones are not kept.
struct Canvas {
    int fd = -1;
    uint8_t *pixels = nullptr;
    size_t length = 0;
};
Canvas kept_canvas;
constexpr size_t KEPT_CANVAS = 64u << 20;

void drop_canvas(Canvas *c)
{
    if (c->pixels != nullptr)
        munmap(c->pixels, c->length);
    if (c->fd >= 0)
        close(c->fd);
    *c = Canvas();
}

bool canvas_for(size_t length, Canvas *c)
{
    if (c->fd >= 0 && c->length >= length)
        return true;
    drop_canvas(c);
    c->fd = memfd_create("qtif-ffmpeg-canvas", MFD_CLOEXEC);
    void *pixels = c->fd >= 0 && ftruncate(c->fd, off_t(length)) == 0
                       ? mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, c->fd, 0)
                       : MAP_FAILED;
    if (pixels == MAP_FAILED) {
        drop_canvas(c);
        return false;
    }
    c->pixels = static_cast<uint8_t *>(pixels);
    c->length = length;
    return true;
}

// The finished picture: its memfd goes with the reply.
void reply_picture(int fd, int canvas)
{
    QtifHelperReply r = {};
    r.kind = QTIF_HELPER_DONE;
    char control[CMSG_SPACE(sizeof(int))] = {};
    iovec io = {&r, sizeof r.kind};
    msghdr message = {};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(c), &canvas, sizeof(int));
    sendmsg(fd, &message, MSG_NOSIGNAL);
}

// One decode, under the limits of its picture: processor time from now, and
// address space beyond the helper's own and what earlier decodes keep.
void decode_job(const QtifHelperRequest &request, int reply_fd, int in)
{
    rusage used = {};
    getrusage(RUSAGE_SELF, &used);
    const rlimit cpu = {rlim_t(used.ru_utime.tv_sec + used.ru_stime.tv_sec + 1 + request.cpu_seconds), RLIM_INFINITY};
    setrlimit(RLIMIT_CPU, &cpu);
    if (base_address_space > 192u << 20) {
        const rlimit memory = {rlim_t(base_address_space + request.memory_bytes), RLIM_INFINITY};
        setrlimit(RLIMIT_AS, &memory);
    }
    const size_t in_length = request.description_length + request.payload_length;
    const size_t out_length =
        size_t(request.rowstride) * size_t(request.height - 1) + size_t(request.width) * (request.has_alpha ? 4 : 3);
    Canvas large;
    Canvas *canvas = out_length <= KEPT_CANVAS ? &kept_canvas : &large;
    void *input = mmap(nullptr, in_length, PROT_READ, MAP_PRIVATE, in, 0);
    if (input == MAP_FAILED || !canvas_for(out_length, canvas)) {
        reply_failure(reply_fd, request.fourcc, _("out of memory"));
    } else {
        const uint8_t *bytes = static_cast<const uint8_t *>(input);
        const QtifFfmpegCanvas target = {canvas->pixels, size_t(request.rowstride), request.width, request.height,
                                         request.has_alpha};
        char *reason = bridge->decode(bytes, size_t(request.description_length), bytes + request.description_length,
                                      size_t(request.payload_length), &target);
        if (reason == nullptr) {
            reply_picture(reply_fd, canvas->fd);
            // The requester closes its end once it has read the picture,
            // which the next decode would write over.
            char rest;
            ssize_t n;
            while ((n = recv(reply_fd, &rest, 1, 0)) > 0 || (n < 0 && errno == EINTR)) {
            }
        } else {
            reply(reply_fd, QTIF_HELPER_FAILED, reason);
            free(reason);
        }
    }
    if (input != MAP_FAILED)
        munmap(input, in_length);
    drop_canvas(&large);
}

// A job and its descriptors: the request, then its reply socket and memfds;
// false once the sender has closed the socket.
bool receive_job(int socket, QtifHelperRequest *request, int fds[3], size_t *count)
{
    *request = {};
    char control[CMSG_SPACE(3 * sizeof(int))] = {};
    iovec io = {request, sizeof *request};
    msghdr message = {};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    while ((n = recvmsg(socket, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    *count = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            *count = MIN((c->cmsg_len - CMSG_LEN(0)) / sizeof(int), size_t(3));
            memcpy(fds, CMSG_DATA(c), *count * sizeof(int));
        }
    if (n != ssize_t(sizeof *request)) {
        for (size_t i = 0; i < *count; i++)
            close(fds[i]);
        *count = 0;
    }
    return n > 0;
}

[[noreturn]] void work(int socket)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // No core file of a crash, and no peeking at it from outside.
    prctl(PR_SET_DUMPABLE, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // The decoders' buffers stay in the heap from one decode to the next,
    // up to a bound that keeps the memory limits meaningful.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);
    const sock_fprog program = {static_cast<unsigned short>(child_program.size()), child_program.data()};
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
        _exit(1);
    QtifHelperRequest request;
    int fds[3];
    size_t count;
    while (receive_job(socket, &request, fds, &count)) {
        if (count != 2)
            continue;
        decode_job(request, fds[0], fds[1]);
        close(fds[0]);
        close(fds[1]);
        const char idle = 1;
        send(socket, &idle, 1, MSG_NOSIGNAL);
    }
    _exit(0);
}

// ---- The helper's loop ----------------------------------------------------

// A new worker; `job` holds the descriptors of the request it is started
// for, which it is sent as any other, not left with.
bool start_worker(int signals, const int job[2])
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return false;
    const pid_t pid = fork();
    if (pid == 0) {
        // The worker holds no one else's descriptors.
        close(QTIF_HELPER_CONTROL_FD);
        close(signals);
        close(pair[0]);
        for (int i = 0; job != nullptr && i < 2; i++)
            close(job[i]);
        for (const Worker &w : workers) {
            close(w.socket);
            if (w.reply >= 0)
                close(w.reply);
        }
        work(pair[1]);
    }
    close(pair[1]);
    if (pid < 0) {
        close(pair[0]);
        return false;
    }
    workers.push_back({pid, pair[0], -1, 0, 0, 0, 0, false, 0});
    return true;
}

void start_decode(const QtifHelperRequest &request, const int fds[2], int signals)
{
    const uint64_t in_length = request.description_length + request.payload_length;
    if (request.width < 1 || request.height < 1 || in_length == 0 || in_length < request.description_length ||
        request.rowstride < uint64_t(request.width) * (request.has_alpha ? 4 : 3)) {
        reply_failure(fds[0], request.fourcc, _("the request is malformed"));
        close(fds[0]);
        return;
    }
    char control[CMSG_SPACE(2 * sizeof(int))] = {};
    iovec io = {const_cast<QtifHelperRequest *>(&request), sizeof request};
    msghdr message = {};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr *c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(2 * sizeof(int));
    memcpy(CMSG_DATA(c), fds, 2 * sizeof(int));
    // An idle worker, or a new one. One that has ended unseen (killed from
    // outside) refuses the job and is passed over.
    Worker *worker = nullptr;
    for (int attempt = 0; attempt < 3 && worker == nullptr; attempt++) {
        for (Worker &w : workers)
            if (w.reply < 0 && w.socket >= 0 && !w.overdue)
                worker = &w;
        if (worker == nullptr && !start_worker(signals, fds))
            break;
        if (worker == nullptr)
            worker = &workers.back();
        if (sendmsg(worker->socket, &message, MSG_NOSIGNAL) != ssize_t(sizeof request)) {
            close(worker->socket);
            worker->socket = -1;
            worker = nullptr;
        }
    }
    if (worker == nullptr) {
        reply_failure(fds[0], request.fourcc, _("its process cannot be started"));
        close(fds[0]);
        return;
    }
    worker->reply = fds[0];
    worker->jobs++;
    worker->fourcc = request.fourcc;
    worker->wall_ms = request.wall_ms;
    worker->deadline_ms = now_ms() + int64_t(request.wall_ms);
    worker->cpu_seconds = request.cpu_seconds;
}

void answer_name(uint32_t fourcc, int reply_fd)
{
    reply(reply_fd, QTIF_HELPER_DONE, bridge->decoder_name(fourcc));
    close(reply_fd);
}

// A request and its descriptors; false once the core has closed the socket.
bool serve_request(int signals)
{
    QtifHelperRequest request;
    int fds[3] = {-1, -1, -1};
    size_t count;
    if (!receive_job(QTIF_HELPER_CONTROL_FD, &request, fds, &count))
        return false;
    if (count >= 1 && request.kind == QTIF_HELPER_NAME)
        answer_name(request.fourcc, fds[0]);
    else if (count == 2 && request.kind == QTIF_HELPER_DECODE)
        start_decode(request, fds, signals);
    else if (count >= 1)
        close(fds[0]);
    for (size_t i = 1; i < count; i++)
        close(fds[i]);
    return true;
}

// A worker that has finished its decode and said so itself: kept for the
// next, or retired.
void worker_idle(size_t i)
{
    Worker &w = workers[i];
    char idle;
    if (recv(w.socket, &idle, 1, MSG_DONTWAIT) != 1 || w.reply < 0)
        return;
    close(w.reply);
    w.reply = -1;
    int kept = 0;
    for (const Worker &other : workers)
        kept += other.reply < 0 && other.socket >= 0;
    if (w.jobs >= JOBS_A_WORKER || kept > KEPT_IDLE) {
        // It ends when its socket closes; reaped then, it tells no one.
        close(w.socket);
        w.socket = -1;
    }
}

// Tells each ended worker's requester, if it was decoding, how it ended; a
// worker that had answered has said so itself, which the requester reads
// first.
void reap()
{
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        for (size_t i = 0; i < workers.size(); i++) {
            Worker &w = workers[i];
            if (w.pid != pid)
                continue;
            if (w.reply >= 0) {
                char *what = nullptr;
                if (w.overdue)
                    what =
                        g_strdup_printf(_("it ran past its time limit of %.3g s and was stopped"), w.wall_ms / 1000.0);
                else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)
                    what = g_strdup_printf(_("it ran past its limit of %u s of processor time"), w.cpu_seconds);
                else if (WIFSIGNALED(status))
                    what = g_strdup_printf(_("its process ended with signal %d (%s)"), WTERMSIG(status),
                                           sigdescr_np(WTERMSIG(status)) ? sigdescr_np(WTERMSIG(status)) : "?");
                else
                    what = g_strdup_printf(_("its process ended with status %d"), WEXITSTATUS(status));
                reply_failure(w.reply, w.fourcc, what);
                g_free(what);
                close(w.reply);
            }
            if (w.socket >= 0)
                close(w.socket);
            workers.erase(workers.begin() + ptrdiff_t(i));
            break;
        }
    }
}

[[noreturn]] void serve(int signals)
{
    std::vector<pollfd> watched;
    for (;;) {
        int64_t timeout = -1;
        const int64_t now = now_ms();
        for (Worker &w : workers) {
            if (w.reply < 0 || w.overdue)
                continue;
            if (w.deadline_ms <= now) {
                kill(w.pid, SIGKILL);
                w.overdue = true;
            } else {
                timeout = timeout < 0 ? w.deadline_ms - now : MIN(timeout, w.deadline_ms - now);
            }
        }
        watched.assign({{QTIF_HELPER_CONTROL_FD, POLLIN, 0}, {signals, POLLIN, 0}});
        for (const Worker &w : workers)
            watched.push_back({w.socket, short(w.socket >= 0 ? POLLIN : 0), 0});
        if (poll(watched.data(), nfds_t(watched.size()), int(MIN(timeout, int64_t(G_MAXINT)))) < 0 && errno != EINTR)
            _exit(1);
        // Word from workers first: a worker that answered and then ended
        // has its answer taken as idle before it is reaped.
        for (size_t i = 2; i < watched.size(); i++)
            if (watched[i].revents & POLLIN)
                worker_idle(i - 2);
        if (watched[1].revents & POLLIN) {
            signalfd_siginfo info[8];
            while (read(signals, info, sizeof info) > 0) {
            }
            reap();
        }
        if ((watched[0].revents & (POLLIN | POLLHUP | POLLERR)) && !serve_request(signals))
            break;
    }
    // The core is gone: so are the decodes it asked for.
    for (const Worker &w : workers)
        kill(w.pid, SIGKILL);
    _exit(0);
}

} // namespace

int main(int argc, char **argv)
{
    // Nothing of the starting program but the control socket.
    close_range(QTIF_HELPER_CONTROL_FD + 1, ~0u, 0);
    signal(SIGCHLD, SIG_DFL);
    signal(SIGXCPU, SIG_DFL);
    const rlimit no_core = {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    setlocale(LC_MESSAGES, "");
    qtif_bind_text_domain();
    if (argc != 2) {
        fprintf(stderr, _("Usage: %s BRIDGE\nDecodes pictures with FFmpeg for the QTIF module, which starts it.\n"),
                argv[0]);
        return 2;
    }
    void *module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    void *entry = module != nullptr ? dlsym(module, QTIF_FFMPEG_ENTRY) : nullptr;
    bridge = entry != nullptr ? reinterpret_cast<QtifFfmpegEntry>(entry)() : nullptr;
    if (bridge == nullptr || bridge->interface_version != QTIF_FFMPEG_INTERFACE_VERSION) {
        reply(QTIF_HELPER_CONTROL_FD, QTIF_HELPER_FAILED, module == nullptr ? dlerror() : "not a bridge");
        return 1;
    }
    // The catalogue is read now, while files can still be opened.
    (void)_("out of memory");
    measure_address_space();
    sigset_t children;
    sigemptyset(&children);
    sigaddset(&children, SIGCHLD);
    sigprocmask(SIG_BLOCK, &children, nullptr);
    const int signals = signalfd(-1, &children, SFD_CLOEXEC | SFD_NONBLOCK);
    scmp_filter_ctx filter = signals >= 0 && export_child_filter() ? make_filter(true) : nullptr;
    const bool locked = filter != nullptr && seccomp_load(filter) == 0;
    if (filter != nullptr)
        seccomp_release(filter);
    if (!locked) {
        reply(QTIF_HELPER_CONTROL_FD, QTIF_HELPER_FAILED, "its sandbox cannot be set up");
        return 1;
    }
    reply(QTIF_HELPER_CONTROL_FD, QTIF_HELPER_READY, nullptr);
    // The first decode comes soon after: its worker is ready for it.
    start_worker(signals, nullptr);
    serve(signals);
}
