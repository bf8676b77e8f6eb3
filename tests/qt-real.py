#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The installed Qt plugins under real KDE programs, under Xvfb.

Usage: tests/qt-real.py [--source-dir DIR] [--out DIR]

Run it as an ordinary user on a system where this project's packages are
installed under /usr. It checks, printing one line a check, and exits 1 on
any failure, 77 when the system has none of what it needs:

- Gwenview shows the sample: Xvfb's screen (its frame buffer file, so that
  no screenshot tool is needed) holds the sample's middle row, its opaque
  pixels exactly, where an error page would not (skipped without gwenview);
- Dolphin, shown a folder with the sample in it, writes the sample's
  thumbnail to the thumbnail cache, as a user's file manager does (skipped
  without dolphin): on KDE Frameworks 5 through kio-extras' image
  thumbnailer, which asks Qt 5's image plugins; on 6, whose image
  thumbnailer has a fixed list of types without QTIF, through the
  thumbnailer entry, gdk-pixbuf-thumbnailer and the gdk-pixbuf module
  (skipped where neither way is there, as on testing).

--source-dir is the source tree (default: this script's parent directory);
--out is where the screen and the thumbnail go (default: a temporary folder).
"""

import argparse
import glob
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time
import urllib.parse

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, 'support'))
from checks import check, finish, note, png_pixels  # noqa: E402

parser = argparse.ArgumentParser(description='The installed Qt plugins under real KDE programs')
parser.add_argument('--source-dir', default=os.path.dirname(here))
parser.add_argument('--out', default=None)
options = parser.parse_args()
out_dir = options.out or tempfile.mkdtemp(prefix='qt-real-')
os.makedirs(out_dir, exist_ok=True)

plugins = sorted(glob.glob('/usr/lib/*/qt[56]/plugins/imageformats/libqtif-imageformat.so'))
xvfb, gwenview, dolphin = shutil.which('xvfb-run'), shutil.which('gwenview'), shutil.which('dolphin')
if not xvfb or not (gwenview or dolphin):
    print(f'qt-real: skipped, needs xvfb-run and gwenview or dolphin (xvfb-run: {xvfb}, gwenview: {gwenview}, '
          f'dolphin: {dolphin})')
    sys.exit(77)
note('Qt plugins: ' + (', '.join(plugins) or 'none'))

sample = os.path.join(options.source_dir, 'data', 'sample.qtif')
with open(os.path.join(options.source_dir, 'data', 'sample.png'), 'rb') as f:
    width, height, rows = png_pixels(f.read())
# A fresh home: no setting, cache or first-run state of an earlier run.
home = tempfile.mkdtemp(prefix='qt-real-home-')
env = dict(os.environ, HOME=home, XDG_CACHE_HOME=os.path.join(home, '.cache'),
           XDG_CONFIG_HOME=os.path.join(home, '.config'), XDG_DATA_HOME=os.path.join(home, '.local', 'share'),
           XDG_RUNTIME_DIR=home, KDE_FORK_SLAVES='1', QT_QPA_PLATFORM='xcb')
for variable in ('QT_PLUGIN_PATH', 'GDK_PIXBUF_MODULE_FILE', 'GDK_PIXBUF_MODULEDIR'):
    env.pop(variable, None)
session = shutil.which('dbus-run-session')


def under_xvfb(program, seconds, done=None, fbdir=None):
    """Runs `program` under a fresh Xvfb (and D-Bus session, where there is
    one) until `done()` holds or `seconds` pass; Xvfb's screen goes to
    fbdir/Xvfb_screen0 as long as it runs."""
    server = '-screen 0 1024x768x24' + (f' -fbdir {fbdir}' if fbdir else '')
    command = [xvfb, '-a', '-s', server] + ([session, '--'] if session else []) + program
    run = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           start_new_session=True)
    start = time.monotonic()
    while time.monotonic() - start < seconds and run.poll() is None and not (done and done()):
        time.sleep(0.25)
    return run, time.monotonic() - start


def stop(run):
    if run.poll() is None:
        os.killpg(run.pid, 15)
    try:
        return run.communicate(timeout=20)[0].decode(errors='replace')
    except subprocess.TimeoutExpired:
        os.killpg(run.pid, 9)
        return run.communicate()[0].decode(errors='replace')


def shown_at(path):
    """Where the sample's middle row appears, unscaled, on the 24-bit XWD
    screen that Xvfb writes, as (x, y), or None."""
    with open(path, 'rb') as f:
        data = f.read()
    fields = struct.unpack('>25I', data[:100])
    header, depth, byte_order, bits, stride, ncolours = fields[0], fields[3], fields[7], fields[11], fields[12], fields[19]
    if depth != 24 or bits != 32:
        raise ValueError(f'a screen of depth {depth}, {bits} bits a pixel')
    start = header + 12 * ncolours
    # Each pixel as its four bytes, the unused one matching anything, as
    # does a translucent pixel, which the viewer draws over its background.
    pixel = (lambda r, g, b: re.escape(bytes((b, g, r))) + b'.') if byte_order == 0 else \
        (lambda r, g, b: b'.' + re.escape(bytes((r, g, b))))
    row = b''.join(pixel(*p[:3]) if len(p) == 3 or p[3] == 255 else b'....' for p in rows[height // 2])
    found = re.compile(row, re.DOTALL).search(data, start)
    return None if found is None else ((found.start() - start) % stride // 4, (found.start() - start) // stride)


if not gwenview:
    print('gwenview: skipped, not installed')
else:
    fbdir = tempfile.mkdtemp(prefix='qt-real-fb-')
    screen_file = os.path.join(fbdir, 'Xvfb_screen0')
    found = [None]

    def sample_shown():
        # The frame buffer is there while Xvfb runs; look twice a second.
        if os.path.exists(screen_file):
            try:
                found[0] = shown_at(screen_file)
            except (ValueError, struct.error):
                pass
        return found[0] is not None

    run, seconds = under_xvfb([gwenview, sample], 40, sample_shown, fbdir)
    if os.path.exists(screen_file):
        shutil.copy(screen_file, os.path.join(out_dir, 'gwenview-screen.xwd'))
    output = stop(run)
    check('Gwenview shows the sample, its opaque pixels exact', found[0] is not None,
          f'not on the screen after {seconds:.0f} s (in {out_dir}/gwenview-screen.xwd); gwenview said: {output[-1500:]}')
    if found[0] is not None:
        note(f'Gwenview showed the sample at {found[0]} after {seconds:.1f} s')
    shutil.rmtree(fbdir, ignore_errors=True)

# Dolphin's ways to a QTIF thumbnail: kio-extras' image thumbnailer on KDE
# Frameworks 5, which asks Qt 5's plugins, or on 6 the thumbnailer entry
# with gdk-pixbuf-thumbnailer. Testing's KIO (6.30) was seen to run no entry
# for QTIF, glycin-thumbnailer's included, and no KIO plugin reads it yet.
routes = glob.glob('/usr/lib/*/qt5/plugins/kf5/thumbcreator/imagethumbnail.so') + \
    ([shutil.which('gdk-pixbuf-thumbnailer')] if shutil.which('gdk-pixbuf-thumbnailer') else []) + \
    glob.glob('/usr/lib/*/qt6/plugins/kf6/thumbcreator/*qtif*')
if not dolphin:
    print('dolphin: skipped, not installed')
elif not routes:
    print('dolphin: skipped, no thumbnailer here that Dolphin runs for QTIF (no KDE Frameworks 5 image '
          'thumbnailer, no gdk-pixbuf-thumbnailer, no KIO thumbnail plugin)')
else:
    note('Dolphin\'s way to the thumbnail: ' + ', '.join(routes))
    folder = os.path.join(home, 'Pictures')
    os.makedirs(folder)
    picture = os.path.join(folder, 'sample.qtif')
    shutil.copy(sample, picture)
    uri = 'file://' + urllib.parse.quote(picture)
    name = hashlib.md5(uri.encode()).hexdigest() + '.png'
    cache = os.path.join(env['XDG_CACHE_HOME'], 'thumbnails')
    # KIO 6.13 cannot make the size's folder in a home that has no
    # thumbnails folder yet ("couldn't create thumbnail dir"); Gwenview's
    # first start, or any other thumbnailer's, makes it.
    os.makedirs(cache, mode=0o700, exist_ok=True)

    def thumbnails():
        return glob.glob(os.path.join(cache, '*', name))

    run, seconds = under_xvfb([dolphin, '--new-window', folder], 60, thumbnails)
    output = stop(run)
    made = thumbnails()
    detail = f'none in {cache} after {seconds:.0f} s; dolphin said: {output[-1500:]}'
    if made:
        with open(made[0], 'rb') as f:
            thumbnail = f.read()
        shutil.copy(made[0], os.path.join(out_dir, 'dolphin-thumbnail.png'))
        size = struct.unpack('>II', thumbnail[16:24]) if thumbnail[:8] == b'\x89PNG\r\n\x1a\n' else None
        detail = f'{made[0]}: {"a PNG of %dx%d" % size if size else "no PNG"}, {seconds:.1f} s after the start'
        note(f'Dolphin wrote {os.path.relpath(made[0], cache)}: {detail.split(": ", 1)[1]}')
        made = size is not None
    check('Dolphin writes the sample\'s thumbnail to the thumbnail cache', bool(made), detail)

shutil.rmtree(home, ignore_errors=True)
note(f'the screen and the thumbnail are in {out_dir}')
finish('Qt client')
