// SPDX-License-Identifier: LGPL-2.1-or-later
// A colour profile put into a PNG as the host's saver writes it.
#pragma once

#include <string>

#include "convert-output.h"

// The host's PNG saver refuses an RGB colour profile (2.42 hands it to
// libpng before the header that says the picture is RGB), so the profile
// goes in as an iCCP chunk of its own, right after the header.
struct PngWithProfile {
    Output *output;
    std::string chunk; // the iCCP chunk
    std::string head;  // the signature and the IHDR chunk, as they come
};

// The iCCP chunk for a profile in base64, as the host keeps it in the
// "icc-profile" option; "" when there is none to make.
std::string iccp_chunk(const gchar *base64);

// A saver's callback that writes the PNG in `data`, a PngWithProfile, with
// its chunk spliced in.
gboolean write_png_with_profile(const gchar *buffer, gsize count, GError **error, gpointer data);
