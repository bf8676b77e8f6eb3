#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Runs the sniffing tests against each of the build tree's MIME databases:
the system's alone, which every test sees by default, and the project's data
compiled in or layered over it as an install elsewhere does. First checks
that every test which loads pictures through the host is given a build-tree
database, so that none depends on what the machine has installed."""
import json
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from checks import check, finish  # noqa: E402

build, test, system, project, project_alone = (os.path.abspath(a) for a in sys.argv[1:6])


def inside_build(path):
    return all(os.path.abspath(p).startswith(build + os.sep) for p in path.split(os.pathsep))


with open(os.path.join(build, 'meson-info', 'intro-tests.json'), encoding='utf-8') as f:
    tests = json.load(f)
for t in tests:
    env = t.get('env', {})
    if 'GDK_PIXBUF_MODULE_FILE' in env:
        check(f'test "{t["name"]}" sees a build-tree MIME database',
              all(inside_build(env.get(v, '/')) for v in ('XDG_DATA_DIRS', 'XDG_DATA_HOME')),
              {v: env.get(v) for v in ('XDG_DATA_DIRS', 'XDG_DATA_HOME')})
host_data = os.environ['QTIF_HOST_DATA']
check('the default is the system\'s MIME data alone, before the host\'s other data',
      os.environ.get('XDG_DATA_DIRS') == system + os.pathsep + host_data and os.environ.get('XDG_DATA_HOME') == os.path.join(system, 'home'),
      {v: os.environ.get(v) for v in ('XDG_DATA_DIRS', 'XDG_DATA_HOME')})

home = os.path.join(system, 'home')
for label, data_home, data_dirs, expect in [
    ('the system\'s MIME data alone', home, [system], 'unrecognised'),
    ('the project\'s compiled in', os.path.join(project, 'home'), [project], 'recognised'),
    ('the project\'s installed under ~/.local', project_alone, [system], 'recognised'),
    ('the project\'s installed under /usr/local', home, [project_alone, system], 'recognised'),
    ('the project\'s installed under a prefix listed after the system\'s', home, [system, project_alone],
     'recognised'),
]:
    env = dict(os.environ, XDG_DATA_HOME=data_home, XDG_DATA_DIRS=os.pathsep.join(data_dirs + [host_data]),
               QTIF_MIME_EXPECT=expect)
    r = subprocess.run([test], env=env, capture_output=True, text=True)
    check(label, r.returncode == 0, r.stdout + r.stderr)

finish('MIME')
