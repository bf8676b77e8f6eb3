#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The installed glycin loader under real glycin, in its real sandbox.

Usage: tests/glycin-real.py --module PATH [--source-dir DIR] [--out DIR] [--screenshot]

Run it as an ordinary user on a system where this project is installed under
/usr with its glycin loader and glycin 2.2 or later is present (libglycin
through python3-gi's Gly 2, glycin-loaders, glycin-thumbnailers; ffmpeg
writes the embedded pictures; gir1.2-gdkpixbuf-2.0 reads the module's side).
With glycin 1.x (Gly 1, Debian 13) it checks the first table alone, the
files under no name, through the loader's 1+ directory.
It checks, printing one line a check and exiting non-zero on any failure
(77 when the system lacks what it needs):

- the sample and every seed file of the fuzz corpus (the codec tables' small
  files) through libglycin, sandboxed, give the verdict and the pixels that
  the gdk-pixbuf module gives them, through a loaders cache that names the
  installed module alone;
- QTIF files holding a PNG, JPEG, TIFF, GIF or BMP picture give through the
  loader the pixels that glycin's own loaders give the bare picture (JPEG
  within one level);
- glycin-thumbnailer writes a PNG thumbnail of the sample;
- a file that ends before any image data gives the module's message through
  glycin's error;
- with --screenshot, the image viewer (loupe) shows the sample under Xvfb and
  a screenshot is written to the output folder (skipped where either is
  missing), and for that bad file it shows the module's message under the
  error details, read through AT-SPI (skipped without dbus-run-session,
  at-spi2-core and gir1.2-atspi-2.0).

--module is this project's installed gdk-pixbuf module, which the caller
names because it knows it to be this project's: the host's own packages may
ship another QTIF module at the same path.
--source-dir is the source tree (default: this script's parent directory);
--out is where thumbnails and screenshots go (default: a temporary folder).
"""

import argparse
import glob
import os
import resource
import shutil
import subprocess
import sys
import tempfile

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, 'support'))
import glycin_frames  # noqa: E402
import pngs  # noqa: E402
import qtif  # noqa: E402

parser = argparse.ArgumentParser(description='The installed glycin loader under real glycin')
parser.add_argument('--module', required=True)
parser.add_argument('--source-dir', default=os.path.dirname(here))
parser.add_argument('--out', default=None)
parser.add_argument('--screenshot', action='store_true')
options = parser.parse_args()
out_dir = options.out or tempfile.mkdtemp(prefix='glycin-real-')
os.makedirs(out_dir, exist_ok=True)
work = tempfile.mkdtemp(prefix='glycin-real-work-')

failures = 0
sys.stdout.reconfigure(line_buffering=True)


def bounded():
    # No helper program may take more than a few GB, whatever it meets.
    resource.setrlimit(resource.RLIMIT_AS, (4 << 30, 4 << 30))


def first_line(text):
    return text.splitlines()[0] if text else text


def check(name, ok, detail=''):
    global failures
    print(('ok    ' if ok else 'FAIL  ') + name + (f' ({detail})' if detail else ''))
    failures += not ok


def skip_all(reason):
    print(f'glycin-real: skipped, {reason}')
    sys.exit(77)


try:
    import gi
    gly_version = '2' if '2' in gi.Repository.get_default().enumerate_versions('Gly') else '1'
    gi.require_version('Gly', gly_version)
    gi.require_version('GdkPixbuf', '2.0')
    from gi.repository import GdkPixbuf, Gio, GLib, Gly
except (ImportError, ValueError) as e:
    skip_all(f'no Gly or GdkPixbuf through python3-gi: {e}')

query = glob.glob('/usr/lib/*/gdk-pixbuf-2.0/gdk-pixbuf-query-loaders')
if not glob.glob(f'/usr/share/glycin-loaders/{gly_version}+/conf.d/qtif.conf'):
    skip_all('the glycin loader is not installed')
if not os.path.exists(options.module) or not query:
    skip_all('the module or gdk-pixbuf-query-loaders is not installed')
# The module's side sees this project's module and, where the host has them
# as modules of their own (gdk-pixbuf before 2.44), the host's loaders for
# the embedded formats that the module hands on, each named.
hosts = [os.path.join(os.path.dirname(options.module), f'libpixbufloader-{name}.so') for name in ('bmp', 'gif', 'tiff')]
cache = os.path.join(work, 'loaders.cache')
with open(cache, 'w') as f:
    subprocess.run([query[0], options.module] + [h for h in hosts if os.path.exists(h)], stdout=f, check=True)
os.environ['GDK_PIXBUF_MODULE_FILE'] = cache



def rgba_rows(width, height, stride, data, channels):
    """Tight RGBA rows from rows of RGB or RGBA."""
    rows = bytearray()
    for y in range(height):
        row = data[y * stride:y * stride + width * channels]
        if channels == 4:
            rows += row
        else:
            for x in range(width):
                rows += row[x * 3:x * 3 + 3] + b'\xff'
    return bytes(rows)


def glycin_1_rgba(data, path=None):
    """glycin 1's frame of the file at `path`, or under no name, in tight
    RGBA rows, or the error's text."""
    if path is None:
        path = os.path.join(work, 'nameless')
        with open(path, 'wb') as f:
            f.write(data)
    try:
        frame = Gly.Loader.new(Gio.File.new_for_path(path)).load().next_frame()
    except GLib.Error as e:
        return e.message
    channels = {Gly.MemoryFormat.R8G8B8: 3, Gly.MemoryFormat.R8G8B8A8: 4}.get(frame.get_memory_format())
    if channels is None:
        return f'a frame in {frame.get_memory_format()}'
    width, height = frame.get_width(), frame.get_height()
    return width, height, rgba_rows(width, height, frame.get_stride(), bytes(frame.get_buf_bytes().get_data()),
                                    channels)


def through_glycin(data, sandbox=True, scale=None, convert=False, formats=None):
    """(width, height, pixel bytes, stride) of the first frame, or the
    error's text; without `convert`, the file's own pixels, as the module
    gives them."""
    formats = formats or Gly.MemoryFormatSelection.R8G8B8A8
    loader = Gly.Loader.new_for_bytes(GLib.Bytes.new(data))
    loader.set_accepted_memory_formats(formats)
    loader.set_color_convert_icc_srgb(convert)
    if not sandbox:
        loader.set_sandbox_selector(Gly.SandboxSelector.NOT_SANDBOXED)
    try:
        frame = glycin_frames.load_frame(loader, scale)
    except GLib.Error as e:
        return e.message
    return (frame.get_width(), frame.get_height(), bytes(frame.get_buf_bytes().get_data()), frame.get_stride())


def glycin_rgba(data):
    if gly_version == '1':
        return glycin_1_rgba(data)
    got = through_glycin(data)
    if isinstance(got, str):
        return got
    width, height, buf, stride = got
    return width, height, rgba_rows(width, height, stride, buf, 4)


def module_rgba(path):
    try:
        pixbuf = GdkPixbuf.Pixbuf.new_from_file(path)
    except GLib.Error as e:
        return e.message
    width, height = pixbuf.get_width(), pixbuf.get_height()
    return width, height, rgba_rows(width, height, pixbuf.get_rowstride(), pixbuf.get_pixels(),
                                    pixbuf.get_n_channels())


def largest_difference(a, b):
    return max((abs(x - y) for x, y in zip(a, b)), default=0)


def same_as_module(name, path):
    with open(path, 'rb') as f:
        data = f.read()
    module, loader = module_rgba(path), glycin_rgba(data)
    if isinstance(module, str):
        check(f'{name}: refused by both', isinstance(loader, str),
              f'module: {first_line(module)}; loader: {first_line(str(loader))}')
    elif isinstance(loader, str):
        check(f'{name}: loads through glycin', False, first_line(loader))
    else:
        check(f'{name}: same pixels as the module', module == loader,
              f'{module[:2]} against {loader[:2]}, largest difference {largest_difference(module[2], loader[2])}')


sample = os.path.join(options.source_dir, 'data', 'sample.qtif')
same_as_module('sample.qtif', sample)
if gly_version == '1':
    check('sample.qtif by its name: same pixels as the module', glycin_1_rgba(None, sample) == module_rgba(sample))
seeds = sorted(glob.glob(os.path.join(options.source_dir, 'fuzz', 'corpus', 'seed-*')))
check('seed files found', len(seeds) > 0, options.source_dir)
for seed in seeds:
    same_as_module(os.path.basename(seed), seed)

# A first atom whose size reads as another format's magic still reaches the
# loader, without a name: 256 bytes as an icon's (00 00 01 00), 512 as a
# cursor's, TGA's rules on the size's middle bytes (byte 16 too for one).
picture = pngs.png(40, 30)
for first, byte16 in [(256, 0), (512, 0), (512, 0x18), (768, 0), (2560, 0), (65792, 0)]:
    padding = qtif.atom(b'free', bytes(first - 8 - 86 - 8))
    data = bytearray(qtif.atom(b'idsc', qtif.description(b'png ', 40, 30, len(picture), extensions=padding)) +
                     qtif.atom(b'idat', picture))
    data[16] = byte16
    path = os.path.join(work, f'first-atom-{first}-{byte16}')
    with open(path, 'wb') as f:
        f.write(data)
    same_as_module(f'a first atom of {first} bytes ({data[:4].hex(" ")}), byte 16 {byte16}', path)
path = os.path.join(work, 'first-atom-image-data')
with open(path, 'wb') as f:
    f.write(qtif.atom(b'idat', pngs.padded(picture, 248)))
same_as_module('image data as a first atom of 256 bytes', path)

def screenshot():
    """With --screenshot, the viewer showing the sample under Xvfb, and the
    module's message for a bad file under the viewer's error details."""
    if not options.screenshot:
        return
    viewer, xvfb = shutil.which('loupe'), shutil.which('xvfb-run')
    grabber = shutil.which('import')
    if not (viewer and xvfb and grabber):
        print('screenshot: skipped, needs loupe, xvfb-run and ImageMagick\'s import')
    else:
        shot = os.path.join(out_dir, 'loupe-sample.png')
        script = f'({viewer} {sample} &) ; sleep 8; import -window root {shot}'
        subprocess.run([xvfb, '-a', '-s', '-screen 0 800x600x24', 'sh', '-c', script], capture_output=True,
                       env=dict(os.environ, GSK_RENDERER='cairo'))
        # The sample's gradients, where an error page would be flat.
        colours = 0
        if os.path.exists(shot):
            with open(shot, 'rb') as f:
                shown = glycin_rgba(f.read())
            if not isinstance(shown, str):
                colours = len({shown[2][i:i + 3] for i in range(0, len(shown[2]), 4)})
        check('the viewer shows the sample under Xvfb', colours > 1000, f'{shot}: {colours} colours')

    session = shutil.which('dbus-run-session')
    atspi = subprocess.run([sys.executable, '-c', 'import gi; gi.require_version("Atspi", "2.0")'],
                           capture_output=True).returncode == 0
    if not (viewer and xvfb and session and atspi and glob.glob('/usr/share/dbus-1/services/org.a11y.Bus.service')):
        print('the viewer\'s error details: skipped, needs loupe, xvfb-run, dbus-run-session, at-spi2-core and '
              'gir1.2-atspi-2.0')
        return
    # Read through the accessibility tree, as a screen reader would.
    try:
        read = subprocess.run([xvfb, '-a', '-s', '-screen 0 800x600x24', session, '--', sys.executable,
                               os.path.join(here, 'support', 'viewer_texts.py'), '30', viewer, bad, bad_message],
                              capture_output=True, text=True, timeout=90, env=dict(os.environ, GSK_RENDERER='cairo'))
        shown = [line for line in read.stdout.splitlines() if bad_message in line]
        detail = shown[0] if shown else ' | '.join(dict.fromkeys(read.stdout.split('\n')))[:400] or read.stderr[-300:]
    except subprocess.TimeoutExpired:
        shown, detail = [], 'timed out'
    check(f'{bad_name}: the viewer shows the module\'s message under its error details', bool(shown), detail)


# A bad file's message, the module's own, through glycin's error.
bad_name, bad_message = 'a file that ends before any image data', 'Failed to read QTIF header'
bad = os.path.join(work, 'no-image-data.qtif')
with open(bad, 'wb') as f:
    f.write(qtif.atom(b'idsc', qtif.description(b'png ', 40, 30, 100)))
with open(bad, 'rb') as f:
    got = glycin_1_rgba(None, bad) if gly_version == '1' else glycin_rgba(f.read())
module = module_rgba(bad)
check(f'{bad_name}: the module\'s message through glycin {gly_version}',
      isinstance(got, str) and isinstance(module, str) and bad_message in got and bad_message in module,
      f'module: {module if isinstance(module, str) else "loads"}; glycin: {got if isinstance(got, str) else "loads"}')

if gly_version == '1':
    screenshot()
    shutil.rmtree(work, ignore_errors=True)
    print(f'glycin-real: {failures} failure(s) through glycin 1; the other checks need glycin 2')
    sys.exit(1 if failures else 0)

# Embedded PNGs with colour conversion on, as a viewer shows them, against
# glycin's own PNG loader on the bare picture: grey or colour, 16 bits where
# it has them, its profile, its cICP, also beside a profile; asked for 8 bits
# a channel and for 16.
profile = pngs.icc_profile(1.8, (0.6097, 0.3111, 0.0195), (0.2053, 0.6257, 0.0609), (0.1492, 0.0632, 0.7446))
grey_profile = pngs.icc_profile(1.8)
for name, bare in [
    ('16-bit', pngs.png(61, 37, 16)),
    ('16-bit with alpha', pngs.png(61, 37, 16, 4)),
    ('16-bit grey', pngs.png(61, 37, 16, 1)),
    ('16-bit grey with alpha', pngs.png(61, 37, 16, 2)),
    ('16-bit with a profile', pngs.png(61, 37, 16, icc=profile)),
    ('8-bit with a profile', pngs.png(61, 37, 8, icc=profile)),
    ('8-bit grey with a profile', pngs.png(61, 37, 8, 1, icc=grey_profile)),
    ('16-bit grey with alpha and a profile', pngs.png(61, 37, 16, 2, icc=grey_profile)),
    ('8-bit with cICP', pngs.png(61, 37, 8, cicp=(12, 13, 0, 1))),
    ('8-bit with cICP and a profile', pngs.png(61, 37, 8, icc=profile, cicp=(12, 13, 0, 1))),
    ('16-bit with alpha, cICP and a profile', pngs.png(61, 37, 16, 4, icc=profile, cicp=(9, 16, 0, 1))),
]:
    for formats, depth in [(Gly.MemoryFormatSelection.R8G8B8A8, 8), (Gly.MemoryFormatSelection.R16G16B16A16, 16)]:
        viewer = through_glycin(bare, convert=True, formats=formats)
        loader = through_glycin(qtif.file(b'png ', 61, 37, bare), convert=True, formats=formats)
        if isinstance(viewer, str) or isinstance(loader, str):
            check(f'PNG {name}, to {depth} bits: both load', False,
                  f'bare: {first_line(viewer) if isinstance(viewer, str) else "ok"}; '
                  f'in QTIF: {first_line(loader) if isinstance(loader, str) else "ok"}')
            continue
        check(f'PNG {name}, to {depth} bits: the pixels glycin shows for the bare picture', viewer == loader,
              f'{viewer[:2]} against {loader[:2]}, largest byte difference {largest_difference(viewer[2], loader[2])}')

# Embedded pictures against glycin's own reading of the bare picture.
ffmpeg = shutil.which('ffmpeg')
if ffmpeg is None:
    print('embedded pictures: skipped, ffmpeg is not installed')
else:
    alpha = "format=rgba,geq=r='r(X,Y)':g='g(X,Y)':b='b(X,Y)':a='255*X/W'"
    palette = 'split[a][b];[a]palettegen[p];[b][p]paletteuse'
    pictures = [
        ('png', b'png ', 'png', [], 0),
        ('png with alpha', b'png ', 'png', ['-vf', alpha], 0),
        ('jpeg 4:2:0', b'jpeg', 'jpg', ['-pix_fmt', 'yuvj420p', '-q:v', '3'], 4),
        ('jpeg 4:4:4', b'jpeg', 'jpg', ['-pix_fmt', 'yuvj444p', '-q:v', '3'], 4),
        ('tiff', b'tiff', 'tiff', ['-pix_fmt', 'rgb24'], 0),
        ('tiff with alpha', b'tiff', 'tiff', ['-vf', alpha, '-pix_fmt', 'rgba'], 0),
        ('tiff grey', b'tiff', 'tiff', ['-pix_fmt', 'gray'], 0),
        ('tiff 16-bit', b'tiff', 'tiff', ['-pix_fmt', 'rgb48le'], 1),
        ('tiff palette', b'tiff', 'tiff', ['-vf', palette, '-pix_fmt', 'pal8'], 0),
        ('gif', b'gif ', 'gif', ['-vf', palette], 0),
        ('bmp', b'WRLE', 'bmp', ['-pix_fmt', 'bgr24'], 0),
        ('bmp with alpha', b'WRLE', 'bmp', ['-vf', alpha, '-pix_fmt', 'bgra'], 0),
        ('bmp 8-bit', b'WRLE', 'bmp', ['-vf', palette, '-pix_fmt', 'pal8'], 0),
        ('bmp 16-bit', b'WRLE', 'bmp', ['-pix_fmt', 'rgb555le'], 0),
        ('bmp 1-bit', b'WRLE', 'bmp', ['-pix_fmt', 'monob'], 0),
    ]
    for name, codec, extension, encode, tolerance in pictures:
        bare = os.path.join(work, 'bare.' + extension)
        # One frame of input: the palette filter reads all of it first.
        made = subprocess.run([ffmpeg, '-nostdin', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i',
                               'testsrc2=s=61x37:r=1:d=1', '-frames:v', '1', *encode, bare], capture_output=True,
                              text=True, timeout=120, preexec_fn=bounded)
        if made.returncode != 0:
            check(f'{name}: ffmpeg writes the picture', False, made.stderr.strip())
            continue
        with open(bare, 'rb') as f:
            picture = f.read()
        viewer, loader = glycin_rgba(picture), glycin_rgba(qtif.file(codec, 61, 37, picture))
        if isinstance(viewer, str) and not isinstance(loader, str):
            # glycin's own TIFF decoder reads no palette pictures.
            check(f'{name}: read where glycin refuses the bare picture', True, first_line(viewer))
            continue
        if isinstance(viewer, str) or isinstance(loader, str):
            check(f'{name}: both load', False, f'bare: {first_line(viewer) if isinstance(viewer, str) else "ok"}; '
                  f'in QTIF: {first_line(loader) if isinstance(loader, str) else "ok"}')
            continue
        worst = largest_difference(viewer[2], loader[2]) if viewer[:2] == loader[:2] else 256
        over_one = sum(abs(a - b) > 1 for a, b in zip(viewer[2], loader[2])) / max(len(viewer[2]), 1)
        check(f'{name}: the pixels glycin shows for the bare picture', worst <= tolerance,
              f'largest difference {worst}' + (f', allowed {tolerance}; {over_one:.2%} of values off by more than one'
                                               if tolerance else ''))

# The thumbnailer, as a file manager runs it.
thumbnailer = shutil.which('glycin-thumbnailer')
if thumbnailer is None:
    print('glycin-thumbnailer: skipped, not installed')
else:
    thumbnail = os.path.join(out_dir, 'sample-thumbnail.png')
    run = subprocess.run([thumbnailer, '--input', Gio.File.new_for_path(sample).get_uri(), '--output', thumbnail,
                          '--size', '128'], capture_output=True, text=True)
    head = b''
    if run.returncode == 0 and os.path.exists(thumbnail):
        with open(thumbnail, 'rb') as f:
            head = f.read(8)
    check('glycin-thumbnailer writes a PNG thumbnail', head == b'\x89PNG\r\n\x1a\n',
          run.stderr.strip() or thumbnail)

screenshot()

shutil.rmtree(work, ignore_errors=True)
print(f'glycin-real: {failures} failure(s); thumbnails and screenshots in {out_dir}')
sys.exit(1 if failures else 0)
