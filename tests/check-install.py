#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The install layout: a staged install puts exactly the expected files under
the prefix and updates nothing; uninstalling removes them all; a private
prefix keeps every file inside it."""
import json
import os
import shutil
import subprocess
import sys
import tempfile

build, source = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
failures = []


def check(name, ok, detail=''):
    print(('ok ' if ok else 'FAIL ') + name + ('' if ok else f': {detail}'))
    if not ok:
        failures.append(name)


def host_moduledir(prefix):
    return subprocess.run(['pkg-config', f'--define-variable=prefix={prefix}', '--variable=gdk_pixbuf_moduledir',
                           'gdk-pixbuf-2.0'], capture_output=True, text=True, check=True).stdout.strip()


def option(name):
    options = json.loads(subprocess.run(['meson', 'introspect', '--buildoptions', build],
                                        capture_output=True, text=True, check=True).stdout)
    return next(o['value'] for o in options if o['name'] == name)


def files_under(root):
    return sorted(os.path.relpath(os.path.join(d, f), root) for d, _, fs in os.walk(root) for f in fs)


prefix = option('prefix')
expected = sorted(os.path.relpath(p, '/') for p in [
    os.path.join(host_moduledir(prefix), 'libpixbufloader-qtif.so'),
    os.path.join(prefix, 'bin', 'qtif-convert'),
    os.path.join(prefix, option('datadir'), 'thumbnailers', 'qtif.thumbnailer'),
    os.path.join(prefix, option('datadir'), 'mime', 'packages', 'qtif-pixbuf-loader.xml'),
    os.path.join(prefix, option('mandir'), 'man1', 'qtif-convert.1'),
])

log = os.path.join(build, 'meson-logs', 'install-log.txt')
saved_log = log + '.saved'
if os.path.exists(log):
    shutil.copy(log, saved_log)
try:
    with tempfile.TemporaryDirectory() as stage:
        run = subprocess.run(['meson', 'install', '-C', build, '--no-rebuild', '--destdir', stage],
                             capture_output=True, text=True)
        check('staged install succeeds', run.returncode == 0, run.stderr)
        installed = files_under(stage)
        check('installs exactly the expected files', installed == expected, f'{installed} != {expected}')
        notes_path = os.path.join(build, 'meson-logs', 'post-install.txt')
        notes = open(notes_path, encoding='utf-8').read() if os.path.exists(notes_path) else ''
        check('a staged install leaves the caches alone and says how to update them',
              'Skipped for a staged install' in notes and 'update-mime-database ' in notes, notes)
        run = subprocess.run(['ninja', '-C', build, 'uninstall'], capture_output=True, text=True)
        check('uninstall succeeds', run.returncode == 0, run.stdout + run.stderr)
        check('uninstall removes every installed file', not os.path.exists(stage) or files_under(stage) == [],
              files_under(stage) if os.path.exists(stage) else '')
finally:
    if os.path.exists(saved_log):
        shutil.move(saved_log, log)

# Configured elsewhere, nothing is placed outside the prefix, unless asked for.
with tempfile.TemporaryDirectory() as scratch:
    for name, args, inside in [
        ('private prefix', ['--prefix', os.path.join(scratch, 'home', '.local')], os.path.join(scratch, 'home')),
        ('named module directory', ['--prefix', os.path.join(scratch, 'p'), '-Dmoduledir=' +
                                    os.path.join(scratch, 'm')], scratch),
    ]:
        where = os.path.join(scratch, name.replace(' ', '-'))
        run = subprocess.run(['meson', 'setup', where, source] + args, capture_output=True, text=True)
        check(f'{name}: configures', run.returncode == 0, run.stdout[-2000:])
        if run.returncode != 0:
            continue
        installed = json.loads(subprocess.run(['meson', 'introspect', '--installed', where],
                                              capture_output=True, text=True, check=True).stdout)
        outside = [d for d in installed.values() if not d.startswith(inside)]
        check(f'{name}: every file stays inside {inside}', not outside, outside)
        if name == 'named module directory':
            check('the named module directory is used',
                  any(d == os.path.join(scratch, 'm', 'libpixbufloader-qtif.so') for d in installed.values()),
                  installed)

print(f'{len(failures)} install checks failed')
sys.exit(1 if failures else 0)
