// SPDX-License-Identifier: LGPL-2.1-or-later
// --extract: a QTIF file's picture written out byte for byte.
#pragma once

#include "convert-input.h"

// Whether the picture can be written out as it is stored. FALSE, with the
// outcome in *result, when it cannot: there is none, it is cut short, or its
// codec has no file format of its own.
gboolean extractable(const Reading &r, Result *result);
void extract(const Task &task, const Settings &settings, const Reading &r, Result *result);
