# SPDX-License-Identifier: LGPL-2.1-or-later
"""QTIF files for the Python test scripts and benchmarks. A script puts this
folder on its path and imports it:

    sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), 'support'))
    import qtif

Tags and codecs are bytes (b'idat', b'png ')."""
import struct


def atom(tag, payload, size=None):
    """An atom; `size` is what its size word says, whatever the payload holds."""
    return struct.pack('>I', len(payload) + 8 if size is None else size) + tag + payload


def atoms(data):
    """The (tag, payload) of each atom, in order, up to the first that does
    not fit."""
    at, found = 0, []
    while at + 8 <= len(data):
        size, tag = struct.unpack('>I4s', data[at:at + 8])
        if size < 8 or at + size > len(data):
            break
        found.append((tag, data[at + 8:at + size]))
        at += size
    return found


def description(codec, width, height, data_size, depth=24, table=b'', compressor=b'', dpi=72, extensions=b''):
    """An image description as an 'idsc' atom carries it; with `table`, the
    colour table that follows it in place of the default one; `extensions`
    are the atoms after it."""
    fixed = (codec + bytes(4) + struct.pack('>HHHHIII', 0, 0, 0, 0, 0, 0, 512) +
             struct.pack('>HHIIIH', width, height, dpi << 16, dpi << 16, data_size, 1) +
             bytes([len(compressor)]) + compressor.ljust(31, b'\0') + struct.pack('>Hh', depth, 0 if table else -1))
    return struct.pack('>I', 4 + len(fixed) + len(table) + len(extensions)) + fixed + table + extensions


def colour_table(colours):
    """A description's colour table of (red, green, blue) entries, 8 bits each."""
    return struct.pack('>IHH', 0, 0, len(colours) - 1) + b''.join(
        struct.pack('>HHHH', i, r * 257, g * 257, b * 257) for i, (r, g, b) in enumerate(colours))


def file(codec, width, height, data, depth=24):
    """The common layout: an image description, then the image data."""
    return atom(b'idsc', description(codec, width, height, len(data), depth)) + atom(b'idat', data)


def in_layout(codec, width, height, data, layout, padding=40):
    """The picture in one of three layouts: 0, the common one; 1, the image
    data alone; 2, the common one behind a 'free' atom of `padding` bytes."""
    idsc, idat = atom(b'idsc', description(codec, width, height, len(data))), atom(b'idat', data)
    return [idsc + idat, idat, atom(b'free', bytes(padding)) + idsc + idat][layout]


def raw_rows(rows):
    """A 24-bit 'raw ' payload from rows of (red, green, blue), each row
    padded to an even length."""
    out = b''
    for row in rows:
        line = b''.join(bytes(p) for p in row)
        out += line + b'\xa5' * (len(line) % 2)
    return out
