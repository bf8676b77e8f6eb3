#!/usr/bin/env python3
# SPDX-License-Identifier: LGPL-2.1-or-later
"""The converter as a user runs it on a few files: single and batch
conversion, extraction, pipes, --info, and their failures. Folders, jobs and
the report have test-convert-collections.py."""
import base64
import json
import os
import pty
import re
import struct
import subprocess
import sys
import tempfile
import unicodedata
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
from checks import check, finish, with_mime  # noqa: E402
from qtif import atom, colour_table, description  # noqa: E402

convert, sample = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
# The system's MIME data with the project's: the host knows every QTIF layout by content.
project_mime = os.path.abspath(sys.argv[3])
with_project_mime = with_mime(os.environ, project_mime)


def run(*args, cwd=None, stdin=None, env=None, text=True):
    return subprocess.run([convert, *args], capture_output=True, text=text, cwd=cwd, input=stdin, env=env)


def icc_profile():
    """The smallest RGB display profile: a header and an empty tag table."""
    header = (struct.pack('>I', 132) + bytes(4) + struct.pack('>I', 0x02100000) + b'mntrRGB XYZ ' + bytes(12) +
              b'acsp' + bytes(24) + struct.pack('>I', 0) + struct.pack('>iii', 0xF6D6, 0x10000, 0xD32D))
    return header.ljust(128, b'\0') + struct.pack('>I', 0)


def png_chunks(data):
    chunks, at = {}, 8
    while at + 8 <= len(data):
        length, tag = struct.unpack('>I4s', data[at:at + 8])
        chunks[tag] = data[at + 8:at + 8 + length]
        at += 12 + length
    return chunks


def magic(path, length=8):
    if not os.path.exists(path):
        return b''
    with open(path, 'rb') as f:
        return f.read(length)


PNG = b'\x89PNG\r\n\x1a\n'
sample_bytes = open(sample, 'rb').read()
picture = sample_bytes[94 + 8:]  # the sample's PNG, after its idsc atom and the idat header

with tempfile.TemporaryDirectory() as tmp:
    def write(name, data):
        path = os.path.join(tmp, name)
        with open(path, 'wb') as f:
            f.write(data)
        return path

    def read(path):
        with open(path, 'rb') as f:
            return f.read()

    # One file, beside itself and to a name of its own.
    copy = write('copy.qtif', sample_bytes)
    r = run(copy)
    check('converts beside the input', r.returncode == 0 and magic(os.path.join(tmp, 'copy.png')) == PNG,
          r.stderr)
    check('reports format and size', 'qtif image, 96x64' in r.stdout, r.stdout)
    r = run(sample, '-O', os.path.join(tmp, 'named.png'))
    check('--output names the file', r.returncode == 0 and magic(os.path.join(tmp, 'named.png')) == PNG, r.stderr)
    r = run(sample, '-f', 'jpeg', '-o', os.path.join(tmp, 'jpeg'))
    jpeg_path = os.path.join(tmp, 'jpeg', 'sample.jpg')
    check('--format jpeg, named .jpg', magic(jpeg_path, 3) == b'\xff\xd8\xff', r.stderr)
    jpeg = read(jpeg_path) if os.path.exists(jpeg_path) else b''

    # An output that exists is left alone unless --force says otherwise.
    before = os.stat(os.path.join(tmp, 'copy.png'))
    r = run(copy)
    check('an existing output is skipped, not replaced',
          r.returncode == 0 and 'skipped' in r.stdout and 'exists' in r.stdout and
          os.stat(os.path.join(tmp, 'copy.png')).st_mtime_ns == before.st_mtime_ns, r.stdout + r.stderr)
    write('copy.png', b'old')
    r = run('--force', copy)
    check('--force replaces it', r.returncode == 0 and magic(os.path.join(tmp, 'copy.png')) == PNG, r.stderr)

    # A batch with bad files among good ones goes on and says which failed.
    garbage = write('garbage.qtif', atom(b'idat', b'not a picture'))
    oversized = write('oversized.qtif', atom(b'free', b'', size=200000000) + sample_bytes)
    missing = os.path.join(tmp, 'missing.qtif')
    empty = write('empty.qtif', b'')
    unknown = write('unknown.dat', bytes(range(64)))
    out = os.path.join(tmp, 'batch')
    r = run('-o', out, sample, garbage, missing, oversized, empty, unknown, copy)
    check('batch exits 1 when any file failed', r.returncode == 1, r.returncode)
    check('batch converts the good files', sorted(os.listdir(out)) == ['copy.png', 'sample.png'],
          os.listdir(out) if os.path.isdir(out) else 'no directory')
    for path, reason in [(garbage, 'Unrecognized image file format'), (missing, 'No such file or directory'),
                         (oversized, 'QTIF atom size too large (199999992 bytes)'), (empty, 'the file is empty'),
                         (unknown, 'Unrecognized image file format')]:
        line = [line for line in r.stderr.splitlines() if os.path.basename(path) in line]
        check(f'names {os.path.basename(path)} once, and why it failed',
              len(line) == 1 and line[0].startswith(f'qtif-convert: {path}: ') and line[0].endswith(reason) and
              line[0].count(os.path.basename(path)) == 1, r.stderr)
    check('counts the failures', '5 of 7 files failed; 2 converted' in r.stderr, r.stderr)
    check('no progress line without a terminal', '[1/7]' not in r.stderr, r.stderr)
    check('a folder without -r is named as one', run(tmp).stderr.count('is a folder') == 1)

    # The summary comes last even where both streams share one pipe.
    r = subprocess.run([convert, '-o', os.path.join(tmp, 'shared'), garbage, sample, missing],
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    lines = r.stdout.splitlines()
    check('per-file lines in order, then the summary',
          len(lines) == 4 and 'garbage.qtif' in lines[0] and 'saved as' in lines[1] and 'missing.qtif' in lines[2] and
          '2 of 3 files failed' in lines[3], lines)

    # On a terminal, a batch shows where it has got to.
    master, slave = pty.openpty()
    p = subprocess.run([convert, '-o', os.path.join(tmp, 'tty'), sample, copy], stdout=subprocess.PIPE,
                       stderr=slave)
    os.close(slave)
    shown = b''
    try:
        while chunk := os.read(master, 4096):
            shown += chunk
    except OSError:
        pass
    os.close(master)
    check('progress line on a terminal', p.returncode == 0 and re.search(rb'\[\d/2\] 0 failed', shown), shown)

    r = run('-o', os.path.join(tmp, 'self'), sample, '-f', 'bmp')
    r2 = run(os.path.join(tmp, 'self', 'sample.bmp'), '-f', 'bmp', '--force')
    check('never writes over its input', r2.returncode == 0 and 'output would be the file itself' in r2.stdout,
          r2.stdout + r2.stderr)
    # The report never takes the place of an input, by any name, nor lies in a
    # walked folder, where the next run would take it for one: refused before
    # anything is written.
    guard = os.path.join(tmp, 'guard')
    for path in ['tree/y.qtif', 'tree/sub/z.qtif', 'elsewhere/w.qtif']:
        os.makedirs(os.path.dirname(os.path.join(guard, path)), exist_ok=True)
        write(os.path.join(guard, path), sample_bytes)
    os.symlink('../elsewhere', os.path.join(guard, 'tree', 'alias'))
    os.link(os.path.join(guard, 'tree/y.qtif'), os.path.join(guard, 'hard.jsonl'))
    os.symlink('tree/sub/z.qtif', os.path.join(guard, 'link.jsonl'))

    def guarded():
        return {os.path.join(f, n): read(os.path.join(f, n)) for f, _, names in os.walk(guard) for n in names}

    before = guarded()
    for name, args, says in [
        ('the input itself', ['tree/y.qtif', '--report', 'tree/y.qtif'], 'it is the input tree/y.qtif'),
        ('an input the walk finds', ['-r', 'tree', '--report', 'tree/sub/z.qtif'], 'it is the input tree/sub/z.qtif'),
        ('a hard link to one', ['-r', 'tree', '--report', 'hard.jsonl'], 'it is the input tree/y.qtif'),
        ('a symbolic link to one', ['-r', 'tree', '--report', 'link.jsonl'], 'it is the input tree/sub/z.qtif'),
        ('a new file in a walked folder, spelled otherwise', ['-r', 'tree', '--report', './tree/../tree/sub/r.jsonl'],
         'it would lie in tree/sub, a folder that this run converts'),
        ('a folder that a link leads the walk to', ['-r', 'tree', '--report', os.path.join(guard, 'elsewhere/r.jsonl')],
         'it would lie in tree/alias, a folder that this run converts'),
    ]:
        r = run('-o', 'out', *args, cwd=guard)
        check(f'--report refused: {name}', r.returncode == 2 and says in r.stderr and guarded() == before and
              not os.path.exists(os.path.join(guard, 'out')), r.stderr)
    r = run('-r', 'tree', '-o', 'tree/converted', '--report', 'tree/converted/r.jsonl', cwd=guard)
    check('--report in an output folder inside the tree is no input',
          r.returncode == 0 and len(read(os.path.join(guard, 'tree/converted/r.jsonl')).splitlines()) == 3,
          r.stdout + r.stderr)
    # Nor does an output, by another route: a folder that a link leads to.
    os.mkdir(os.path.join(guard, 'originals'))
    write(os.path.join(guard, 'originals/w.png'), picture)
    os.symlink('originals', os.path.join(guard, 'into-originals'))
    r = run('--force', '-o', 'into-originals', 'elsewhere/w.qtif', 'originals/w.png', cwd=guard)
    check('--force: no output in place of an input, by any name',
          r.returncode == 1 and 'elsewhere/w.qtif: its output would replace originals/w.png, another input' in r.stderr
          and 'originals/w.png: skipped: its output would be the file itself' in r.stdout and
          read(os.path.join(guard, 'originals/w.png')) == picture, r.stdout + r.stderr)
    # Written beside itself and renamed at the end: a link keeps pointing at
    # it, and a pipe or a device is written as it is.
    os.symlink('reports/last.jsonl', os.path.join(guard, 'latest.jsonl'))
    os.mkdir(os.path.join(guard, 'reports'))
    r = run('elsewhere/w.qtif', '-o', 'linked', '--report', 'latest.jsonl', cwd=guard)
    check('--report through a link writes what it points to',
          r.returncode == 0 and os.path.islink(os.path.join(guard, 'latest.jsonl')) and
          json.loads(read(os.path.join(guard, 'reports/last.jsonl')))['outcome'] == 'converted' and
          os.listdir(os.path.join(guard, 'reports')) == ['last.jsonl'], r.stderr)
    r = run('elsewhere/w.qtif', '-o', 'piped', '--report', '/dev/stdout', cwd=guard)
    check('--report /dev/stdout', r.returncode == 0 and '"outcome": "converted"' in r.stdout and
          not [n for n in os.listdir('/dev') if 'qtif-convert' in n], r.stdout)

    r = run(sample, '-o', os.path.join(tmp, 'a'), '-f', 'nonsense')
    check('unknown output format', r.returncode == 2 and 'png' in r.stderr, r.stderr)
    r = run(sample, os.path.join(tmp, 'no-such-dir', 'x.png'))
    check('a second FILE that does not exist fails', r.returncode == 1 and 'x.png' in r.stderr, r.stderr)
    r = run(sample, '-O', os.path.join(tmp, 'no-such-dir', 'out.png'))
    check('unwritable output fails', r.returncode == 1 and 'out.png' in r.stderr, r.stderr)

    # Names reach the terminal escaped, so none can act on it or forge a line;
    # the report keeps them exact.
    forged = os.path.join(tmp, 'frame\x1b]0;title\x07\nqtif-convert: 9 files: 9 converted.qtif')
    c1 = os.fsdecode(os.path.join(os.fsencode(tmp), b'c1 \xc2\x9b31m raw \x9b.qtif'))
    write(forged, sample_bytes)
    write(c1, b'junk')
    r = run('-o', os.path.join(tmp, 'escaped'), '--report', os.path.join(tmp, 'escaped.jsonl'), forged, c1, text=False)
    shown = (r.stdout + r.stderr + run('--info', forged, c1, text=False).stdout +
             run('--bogus\x1b[2J', text=False).stderr)
    check('names on the terminal: no control character, no forged line',
          not [c for c in shown.decode('utf-8', 'replace') if unicodedata.category(c) == 'Cc' and c != '\n'] and
          b'\x9b' not in shown and
          len(r.stdout.splitlines()) == 1 and len(r.stderr.splitlines()) == 2 and
          b'frame\\x1B]0;title\\x07\\nqtif-convert: 9 files: 9 converted.qtif: qtif image' in r.stdout and
          b'c1 \\u009B31m raw \\x9B.qtif: ' in r.stderr, shown)
    lines = [json.loads(line) for line in read(os.path.join(tmp, 'escaped.jsonl')).splitlines()]
    check('names in the report: exact', len(lines) == 2 and lines[0]['input'] == forged and
          lines[0]['output'] == os.path.join(tmp, 'escaped', os.path.basename(forged)[:-5] + '.png') and
          base64.b64decode(lines[1]['input_base64']) == os.fsencode(c1), lines)

    # The file's colour profile and the description's resolution go along.
    profile = icc_profile()
    tagged = write('tagged.qtif', atom(b'idsc', description(b'png ', 96, 64, len(picture), dpi=300)) +
                   atom(b'iicc', profile) + atom(b'idat', picture))
    r = run('-o', os.path.join(tmp, 'tagged'), '-f', 'png', tagged)
    r2 = run('-o', os.path.join(tmp, 'tagged'), '-f', 'jpeg', tagged)
    chunks = png_chunks(read(os.path.join(tmp, 'tagged', 'tagged.png'))) if r.returncode == 0 else {}
    iccp = chunks.get(b'iCCP', b'\0\0x')
    check('PNG: the colour profile and 300 dpi',
          zlib.decompress(iccp.split(b'\0', 1)[1][1:]) == profile and chunks.get(b'pHYs') == struct.pack('>IIB', 11811, 11811, 1),
          r.stderr + str(chunks.keys()))
    jpeg_tagged = read(os.path.join(tmp, 'tagged', 'tagged.jpg')) if r2.returncode == 0 else b''
    # JFIF's version, before the density, is the encoder's.
    jfif = jpeg_tagged.find(b'JFIF\0', 0, 40)
    check('JPEG: the colour profile and 300 dpi',
          b'ICC_PROFILE\0' in jpeg_tagged and profile in jpeg_tagged and jfif >= 0 and
          jpeg_tagged[jfif + 7:jfif + 12] == b'\x01\x01\x2c\x01\x2c', (r2.stderr, jpeg_tagged[:40]))

    # --extract: the image data byte for byte, named after its format.
    raw = write('raw.qtif', atom(b'idsc', description(b'raw ', 2, 2, 12)) + atom(b'idat', bytes(12)))
    photo_cd = write('photo-cd.qtif', atom(b'idsc', description(b'kpcd', 2, 2, 12)) + atom(b'idat', bytes(12)))
    cinepak = write('cinepak.qtif', atom(b'idsc', description(b'cvid', 2, 2, 12)) + atom(b'idat', bytes(12)))
    # The build tree's FFmpeg bridge, unless the build goes without it.
    bridge = os.path.isfile(os.environ.get('QTIF_FFMPEG_BRIDGE', ''))
    jpeg_qtif = write('photo.qif', atom(b'idsc', description(b'jpeg', 96, 64, len(jpeg))) + atom(b'idat', jpeg))
    ex = os.path.join(tmp, 'extracted')
    r = run('--extract', '-o', ex, sample, jpeg_qtif)
    check('extract writes the payloads unchanged, as .png and .jpg',
          r.returncode == 0 and read(os.path.join(ex, 'sample.png')) == picture and
          read(os.path.join(ex, 'photo.jpg')) == jpeg, r.stdout + r.stderr)
    check('extract says what it wrote', 'qtif image, jpeg data, 96x64, extracted as' in r.stdout, r.stdout)
    r = run('--extract', '-o', ex, raw, photo_cd, cinepak, os.path.join(tmp, 'copy.png'))
    check('extract: a QuickTime codec has no file of its own: convert instead',
          "'raw ' (Uncompressed)" in r.stdout and 'convert it instead' in r.stdout and 'skipped' in r.stdout,
          r.stdout)
    check('extract: a payload nobody reads fails, naming the codec',
          "photo-cd.qtif: the image data is not a picture that gdk-pixbuf reads (codec 'kpcd' (Kodak Photo CD))"
          in r.stderr, r.stderr)
    check('extract: a codec that FFmpeg draws: convert instead',
          ("which FFmpeg's cinepak decoder draws and which has no file format of its own: convert it instead"
           in r.stdout) if bridge else "codec 'cvid' (Cinepak)" in r.stderr, r.stdout + r.stderr)
    check('extract: a file that is no QTIF fails', 'copy.png: not a QTIF file' in r.stderr, r.stderr)
    check('extract wrote nothing for them', sorted(os.listdir(ex)) == ['photo.jpg', 'sample.png'], os.listdir(ex))
    r = run('--extract', '-f', 'png', sample)
    check('extract takes no --format', r.returncode == 2, r.returncode)
    # A file that ends inside its description fails, and the report still names the codec.
    run('-o', ex, '--report', os.path.join(tmp, 'cut.jsonl'), write('cut-description.qtif', sample_bytes[:60]))
    line = json.loads(read(os.path.join(tmp, 'cut.jsonl')))
    check('a description cut short still names the codec', line['outcome'] == 'failed' and line['codec'] == 'png ',
          line)

    # Pipes: - reads standard input, -O - writes standard output.
    r = run('-', '-O', '-', stdin=sample_bytes, env=with_project_mime, text=False)
    check('- to -O -: a PNG on standard output, the line on standard error',
          r.returncode == 0 and r.stdout.startswith(PNG) and b'standard input: qtif image, 96x64' in r.stderr,
          r.stderr)
    r = run('--extract', '-', '-O', '-', stdin=sample_bytes, text=False)
    check('extract from standard input to standard output', r.returncode == 0 and r.stdout == picture, r.stderr)
    r = run('-', '-O', os.path.join(tmp, 'piped.png'), stdin=sample_bytes, env=with_project_mime, text=False)
    check('- to a file', r.returncode == 0 and magic(os.path.join(tmp, 'piped.png')) == PNG, r.stderr)
    r = run('-', stdin='')
    check('- needs --output', r.returncode == 2 and '--output' in r.stderr, r.stderr)
    r = run('--info', '-', stdin=sample_bytes, env=with_project_mime, text=False)
    check('info reads standard input', r.returncode == 0 and b'"idat"' in r.stdout and b'loads: yes' in r.stdout,
          r.stdout)

    # --info explains files.
    r = run('--info', sample)
    check('info lists the atoms and the picture',
          r.returncode == 0 and 'offset 0: "idsc", size 94' in r.stdout and '"idat"' in r.stdout and
          '<- the picture' in r.stdout and 'picture: png, 96x64' in r.stdout and 'loads: yes' in r.stdout,
          r.stdout)
    eleven = b''.join(atom(b'free', b'') for _ in range(10)) + atom(b'idat', picture)
    cases = [
        ('no image data', write('none.qtif', atom(b'idsc', b'x' * 10)), 'no image-data atom'),
        ('oversized atom', oversized, 'QTIF atom size too large (199999992 bytes)'),
        ('unreadable picture', garbage, 'picture: not one the host reads'),
        ('picture past the budget', write('eleven.qtif', eleven), 'the picture is atom 11'),
        ('odd tag bytes', write('odd.qtif', atom(b'\x00\x01"x', b'') + sample_bytes), '"\\x00\\x01\\x22x"'),
    ]
    for name, path, says in cases:
        r = run('--info', path)
        check(f'info: {name}', says in r.stdout and ('loads: yes' in r.stdout) == (name == 'odd tag bytes'),
              r.stdout)
    r = run('--info', sample, garbage)
    check('info exits 1 when a file will not load', r.returncode == 1, r.returncode)

    # --info shows the image description's fields, and who decodes the codec.
    table = colour_table([(255, 0, 0), (0, 255, 0), (0, 0, 255), (0, 0, 0)])
    indexed = write('indexed.qtif', atom(b'idsc', description(b'raw ', 5, 3, 15, depth=8, table=table,
                                                              compressor=b'Apple None', dpi=300)) +
                    atom(b'idat', bytes(15)))
    gamma = atom(b'gama', (0x23333).to_bytes(4, 'big'))
    grey = write('grey.qtif', atom(b'idsc', description(b'raw ', 5, 3, 15, depth=40) + gamma) + atom(b'idat', bytes(15)))
    for name, path, says in [
        ('a codec the module draws', indexed,
         ['codec: "raw " (Uncompressed), which the module decodes itself', 'size: 5x3, depth 8 (256 colours, indexed)',
          'colour table: its own, 4 entries', 'resolution: 300x300 dpi', 'compressor: "Apple None"']),
        ('a grey depth and its default table', grey,
         ['depth 40 (8-bit greyscale)', 'colour table: the default one for the depth', 'compressor: not named',
          'gamma: 2.2']),
        ('a codec left to the host', sample,
         ['codec: "png " (PNG), which the module leaves to the host', 'colour table: none']),
        ('a codec nobody decodes', photo_cd, ['codec: "kpcd" (Kodak Photo CD), which the module leaves to the host']),
        ('a codec FFmpeg decodes', cinepak, ['codec: "cvid" (Cinepak), which FFmpeg\'s cinepak decoder draws'
                                             if bridge else 'codec: "cvid" (Cinepak), which the module leaves']),
        ('a description cut short', write('short.qtif', atom(b'idsc', description(b'raw ', 2, 2, 12)[:40]) +
                                          atom(b'idat', bytes(12))),
         ['codec: "raw "', 'description: QTIF image description is too short']),
    ]:
        r = run('--info', path)
        check(f'info, description: {name}', all(s in r.stdout for s in says), r.stdout)
    # A description too large to be one is stepped over, so the next is the one the module reads.
    r = run('--info', write('large-first.qtif', atom(b'idsc', bytes(1024 * 1024 + 1)) + sample_bytes))
    check('info: the description after one too large',
          'steps over it' in r.stdout and 'codec: "png "' in r.stdout and 'another description' not in r.stdout,
          r.stdout)

    r = run('--version')
    check('--version', r.returncode == 0 and r.stdout.startswith('qtif-convert '), r.stdout)
    r = run('--help')
    check('--help', r.returncode == 0 and all(o in r.stdout for o in ['--output-dir', '--info', '--extract',
                                                                      '--recursive', '--jobs', '--report']),
          r.stdout)
    r = run()
    check('usage error without a FILE', r.returncode == 2, r.stderr)
    r = run('--bogus')
    check('usage error for an unknown option', r.returncode == 2, r.stderr)
    for value in ['0/3', '4/3', '3', '1/0', '/3', '2/', 'a/b', '-1/3', '+1/3', ' 1/3', '1/3x', '1.0/3', '']:
        r = run('--shard', value, '-o', os.path.join(tmp, 'unshared'), sample)
        check(f'--shard {value!r}: a usage error', r.returncode == 2 and '--shard takes K/N' in r.stderr and
              not os.path.exists(os.path.join(tmp, 'unshared')), r.stderr)
    r = run('--help')
    manual = open(os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', 'src', 'convert', 'qtif-convert.1')).read()
    options = set(re.findall(r'(?<![\w-])(--[a-z-]+|-[a-zA-Z])\b', r.stdout)) - {'--help-all'}
    check('every option is in the manual page', len(options) > 20 and
          not [o for o in options if o.replace('-', '\\-') not in manual], sorted(options))
    check('the manual page says what -j 0 does', re.search(r'\\fB0\\fR', manual))

    # The build tree's shell, as a user's shell starts it: its own loaders
    # cache and the project's MIME data over the host's.
    shell = {k: v for k, v in os.environ.items() if not k.startswith(('XDG_DATA', 'GDK_PIXBUF', 'QTIF_'))}
    build = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(convert))))
    r = subprocess.run(['meson', 'devenv', '-C', build, 'qtif-convert', '-O', os.path.join(tmp, 'devenv.png'), '-'],
                       input=sample_bytes, capture_output=True, env=shell)
    check('meson devenv: a nameless picture converts', r.returncode == 0, r.stderr)

finish('converter')
