// SPDX-License-Identifier: LGPL-2.1-or-later
// A picture that the module draws itself from a QuickTime codec's payload,
// fed in pieces of any size by either reading path.
#pragma once

#include "qtif-codec.h"
