#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Fails if glycin's loader links gdk-pixbuf: it draws through the core alone,
inside a sandbox where the host library's loaders are not to be found."""
import subprocess
import sys

dynamic = subprocess.run(['readelf', '-d', sys.argv[1]], capture_output=True, text=True, check=True).stdout
needed = [line.split('[')[1].rstrip(']') for line in dynamic.splitlines() if '(NEEDED)' in line]
linked = [name for name in needed if name.startswith('libgdk_pixbuf')]
if linked or not needed:
    print('links gdk-pixbuf:' if linked else 'no NEEDED entries read', ' '.join(linked))
    sys.exit(1)
print('needs:', ' '.join(needed))
