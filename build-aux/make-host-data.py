#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Mirrors each of the host's data directories, all but its MIME database, into
OUTPUT/0, OUTPUT/1, ... as symbolic links, so that the tests can put these
after a MIME database of their own in XDG_DATA_DIRS: they then see the host's
other data (glycin's loader configuration, for one) and no MIME data but theirs.

Usage: make-host-data.py OUTPUT DIR...
"""
import os
import shutil
import sys

output, dirs = sys.argv[1], sys.argv[2:]
shutil.rmtree(output, ignore_errors=True)
for i, source in enumerate(dirs):
    layer = os.path.join(output, str(i))
    os.makedirs(layer)
    if os.path.isdir(source):
        for name in sorted(os.listdir(source)):
            if name != 'mime':
                os.symlink(os.path.join(os.path.abspath(source), name), os.path.join(layer, name))
