# SPDX-License-Identifier: LGPL-2.1-or-later
"""The check() of the Python test scripts. A script puts this folder on its
path and imports it:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
    from checks import check, finish

then calls check() for each assertion, which prints its result at once, and
ends with finish('install'), which prints how many failed and exits 1 if any
did. What they print is TAP, which meson reads check by check; anything else a
script prints goes through note()."""
import os
import struct
import sys
import zlib

failures = []
count = 0


def note(text):
    """Prints lines that are no result, as TAP comments."""
    for line in str(text).splitlines() or ['']:
        print('# ' + line, flush=True)


def check(name, ok, detail=''):
    """Records one result; the detail, shortened, is printed only on failure."""
    global count
    count += 1
    print(f'{"ok" if ok else "not ok"} {count} - {name}', flush=True)
    if not ok:
        note(str(detail)[:3000])
        failures.append(name)
    return ok


def finish(what):
    print(f'1..{count}')
    note(f'{len(failures)} {what} checks failed')
    sys.exit(1 if failures else 0)


def skip(reason):
    """Ends a script that has nothing to check here, saying why."""
    print(f'1..0 # SKIP {reason}', flush=True)
    sys.exit(0)


def with_mime(env, database):
    """`env` with the MIME database in the build tree's directory `database`
    in front of the host's other data (QTIF_HOST_DATA, which every test is
    given), in place of the one it had."""
    return dict(env, XDG_DATA_DIRS=database + ':' + env['QTIF_HOST_DATA'],
                XDG_DATA_HOME=os.path.join(database, 'home'))


def png_pixels(data):
    """Width, height and rows of pixels, (R, G, B) or (R, G, B, A), of an
    8-bit RGB or RGBA PNG."""
    width, height, bits, colour, _, _, interlace = struct.unpack('>IIBBBBB', data[16:29])
    assert bits == 8 and colour in (2, 6) and interlace == 0, (bits, colour, interlace)
    channels = 3 if colour == 2 else 4
    at, idat = 8, b''
    while at < len(data):
        length, tag = struct.unpack('>I4s', data[at:at + 8])
        if tag == b'IDAT':
            idat += data[at + 8:at + 8 + length]
        at += 12 + length
    raw, stride, rows, previous = zlib.decompress(idat), width * channels, [], bytes(width * channels)
    for y in range(height):
        kind, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - channels] if i >= channels else 0
            b, c = previous[i], previous[i - channels] if i >= channels else 0
            if kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                predictor = a if pa <= pb and pa <= pc else b if pb <= pc else c
            else:
                predictor = [0, a, b, (a + b) // 2][kind]
            line[i] = (line[i] + predictor) & 0xFF
        rows.append([tuple(line[x * channels:(x + 1) * channels]) for x in range(width)])
        previous = line
    return width, height, rows
