// SPDX-License-Identifier: LGPL-2.1-or-later
// The refusal of a picture beyond a host's limits, worded once for the
// embedded pictures' readers and the hosts.
#include "qtif-limits.h"

#include "qtif-error.h"
#include "qtif-i18n.h"

void qtif_set_too_large(GError **error, guint32 width, guint32 height, const QtifLimits *limits)
{
    g_set_error(error, QTIF_ERROR, QTIF_ERROR_INSUFFICIENT_MEMORY,
                _("The %u by %u QTIF image exceeds the limit of %u by %u"), width, height, limits->max_width,
                limits->max_height);
}
