#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""After `meson install`: tells the host about the module and the MIME data,
and warns about any installed file that a Debian package owns.

A staged install (DESTDIR) or a cross build leaves the updates to the
packager's triggers and prints the commands instead. A module installed
outside the host's own module directory is not added to the host's cache,
which would mean writing outside the install prefix; the README says how to
use it. What was done is recorded for build-aux/uninstall.py.

With --check-dpkg PATH, run by `meson setup`, it only prints what to do
before installing over PATH, if dpkg manages it; nothing inside a package
build, whose package takes care of that itself.
"""
import json
import os
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import installing  # noqa: E402


class Notes:
    """Meson 1.0 swallows an install script's output, so what it says also
    goes to the terminal and to meson-logs/post-install.txt."""

    def __init__(self):
        self.lines = []

    def __call__(self, text):
        print(text)
        self.lines.append(text)

    def close(self):
        text = ''.join(line + '\n' for line in self.lines)
        build = os.environ.get('MESON_BUILD_ROOT')
        if build:
            with open(os.path.join(build, 'meson-logs', 'post-install.txt'), 'w', encoding='utf-8') as log:
                log.write(text)
        try:
            with open('/dev/tty', 'w', encoding='utf-8') as tty:
                tty.write(text)
        except OSError:
            pass


def main():
    if sys.argv[1:2] == ['--check-dpkg']:
        if installing.in_package_build():
            return 0
        for line in installing.dpkg_advice(sys.argv[2], *installing.dpkg_status(sys.argv[2]), 'before'):
            print(line)
        return 0
    note = Notes()
    try:
        return run(note)
    finally:
        note.close()


def installed_paths(build):
    with open(os.path.join(build, 'meson-info', 'intro-installed.json'), encoding='utf-8') as f:
        return sorted(json.load(f).values())


def run(note):
    query_tool, moduledir, host_moduledir, host_cache, mimedir, cross = sys.argv[1:7]
    build = os.environ['MESON_BUILD_ROOT']
    destdir = os.environ.get('DESTDIR', '')
    staged = bool(destdir) or cross == 'true'
    commands = []
    # Where the host had no loaders cache (gdk-pixbuf 2.44 ships no module),
    # uninstalling removes the one this install makes.
    cache_created = False
    if os.path.realpath(moduledir) == os.path.realpath(host_moduledir):
        if not staged and installing.dpkg_trigger_watches(moduledir):
            # As when a package installs a module, so that the cache reads as
            # the packages leave it.
            commands += [['dpkg-trigger', '--no-await', moduledir], ['dpkg', '--triggers-only', '--pending']]
        else:
            commands.append([query_tool, '--update-cache'])
        cache_created = not staged and not os.path.exists(host_cache)
    else:
        note(f'The module is in {moduledir}, outside the host\'s own module directory '
             f'{host_moduledir}: the host does not see it until told to (see the README, '
             '"Installing under another prefix").')
    update_mime = shutil.which('update-mime-database')
    if update_mime:
        commands.append([update_mime, mimedir])

    installed = installed_paths(build)
    for path in installed:
        for line in installing.dpkg_advice(path, *installing.dpkg_status(path), 'staged' if staged else 'after',
                                           build):
            note(line)
    installing.write_record(build, {'destdir': destdir, 'staged': staged, 'commands': commands,
                                    'mimedir': mimedir, 'installed': installed, 'moduledir': moduledir,
                                    'host_cache': host_cache, 'cache_created': cache_created})

    if staged:
        why = 'a staged install (DESTDIR)' if destdir else 'a cross build'
        note(f'Skipped for {why}; once installed, run:')
        for command in commands:
            note('  ' + ' '.join(command))
        return 0
    status = 0
    for command in commands:
        note('Running ' + ' '.join(command))
        if subprocess.run(command).returncode != 0:
            note('failed: ' + ' '.join(command))
            status = 1
    return status


if __name__ == '__main__':
    sys.exit(main())
