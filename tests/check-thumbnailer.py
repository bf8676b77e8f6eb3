#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The thumbnailer entry names the host's thumbnailer and every MIME type the
module handles, and the thumbnailer, run as the entry says, makes a PNG
thumbnail of a QTIF file, also of one named as QtiPlot's files are once the
project's MIME data is installed, and of an uncompressed picture that the
module draws itself, with its size and colours. An entry for glycin's
thumbnailer is checked as written: that tool reads QTIF only through an
installed glycin loader, which its sandbox finds under /usr alone, so
tools/test-on runs it after an install."""
import os
import pathlib
import shlex
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from checks import check, finish, png_pixels, skip, with_mime  # noqa: E402
import qtif  # noqa: E402

entry_path, sample, loaders_cache, project, kind = sys.argv[1:6]
if entry_path == 'none':
    skip('no thumbnailer entry is installed, the host having no gdk-pixbuf-thumbnailer '
         '(gone from gdk-pixbuf 2.44) and the glycin loader not being built')
entry = {}
for line in open(entry_path, encoding='utf-8'):
    if '=' in line:
        key, value = line.strip().split('=', 1)
        entry[key] = value
bindir = subprocess.run(['pkg-config', '--variable=bindir', 'gdk-pixbuf-2.0'], capture_output=True, text=True,
                        check=True).stdout.strip()


# Two halves of an odd width, so that each row carries a padding byte, which
# shows as a shear if it were read as a pixel.
RAW_SIZE = (99, 50)
LEFT, RIGHT = (0xFF, 0x80, 0x00), (0x20, 0x40, 0xC0)


def raw_qtif(width, height):
    """A 24-bit 'raw ' QTIF, its left half one colour and its right another."""
    rows = [[LEFT if x < width // 2 else RIGHT for x in range(width)] for _ in range(height)]
    return qtif.file(b'raw ', width, height, qtif.raw_rows(rows))


def module_mime_types():
    """The MIME types the built module registers, as the host's query tool read them."""
    for block in open(loaders_cache, encoding='utf-8').read().split('\n\n'):
        lines = [shlex.split(line) for line in block.splitlines() if line and not line.startswith('#')]
        if len(lines) >= 3 and lines[1][0] == 'qtif':
            return set(lines[2][:-1])
    return set()


def with_aliases(types):
    pairs = [line.split() for line in open(os.path.join(project, 'mime', 'aliases'), encoding='utf-8')]
    canonical = {pair[1] for pair in pairs if pair[0] in types} | types
    return canonical | {pair[0] for pair in pairs if pair[1] in canonical}


tool = os.path.join(bindir, f'{kind}-thumbnailer')
check(f'TryExec is the host\'s {kind}-thumbnailer', entry.get('TryExec') == tool, entry)
arguments = {'gdk-pixbuf': '-s %s %u %o', 'glycin': '--input %u --output %o --size %s'}[kind]
check('Exec runs it with the size, the URI and the output', entry.get('Exec') == f'{tool} {arguments}', entry)
handled = module_mime_types()
check('the module registers MIME types', bool(handled), loaders_cache)
listed = entry.get('MimeType', '').rstrip(';').split(';')
check('every MIME type and alias the module handles is listed, once',
      sorted(listed) == sorted(with_aliases(handled)), (listed, with_aliases(handled)))
if kind == 'glycin':
    print('the entry for glycin-thumbnailer is run through the installed loader, by tools/test-on')
    finish('thumbnailer')

with tempfile.TemporaryDirectory() as tmp:
    renamed = os.path.join(tmp, 'sample.qti')
    shutil.copy(sample, renamed)
    raw = os.path.join(tmp, 'uncompressed.qtif')
    with open(raw, 'wb') as f:
        f.write(raw_qtif(*RAW_SIZE))
    with_project = with_mime(os.environ, project)
    for label, picture, env in [(os.path.basename(sample), sample, os.environ),
                                ('sample.qti, with the project\'s MIME data', renamed, with_project),
                                ('an uncompressed picture', raw, os.environ)]:
        out = os.path.join(tmp, 'thumbnail.png')
        argv = [{'%s': '64', '%u': pathlib.Path(os.path.abspath(picture)).as_uri(), '%o': out}.get(a, a)
                for a in entry['Exec'].split()]
        run = subprocess.run(argv, capture_output=True, text=True, env=env)
        check(f'{label}: the thumbnailer succeeds', run.returncode == 0, run.stderr)
        data = open(out, 'rb').read() if os.path.exists(out) else b''
        check(f'{label}: it writes a PNG', data[:8] == b'\x89PNG\r\n\x1a\n', data[:8])
        if len(data) >= 24:
            width, height = struct.unpack('>II', data[16:24])
            check(f'{label}: no larger than asked', max(width, height) == 64 and min(width, height) > 0,
                  (width, height))
        if picture == raw and data[:8] == b'\x89PNG\r\n\x1a\n':
            width, height, rows = png_pixels(data)
            check(f'{label}: the picture\'s proportions', abs(height - 64 * RAW_SIZE[1] / RAW_SIZE[0]) <= 1,
                  (width, height))
            # Away from the edge between the halves, which scaling blends.
            samples = {(x, y): rows[y][x] for x in (4, width - 5) for y in (2, height // 2, height - 3)}
            expected = {(x, y): LEFT if x < width // 2 else RIGHT for x, y in samples}
            check(f'{label}: its colours, in the right places',
                  all(max(abs(a - b) for a, b in zip(samples[k], expected[k])) <= 8 for k in samples),
                  (samples, expected))
        if os.path.exists(out):
            os.remove(out)

finish('thumbnailer')
