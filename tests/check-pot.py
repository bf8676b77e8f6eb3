#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Checks the message catalogue template that meson's pot target extracted:
every source with a message mark is listed in po/POTFILES, and the template
holds messages of each part, plural pairs and codec names included, so that a
keyword or a file the extraction misses shows here.

Usage: check-pot.py SOURCE_ROOT POT"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from checks import check, finish  # noqa: E402

root, pot = os.path.abspath(sys.argv[1]), sys.argv[2]

listed = [line.strip() for line in open(os.path.join(root, 'po', 'POTFILES'), encoding='utf-8')
          if line.strip() and not line.startswith('#')]
check('every file in POTFILES exists', all(os.path.exists(os.path.join(root, f)) for f in listed),
      [f for f in listed if not os.path.exists(os.path.join(root, f))])
marked = []
for top in ('src',):
    for directory, _, names in os.walk(os.path.join(root, top)):
        for name in names:
            path = os.path.join(directory, name)
            # The header that defines the marks is no source of messages.
            if name.endswith(('.cpp', '.h')) and name != 'qtif-i18n.h' and \
                    re.search(r'\b(N?_|qtif_ngettext)\(', open(path, encoding='utf-8').read()):
                marked.append(os.path.relpath(path, root))
check('every source with marks is in POTFILES', set(marked) <= set(listed), sorted(set(marked) - set(listed)))

text = open(pot, encoding='utf-8').read()
entries = {}
for block in text.split('\n\n'):
    msgid = re.search(r'^msgid ((?:".*"\n?)+)', block, re.M)
    if msgid:
        entries[''.join(re.findall(r'"(.*)"', msgid.group(1)))] = block
for message in [
    'Failed to find an image data atom.',  # the core
    'Failed to read QTIF header',  # the core
    'Input file descriptor is NULL.',  # the whole-file path
    'Failed to allocate QTIF context structure.',  # the incremental path
    'QTIF image nested more than %d deep inside other QTIF images',  # nesting
    "FFmpeg's %s decoder: %s",  # the FFmpeg bridge
    'No image data was handed over',  # glycin's loader
    'not a picture that gdk-pixbuf reads',  # the converter
    'Animation',  # a codec name, from the table
    'a run goes past the end of a line',  # a codec reason, marked in the codecs' header
]:
    check(f'the template holds "{message}"', message in entries)
plural = entries.get('QTIF atom size too large (%d byte)', '')
check('a message with a count comes with its plural and as a C format',
      'msgid_plural "QTIF atom size too large (%d bytes)"' in plural and '#, c-format' in plural, plural)
check('the codec names carry the translators\' note', 'TRANSLATORS:' in entries.get('Uncompressed', ''))
finish('catalogue template')
