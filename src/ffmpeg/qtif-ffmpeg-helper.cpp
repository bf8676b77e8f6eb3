// SPDX-License-Identifier: LGPL-2.1-or-later
// qtif-ffmpeg-helper: where FFmpeg decodes for the module and the converter,
// outside the program that asked. The core starts one per process and sends
// it requests on its control socket; it loads the bridge once, locks itself
// down, and forks one child per decode, which takes the limits of its
// picture and a stricter filter, decodes into shared memory and exits. The
// helper itself never reads a file's bytes, so one bad file cannot touch
// another's decode, and loading FFmpeg is paid once.
//
//   qtif-ffmpeg-helper BRIDGE   (with its control socket as descriptor 3)
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <locale.h>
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

struct Decode {
    pid_t pid;
    int reply; // the requester's socket, for the news of the child's end
    uint32_t fourcc;
    uint64_t wall_ms;
    int64_t deadline_ms;
    bool overdue;
    uint32_t cpu_seconds;
};
std::vector<Decode> decodes;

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
    SCMP_SYS(read),          SCMP_SYS(write),        SCMP_SYS(close),        SCMP_SYS(lseek),
    SCMP_SYS(pread64),       SCMP_SYS(pwrite64),     SCMP_SYS(readv),        SCMP_SYS(writev),
    SCMP_SYS(sendmsg),       SCMP_SYS(sendto),       SCMP_SYS(recvmsg),      SCMP_SYS(recvfrom),
    SCMP_SYS(munmap),        SCMP_SYS(brk),          SCMP_SYS(madvise),      SCMP_SYS(mremap),
    SCMP_SYS(futex),         SCMP_SYS(exit),         SCMP_SYS(exit_group),   SCMP_SYS(rt_sigreturn),
    SCMP_SYS(rt_sigprocmask), SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(gettimeofday),
    SCMP_SYS(clock_nanosleep), SCMP_SYS(nanosleep),   SCMP_SYS(getpid),       SCMP_SYS(gettid),
    SCMP_SYS(sched_yield),   SCMP_SYS(sched_getaffinity), SCMP_SYS(getrandom), SCMP_SYS(restart_syscall),
    SCMP_SYS(set_robust_list), SCMP_SYS(getrusage),
};

// The helper's own: waiting on its socket and children, forking one (as
// glibc's fork() does, nothing else of clone's), killing one, and setting
// the child's limits and filter.
const int helper_calls[] = {
    SCMP_SYS(poll), SCMP_SYS(ppoll), SCMP_SYS(wait4), SCMP_SYS(waitid),
};

bool allow_all(scmp_filter_ctx filter, const int *calls, size_t n)
{
    for (size_t i = 0; i < n; i++)
        if (seccomp_rule_add(filter, SCMP_ACT_ALLOW, calls[i], 0) != 0)
            return false;
    return true;
}

// Anything else fails with EPERM, where a decoder that asks for something
// unusual (the number of processors from /sys, say) goes on without it.
scmp_filter_ctx make_filter(bool helper)
{
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ERRNO(EPERM));
    if (filter == nullptr)
        return nullptr;
    bool ok = allow_all(filter, common_calls, G_N_ELEMENTS(common_calls)) &&
              seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(mmap), 1,
                               SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)) == 0 &&
              seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(mprotect), 1,
                               SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0)) == 0;
    if (ok && helper)
        ok = allow_all(filter, helper_calls, G_N_ELEMENTS(helper_calls)) &&
             seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(clone), 1,
                              SCMP_A0(SCMP_CMP_EQ, CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID | SIGCHLD)) == 0 &&
             seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(kill), 1, SCMP_A1(SCMP_CMP_EQ, SIGKILL)) == 0 &&
             seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(prlimit64), 1, SCMP_A0(SCMP_CMP_EQ, 0)) == 0 &&
             seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(prctl), 1,
                              SCMP_A0(SCMP_CMP_EQ, PR_SET_SECCOMP)) == 0 &&
             seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(prctl), 1,
                              SCMP_A0(SCMP_CMP_EQ, PR_SET_PDEATHSIG)) == 0 &&
             seccomp_rule_add(filter, SCMP_ACT_ALLOW, SCMP_SYS(prctl), 1,
                              SCMP_A0(SCMP_CMP_EQ, PR_SET_DUMPABLE)) == 0 &&
             // glibc's fork() tries clone3 first only for threads; refused
             // with ENOSYS it falls back to clone.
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
    // Its heap grows a little with the requests it holds.
    base_address_space += 64u << 20;
}

// ---- A child's decode -----------------------------------------------------

[[noreturn]] void decode_child(const QtifHelperRequest &request, int reply_fd, int in, int out)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // No core file of a crash, and no peeking at it from outside.
    prctl(PR_SET_DUMPABLE, 0);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (base_address_space > 64u << 20) {
        const rlimit memory = {base_address_space + request.memory_bytes, base_address_space + request.memory_bytes};
        setrlimit(RLIMIT_AS, &memory);
    }
    const rlimit cpu = {request.cpu_seconds, request.cpu_seconds + 1};
    setrlimit(RLIMIT_CPU, &cpu);
    const sock_fprog program = {static_cast<unsigned short>(child_program.size()), child_program.data()};
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        reply_failure(reply_fd, request.fourcc, _("its sandbox cannot be set up"));
        _exit(1);
    }
    const size_t in_length = request.description_length + request.payload_length;
    const size_t out_length =
        size_t(request.rowstride) * size_t(request.height - 1) + size_t(request.width) * (request.has_alpha ? 4 : 3);
    void *input = mmap(nullptr, in_length, PROT_READ, MAP_PRIVATE, in, 0);
    void *canvas = mmap(nullptr, out_length, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, out, 0);
    if (input == MAP_FAILED || canvas == MAP_FAILED) {
        reply_failure(reply_fd, request.fourcc, _("out of memory"));
        _exit(1);
    }
    const uint8_t *bytes = static_cast<const uint8_t *>(input);
    const QtifFfmpegCanvas target = {static_cast<uint8_t *>(canvas), size_t(request.rowstride), request.width,
                                     request.height, request.has_alpha};
    char *reason = bridge->decode(bytes, size_t(request.description_length), bytes + request.description_length,
                                  size_t(request.payload_length), &target);
    if (reason == nullptr) {
        reply(reply_fd, QTIF_HELPER_DONE, nullptr);
    } else {
        reply(reply_fd, QTIF_HELPER_FAILED, reason);
        free(reason);
    }
    _exit(0);
}

// ---- The helper's loop ----------------------------------------------------

void start_decode(const QtifHelperRequest &request, int reply_fd, int in, int out, int signals)
{
    const uint64_t in_length = request.description_length + request.payload_length;
    if (request.width < 1 || request.height < 1 || in_length == 0 || in_length < request.description_length ||
        request.rowstride < uint64_t(request.width) * (request.has_alpha ? 4 : 3)) {
        reply_failure(reply_fd, request.fourcc, _("the request is malformed"));
        close(reply_fd);
        return;
    }
    const pid_t pid = fork();
    if (pid == 0) {
        // The child holds no one else's descriptors.
        close(QTIF_HELPER_CONTROL_FD);
        close(signals);
        for (const Decode &d : decodes)
            close(d.reply);
        decode_child(request, reply_fd, in, out);
    }
    if (pid < 0) {
        reply_failure(reply_fd, request.fourcc, _("its process cannot be started"));
        close(reply_fd);
        return;
    }
    decodes.push_back({pid, reply_fd, request.fourcc, request.wall_ms, now_ms() + int64_t(request.wall_ms), false,
                       request.cpu_seconds});
}

void answer_name(uint32_t fourcc, int reply_fd)
{
    reply(reply_fd, QTIF_HELPER_DONE, bridge->decoder_name(fourcc));
    close(reply_fd);
}

// A request and its descriptors; false once the core has closed the socket.
bool serve_request(int signals)
{
    QtifHelperRequest request = {};
    int fds[3] = {-1, -1, -1};
    char control[CMSG_SPACE(sizeof fds)] = {};
    iovec io = {&request, sizeof request};
    msghdr message = {};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(QTIF_HELPER_CONTROL_FD, &message, MSG_CMSG_CLOEXEC);
    if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
        return false;
    size_t count = 0;
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
            count = MIN((c->cmsg_len - CMSG_LEN(0)) / sizeof(int), G_N_ELEMENTS(fds));
            memcpy(fds, CMSG_DATA(c), count * sizeof(int));
        }
    if (n == ssize_t(sizeof request) && count >= 1 && request.kind == QTIF_HELPER_NAME)
        answer_name(request.fourcc, fds[0]);
    else if (n == ssize_t(sizeof request) && count == 3 && request.kind == QTIF_HELPER_DECODE)
        start_decode(request, fds[0], fds[1], fds[2], signals);
    else if (count >= 1)
        close(fds[0]);
    for (size_t i = 1; i < count; i++)
        close(fds[i]);
    return true;
}

// Tells each finished child's requester how it ended, unless the child has
// said so itself, which the requester then reads first.
void reap()
{
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        for (size_t i = 0; i < decodes.size(); i++) {
            Decode &d = decodes[i];
            if (d.pid != pid)
                continue;
            char *what = nullptr;
            if (d.overdue)
                what = g_strdup_printf(_("it ran past its time limit of %.3g s and was stopped"), d.wall_ms / 1000.0);
            else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXCPU)
                what = g_strdup_printf(_("it ran past its limit of %u s of processor time"), d.cpu_seconds);
            else if (WIFSIGNALED(status))
                what = g_strdup_printf(_("its process ended with signal %d (%s)"), WTERMSIG(status),
                                       sigdescr_np(WTERMSIG(status)) ? sigdescr_np(WTERMSIG(status)) : "?");
            else
                what = g_strdup_printf(_("its process ended with status %d"), WEXITSTATUS(status));
            reply_failure(d.reply, d.fourcc, what);
            g_free(what);
            close(d.reply);
            decodes.erase(decodes.begin() + ptrdiff_t(i));
            break;
        }
    }
}

[[noreturn]] void serve(int signals)
{
    for (;;) {
        int64_t timeout = -1;
        const int64_t now = now_ms();
        for (Decode &d : decodes) {
            if (!d.overdue && d.deadline_ms <= now) {
                kill(d.pid, SIGKILL);
                d.overdue = true;
            }
            if (!d.overdue)
                timeout = timeout < 0 ? d.deadline_ms - now : MIN(timeout, d.deadline_ms - now);
        }
        pollfd watched[2] = {{QTIF_HELPER_CONTROL_FD, POLLIN, 0}, {signals, POLLIN, 0}};
        if (poll(watched, 2, int(MIN(timeout, int64_t(G_MAXINT)))) < 0 && errno != EINTR)
            _exit(1);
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
    for (const Decode &d : decodes)
        kill(d.pid, SIGKILL);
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
    serve(signals);
}
