// SPDX-License-Identifier: LGPL-2.1-or-later
// The signatures of the formats a payload may be in.
#include "qtif-signatures.h"

#include <string.h>

#include "qtif-atoms.h"

// Tells a payload's format from its first bytes alone, by comparing them with fixed signatures.
// Each comparison is preceded by a length check, so a short or empty payload matches nothing and
// is not read past its end.
static bool qtif_starts_with(const guint8 *head, gsize length, const char *signature, gsize n)
{
    return length >= n && memcmp(head, signature, n) == 0;
}

QtifEmbeddedFormat qtif_embedded_format(const guint8 *head, gsize length)
{
    if (qtif_starts_with(head, length, "\x89PNG\r\n\x1a\n", 8))
        return QTIF_EMBEDDED_PNG;
    if (qtif_starts_with(head, length, "\xff\xd8\xff", 3))
        return QTIF_EMBEDDED_JPEG;
    if (qtif_starts_with(head, length, "GIF87a", 6) || qtif_starts_with(head, length, "GIF89a", 6))
        return QTIF_EMBEDDED_GIF;
    // The lengths are passed by hand because these signatures hold a NUL, where strlen would stop.
    if (qtif_starts_with(head, length, "II*\0", 4) || qtif_starts_with(head, length, "MM\0*", 4))
        return QTIF_EMBEDDED_TIFF;
    // "BM" alone is too weak; the header size that follows the file header
    // names one of the BMP versions.
    if (qtif_starts_with(head, length, "BM", 2) && length >= 18) {
        // Little-endian, from bytes 14 to 17, hence the 18 above: 28 00 00 00 gives 40. The cast
        // keeps a top byte of 0x80 or more from overflowing int.
        const guint32 info_size = head[14] | (head[15] << 8) | (head[16] << 16) | (guint32(head[17]) << 24);
        static const guint32 known_sizes[] = {12, 40, 52, 56, 64, 108, 124};
        for (guint32 known : known_sizes)
            if (info_size == known)
                return QTIF_EMBEDDED_BMP;
    }
    return QTIF_EMBEDDED_NONE;
}

const gchar *qtif_embedded_format_name(QtifEmbeddedFormat format)
{
    // Indexed by the enum's value, so the order must follow QtifEmbeddedFormat: GIF is 3, "gif".
    static const gchar *const names[] = {nullptr, "png", "jpeg", "gif", "tiff", "bmp"};
    return names[format];
}

bool qtif_is_qtif_file(const guint8 *head, gsize length)
{
    // The tag lies at bytes 4 to 7, after the atom's size, which is not examined here.
    return length >= sizeof(QtifAtomHeader) &&
           (memcmp(head + 4, QTIF_TAG_IMAGE_DATA, 4) == 0 || memcmp(head + 4, QTIF_TAG_IMAGE_DESCRIPTION, 4) == 0);
}
