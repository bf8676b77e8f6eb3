#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Instructions of one load of each own codec's file under callgrind, whole
file and in pieces of 4096 bytes: a figure that holds on a busy machine, for
comparing two trees.

Usage: bench/callgrind-codecs.py BUILD_DIR [WIDTH] [> counts.txt]
       bench/callgrind-codecs.py --compare BEFORE AFTER
"""
import os
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

from callgrind import instructions


def count(bench, path, kind, piece):
    # Two loads less one: start-up is left out.
    return instructions(bench, kind, path, piece, 2) - instructions(bench, kind, path, piece, 1)


def measure(build, width):
    bench = os.path.join(build, 'bench', 'bench-qtif')
    with tempfile.TemporaryDirectory() as files:
        subprocess.run([os.path.join(build, 'bench', 'bench-codecs'), '--write-files', files, str(width)],
                       check=True)
        jobs = [(name, kind, piece) for name in sorted(os.listdir(files))
                for kind, piece in (('', 0), ('qtif', 4096))]
        with ThreadPoolExecutor(os.cpu_count()) as pool:
            counts = list(pool.map(lambda j: count(bench, os.path.join(files, j[0]), j[1], j[2]), jobs))
    for (name, kind, piece), n in zip(jobs, counts):
        print(f'{name[:-5].replace(" ", "-"):24} {"whole" if piece == 0 else "pieces":7} {n}')


def compare(before, after):
    def read(path):
        return {tuple(line.split()[:2]): int(line.split()[2]) for line in open(path) if line.strip()}
    a, b = read(before), read(after)
    worst = 0.0
    for key in sorted(a):
        ratio = b[key] / a[key]
        worst = max(worst, abs(ratio - 1))
        print(f'{key[0]:24} {key[1]:7} {a[key]:>14,} {b[key]:>14,} {ratio:7.4f}')
    print(f'largest change: {100 * worst:.2f} %')


if __name__ == '__main__':
    if sys.argv[1] == '--compare':
        compare(sys.argv[2], sys.argv[3])
    else:
        measure(sys.argv[1], int(sys.argv[2]) if len(sys.argv) > 2 else 640)
