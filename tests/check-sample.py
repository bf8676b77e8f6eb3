#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The bundled sample is what the sample builder makes: the same atoms, and a
PNG picture of the same pixels. The PNG's bytes are the host's encoder's,
which differ between releases."""
import os
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from checks import check, finish, png_pixels  # noqa: E402
from qtif import atoms  # noqa: E402

make_sample, bundled = sys.argv[1], sys.argv[2]


def without_picture(found):
    """The atoms but the picture, the description's data size checked
    against the picture's and left out."""
    picture = next((p for t, p in found if t == b'idat'), b'')
    kept = []
    for tag, payload in found:
        if tag == b'idsc':
            check('the description gives the picture\'s size', payload[44:48] == struct.pack('>I', len(picture)))
            payload = payload[:44] + payload[48:]
        if tag != b'idat':
            kept.append((tag, payload))
    return kept


with tempfile.TemporaryDirectory() as tmp:
    rebuilt = os.path.join(tmp, 'sample.qtif')
    subprocess.run([make_sample, rebuilt], check=True)
    ours, theirs = (atoms(open(p, 'rb').read()) for p in (rebuilt, bundled))
check('the same atoms, in the same order', [t for t, _ in ours] == [t for t, _ in theirs], (ours, theirs))
pictures = [p for t, p in ours if t == b'idat'][:1] + [p for t, p in theirs if t == b'idat'][:1]
check('the same atoms, but the picture\'s bytes', without_picture(ours) == without_picture(theirs))
check(f'{bundled}: the same picture as {make_sample} makes (else rebuild it)',
      len(pictures) == 2 and png_pixels(pictures[0]) == png_pixels(pictures[1]))
finish('sample')
