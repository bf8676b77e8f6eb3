// SPDX-License-Identifier: LGPL-2.1-or-later
// The narrow interface between the module and the FFmpeg bridge, a shared
// object of its own that the module loads on first need: plain C types only,
// so that either side can be rebuilt alone.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Raised whenever a member changes meaning; the module refuses a bridge
// that reports another.
#define QTIF_FFMPEG_INTERFACE_VERSION 1u

// 8-bit RGB, or RGBA when has_alpha, as the core's canvas holds it.
struct QtifFfmpegCanvas {
    uint8_t *pixels;
    size_t rowstride;
    int width;
    int height;
    int has_alpha;
};

struct QtifFfmpegBridge {
    unsigned interface_version;
    // FFmpeg's name of the video decoder for a QuickTime code (big-endian,
    // as the description holds it), or NULL when FFmpeg has none or the
    // format is one the host's own decoders read.
    const char *(*decoder_name)(uint32_t fourcc);
    // Decodes one picture from its image description and payload into the
    // canvas, whose size is the description's. NULL on success, else the
    // reason in words, to be released with free().
    char *(*decode)(const uint8_t *description, size_t description_length, const uint8_t *payload,
                    size_t payload_length, const QtifFfmpegCanvas *canvas);
};

#define QTIF_FFMPEG_ENTRY "qtif_ffmpeg_bridge"
extern "C" typedef const QtifFfmpegBridge *(*QtifFfmpegEntry)(void);
