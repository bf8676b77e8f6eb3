#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The bundled sample is exactly what the sample builder makes."""
import os
import subprocess
import sys
import tempfile

make_sample, bundled = sys.argv[1], sys.argv[2]
with tempfile.TemporaryDirectory() as tmp:
    rebuilt = os.path.join(tmp, 'sample.qtif')
    subprocess.run([make_sample, rebuilt], check=True)
    with open(rebuilt, 'rb') as a, open(bundled, 'rb') as b:
        if a.read() != b.read():
            sys.exit(f'{bundled} differs from what {make_sample} builds; rebuild it')
print('sample rebuilds identically')
