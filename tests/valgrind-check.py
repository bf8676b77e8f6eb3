#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Runs a test under valgrind memcheck and fails on any memory error or definite
or indirect leak whose stack passes through the module or the glycin loader.

Usage: valgrind-check.py COMMAND [ARGS...]   (the wrapper of meson's valgrind setup)
"""
import os
import re
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

MODULE = 'libpixbufloader-qtif.so'
GLYCIN_LOADER = '/glycin-qtif'
# The module's own functions, also where a test links them statically.
MODULE_FUNCTION = re.compile(r'^(qtif_(?!writer::)|Qtif)')


def through_module(error):
    for frame in error.iter('frame'):
        obj = frame.findtext('obj') or ''
        fn = frame.findtext('fn') or ''
        if obj.endswith(MODULE) or obj.endswith(GLYCIN_LOADER) or MODULE_FUNCTION.match(fn):
            return True
    return False


def describe(error):
    lines = [error.findtext('kind') or '?', (error.findtext('xwhat/text') or error.findtext('what') or '').strip()]
    for frame in error.iter('frame'):
        lines.append(f"  {frame.findtext('fn') or '?'} ({os.path.basename(frame.findtext('obj') or '?')})")
    return '\n'.join(lines[:20])


def glib_threads(error):
    """The glycin loader ends with GLib's threads still running: what they
    hold is possibly lost, in their own process, and no fault of ours."""
    return error.findtext('kind') == 'Leak_PossiblyLost' and any(
        (frame.findtext('obj') or '').endswith(GLYCIN_LOADER) for frame in error.iter('frame'))


def finished(report):
    """A process that became another program, which memcheck did not
    follow, leaves its report unfinished: nothing ran there to check."""
    with open(report, 'rb') as f:
        return f.read().rstrip().endswith(b'</valgrindoutput>')


def main():
    with tempfile.TemporaryDirectory() as tmp:
        # One report per process: a test may fork.
        report = os.path.join(tmp, 'memcheck.%p.xml')
        # libjpeg-turbo's SIMD code reads bytes that memcheck takes for
        # uninitialised; its plain C code decodes the same pixels.
        env = dict(os.environ, G_SLICE='always-malloc', JSIMD_FORCENONE='1')
        # A test that starts the project's own programs has them checked too.
        children = ['--trace-children=yes'] if os.environ.get('QTIF_VALGRIND_CHILDREN') else []
        status = subprocess.run(['valgrind', '--tool=memcheck', '--leak-check=full',
                                 '--show-leak-kinds=definite,indirect,possible', '--num-callers=40', *children,
                                 '--xml=yes', f'--xml-file={report}', *sys.argv[1:]], env=env).returncode
        errors = [e for name in sorted(os.listdir(tmp)) if finished(os.path.join(tmp, name))
                  for e in ET.parse(os.path.join(tmp, name)).getroot().findall('error')]
    ours = [e for e in errors if through_module(e) and not glib_threads(e)]
    print(f'memcheck: {len(errors)} reports, {len(ours)} through the module')
    for e in ours:
        print(describe(e))
    if status != 0:
        print(f'the test itself failed with status {status}')
        return 1
    return 1 if ours else 0


if __name__ == '__main__':
    sys.exit(main())
