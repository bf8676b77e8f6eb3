// SPDX-License-Identifier: LGPL-2.1-or-later
// The atom walk over a source that is read in order.
#include "qtif-reader.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "qtif-description.h"
#include "qtif-i18n.h"

void qtif_reading_clear(QtifReading *reading)
{
    // The kept atoms go first, because the reset below overwrites the pointers to them.
    qtif_kept_atoms_clear(&reading->kept);
    *reading = {};
}

void qtif_set_read_error(GError **error, int errsv)
{
    g_set_error(error, QTIF_ERROR, QTIF_ERROR_CORRUPT_IMAGE, _("File error when reading QTIF atom: %s"),
                g_strerror(errsv));
}

void qtif_set_no_read_buffer(GError **error, gsize bytes)
{
    // The plural form is chosen by the real count, but the printed number is capped to fit %d: a
    // request of 3 GiB shows as 2147483647.
    g_set_error(error, QTIF_ERROR, QTIF_ERROR_INSUFFICIENT_MEMORY,
                qtif_ngettext("Failed to allocate %d byte for file read buffer",
                              "Failed to allocate %d bytes for file read buffer", bytes),
                gint(MIN(bytes, gsize(G_MAXINT))));
}

static gboolean qtif_source_skip(const QtifSource *source, guint32 count, GError **error)
{
    if (source->skip != nullptr)
        return source->skip(source->data, count, error);
    // Without a skip function the bytes are read in pieces and dropped: 10000 bytes go as 4096,
    // 4096 and 1808.
    guint8 chunk[4096];
    while (count > 0) {
        gsize got = 0;
        if (!source->read(source->data, chunk, MIN(gsize(count), sizeof chunk), &got, error))
            return FALSE;
        if (got == 0)
            break; // the next header finds the end
        count -= guint32(got);
    }
    return TRUE;
}

gboolean qtif_read_atoms(const QtifSource *source, QtifReading *reading, GError **error)
{
    g_auto(QtifAtomWalk) walk = {};
    qtif_atom_walk_init(&walk);
    gboolean found = FALSE;
    // Each header is charged to the walk's budget before it is read. `found` is tested first, so
    // nothing more is charged once the image data is reached.
    while (!found && qtif_atom_walk_charge(&walk, error)) {
        QtifAtomHeader header;
        // The source's own error is not collected, which leaves `error` unset for
        // qtif_set_no_header() to fill.
        gsize got = 0;
        // The end of the data and a failing source alike.
        if (!source->read(source->data, reinterpret_cast<guint8 *>(&header), sizeof header, &got, nullptr) ||
            got < sizeof header) {
            qtif_set_no_header(error);
            break;
        }
        QtifAtom atom;
        const QtifAtomAction action = qtif_atom_walk_judge(&walk, &header, &atom, error);
        if (action == QTIF_ATOM_FAILED)
            break;
        if (action == QTIF_ATOM_IMAGE_DATA) {
            reading->payload_offset = atom.offset + sizeof header;
            reading->payload_length = atom.length;
            // Asked only now, with the header already consumed, so the count starts at the
            // payload's first byte.
            const guint64 left = source->left != nullptr ? source->left(source->data) : QTIF_BYTES_UNKNOWN;
            // Bytes after the atom don't count: with 500 left of an 800-byte payload this is 500,
            // with 2000 left it is 800. Unknown is passed on as it is, since MIN would turn that
            // largest value into a claim that the whole payload is there.
            reading->held = left == QTIF_BYTES_UNKNOWN ? left : MIN(left, guint64(atom.length));
            found = TRUE;
        } else if (action == QTIF_ATOM_KEEP) {
            if (!source->read(source->data, atom.keep, atom.length, &got, error))
                break;
            // The codec is taken from the bytes that came, before the walk judges them below, so a
            // failure there still leaves it in `reading`.
            if (memcmp(atom.tag, QTIF_TAG_IMAGE_DESCRIPTION, 4) == 0)
                reading->has_codec = qtif_description_codec(atom.keep, got, &reading->codec);
            if (!qtif_atom_walk_kept(&walk, got, error))
                break;
        } else if (!qtif_source_skip(source, atom.length, error)) {
            break;
        }
    }
    // Success and failure both end here. The atoms move to `reading`, and the walk's own record is
    // emptied so that its automatic cleanup doesn't free what the caller now holds.
    qtif_kept_atoms_clear(&reading->kept);
    reading->kept = walk.kept;
    walk.kept = {};
    return found;
}

gboolean qtif_stream_read(FILE *f, guint8 *buffer, gsize want, gsize *got, GError **error)
{
    *got = fread(buffer, 1, want, f);
    // A short count without a stream error is the end of the file, which counts as success; the
    // caller sees it in `got`.
    if (*got == want || !ferror(f))
        return TRUE;
    qtif_set_read_error(error, errno);
    return FALSE;
}

static gboolean qtif_file_read(gpointer data, guint8 *buffer, gsize want, gsize *got, GError **error)
{
    return qtif_stream_read(static_cast<FILE *>(data), buffer, want, got, error);
}

static gboolean qtif_file_skip(gpointer data, guint32 count, GError **error)
{
    // Seeking past the end of a regular file succeeds, so a skip that is too long shows up only
    // when the next header is read.
    if (fseek(static_cast<FILE *>(data), long(count), SEEK_CUR) == 0)
        return TRUE;
    g_set_error(error, QTIF_ERROR, QTIF_ERROR_CORRUPT_IMAGE,
                qtif_ngettext("Failed to skip the next %d byte with seek().",
                              "Failed to skip the next %d bytes with seek().", count),
                gint(count));
    return FALSE;
}

// What a regular file still holds past the stream's position; other streams
// cannot tell.
static guint64 qtif_file_left(gpointer data)
{
    FILE *f = static_cast<FILE *>(data);
    struct stat st;
    const int fd = fileno(f);
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return QTIF_BYTES_UNKNOWN;
    // ftell() gives the position the reader has reached; the descriptor's own offset can be ahead
    // of it by what stdio has buffered.
    const long at = ftell(f);
    if (at < 0)
        return QTIF_BYTES_UNKNOWN;
    // A skip may have gone past the end: in a file of 1000 bytes, position 400 leaves 600 and
    // position 1200 leaves 0, where an unsigned difference would wrap.
    return st.st_size > at ? guint64(st.st_size - at) : 0;
}

gboolean qtif_read_stream(FILE *f, QtifReading *reading, GError **error)
{
    const QtifSource source = {qtif_file_read, qtif_file_skip, qtif_file_left, f};
    return qtif_read_atoms(&source, reading, error);
}

namespace
{
struct QtifMemory {
    const guint8 *data;
    gsize length;
    gsize at; // may lie past the end, after a skip
};
} // namespace

static gboolean qtif_memory_read(gpointer data, guint8 *buffer, gsize want, gsize *got, GError **)
{
    auto *m = static_cast<QtifMemory *>(data);
    *got = m->at < m->length ? MIN(want, m->length - m->at) : 0;
    // With nothing to copy, `at` may be past the end, so no pointer is formed from it.
    if (*got > 0)
        memcpy(buffer, m->data + m->at, *got);
    m->at += *got;
    return TRUE;
}

static gboolean qtif_memory_skip(gpointer data, guint32 count, GError **)
{
    // The position isn't held to the length; reading and counting what is left both compare the
    // two before they subtract.
    static_cast<QtifMemory *>(data)->at += count;
    return TRUE;
}

static guint64 qtif_memory_left(gpointer data)
{
    const auto *m = static_cast<const QtifMemory *>(data);
    return m->at < m->length ? m->length - m->at : 0;
}

gboolean qtif_read_memory(const guint8 *data, gsize length, QtifReading *reading, GError **error)
{
    // The cursor lives on the stack for this one call. Kept atoms are copied out of `data` as they
    // are read, so `reading` doesn't point into it.
    QtifMemory memory = {data, length, 0};
    const QtifSource source = {qtif_memory_read, qtif_memory_skip, qtif_memory_left, &memory};
    return qtif_read_atoms(&source, reading, error);
}
