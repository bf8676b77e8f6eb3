#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Instruction counts of single loads under callgrind, QTIF against the bare
picture: stable where timings on a shared machine are not.

Usage: bench/callgrind-ratios.py BUILD_DIR
"""
import os
import subprocess
import sys
import tempfile

from callgrind import instructions

build = sys.argv[1] if len(sys.argv) > 1 else 'build'
bench = os.path.join(build, 'bench', 'bench-qtif')

# (row, QTIF type, QTIF file, direct type, direct file, piece); piece 0 is a whole-file load.
ROWS = [
    ('whole, JPEG 2048x1536', '', 'photo-jpeg.qtif', '', 'photo-jpeg.jpg', 0),
    ('whole, PNG 1600x1200', '', 'large-png.qtif', '', 'large-png.png', 0),
    ('whole, PNG 16x16', '', 'tiny-png.qtif', '', 'tiny-png.png', 0),
    ('pieces of 1, PNG 1600x1200', 'qtif', 'large-png.qtif', 'png', 'large-png.png', 1),
    ('pieces of 64, JPEG', 'qtif', 'photo-jpeg.qtif', 'jpeg', 'photo-jpeg.jpg', 64),
    ('pieces of 64, PNG', 'qtif', 'large-png.qtif', 'png', 'large-png.png', 64),
    ('pieces of 4096, JPEG', 'qtif', 'photo-jpeg.qtif', 'jpeg', 'photo-jpeg.jpg', 4096),
    ('pieces of 4096, PNG', 'qtif', 'large-png.qtif', 'png', 'large-png.png', 4096),
    ('pieces of 65536, JPEG', 'qtif', 'photo-jpeg.qtif', 'jpeg', 'photo-jpeg.jpg', 65536),
    ('pieces of 65536, PNG', 'qtif', 'large-png.qtif', 'png', 'large-png.png', 65536),
]


def main():
    with tempfile.TemporaryDirectory() as pictures:
        subprocess.run([bench, '--write-pictures', pictures], check=True)
        print(f'{"":32} {"QTIF":>14} {"direct":>14} {"ratio":>7}')
        for row, qtype, qfile, dtype, dfile, piece in ROWS:
            repeat = 20 if 'tiny' in qfile else 1
            # One load and then n + 1 loads: the difference leaves start-up out.
            counts = []
            for kind, name in ((qtype, qfile), (dtype, dfile)):
                path = os.path.join(pictures, name)
                counts.append(instructions(bench, kind, path, piece, repeat + 1) - instructions(bench, kind, path, piece, 1))
            print(f'{row:32} {counts[0]:>14,} {counts[1]:>14,} {counts[0] / counts[1]:>7.3f}')


if __name__ == '__main__':
    main()
