// SPDX-License-Identifier: LGPL-2.1-or-later
// Starts qtif-ffmpeg-helper and puts the bridge's questions to it. The
// helper is started by a short-lived child that ends at once, so that it is
// no child of the host: the host never hears of its end (SIGCHLD) nor reaps
// it, and that child, which has no exit signal, is reaped here alone
// (waitpid(-1) passes such children over). A host that forks starts a
// helper of its own in the child when it needs one.
#include "qtif-ffmpeg-guest.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <glib.h>

#include <initializer_list>

#include "qtif-ffmpeg-helper.h"
#include "qtif-i18n.h"

// Built without FFmpeg, the core has no helper to start.
#ifdef QTIF_FFMPEG_HELPER
namespace
{

struct Helper {
    int pidfd = -1;
    int control = -1;
    // Counts the helpers started, so that a request that finds its helper
    // gone retires that one and not a successor.
    unsigned generation = 0;
    // It could not be started: FFmpeg is then as if absent.
    bool broken = false;
};

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
Helper helper;
// Decoder names by code, as the helper gave them; interned.
GHashTable *names;
const char *bridge_path;
const char *helper_path;

void before_fork()
{
    pthread_mutex_lock(&lock);
}

void after_fork_in_parent()
{
    pthread_mutex_unlock(&lock);
}

// The helper serves the parent; the child starts its own.
void after_fork_in_child()
{
    for (int fd : {helper.control, helper.pidfd})
        if (fd >= 0)
            close(fd);
    helper = Helper{-1, -1, helper.generation + 1, false};
    pthread_mutex_unlock(&lock);
}

// What the helper is started with, made before the clones: until exec()
// they share the host's memory and may only make system calls.
struct Start {
    char *const *argv;
    char *const *envp;
    int control;
    int devnull;
    bool keep_stderr;
    char *stack;
    pid_t pid;
};

constexpr size_t STACK_SIZE = 64 * 1024;

// What the children use, reachable from here while they run: under valgrind
// they are copies of this process, whose leak check at their end would count
// blocks that only this thread's stack points to as lost.
struct Started {
    GPtrArray *volatile env;
    char *volatile stacks;
} started;

int exec_helper(void *data)
{
    const Start *s = static_cast<const Start *>(data);
    // Ignored signals would stay ignored across exec(), SIGCHLD and SIGXCPU
    // among them, which the helper's children depend on.
    struct sigaction fallback = {};
    fallback.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; sig++)
        sigaction(sig, &fallback, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (dup2(s->devnull, 0) < 0 || dup2(s->devnull, 1) < 0 || (!s->keep_stderr && dup2(s->devnull, 2) < 0) ||
        dup2(s->control, QTIF_HELPER_CONTROL_FD) < 0)
        _exit(127);
    execve(s->argv[0], s->argv, s->envp);
    _exit(127);
}

// The short-lived child: it starts the helper and ends, leaving it to init.
int start_and_leave(void *data)
{
    Start *s = static_cast<Start *>(data);
    s->pid = clone(exec_helper, s->stack + STACK_SIZE, CLONE_VM | CLONE_VFORK | SIGCHLD, s);
    _exit(s->pid > 0 ? 0 : 127);
}

void stop_helper()
{
    for (int fd : {helper.control, helper.pidfd})
        if (fd >= 0)
            close(fd);
    helper.control = -1;
    helper.pidfd = -1;
}

enum Received { RECEIVED, CLOSED, SILENT };

// One reply within timeout_ms, and the descriptor it carries, if any.
Received receive(int fd, int timeout_ms, QtifHelperReply *r, int *passed = nullptr)
{
    pollfd p = {fd, POLLIN, 0};
    int ready;
    while ((ready = poll(&p, 1, timeout_ms)) < 0 && errno == EINTR) {
    }
    if (ready <= 0)
        return SILENT;
    *r = {};
    char control[CMSG_SPACE(sizeof(int))] = {};
    iovec io = {r, sizeof r->kind + sizeof r->text - 1};
    msghdr message = {};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t n;
    while ((n = recvmsg(fd, &message, MSG_CMSG_CLOEXEC)) < 0 && errno == EINTR) {
    }
    for (cmsghdr *c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c))
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS && c->cmsg_len == CMSG_LEN(sizeof(int))) {
            int got;
            memcpy(&got, CMSG_DATA(c), sizeof got);
            if (passed != nullptr && *passed < 0)
                *passed = got;
            else
                close(got);
        }
    return n >= ssize_t(sizeof r->kind) ? RECEIVED : CLOSED;
}

// The helper with its environment: messages in the host's language, and
// its log on the host's terminal only where the host asks for debug output.
bool start_helper()
{
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
        return false;
    const int devnull = open("/dev/null", O_RDWR | O_CLOEXEC);
    // Above the descriptors that the child sets, so that none is overwritten
    // before it is copied.
    const int control = fcntl(pair[1], F_DUPFD_CLOEXEC, QTIF_HELPER_CONTROL_FD + 1);
    const int null_fd = devnull >= 0 ? fcntl(devnull, F_DUPFD_CLOEXEC, QTIF_HELPER_CONTROL_FD + 1) : -1;
    close(pair[1]);
    if (devnull >= 0)
        close(devnull);
    GPtrArray *env = g_ptr_array_new_with_free_func(g_free);
    for (const char *name : {"LANGUAGE", "LANG", "LC_ALL", "LC_MESSAGES", "G_MESSAGES_DEBUG"})
        if (const char *value = g_getenv(name))
            g_ptr_array_add(env, g_strconcat(name, "=", value, nullptr));
    g_ptr_array_add(env, nullptr);
    char *argv[] = {const_cast<char *>(helper_path), const_cast<char *>(bridge_path), nullptr};
    Start start = {argv,    reinterpret_cast<char *const *>(env->pdata), control,
                   null_fd, g_getenv("G_MESSAGES_DEBUG") != nullptr,     nullptr,
                   -1};
    pid_t pid = -1;
    char *stacks = control >= 0 && null_fd >= 0 ? static_cast<char *>(g_try_malloc(2 * STACK_SIZE)) : nullptr;
    started.env = env;
    started.stacks = stacks;
    if (stacks != nullptr) {
        start.stack = stacks + STACK_SIZE;
        // The host's signal handlers must not run in the children before exec().
        sigset_t all, saved;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &saved);
        const pid_t starter = clone(start_and_leave, stacks + STACK_SIZE, CLONE_VM | CLONE_VFORK, &start);
        if (starter > 0) {
            while (waitpid(starter, nullptr, __WALL) < 0 && errno == EINTR) {
            }
            pid = start.pid;
        }
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        g_free(stacks);
    }
    g_ptr_array_unref(env);
    started.env = nullptr;
    started.stacks = nullptr;
    if (control >= 0)
        close(control);
    if (null_fd >= 0)
        close(null_fd);
    helper.control = pair[0];
    // Only to stop one that does not start; which process a number names
    // is certain only through a pidfd.
    helper.pidfd = pid > 0 ? int(syscall(SYS_pidfd_open, pid, 0)) : -1;
    helper.generation++;
    QtifHelperReply r = {};
    if (receive(helper.control, 10000, &r) == RECEIVED && r.kind == QTIF_HELPER_READY)
        return true;
    g_debug("no FFmpeg helper: %s", r.kind == QTIF_HELPER_FAILED ? r.text : "it does not start");
    if (helper.pidfd >= 0)
        syscall(SYS_pidfd_send_signal, helper.pidfd, SIGKILL, nullptr, 0);
    stop_helper();
    return false;
}

// Sends a request on the helper's control socket, starting the helper or
// once more a new one, if the last has ended. Called with the lock held.
bool send_request(const QtifHelperRequest &request, const int *fds, size_t n_fds, unsigned *generation)
{
    for (int attempt = 0; attempt < 2; attempt++) {
        if (helper.broken)
            return false;
        if (helper.control < 0 && !start_helper()) {
            helper.broken = true;
            return false;
        }
        char control[CMSG_SPACE(3 * sizeof(int))] = {};
        iovec io = {const_cast<QtifHelperRequest *>(&request), sizeof request};
        msghdr message = {};
        message.msg_iov = &io;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = CMSG_SPACE(n_fds * sizeof(int));
        cmsghdr *c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(n_fds * sizeof(int));
        memcpy(CMSG_DATA(c), fds, n_fds * sizeof(int));
        ssize_t sent;
        while ((sent = sendmsg(helper.control, &message, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
        }
        if (sent == ssize_t(sizeof request)) {
            *generation = helper.generation;
            return true;
        }
        // Killed or crashed since the last request.
        stop_helper();
    }
    return false;
}

// A request and its reply. The helper keeps each request's reply socket
// until it has answered, so a socket closed without a word means that the
// helper itself has gone, perhaps before it took the request: it is asked
// once more, of a new helper.
// A decode's reply carries the canvas's memfd, which the helper writes
// over once the reply socket, handed to the caller then, is closed.
Received ask(const QtifHelperRequest &request, const int *memfds, size_t n_memfds, int timeout_ms, QtifHelperReply *r,
             int *canvas = nullptr, int *kept_socket = nullptr)
{
    for (int attempt = 0; attempt < 2; attempt++) {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
            return CLOSED;
        int fds[3] = {pair[1], -1, -1};
        for (size_t i = 0; i < n_memfds; i++)
            fds[1 + i] = memfds[i];
        unsigned generation = 0;
        pthread_mutex_lock(&lock);
        const bool sent = send_request(request, fds, 1 + n_memfds, &generation);
        pthread_mutex_unlock(&lock);
        close(pair[1]);
        const Received received = sent ? receive(pair[0], timeout_ms, r, canvas) : CLOSED;
        if (received == RECEIVED && kept_socket != nullptr)
            *kept_socket = pair[0];
        else
            close(pair[0]);
        if (!sent || received != CLOSED)
            return received;
        pthread_mutex_lock(&lock);
        if (helper.generation == generation)
            stop_helper();
        pthread_mutex_unlock(&lock);
    }
    return CLOSED;
}

const char *guest_decoder_name(uint32_t fourcc)
{
    pthread_mutex_lock(&lock);
    gpointer known = nullptr;
    const bool cached = g_hash_table_lookup_extended(names, GUINT_TO_POINTER(fourcc), nullptr, &known);
    pthread_mutex_unlock(&lock);
    if (cached)
        return static_cast<const char *>(known);
    QtifHelperRequest request = {};
    request.kind = QTIF_HELPER_NAME;
    request.fourcc = fourcc;
    QtifHelperReply r;
    if (ask(request, nullptr, 0, 10000, &r) != RECEIVED || r.kind != QTIF_HELPER_DONE)
        return nullptr;
    const char *name = r.text[0] != '\0' ? g_intern_string(r.text) : nullptr;
    pthread_mutex_lock(&lock);
    g_hash_table_insert(names, GUINT_TO_POINTER(fourcc), const_cast<char *>(name));
    pthread_mutex_unlock(&lock);
    return name;
}

// A decode's time: by default a few seconds more than the biggest pictures
// need, which QTIF_FFMPEG_TIME_LIMIT (seconds) replaces.
void set_limits(QtifHelperRequest *request)
{
    const uint64_t pixels = uint64_t(request->width) * uint64_t(request->height);
    request->cpu_seconds = uint32_t(10 + pixels / 1000000);
    request->wall_ms = uint64_t(request->cpu_seconds) * 2000 + 10000;
    if (const char *limit = secure_getenv("QTIF_FFMPEG_TIME_LIMIT")) {
        const double seconds = g_ascii_strtod(limit, nullptr);
        if (seconds > 0 && seconds < 1e6) {
            request->wall_ms = MAX(uint64_t(1), uint64_t(seconds * 1000));
            request->cpu_seconds = uint32_t(MAX(1.0, seconds + 0.999));
        }
    }
    // Its frames, its scratch and the conversion's, several times the
    // picture at 16 bits a channel, over what any decoder sets up.
    request->memory_bytes = (uint64_t(256) << 20) + 64 * uint64_t(request->width + 64) * uint64_t(request->height + 64);
}

bool write_all(int fd, const uint8_t *data, size_t length)
{
    while (length > 0) {
        const ssize_t n = write(fd, data, length);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= size_t(n);
    }
    return true;
}

bool read_all(int fd, uint8_t *data, size_t length)
{
    for (size_t at = 0; at < length;) {
        const ssize_t n = pread(fd, data + at, length - at, off_t(at));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        at += size_t(n);
    }
    return true;
}

char *failure(const char *what)
{
    char *words = g_strdup_printf(_("FFmpeg: %s"), what);
    char *result = strdup(words);
    g_free(words);
    return result;
}

char *guest_decode(const uint8_t *description, size_t description_length, const uint8_t *payload, size_t payload_length,
                   const QtifFfmpegCanvas *canvas)
{
    QtifHelperRequest request = {};
    request.kind = QTIF_HELPER_DECODE;
    if (description_length >= 8)
        request.fourcc = uint32_t(description[4]) << 24 | uint32_t(description[5]) << 16 |
                         uint32_t(description[6]) << 8 | description[7];
    request.description_length = description_length;
    request.payload_length = payload_length;
    request.rowstride = canvas->rowstride;
    request.width = canvas->width;
    request.height = canvas->height;
    request.has_alpha = canvas->has_alpha;
    set_limits(&request);
    const size_t canvas_length =
        canvas->rowstride * size_t(canvas->height - 1) + size_t(canvas->width) * (canvas->has_alpha ? 4 : 3);
    const int in = memfd_create("qtif-ffmpeg-payload", MFD_CLOEXEC);
    const bool ready =
        in >= 0 && write_all(in, description, description_length) && write_all(in, payload, payload_length);
    char *reason = nullptr;
    if (!ready) {
        reason = failure(g_strerror(errno));
    } else {
        QtifHelperReply r;
        int canvas_fd = -1, socket = -1;
        // The helper stops the decode at its time; past that by far, it is
        // the helper that is stuck.
        const Received received =
            ask(request, &in, 1, int(MIN(request.wall_ms + 10000, uint64_t(G_MAXINT))), &r, &canvas_fd, &socket);
        if (received == SILENT)
            reason = failure(_("its helper process gives no answer"));
        else if (received == CLOSED)
            reason = failure(_("its helper process cannot be started"));
        else if (r.kind == QTIF_HELPER_FAILED)
            reason = strdup(r.text);
        else if (r.kind != QTIF_HELPER_DONE || canvas_fd < 0 || !read_all(canvas_fd, canvas->pixels, canvas_length))
            reason = failure(_("its helper process gives no picture"));
        for (int fd : {canvas_fd, socket})
            if (fd >= 0)
                close(fd);
    }
    if (in >= 0)
        close(in);
    return reason;
}

const QtifFfmpegBridge guest = {QTIF_FFMPEG_INTERFACE_VERSION, guest_decoder_name, guest_decode};

} // namespace
#endif

const QtifFfmpegBridge *qtif_ffmpeg_guest(const char *bridge)
{
    static const QtifFfmpegBridge *answer = nullptr;
    static gsize once = 0;
    if (g_once_init_enter(&once)) {
#ifdef QTIF_FFMPEG_HELPER
        // The build tree's tests name their own helper; a set-user-ID
        // program never takes a program to run from its environment.
        const char *path = secure_getenv("QTIF_FFMPEG_HELPER");
        if (path == nullptr || *path == '\0')
            path = QTIF_FFMPEG_HELPER;
        if (access(path, X_OK) == 0 && g_file_test(bridge, G_FILE_TEST_IS_REGULAR)) {
            helper_path = g_strdup(path);
            bridge_path = g_strdup(bridge);
            names = g_hash_table_new(nullptr, nullptr);
            pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child);
            answer = &guest;
        } else {
            g_debug("no FFmpeg helper at %s, or no bridge at %s", path, bridge);
        }
#else
        (void)bridge;
#endif
        g_once_init_leave(&once, 1);
    }
    return answer;
}
