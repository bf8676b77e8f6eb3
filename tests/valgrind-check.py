#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Runs a test under valgrind memcheck and fails on any memory error or definite
or indirect leak whose stack passes through the module, the glycin loader or
the Qt plugin.
Leaks of the host's own threads are not the module's: glycin (gdk-pixbuf 2.44)
starts worker threads inside the first load, and their stacks and
thread-local storage are still in use when the test ends.

The programs that a test starts are checked too, but only the project's own:
a program installed on the system (glycin's sandboxed loaders, bubblewrap,
any host helper) runs untraced, with what it starts, and so does the
project's FFmpeg helper. valgrind cannot run a sandbox, which installs a
seccomp filter that valgrind has no handler for.

Usage: valgrind-check.py COMMAND [ARGS...]   (the wrapper of meson's valgrind setup)
"""
import os
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

MODULE = 'libpixbufloader-qtif.so'
GLYCIN_LOADER = '/glycin-qtif'
QT_PLUGIN = 'libqtif-imageformat.so'
# The module's own functions, also where a test links them statically.
MODULE_FUNCTION = re.compile(r'^(qtif_(?!writer::)|Qtif)')


# A leak made while the host starts a thread, or made by glycin itself; or a
# thread's vector of thread-local blocks, which the dynamic linker grows when
# a library that has such blocks is opened (FFmpeg's, through the bridge) and
# holds by a pointer into it (testing's glibc, 2.43).
HOST_THREADS = re.compile(
    r'^(pthread_create|_dl_allocate_tls|_dl_resize_dtv|g_thread_new|g_thread_try_new|g_thread_pool_)')
HOST_THREAD_OBJECTS = re.compile(r'/libglycin[^/]*\.so')


# Where the system's programs live; a build tree there would have its own
# programs run untraced too.
SYSTEM_PROGRAMS = ['/usr/*', '/bin/*', '/sbin/*', '/lib/*', '/lib64/*', '/libexec/*', '/opt/*', '/snap/*']


def through_module(error):
    if (error.findtext('kind') or '').startswith('Leak_') and any(
            HOST_THREADS.match(frame.findtext('fn') or '') or HOST_THREAD_OBJECTS.search(frame.findtext('obj') or '')
            for frame in error.iter('frame')):
        return False
    for frame in error.iter('frame'):
        obj = frame.findtext('obj') or ''
        fn = frame.findtext('fn') or ''
        if obj.endswith((MODULE, GLYCIN_LOADER, QT_PLUGIN)) or MODULE_FUNCTION.match(fn):
            return True
    return False


def describe(error):
    lines = [error.findtext('kind') or '?', (error.findtext('xwhat/text') or error.findtext('what') or '').strip()]
    for frame in error.iter('frame'):
        lines.append(f"  {frame.findtext('fn') or '?'} ({os.path.basename(frame.findtext('obj') or '?')})")
    return '\n'.join(lines[:20])


def glib_threads(error):
    """The glycin loader ends with GLib's threads still running: what they
    hold is possibly lost, in their own process, and no fault of ours."""
    return error.findtext('kind') == 'Leak_PossiblyLost' and any(
        (frame.findtext('obj') or '').endswith(GLYCIN_LOADER) for frame in error.iter('frame'))


def process_errors(path):
    """The errors of one process's report, or None for one never finished:
    a child that replaced itself with a program of the system's, which runs
    untraced, is passed over. One of the project's reports in its place."""
    with open(path, encoding='utf-8', errors='replace') as f:
        text = f.read()
    if '</valgrindoutput>' not in text:
        return None
    return ET.fromstring(text).findall('error')


def main():
    with tempfile.TemporaryDirectory() as tmp:
        # One report per process: a test may fork.
        report = os.path.join(tmp, 'memcheck.%p.xml')
        # libjpeg-turbo's SIMD code reads bytes that memcheck takes for
        # uninitialised; its plain C code decodes the same pixels.
        env = dict(os.environ, G_SLICE='always-malloc', JSIMD_FORCENONE='1')
        # FFmpeg's helper, though the project's own, runs untraced too: its
        # seccomp filter refuses what valgrind's own core needs, and FFmpeg's
        # memory is not the project's to check.
        children = ['--trace-children=yes',
                    '--trace-children-skip=' + ','.join(SYSTEM_PROGRAMS + ['*/qtif-ffmpeg-helper'])]
        status = subprocess.run(['valgrind', '--tool=memcheck', '--leak-check=full',
                                 # meson's VALGRIND_OPTS fails the run on any report, the host's
                                 # own included: which reports count is decided here.
                                 '--error-exitcode=0',
                                 '--show-leak-kinds=definite,indirect,possible', '--num-callers=40', *children,
                                 '--xml=yes', f'--xml-file={report}', *sys.argv[1:]], env=env).returncode
        processes = [p for p in (process_errors(os.path.join(tmp, name)) for name in sorted(os.listdir(tmp)))
                     if p is not None]
    errors = [e for p in processes for e in p]
    ours = [e for e in errors if through_module(e) and not glib_threads(e)]
    print(f'memcheck: {len(processes)} processes, {len(errors)} reports, {len(ours)} through the module')
    for e in ours:
        print(describe(e))
    if status != 0:
        print(f'the test itself failed with status {status}')
        return 1
    return 1 if ours else 0


if __name__ == '__main__':
    sys.exit(main())
