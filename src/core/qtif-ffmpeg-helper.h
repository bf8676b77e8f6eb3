// SPDX-License-Identifier: LGPL-2.1-or-later
// The messages between the core and qtif-ffmpeg-helper, the process in
// which FFmpeg decodes. Both are built together, so the records are plain
// and unversioned. Every message is one packet of a SOCK_SEQPACKET socket.
#pragma once

#include <stdint.h>

// The helper's end of its control socket, on which requests arrive.
#define QTIF_HELPER_CONTROL_FD 3

enum : uint32_t {
    // Requests. Each carries the socket its reply goes to as its first
    // descriptor; a decode also carries the memfd that holds the image
    // description followed by the payload.
    QTIF_HELPER_NAME = 1,
    QTIF_HELPER_DECODE = 2,
    // Replies: the helper's first message on its control socket, a
    // finished request (a decode's with the memfd that holds the canvas's
    // rows, to be read before the reply socket is closed), or a failure in
    // words.
    QTIF_HELPER_READY = 16,
    QTIF_HELPER_DONE = 17,
    QTIF_HELPER_FAILED = 18,
};

struct QtifHelperRequest {
    uint32_t kind;
    uint32_t fourcc;
    uint64_t description_length;
    uint64_t payload_length;
    // The canvas: rows of rowstride bytes, the last one width pixels long.
    uint64_t rowstride;
    int32_t width;
    int32_t height;
    int32_t has_alpha;
    // What a decode may spend: address space beyond the helper's own,
    // processor time, and time by the clock, after which it is killed.
    uint32_t cpu_seconds;
    uint64_t memory_bytes;
    uint64_t wall_ms;
};

// A reply: its kind, then (for a name or a failure) text without its NUL.
struct QtifHelperReply {
    uint32_t kind;
    char text[1020];
};
