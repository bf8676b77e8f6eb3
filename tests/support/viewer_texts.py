#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""Usage: viewer_texts.py SECONDS VIEWER FILE WANTED

Runs VIEWER on FILE and prints, one a line, every name, description and text
that its windows offer through AT-SPI, once they hold WANTED or SECONDS have
passed, after pressing the buttons that open an error's details. Run it
inside a D-Bus session and an X server.
"""

import subprocess
import sys
import time

import gi
gi.require_version('Atspi', '2.0')
from gi.repository import Atspi  # noqa: E402


def texts(node, found, depth=0):
    if node is None or depth > 60:
        return
    for value in (node.get_name(), node.get_description()):
        if value:
            found.append(value)
    if node.get_text_iface() is not None:
        found.append(Atspi.Text.get_text(node, 0, Atspi.Text.get_character_count(node)))
    for i in range(node.get_child_count()):
        texts(node.get_child_at_index(i), found, depth + 1)


# The viewer's error page hides the loader's message behind a button.
PRESS = {'More Information', 'Show Details', 'Details'}


def detail_switches(node, found, depth=0):
    if node is None or depth > 60:
        return
    if (node.get_name() or '') in PRESS and node.get_action_iface() is not None:
        found.append(node)
    for i in range(node.get_child_count()):
        detail_switches(node.get_child_at_index(i), found, depth + 1)


def windows(pid):
    desktop = Atspi.get_desktop(0)
    apps = [desktop.get_child_at_index(i) for i in range(desktop.get_child_count())]
    return [app for app in apps if app is not None and app.get_process_id() == pid]


seconds, viewer, path, wanted = float(sys.argv[1]), sys.argv[2], sys.argv[3], sys.argv[4]
process = subprocess.Popen([viewer, path], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
found, pressed = [], False
deadline = time.monotonic() + seconds
# The error page comes once the loader has answered, and its details a
# moment after the press: ask until the wanted text shows or time is up.
while time.monotonic() < deadline and not any(wanted in line for line in found):
    time.sleep(1)
    found, switches = [], []
    for app in windows(process.pid):
        texts(app, found)
        if not pressed:
            detail_switches(app, switches)
    for switch in switches:
        Atspi.Action.do_action(switch, 0)
        pressed = True
process.terminate()
process.wait(timeout=10)
print('\n'.join(found))
