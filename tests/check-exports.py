#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Fails unless the module's dynamic symbol table defines exactly the host's two entry points."""
import subprocess
import sys

EXPECTED = {'fill_info', 'fill_vtable'}

out = subprocess.run(['nm', '--dynamic', '--defined-only', sys.argv[1]],
                     capture_output=True, text=True, check=True).stdout
exported = {line.split()[-1].split('@')[0] for line in out.splitlines() if line.strip()}
if exported != EXPECTED:
    print('extra:', sorted(exported - EXPECTED))
    print('missing:', sorted(EXPECTED - exported))
    sys.exit(1)
print('exports:', ' '.join(sorted(exported)))
