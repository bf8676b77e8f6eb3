# SPDX-License-Identifier: LGPL-2.1-or-later
"""What the callgrind scripts share: one run of bench-qtif's loads, counted."""
import os
import re
import subprocess
import sys
import tempfile


def instructions(bench, kind, path, piece, repeat):
    """Instructions of `repeat` loads of `path` (of type `kind`, '' for a
    whole-file load; in pieces of `piece` bytes, 0 for whole-file)."""
    with tempfile.TemporaryDirectory() as out:
        result = subprocess.run(
            ['valgrind', '--tool=callgrind', '--callgrind-out-file=' + os.path.join(out, 'cg.out'),
             bench, '--load-in-pieces', kind, path, str(piece), str(repeat)],
            capture_output=True, text=True)
        if result.returncode != 0:
            sys.exit(f'{path}: {result.stderr[-2000:]}')
        return int(re.search(r'Collected : (\d+)', result.stderr).group(1))
