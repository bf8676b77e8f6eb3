// SPDX-License-Identifier: LGPL-2.1-or-later
// The `load` slot's reading of a whole file.
#pragma once

#include <stdio.h>

#include <gdk-pixbuf/gdk-pixbuf.h>

// The decoded picture of the first image-data atom.
GdkPixbuf *qtif_load_whole(FILE *f, GError **error);
