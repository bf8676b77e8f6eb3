#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The layers under src/ include only themselves and what lies below them.

Two ways: every quoted include of a layer's files names a header of its own
layer or one below, by bare name; and the build's own compile command for
each layer finds the headers of the layers below and fails on those above or
beside, so that an include that slipped past the first check fails to build.

Usage: check-layers.py SOURCE_DIR BUILD_DIR
"""
import json
import os
import re
import shlex
import subprocess
import sys

# Each layer and the layers it may include, bottom up.
LAYERS = {
    'format': [],
    'codecs': ['format'],
    'embedded': ['format'],
    'core': ['codecs', 'format'],
    'ffmpeg': ['core', 'codecs', 'format'],
    'pixbuf': ['core', 'codecs', 'format'],
    'glycin': ['core', 'embedded', 'codecs', 'format'],
    'convert': ['core', 'codecs', 'format'],
    'qt': ['core', 'embedded', 'codecs', 'format'],
}
# Built only where their libraries are found.
OPTIONAL = {'embedded', 'ffmpeg', 'glycin', 'qt'}

source, build = sys.argv[1], sys.argv[2]
src = os.path.abspath(os.path.join(source, 'src'))
results = []


def check(ok, name, detail='', skip=''):
    results.append((ok, name, detail, skip))


def headers(layer):
    return {f for f in os.listdir(os.path.join(src, layer)) if f.endswith('.h')}


owned = {layer: headers(layer) for layer in LAYERS}
check(set(LAYERS) == {d for d in os.listdir(src) if os.path.isdir(os.path.join(src, d))},
      'every folder under src/ is a layer of the table')

# The includes, by name.
for layer, below in LAYERS.items():
    wrong = []
    folder = os.path.join(src, layer)
    for name in sorted(os.listdir(folder)):
        if not name.endswith(('.h', '.cpp')):
            continue
        for header in re.findall(r'^\s*#\s*include\s+"([^"]+)"', open(os.path.join(folder, name)).read(), re.M):
            if '/' in header or not any(header in owned[l] for l in [layer] + below):
                wrong.append(f'{name}: {header}')
    check(not wrong, f'{layer} includes only its own headers and those below it', '; '.join(wrong))

# The build's include paths.
commands = json.load(open(os.path.join(build, 'compile_commands.json')))


def compile_args(layer):
    for entry in commands:
        path = os.path.normpath(os.path.join(entry['directory'], entry['file']))
        if os.path.dirname(path) == os.path.join(src, layer) and path.endswith('.cpp'):
            args = shlex.split(entry['command'])
            kept, skip = [args[0]], False
            for a in args[1:]:
                if skip:
                    skip = False
                elif a in ('-o', '-MF', '-MQ', '-MT'):
                    skip = True
                elif a not in ('-c', '-MD') and not a.endswith(entry['file']):
                    kept.append(a)
            return entry['directory'], kept
    return None, None


# A layer below that this configuration does not build (the embedded
# readers without their libraries) is not on the include path either.
built = {layer: compile_args(layer)[1] is not None for layer in LAYERS}
for layer, below in LAYERS.items():
    directory, args = compile_args(layer)
    if args is None:
        check(layer in OPTIONAL, f'{layer} has a compile command in the build',
              skip='not built here' if layer in OPTIONAL else '')
        continue
    wrong = []
    for other in LAYERS:
        if other == layer or not owned[other]:
            continue
        # A header by its name, and by the path from the tree's top.
        header = sorted(owned[other])[0]
        for spelling in (header, f'{other}/{header}', f'src/{other}/{header}'):
            found = subprocess.run(args + ['-E', '-x', 'c++', '-', '-o', os.devnull], cwd=directory,
                                   input=f'#include "{spelling}"\n', capture_output=True, text=True).returncode == 0
            if found != (other in below and built[other] and spelling == header):
                wrong.append(f'{spelling} {"found" if found else "not found"}')
    check(not wrong, f"{layer}'s build finds the layers below it and no other", '; '.join(wrong))

print(f'1..{len(results)}')
for i, (ok, name, detail, skip) in enumerate(results, 1):
    print(f'{"ok" if ok else "not ok"} {i} - {name}' + (f' # {detail}' if detail and not ok else '') +
          (f' # SKIP {skip}' if skip else ''))
sys.exit(0 if all(r[0] for r in results) else 1)
