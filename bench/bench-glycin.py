#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The glycin loader against glycin's own loader, as glycin programs meet them.

Usage: bench/bench-glycin.py [--runs N] [--width W --height H]

Run it on a system where this project is installed under /usr with its glycin
loader, and glycin 2.2 or later is present (python3-gi's Gly 2, ffmpeg to
write the pictures). For a JPEG and a PNG picture it times a QTIF file that
holds the picture, through this project's loader, against the bare picture
through glycin's own loader: at full size (a viewer) and with the frame
request's scale hint of 128 by 128 (a thumbnailer). Every load is one fresh
client process, so each includes starting the loader in glycin's sandbox; the
time is from the load's start to its first frame. Also:

- the loaders' start-up cost: a 1 by 1 picture each way;
- each loader process's peak resident size (VmHWM), read from outside;
- the bare picture through glycin without its sandbox, which is what a loader
  that handed embedded pictures to libglycin would add to every load;
- glycin-thumbnailer's whole run (--size 128), both ways.

It prints the median, the spread (lowest to highest) and the ratio of the
medians, QTIF over bare.
"""

import argparse
import glob
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'tests', 'support'))
import glycin_frames  # noqa: E402
import qtif  # noqa: E402

parser = argparse.ArgumentParser(description='The glycin loader against glycin\'s own loader')
parser.add_argument('--runs', type=int, default=15)
parser.add_argument('--width', type=int, default=1920)
parser.add_argument('--height', type=int, default=1080)
parser.add_argument('--client', help=argparse.SUPPRESS)  # one timed load, in a process of its own
options, rest = parser.parse_known_args()

if options.client:
    # FILE SANDBOX SCALE LOADER-NAME: prints seconds and the loader's VmHWM in KiB.
    import gi
    gi.require_version('Gly', '2')
    from gi.repository import Gio, Gly
    path, sandbox, scale, name = options.client, rest[0] == 'sandbox', int(rest[1]), rest[2]
    loader = Gly.Loader.new(Gio.File.new_for_path(path))
    if not sandbox:
        loader.set_sandbox_selector(Gly.SandboxSelector.NOT_SANDBOXED)
    start = time.perf_counter()
    frame = glycin_frames.load_frame(loader, scale)
    elapsed = time.perf_counter() - start
    assert frame.get_width() > 0
    peak = 0
    for comm in glob.glob('/proc/[0-9]*/comm'):
        try:
            if open(comm).read().strip() == name[:15]:
                status = open(comm[:-4] + 'status').read()
                peak = max(peak, int(status.split('VmHWM:')[1].split()[0]))
        except (OSError, IndexError):
            pass
    print(elapsed, peak)
    sys.exit(0)

if not glob.glob('/usr/share/glycin-loaders/2+/conf.d/qtif.conf'):
    print('bench-glycin: the glycin loader is not installed')
    sys.exit(77)
ffmpeg = shutil.which('ffmpeg')
if ffmpeg is None:
    print('bench-glycin: ffmpeg is not installed')
    sys.exit(77)
work = tempfile.mkdtemp(prefix='bench-glycin-')


def picture(name, codec, width, height, encode, source='testsrc2'):
    bare = os.path.join(work, name)
    subprocess.run([ffmpeg, '-nostdin', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i',
                    f'{source}=s={width}x{height}:r=1:d=1', '-frames:v', '1', *encode, bare], check=True, timeout=120)
    wrapped = bare + '.qtif'
    with open(bare, 'rb') as f, open(wrapped, 'wb') as out:
        out.write(qtif.file(codec, width, height, f.read()))
    return bare, wrapped


def timed(path, sandbox, scale, loader):
    times, peaks = [], []
    for _ in range(options.runs):
        out = subprocess.run([sys.executable, __file__, '--client', path, 'sandbox' if sandbox else 'none', str(scale),
                              loader], capture_output=True, text=True, check=True).stdout.split()
        times.append(float(out[0]) * 1000)
        peaks.append(int(out[1]))
    return times, max(peaks)


def spread(times):
    return f'{statistics.median(times):8.1f} ms ({min(times):.1f}-{max(times):.1f})'


def compare(label, bare, wrapped, scale):
    qt, qt_peak = timed(wrapped, True, scale, 'glycin-qtif')
    own, own_peak = timed(bare, True, scale, 'glycin-image-rs')
    print(f'{label:28} QTIF {spread(qt)}  bare {spread(own)}  ratio {statistics.median(qt) / statistics.median(own):.2f}'
          f'  peak {qt_peak / 1024:.1f} MiB against {own_peak / 1024:.1f} MiB')
    return own


def thumbnailer_run(path):
    out = os.path.join(work, 'thumbnail.png')
    uri = 'file://' + os.path.abspath(path)
    times = []
    for _ in range(options.runs):
        start = time.perf_counter()
        subprocess.run(['glycin-thumbnailer', '--input', uri, '--output', out, '--size', '128'], check=True,
                       capture_output=True)
        times.append((time.perf_counter() - start) * 1000)
    return times


w, h = options.width, options.height
print(f'{options.runs} runs each, one client process a run; {w}x{h} testsrc2 pictures; median (lowest-highest)')
jpeg = picture('picture.jpg', b'jpeg', w, h, ['-pix_fmt', 'yuvj420p', '-q:v', '3'])
png = picture('picture.png', b'png ', w, h, [])
tiny = picture('tiny.png', b'png ', 1, 1, [], 'color')
for name, (bare, wrapped) in (('JPEG', jpeg), ('PNG', png)):
    own = compare(f'{name} full size', bare, wrapped, 0)
    nested, nested_peak = timed(bare, False, 0, 'glycin-image-rs')
    print(f'{"":28} bare without the sandbox {spread(nested)}  peak {nested_peak / 1024:.1f} MiB')
    compare(f'{name} scale hint 128', bare, wrapped, 128)
    if shutil.which('glycin-thumbnailer'):
        qt, own = thumbnailer_run(wrapped), thumbnailer_run(bare)
        print(f'{name + " glycin-thumbnailer":28} QTIF {spread(qt)}  bare {spread(own)}  '
              f'ratio {statistics.median(qt) / statistics.median(own):.2f}')
compare('start-up: a 1x1 picture', *tiny, 0)
shutil.rmtree(work, ignore_errors=True)
