#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Compiles a shared MIME database of the given package files into OUTPUT, so
that a program run with XDG_DATA_DIRS=OUTPUT and XDG_DATA_HOME=OUTPUT/home
sees these types and no others, whatever the machine has installed."""
import os
import shutil
import subprocess
import sys

update_tool, output, packages = sys.argv[1], sys.argv[2], sys.argv[3:]
shutil.rmtree(output, ignore_errors=True)
package_dir = os.path.join(output, 'mime', 'packages')
os.makedirs(package_dir)
os.makedirs(os.path.join(output, 'home'))
for package in packages:
    shutil.copy(package, package_dir)
# It warns that OUTPUT is not on the search path, which is the point.
run = subprocess.run([update_tool, os.path.join(output, 'mime')], capture_output=True, text=True)
if run.returncode != 0:
    sys.exit(run.stdout + run.stderr)
