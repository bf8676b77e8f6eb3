#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Times qtif-convert on a generated tree of QTIF files: with the default
number of jobs (one per core, fewer when memory is short) and with one per
core against -j 1, and the speedups.

Usage: bench-convert.py QTIF-CONVERT LOADERS-CACHE MIME-DIR [FILES]"""
import os
import random
import shutil
import statistics
import struct
import subprocess
import sys
import tempfile
import time
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'support'))
import qtif  # noqa: E402

convert, cache, mime = sys.argv[1:4]
count = int(sys.argv[4]) if len(sys.argv) > 4 else 500
# The host's other data behind the MIME database, as in the tests: glycin
# finds its loaders there.
host_data = os.environ.get('QTIF_HOST_DATA')
env = dict(os.environ, GDK_PIXBUF_MODULE_FILE=cache, XDG_DATA_DIRS=mime + (':' + host_data if host_data else ''),
           XDG_DATA_HOME=os.path.join(mime, 'home'))


def png(width, height, seed):
    """A photograph's worth of detail: gradients under noise, which PNG
    compresses about as badly as it does a scan."""
    rng = random.Random(seed)
    noise = rng.randbytes(width * 3 * 16)
    rows = []
    for y in range(height):
        base = bytes((x * 255 // width + y) & 0xFF for x in range(width * 3))
        n = noise[(y % 16) * width * 3:(y % 16 + 1) * width * 3]
        rows.append(b'\0' + bytes((a + (b & 0x1F)) & 0xFF for a, b in zip(base, n)))
    chunk = lambda tag, data: struct.pack('>I', len(data)) + tag + data + struct.pack('>I', zlib.crc32(tag + data))
    return (b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, 8, 2, 0, 0, 0)) +
            chunk(b'IDAT', zlib.compress(b''.join(rows), 6)) + chunk(b'IEND', b''))


def make_tree(root):
    pictures = []
    scratch = os.path.join(root, 'scratch')
    os.makedirs(scratch)
    for i, (w, h) in enumerate([(640, 480), (512, 384), (480, 640), (800, 600)]):
        data = png(w, h, i)
        path = os.path.join(scratch, f'{i}.png')
        with open(path, 'wb') as f:
            f.write(data)
        pictures.append((b'png ', w, h, data))
        jpeg = os.path.join(scratch, f'{i}.jpg')
        subprocess.run([convert, '-q', '-f', 'jpeg', '-O', jpeg, path], env=env, check=True, capture_output=True)
        with open(jpeg, 'rb') as f:
            pictures.append((b'jpeg', w, h, f.read()))
    tree = os.path.join(root, 'tree')
    for n in range(count):
        codec, w, h, data = pictures[n % len(pictures)]
        folder = os.path.join(tree, f'disc{n % 5}', f'folder{n % 7}')
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, f'still{n:04}.qtif'), 'wb') as f:
            f.write(qtif.in_layout(codec, w, h, data, n % 3, padding=100))
    return tree


def timed(tree, out, jobs):
    shutil.rmtree(out, ignore_errors=True)
    args = [convert, '-q', '-r', '-o', out, tree] + (['-j', str(jobs)] if jobs else [])
    start = time.monotonic()
    run = subprocess.run(args, env=env, capture_output=True, text=True)
    elapsed = time.monotonic() - start
    if run.returncode != 0:
        sys.exit(f'{" ".join(args)} failed: {run.stderr[-2000:]}')
    return elapsed


with tempfile.TemporaryDirectory() as tmp:
    tree = make_tree(tmp)
    out = os.path.join(tmp, 'out')
    cores = len(os.sched_getaffinity(0))
    one, default, per_core = [], [], []
    for _ in range(3):
        one.append(timed(tree, out, 1))
        default.append(timed(tree, out, 0))
        per_core.append(timed(tree, out, cores))
    t1, tn, tc = statistics.median(one), statistics.median(default), statistics.median(per_core)
    print(f'{count} files, {cores} cores')
    print(f'-j 1:          {t1:.2f} s ({t1 / count * 1000:.1f} ms a file)')
    print(f'default jobs:  {tn:.2f} s, a speedup of {t1 / tn:.2f}')
    print(f'-j {cores}:{" " * (11 - len(str(cores)))}{tc:.2f} s, a speedup of {t1 / tc:.2f}')
