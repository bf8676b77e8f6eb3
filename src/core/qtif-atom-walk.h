// SPDX-License-Identifier: LGPL-2.1-or-later
// The walk over a file's atoms that every reader of the file takes, whether
// it reads a stream, a buffer or pieces of input.
#pragma once

#include "qtif-atoms.h"

// Payloads of the atoms before the image data that matter to the picture;
// each buffer is g_free'd, NULL until such an atom is read whole.
struct QtifKeptAtoms {
    guint8 *description;
    guint32 description_length;
    guint8 *icc_profile;
    guint32 icc_profile_length;
};

void qtif_kept_atoms_clear(QtifKeptAtoms *kept);
G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC(QtifKeptAtoms, qtif_kept_atoms_clear)

// Where the payload of this atom is to be kept, or NULL when it is stepped
// over (another tag, one already kept, or too large to be what it claims).
guint8 **qtif_kept_slot(QtifKeptAtoms *kept, const QtifAtomHeader *header, guint32 payload_length, guint32 **length);

// What the caller of the walk does with the atom whose header was judged.
enum QtifAtomAction {
    QTIF_ATOM_SKIP,       // step over the payload
    QTIF_ATOM_KEEP,       // read the payload into `keep`, then call qtif_atom_walk_kept()
    QTIF_ATOM_IMAGE_DATA, // the payload is the picture: the walk has found what it looks for
    QTIF_ATOM_FAILED,     // the error is set and the file is refused
};

// One judged atom.
struct QtifAtom {
    QtifAtomAction action;
    guint8 tag[4];
    guint64 offset; // of its header, from the first byte of the data
    guint32 length; // of its payload
    guint8 *keep;   // with QTIF_ATOM_KEEP: room for the payload, owned by the walk
};

// The walk's state, one per reading of a file; zero it with
// qtif_atom_walk_init(). The walk reads nothing itself: its caller reads
// each header (whole, or in pieces with qtif_atom_walk_collect()), has it
// judged, and reads, keeps or steps over the payload as it is told.
struct QtifAtomWalk {
    QtifKeptAtoms kept;    // the description and profile read so far
    guint64 offset;        // of the next header
    gint atoms_left;       // the budget of headers still to judge
    QtifAtomHeader header; // collected from pieces
    guint header_fill;
    guint8 *keeping; // the payload being kept, until qtif_atom_walk_kept()
    guint8 **keep_slot;
    guint32 *keep_length;
    guint32 keep_want;
};

void qtif_atom_walk_init(QtifAtomWalk *walk);
void qtif_atom_walk_clear(QtifAtomWalk *walk);
G_DEFINE_AUTO_CLEANUP_CLEAR_FUNC(QtifAtomWalk, qtif_atom_walk_clear)

// Spends one unit of the atom budget on the next header, before any byte of
// it is read: FALSE, with the no-image-data error, once the budget is spent.
gboolean qtif_atom_walk_charge(QtifAtomWalk *walk, GError **error);

// Takes header bytes from a piece of input, advancing `data` and `count`;
// TRUE once `walk->header` is whole. The next call starts a new header.
gboolean qtif_atom_walk_collect(QtifAtomWalk *walk, const guint8 **data, gsize *count);

// Judges a whole header by the size limit, the tag and the atoms worth
// keeping. The budget is not looked at: that is qtif_atom_walk_charge()'s.
QtifAtomAction qtif_atom_walk_judge(QtifAtomWalk *walk, const QtifAtomHeader *header, QtifAtom *atom, GError **error);

// The kept payload has been read, `got` bytes of it: fewer than its length
// means the data ended inside it, which is FALSE with qtif_atom_walk_ended()'s
// error.
gboolean qtif_atom_walk_kept(QtifAtomWalk *walk, gsize got, GError **error);

// The error of data that ends before any image data, where the walk stands:
// inside a header, or after an atom (its payload cut or not) with budget to
// read another, no header; after the last atom the budget allows, the
// budget's error, as a reader that steps over that atom finds.
void qtif_atom_walk_ended(const QtifAtomWalk *walk, GError **error);
