#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The converter as a user runs it: single and batch conversion, --info, and
its failures."""
import os
import pty
import struct
import subprocess
import sys
import tempfile

convert, sample = sys.argv[1], os.path.abspath(sys.argv[2])
failures = []


def check(name, ok, detail=''):
    print(('ok ' if ok else 'FAIL ') + name + ('' if ok else f': {detail}'))
    if not ok:
        failures.append(name)


def run(*args, cwd=None):
    return subprocess.run([convert, *args], capture_output=True, text=True, cwd=cwd)


def atom(tag, payload, size=None):
    return struct.pack('>I', len(payload) + 8 if size is None else size) + tag + payload


def magic(path, length=8):
    if not os.path.exists(path):
        return b''
    with open(path, 'rb') as f:
        return f.read(length)


PNG = b'\x89PNG\r\n\x1a\n'
sample_bytes = open(sample, 'rb').read()
picture = sample_bytes[94 + 8:]  # the sample's PNG, after its idsc atom and the idat header

with tempfile.TemporaryDirectory() as tmp:
    def write(name, data):
        path = os.path.join(tmp, name)
        with open(path, 'wb') as f:
            f.write(data)
        return path

    # One file, beside itself and to a name of its own.
    copy = write('copy.qtif', sample_bytes)
    r = run(copy)
    check('converts beside the input', r.returncode == 0 and magic(os.path.join(tmp, 'copy.png')) == PNG,
          r.stderr)
    check('reports format and size', 'qtif image, 96x64' in r.stdout, r.stdout)
    r = run(sample, '-O', os.path.join(tmp, 'named.png'))
    check('--output names the file', r.returncode == 0 and magic(os.path.join(tmp, 'named.png')) == PNG, r.stderr)
    r = run(sample, '-f', 'jpeg', '-o', os.path.join(tmp, 'jpeg'))
    check('--format jpeg', magic(os.path.join(tmp, 'jpeg', 'sample.jpeg'), 3) == b'\xff\xd8\xff', r.stderr)

    # A batch with bad files among good ones goes on and says which failed.
    garbage = write('garbage.qtif', atom(b'idat', b'not a picture'))
    oversized = write('oversized.qtif', atom(b'free', b'', size=200000000) + sample_bytes)
    missing = os.path.join(tmp, 'missing.qtif')
    out = os.path.join(tmp, 'batch')
    r = run('-o', out, sample, garbage, missing, oversized, copy)
    check('batch exits 1 when any file failed', r.returncode == 1, r.returncode)
    check('batch converts the good files', sorted(os.listdir(out)) == ['copy.png', 'sample.png'],
          os.listdir(out) if os.path.isdir(out) else 'no directory')
    for path, reason in [(garbage, 'Unrecognized image file format'), (missing, 'No such file'),
                         (oversized, 'QTIF atom size too large (199999992 bytes)')]:
        check(f'names {os.path.basename(path)} and why it failed', f'{path}:' in r.stderr and reason in r.stderr,
              r.stderr)
    check('counts the failures', '3 of 5 files failed' in r.stderr, r.stderr)
    check('no progress line without a terminal', '[1/5]' not in r.stderr, r.stderr)

    # On a terminal, a batch shows where it has got to.
    master, slave = pty.openpty()
    p = subprocess.run([convert, '-o', os.path.join(tmp, 'tty'), sample, copy], stdout=subprocess.PIPE,
                       stderr=slave)
    os.close(slave)
    shown = b''
    try:
        while chunk := os.read(master, 4096):
            shown += chunk
    except OSError:
        pass
    os.close(master)
    check('progress line on a terminal', p.returncode == 0 and b'[2/2] copy.qtif' in shown, shown)

    r = run('-o', os.path.join(tmp, 'self'), sample, '-f', 'bmp')
    r2 = run(os.path.join(tmp, 'self', 'sample.bmp'), '-f', 'bmp')
    check('refuses to overwrite its input', r2.returncode == 1 and 'would overwrite itself' in r2.stderr, r2.stderr)
    r = run(sample, '-o', os.path.join(tmp, 'a'), '-f', 'nonsense')
    check('unknown output format', r.returncode == 2 and 'png' in r.stderr, r.stderr)
    r = run(sample, os.path.join(tmp, 'no-such-dir', 'x.png'))
    check('a second FILE that does not exist fails', r.returncode == 1 and 'x.png' in r.stderr, r.stderr)
    r = run(sample, '-O', os.path.join(tmp, 'no-such-dir', 'out.png'))
    check('unwritable output fails', r.returncode == 1 and 'out.png' in r.stderr, r.stderr)

    # --info explains files.
    r = run('--info', sample)
    check('info lists the atoms and the picture',
          r.returncode == 0 and 'offset 0: "idsc", size 94' in r.stdout and '"idat"' in r.stdout and
          '<- the picture' in r.stdout and 'picture: png, 96x64' in r.stdout and 'loads: yes' in r.stdout,
          r.stdout)
    eleven = b''.join(atom(b'free', b'') for _ in range(10)) + atom(b'idat', picture)
    cases = [
        ('no image data', write('none.qtif', atom(b'idsc', b'x' * 10)), 'no image-data atom'),
        ('oversized atom', oversized, 'QTIF atom size too large (199999992 bytes)'),
        ('unreadable picture', garbage, 'picture: not one the host reads'),
        ('picture past the budget', write('eleven.qtif', eleven), 'the picture is atom 11'),
        ('odd tag bytes', write('odd.qtif', atom(b'\x00\x01"x', b'') + sample_bytes), '"\\x00\\x01\\x22x"'),
    ]
    for name, path, says in cases:
        r = run('--info', path)
        check(f'info: {name}', says in r.stdout and ('loads: yes' in r.stdout) == (name == 'odd tag bytes'),
              r.stdout)
    r = run('--info', sample, garbage)
    check('info exits 1 when a file will not load', r.returncode == 1, r.returncode)

    r = run('--version')
    check('--version', r.returncode == 0 and r.stdout.startswith('qtif-convert '), r.stdout)
    r = run('--help')
    check('--help', r.returncode == 0 and '--output-dir' in r.stdout and '--info' in r.stdout, r.stdout)
    r = run()
    check('usage error without a FILE', r.returncode == 2, r.stderr)
    r = run('--bogus')
    check('usage error for an unknown option', r.returncode == 2, r.stderr)

print(f'{len(failures)} converter checks failed')
sys.exit(1 if failures else 0)
