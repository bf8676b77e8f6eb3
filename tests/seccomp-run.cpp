// SPDX-License-Identifier: LGPL-2.1-or-later
// Runs a program under an allow-list of system calls, as glycin runs its
// loaders, except that a call outside the list kills the process at once
// with SIGSYS rather than trapping: the caller sees which status it got.
//   seccomp-run LIST PROGRAM [ARGUMENT...]
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <seccomp.h>

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s LIST PROGRAM [ARGUMENT...]\n", argv[0]);
        return 2;
    }
    std::ifstream list(argv[1]);
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_KILL_PROCESS);
    if (!list || filter == nullptr) {
        fprintf(stderr, "seccomp-run: cannot read %s\n", argv[1]);
        return 2;
    }
    std::string name;
    int allowed = 0;
    while (std::getline(list, name)) {
        if (name.empty() || name[0] == '#')
            continue;
        // glycin resolves each name for the running architecture; a call
        // that exists only elsewhere allows nothing here.
        const int call = seccomp_syscall_resolve_name(name.c_str());
        if (call != __NR_SCMP_ERROR && seccomp_rule_add(filter, SCMP_ACT_ALLOW, call, 0) == 0)
            allowed++;
    }
    if (allowed == 0 || seccomp_load(filter) != 0) {
        fprintf(stderr, "seccomp-run: the filter could not be loaded\n");
        return 2;
    }
    execv(argv[2], argv + 2);
    perror("seccomp-run: execv");
    return 127;
}
