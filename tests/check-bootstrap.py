#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""tools/bootstrap, run against fake system tools: it asks apt-get for every
missing package, FFmpeg's optional ones included, Qt 5's only where the
release has them, and the
non-interactive front end reaches apt-get through sudo, which clears the
environment, as well as without it when run as root; a package that apt's
sources do not have is named, and nothing is installed. What the Debian
package needs to build is among what it installs, so that the suite and the
package build on the same machine."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from checks import check, finish  # noqa: E402

source = os.path.abspath(sys.argv[1])


FAKES = {
    'id': 'echo "$FAKE_UID"',
    'dpkg-query': 'exit 1',
    # As sudo does: the command runs with an environment of its own.
    'sudo': 'echo sudo >> "$FAKE_LOG"; exec env -i PATH="$PATH" FAKE_LOG="$FAKE_LOG" "$@"',
    'apt-get': 'echo "apt-get DEBIAN_FRONTEND=${DEBIAN_FRONTEND:-} $*" >> "$FAKE_LOG"',
    'apt-cache': 'for p; do [ "$p" != "${FAKE_UNKNOWN:-}" ] || exit 100; done',
    'meson': 'echo "meson $*" >> "$FAKE_LOG"',
}

with tempfile.TemporaryDirectory() as scratch:
    os.makedirs(os.path.join(scratch, 'tools'))
    shutil.copy(os.path.join(source, 'tools', 'bootstrap'), os.path.join(scratch, 'tools'))
    bindir = os.path.join(scratch, 'bin')
    os.makedirs(bindir)
    for name, body in FAKES.items():
        with open(os.path.join(bindir, name), 'w', encoding='utf-8') as f:
            f.write('#!/bin/sh\n' + body + '\n')
        os.chmod(os.path.join(bindir, name), 0o755)
    for who, uid in [('a user', '1000'), ('root', '0')]:
        log = os.path.join(scratch, f'log-{uid}')
        env = dict(os.environ, PATH=bindir + os.pathsep + os.environ['PATH'], FAKE_UID=uid, FAKE_LOG=log)
        r = subprocess.run(['bash', os.path.join(scratch, 'tools', 'bootstrap')], env=env, capture_output=True,
                           text=True)
        check(f'as {who}: bootstrap succeeds', r.returncode == 0, r.stdout + r.stderr)
        lines = open(log, encoding='utf-8').read().splitlines() if os.path.exists(log) else []
        apt = [line for line in lines if line.startswith('apt-get ')]
        check(f'as {who}: apt-get updates, then installs', [a.split()[2] for a in apt] == ['update', 'install'],
              lines)
        check(f'as {who}: apt-get gets the non-interactive front end each time',
              apt and all(a.split()[1] == 'DEBIAN_FRONTEND=noninteractive' for a in apt), lines)
        check(f'as {who}: sudo is used only when needed', lines.count('sudo') == (2 if uid != '0' else 0), lines)
        install = apt[-1].split() if apt else []
        check(f'as {who}: FFmpeg\'s libraries and program are asked for',
              all(p in install for p in ('libavformat-dev', 'libavcodec-dev', 'libswscale-dev', 'libavutil-dev',
                                         'ffmpeg')), install)
        if uid == '0':
            control = open(os.path.join(source, 'debian', 'control'), encoding='utf-8').read()
            field = re.search(r'^Build-Depends:(.*?)^\S', control, re.M | re.S).group(1)
            # Names without versions or profiles, any one of alternatives; the
            # package tools themselves are not the project's to install.
            wanted = [[re.split(r'[\s(<\[]', a.strip())[0] for a in d.split('|')] for d in field.split(',')]
            missing = [w for w in wanted if w[0] and not w[0].startswith('debhelper') and not set(w) & set(install)]
            check('the Debian package\'s build dependencies are all installed', not missing, missing)

    log = os.path.join(scratch, 'log-unknown')
    env = dict(os.environ, PATH=bindir + os.pathsep + os.environ['PATH'], FAKE_UID='0', FAKE_LOG=log,
               FAKE_UNKNOWN='libclang-rt-dev')
    r = subprocess.run(['bash', os.path.join(scratch, 'tools', 'bootstrap')], env=env, capture_output=True, text=True)
    lines = open(log, encoding='utf-8').read().splitlines() if os.path.exists(log) else []
    check('a package missing from apt\'s sources fails the bootstrap, naming it',
          r.returncode != 0 and 'libclang-rt-dev' in r.stderr and 'not available' in r.stderr, r.stdout + r.stderr)
    check('then nothing is installed or built',
          not any(line.startswith(('apt-get DEBIAN_FRONTEND=noninteractive install', 'meson')) for line in lines),
          lines)

    # A release without Qt 5 installs the rest.
    log = os.path.join(scratch, 'log-no-qt5')
    env = dict(os.environ, PATH=bindir + os.pathsep + os.environ['PATH'], FAKE_UID='0', FAKE_LOG=log,
               FAKE_UNKNOWN='qtbase5-dev')
    r = subprocess.run(['bash', os.path.join(scratch, 'tools', 'bootstrap')], env=env, capture_output=True, text=True)
    lines = open(log, encoding='utf-8').read().splitlines() if os.path.exists(log) else []
    install = [line.split() for line in lines if line.startswith('apt-get DEBIAN_FRONTEND=noninteractive install')]
    check('a release without Qt 5 installs Qt 6 and the rest, and builds',
          r.returncode == 0 and install and 'qt6-base-dev' in install[0] and 'qtbase5-dev' not in install[0] and
          'qt5-image-formats-plugins' in install[0] and any(line.startswith('meson') for line in lines),
          r.stdout + r.stderr + str(lines))

finish('bootstrap')
