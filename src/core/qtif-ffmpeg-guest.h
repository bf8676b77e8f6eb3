// SPDX-License-Identifier: LGPL-2.1-or-later
// FFmpeg as a guest: the bridge's calls answered by qtif-ffmpeg-helper, a
// sandboxed process that the core starts on first need and keeps for the
// process's life.
#pragma once

#include "qtif-ffmpeg-interface.h"

// The bridge at bridge_path as run by the helper, or NULL when the helper
// or the bridge is not installed.
const QtifFfmpegBridge *qtif_ffmpeg_guest(const char *bridge_path);
