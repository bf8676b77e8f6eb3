#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The thumbnailer entry names the host's thumbnailer, which, run as the entry
says, makes a PNG thumbnail of a QTIF file."""
import os
import pathlib
import struct
import subprocess
import sys
import tempfile

entry_path, sample = sys.argv[1], sys.argv[2]
entry = {}
for line in open(entry_path, encoding='utf-8'):
    if '=' in line:
        key, value = line.strip().split('=', 1)
        entry[key] = value
bindir = subprocess.run(['pkg-config', '--variable=bindir', 'gdk-pixbuf-2.0'], capture_output=True, text=True,
                        check=True).stdout.strip()
failures = []


def check(name, ok, detail=''):
    print(('ok ' if ok else 'FAIL ') + name + ('' if ok else f': {detail}'))
    if not ok:
        failures.append(name)


check('TryExec is the host thumbnailer', entry.get('TryExec') == os.path.join(bindir, 'gdk-pixbuf-thumbnailer'),
      entry)
check('both MIME types are listed',
      set(entry.get('MimeType', '').rstrip(';').split(';')) == {'image/x-quicktime', 'image/qtif'}, entry)

with tempfile.TemporaryDirectory() as tmp:
    out = os.path.join(tmp, 'thumbnail.png')
    argv = [{'%s': '64', '%u': pathlib.Path(os.path.abspath(sample)).as_uri(), '%o': out}.get(a, a)
            for a in entry['Exec'].split()]
    run = subprocess.run(argv, capture_output=True, text=True)
    check('the thumbnailer succeeds', run.returncode == 0, run.stderr)
    data = open(out, 'rb').read() if os.path.exists(out) else b''
    check('it writes a PNG', data[:8] == b'\x89PNG\r\n\x1a\n', data[:8])
    if len(data) >= 24:
        width, height = struct.unpack('>II', data[16:24])
        check('no larger than asked', max(width, height) == 64 and min(width, height) > 0, (width, height))

print(f'{len(failures)} thumbnailer checks failed')
sys.exit(1 if failures else 0)
