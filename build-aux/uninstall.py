#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Undoes `meson install -C BUILD`: removes every file it installed, as
`ninja -C BUILD uninstall` does, puts back any packaged copy that dpkg kept
aside for one of them, updates the host's loaders cache and the MIME database
again, or removes the database once no package file is left for it, and
removes the directories the install created. Exits 1 when anything is left.

Usage: sudo build-aux/uninstall.py BUILD
"""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import installing  # noqa: E402


def logged_paths(build):
    """The files and then the directories the install created, as meson logged them."""
    with open(os.path.join(build, 'meson-logs', 'install-log.txt'), encoding='utf-8') as log:
        return [line.rstrip('\n') for line in log if line.strip() and not line.startswith('#')]


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip())
    build = sys.argv[1]
    try:
        record = installing.read_record(build)
        logged = logged_paths(build)
    except OSError as error:
        sys.exit(f'Nothing to undo: {error.filename} is missing; was `meson install -C {build}` run?')

    left = []
    for path in logged:
        if os.path.islink(path) or os.path.isfile(path):
            try:
                os.remove(path)
                print('Removed ' + path)
            except OSError as error:
                left.append(f'{path}: {error.strerror}')
    if left:
        print('Not removed (run this as the user who installed, with sudo if the install used it):')
        for line in left:
            print('  ' + line)
        return 1

    status = 0
    if record['staged']:
        print('The install was staged: updating the host\'s caches is the packager\'s affair.')
    else:
        for path in record['installed']:
            if installing.dpkg_status(path)[1] == 'LOCAL' and not os.path.lexists(path):
                status |= run(['dpkg-divert', '--local', '--rename', '--remove', path])
        # A cache that the install made goes once no module is left for it.
        cache_gone = record.get('cache_created') and not has_modules(record['moduledir'])
        if cache_gone and os.path.exists(record['host_cache']):
            os.remove(record['host_cache'])
            print(f'Removed {record["host_cache"]}: the install made it, and no module is left for it.')
        for command in record['commands']:
            if os.path.basename(command[0]) != 'update-mime-database':
                if not cache_gone:
                    status |= run(command)
            elif installing.clean_mime_database(command[1]):
                print(f'Removed the MIME database in {command[1]}: no package file is left for it.')
            else:
                status |= run(command)

    for path in logged:
        if os.path.isdir(path) and not os.listdir(path):
            os.rmdir(path)
    return status


def has_modules(directory):
    return os.path.isdir(directory) and any(f.endswith('.so') for f in os.listdir(directory))


def run(command):
    print('Running ' + ' '.join(command), flush=True)
    if subprocess.run(command).returncode != 0:
        print('failed: ' + ' '.join(command))
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main())
