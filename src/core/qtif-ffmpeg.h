// SPDX-License-Identifier: LGPL-2.1-or-later
// The module's side of the FFmpeg bridge: loads the bridge on first need
// and offers its decoders as one more codec of the module's own kind.
#pragma once

#include "qtif-codec.h"

// Where FFmpeg decodes: in qtif-ffmpeg-helper, a sandboxed process of its
// own, unless the host is a sandbox itself (glycin's loader) or wants the
// decoders in reach (the fuzz targets). Either may be set at any time; the
// next picture goes there.
enum QtifFfmpegPlace { QTIF_FFMPEG_IN_HELPER, QTIF_FFMPEG_IN_PROCESS };
void qtif_ffmpeg_set_place(QtifFfmpegPlace place);

// FFmpeg's name of the decoder that would draw this codec's pictures, or
// NULL when the bridge is not built, cannot be loaded, or has none. Loads
// the bridge the first time it is asked about a code the host does not read.
const gchar *qtif_ffmpeg_decoder_name(guint32 fourcc);

// Draws any codec that qtif_ffmpeg_decoder_name() names.
extern const QtifCodec qtif_codec_ffmpeg;
