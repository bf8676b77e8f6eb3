# SPDX-License-Identifier: LGPL-2.1-or-later
"""PNG files and colour profiles for the Python test scripts, which put this
folder on their path as for qtif.py: pictures of 8 or 16 bits a channel, with
the colour chunks (cICP, iCCP) that a writer may give them."""
import struct
import zlib


def chunk(tag, data):
    return struct.pack('>I', len(data)) + tag + data + struct.pack('>I', zlib.crc32(tag + data))


def png(width, height, depth=8, channels=3, icc=None, cicp=None):
    """A gradient in every channel, different in each; `channels` is 1 (grey),
    2 (grey and alpha), 3 (RGB) or 4 (RGBA); `cicp` is (primaries, transfer,
    matrix, full range)."""
    colour_type = {1: 0, 2: 4, 3: 2, 4: 6}[channels]
    top = (1 << depth) - 1
    rows = b''
    for y in range(height):
        values = []
        for x in range(width):
            for c in range(channels):
                values.append((x * (c + 3) * 977 + y * (7 - c) * 4099 + c * 10007) * top // 60000 % (top + 1))
        rows += b'\0' + (struct.pack(f'>{len(values)}H', *values) if depth == 16 else bytes(values))
    out = b'\x89PNG\r\n\x1a\n' + chunk(b'IHDR', struct.pack('>IIBBBBB', width, height, depth, colour_type, 0, 0, 0))
    if cicp is not None:
        out += chunk(b'cICP', bytes(cicp))
    if icc is not None:
        out += chunk(b'iCCP', b'profile\0\0' + zlib.compress(icc))
    return out + chunk(b'IDAT', zlib.compress(rows)) + chunk(b'IEND', b'')


def padded(picture, length):
    """The picture grown to `length` bytes by a text chunk after its header."""
    text = b'Comment\0' + b'x' * (length - len(picture) - 12 - 8)
    return picture[:33] + chunk(b'tEXt', text) + picture[33:]


def s15(value):
    return struct.pack('>i', round(value * 65536))


def icc_profile(gamma, red=None, green=None, blue=None, white=(0.9642, 1.0, 0.8249)):
    """An RGB display profile of primaries (XYZ, adapted to D50) and one
    gamma for all three curves; without primaries, a grey one."""
    def xyz(v):
        return b'XYZ ' + bytes(4) + b''.join(s15(c) for c in v)

    curve = b'curv' + bytes(4) + struct.pack('>I', 1) + struct.pack('>H', round(gamma * 256)) + b'\0\0'
    text = b'test profile\0'
    desc = b'desc' + bytes(4) + struct.pack('>I', len(text)) + text + bytes(4 + 4 + 2 + 1 + 67)
    tags = [(b'desc', desc), (b'wtpt', xyz(white)), (b'cprt', b'text' + bytes(4) + b'none\0\0\0\0')]
    if red is None:
        tags.append((b'kTRC', curve))
    else:
        tags += [(b'rXYZ', xyz(red)), (b'gXYZ', xyz(green)), (b'bXYZ', xyz(blue)), (b'rTRC', curve),
                 (b'gTRC', curve), (b'bTRC', curve)]
    at, table, body = 128 + 4 + 12 * len(tags), b'', b''
    for tag, data in tags:
        data = data + bytes(-len(data) % 4)
        table += tag + struct.pack('>II', at + len(body), len(data))
        body += data
    size = at + len(body)
    header = (struct.pack('>I', size) + b'lcms' + struct.pack('>I', 0x02100000) + b'mntr' +
              (b'GRAY' if red is None else b'RGB ') + b'XYZ ' + bytes(12) +
              b'acsp' + b'APPL' + bytes(4) + bytes(8) + bytes(8) + struct.pack('>I', 0) +
              s15(0.9642) + s15(1.0) + s15(0.8249) + bytes(4))
    return header.ljust(128, b'\0') + struct.pack('>I', len(tags)) + table + body
