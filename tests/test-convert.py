#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The converter's main job and its failures, run as a user would."""
import os
import subprocess
import sys
import tempfile

convert, sample = sys.argv[1], sys.argv[2]
failures = 0


def check(name, ok, detail=''):
    global failures
    print(('ok' if ok else 'FAIL'), name, detail)
    failures += not ok


def run(*args):
    return subprocess.run([convert, *args], capture_output=True, text=True)


with tempfile.TemporaryDirectory() as tmp:
    out = os.path.join(tmp, 'sample.png')
    r = run(sample, out)
    with open(out, 'rb') if os.path.exists(out) else open(os.devnull, 'rb') as f:
        magic = f.read(8)
    check('converts the sample', r.returncode == 0 and magic == b'\x89PNG\r\n\x1a\n', r.stderr)
    check('reports format and size', 'qtif image, 96x64' in r.stdout, r.stdout)

    r = run(os.path.join(tmp, 'missing.qtif'), out)
    check('missing input fails', r.returncode != 0 and 'missing.qtif' in r.stderr, r.stderr)

    garbage = os.path.join(tmp, 'garbage.qtif')
    with open(garbage, 'wb') as f:
        f.write(b'\x00\x00\x00\x10idat' + b'not a picture')
    r = run(garbage, out)
    check('unreadable picture fails', r.returncode != 0 and 'garbage.qtif' in r.stderr, r.stderr)

    r = run(sample, os.path.join(tmp, 'no-such-dir', 'out.png'))
    check('unwritable output fails', r.returncode != 0 and 'cannot write' in r.stderr, r.stderr)

    r = run()
    check('usage error', r.returncode == 2 and 'Usage' in r.stderr, r.stderr)

print(f'{failures} of the converter checks failed')
sys.exit(1 if failures else 0)
