#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Fails unless the module's dynamic symbol table defines exactly the host's
two entry points (or the symbols named after it: a Qt plugin's), and unless
the module links no FFmpeg library: those come with the bridge, which it
loads only when a file needs it.

Usage: check-exports.py MODULE [SYMBOL...]"""
import subprocess
import sys

EXPECTED = set(sys.argv[2:]) or {'fill_info', 'fill_vtable'}
FFMPEG = ('libavcodec', 'libavformat', 'libavutil', 'libswscale', 'libswresample', 'libavfilter', 'libavdevice')

out = subprocess.run(['nm', '--dynamic', '--defined-only', sys.argv[1]],
                     capture_output=True, text=True, check=True).stdout
exported = {line.split()[-1].split('@')[0] for line in out.splitlines() if line.strip()}
if exported != EXPECTED:
    print('extra:', sorted(exported - EXPECTED))
    print('missing:', sorted(EXPECTED - exported))
    sys.exit(1)
print('exports:', ' '.join(sorted(exported)))

dynamic = subprocess.run(['readelf', '-d', sys.argv[1]], capture_output=True, text=True, check=True).stdout
needed = [line.split('[')[1].rstrip(']') for line in dynamic.splitlines() if '(NEEDED)' in line]
linked = [name for name in needed if name.startswith(FFMPEG)]
if linked:
    print('links FFmpeg:', ' '.join(linked))
    sys.exit(1)
print('needs:', ' '.join(needed))
