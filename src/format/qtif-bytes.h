// SPDX-License-Identifier: LGPL-2.1-or-later
// Big-endian fields, and a reader that refuses to read past the end of its
// bytes: every multi-byte value in a QTIF file is big-endian.
#pragma once

#include <glib.h>

// Fields at a place the caller has already checked.
inline guint qtif_be16(const guint8 *p)
{
    return (guint(p[0]) << 8) | p[1];
}

inline guint32 qtif_be24(const guint8 *p)
{
    return (guint32(p[0]) << 16) | (guint32(p[1]) << 8) | p[2];
}

inline guint32 qtif_be32(const guint8 *p)
{
    return (guint32(p[0]) << 24) | qtif_be24(p + 1);
}

// Bytes read front to back. A read that would pass the end fails and leaves
// the reader where it was, so one test at each read is every bounds check.
struct QtifReader {
    const guint8 *p;
    const guint8 *end;

    gsize left() const { return gsize(end - p); }

    bool byte(guint *v)
    {
        if (p == end)
            return false;
        *v = *p++;
        return true;
    }

    bool be16(guint *v)
    {
        if (left() < 2)
            return false;
        *v = qtif_be16(p);
        p += 2;
        return true;
    }

    bool be32(guint32 *v)
    {
        if (left() < 4)
            return false;
        *v = qtif_be32(p);
        p += 4;
        return true;
    }

    // The next `n` bytes where they lie, or NULL when fewer are left.
    const guint8 *take(gsize n)
    {
        if (left() < n)
            return nullptr;
        const guint8 *at = p;
        p += n;
        return at;
    }
};
