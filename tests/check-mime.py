#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Compiles the project's MIME data beside the system's into a private data
directory and runs the sniffing tests with it, then without it as a control."""
import glob
import os
import shutil
import subprocess
import sys
import tempfile

test, package = sys.argv[1], sys.argv[2]
status = 0
with tempfile.TemporaryDirectory() as tmp:
    shared = os.path.join(tmp, 'share')
    packages = os.path.join(shared, 'mime', 'packages')
    os.makedirs(packages)
    for xml in glob.glob('/usr/share/mime/packages/*.xml'):
        shutil.copy(xml, packages)
    shutil.copy(package, packages)
    subprocess.run(['update-mime-database', os.path.join(shared, 'mime')], check=True)
    empty = os.path.join(tmp, 'empty')
    os.makedirs(empty)
    for label, data_dirs, expect in [('with the project\'s MIME data', shared, 'recognised'),
                                     ('with the system\'s alone', '/usr/share', 'unrecognised')]:
        print(f'== {label}', flush=True)
        env = dict(os.environ, XDG_DATA_DIRS=data_dirs, XDG_DATA_HOME=empty, QTIF_MIME_EXPECT=expect)
        if subprocess.run([test], env=env).returncode != 0:
            status = 1
sys.exit(status)
