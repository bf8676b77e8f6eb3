// SPDX-License-Identifier: LGPL-2.1-or-later
// The walk over a file's atoms that every reader of the file takes.
#include "qtif-atom-walk.h"

#include <string.h>

#include "qtif-description.h"
#include "qtif-i18n.h"

// Guides a reader through a file's atoms while leaving the reading to the caller. For each atom
// the caller charges the budget, supplies the header and has it judged, then steps over the
// payload, fills the buffer it is given and confirms with qtif_atom_walk_kept, or stops at the
// image data. QtifAtomWalk carries the state between these calls, so a kept payload must be
// confirmed before the next header is judged.
void qtif_kept_atoms_clear(QtifKeptAtoms *kept)
{
    g_clear_pointer(&kept->description, g_free);
    g_clear_pointer(&kept->icc_profile, g_free);
    kept->description_length = kept->icc_profile_length = 0;
}

// The first usable atom of each kind wins, since a filled slot is not offered again. *length is
// set only when a slot is returned.
guint8 **qtif_kept_slot(QtifKeptAtoms *kept, const QtifAtomHeader *header, guint32 payload_length, guint32 **length)
{
    // A description too short to name its codec says nothing.
    if (memcmp(header->tag, QTIF_TAG_IMAGE_DESCRIPTION, 4) == 0 && kept->description == nullptr &&
        payload_length >= 8 && payload_length <= QTIF_DESCRIPTION_MAX) {
        *length = &kept->description_length;
        return &kept->description;
    }
    if (memcmp(header->tag, QTIF_TAG_ICC_PROFILE, 4) == 0 && kept->icc_profile == nullptr && payload_length > 0 &&
        payload_length <= QTIF_ICC_PROFILE_MAX) {
        *length = &kept->icc_profile_length;
        return &kept->icc_profile;
    }
    return nullptr;
}

void qtif_atom_walk_init(QtifAtomWalk *walk)
{
    *walk = {};
    walk->atoms_left = QTIF_ATOM_BUDGET;
}

void qtif_atom_walk_clear(QtifAtomWalk *walk)
{
    qtif_kept_atoms_clear(&walk->kept);
    g_clear_pointer(&walk->keeping, g_free);
}

gboolean qtif_atom_walk_charge(QtifAtomWalk *walk, GError **error)
{
    if (walk->atoms_left <= 0) {
        qtif_set_no_image_data(error);
        return FALSE;
    }
    walk->atoms_left--;
    return TRUE;
}

gboolean qtif_atom_walk_collect(QtifAtomWalk *walk, const guint8 **data, gsize *count)
{
    // Takes no more than the header still lacks, so one split over several pieces is joined and
    // payload bytes stay in the input.
    const gsize n = MIN(sizeof walk->header - walk->header_fill, *count);
    memcpy(reinterpret_cast<guint8 *>(&walk->header) + walk->header_fill, *data, n);
    walk->header_fill += guint(n);
    *data += n;
    *count -= n;
    if (walk->header_fill < sizeof walk->header)
        return FALSE;
    // The header's bytes stay until the next call overwrites them, so it is judged before more is
    // collected.
    walk->header_fill = 0;
    return TRUE;
}

QtifAtomAction qtif_atom_walk_judge(QtifAtomWalk *walk, const QtifAtomHeader *header, QtifAtom *atom, GError **error)
{
    *atom = {};
    memcpy(atom->tag, header->tag, sizeof atom->tag);
    atom->offset = walk->offset;
    atom->length = qtif_atom_payload_length(header);
    atom->action = QTIF_ATOM_FAILED;
    if (!qtif_atom_within_limit(atom->length, error))
        return atom->action;
    // Moves to the next header before the payload is read; the cast keeps the sum in 64 bits.
    walk->offset += sizeof *header + guint64(atom->length);
    if (qtif_atom_is_image_data(header))
        return atom->action = QTIF_ATOM_IMAGE_DATA;

    guint32 *length = nullptr;
    guint8 **slot = qtif_kept_slot(&walk->kept, header, atom->length, &length);
    if (slot == nullptr)
        return atom->action = QTIF_ATOM_SKIP;
    g_clear_pointer(&walk->keeping, g_free);
    walk->keeping = static_cast<guint8 *>(g_try_malloc(atom->length));
    // The slot rules exclude empty payloads, so NULL here does mean that memory ran out.
    if (walk->keeping == nullptr) {
        g_set_error_literal(error, QTIF_ERROR, QTIF_ERROR_INSUFFICIENT_MEMORY,
                            _("Not enough memory to load QTIF atom"));
        return atom->action;
    }
    walk->keep_slot = slot;
    walk->keep_length = length;
    walk->keep_want = atom->length;
    atom->keep = walk->keeping;
    return atom->action = QTIF_ATOM_KEEP;
}

gboolean qtif_atom_walk_kept(QtifAtomWalk *walk, gsize got, GError **error)
{
    // With 40 of 86 bytes read, the partial payload is dropped and its slot stays empty.
    if (got < walk->keep_want) {
        g_clear_pointer(&walk->keeping, g_free);
        qtif_atom_walk_ended(walk, error);
        return FALSE;
    }
    *walk->keep_slot = g_steal_pointer(&walk->keeping);
    *walk->keep_length = walk->keep_want;
    return TRUE;
}

void qtif_atom_walk_ended(const QtifAtomWalk *walk, GError **error)
{
    // A partly collected header means the data was cut, even when it was the last one the budget
    // allowed.
    if (walk->header_fill == 0 && walk->atoms_left <= 0)
        qtif_set_no_image_data(error);
    else
        qtif_set_no_header(error);
}
