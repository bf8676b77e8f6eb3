#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Checks the formatting of every C++ source of the project as it stands when
the test runs: the files git knows, tracked or new and not ignored, so that a
file added since meson last configured cannot slip past; outside a git
checkout (a release tarball) every .cpp and .h file below the source root.

Only with the clang-format the sources are laid out with (Debian 12's):
other versions lay some constructs out differently, so elsewhere the check is
skipped, saying so.

Usage: check-format.py CLANG_FORMAT SOURCE_ROOT
"""
import os
import re
import subprocess
import sys

SUFFIXES = ('.cpp', '.h')
FORMATTED_WITH = 14


def git_files(root):
    try:
        top = subprocess.run(['git', '-C', root, 'rev-parse', '--show-toplevel'], capture_output=True, text=True)
        if top.returncode != 0 or os.path.realpath(top.stdout.strip()) != os.path.realpath(root):
            return None
        listed = subprocess.run(['git', '-C', root, 'ls-files', '-z', '--cached', '--others', '--exclude-standard'],
                                capture_output=True, text=True, check=True)
    except (OSError, subprocess.CalledProcessError):
        return None
    return [f for f in listed.stdout.split('\0') if f.endswith(SUFFIXES) and os.path.exists(os.path.join(root, f))]


def tree_files(root):
    found = []
    for directory, subdirs, names in os.walk(root):
        # Build directories and hidden ones hold no sources of the project.
        subdirs[:] = sorted(d for d in subdirs if not d.startswith(('.', 'build', 'subprojects')))
        found += [os.path.relpath(os.path.join(directory, n), root) for n in sorted(names) if n.endswith(SUFFIXES)]
    return found


def main():
    clang_format, root = sys.argv[1], os.path.abspath(sys.argv[2])
    version = subprocess.run([clang_format, '--version'], capture_output=True, text=True).stdout
    major = re.search(r'version (\d+)', version)
    if not major or int(major.group(1)) != FORMATTED_WITH:
        print(f'skipped: the sources are laid out with clang-format {FORMATTED_WITH}, not {version.strip()}')
        return 77
    files = git_files(root)
    origin = 'known to git'
    if files is None:
        files, origin = tree_files(root), 'in the source tree'
    if not files:
        print('no C++ sources found')
        return 1
    print(f'{len(files)} C++ sources {origin}', flush=True)
    return subprocess.run([clang_format, '--dry-run', '-Werror', *sorted(files)], cwd=root).returncode


if __name__ == '__main__':
    sys.exit(main())
