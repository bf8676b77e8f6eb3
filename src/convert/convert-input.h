// SPDX-License-Identifier: LGPL-2.1-or-later
// Reading an input: its bytes, the format the host sees in them, and, for a
// QTIF file, what its atoms hold.
#pragma once

#include <string>

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "convert.h"

// The input's bytes: a regular file read in place; standard input, a pipe or
// a device read whole, since they can be read only once.
struct Source {
    int fd = -1;
    std::string data;
    bool in_memory = false;
    guint64 size = 0;

    Source() = default;
    Source(const Source &) = delete;
    Source &operator=(const Source &) = delete;
    ~Source();

    // Bytes read at `offset`, short at the end; -1 with errno on an error.
    gssize read_at(guint64 offset, void *buffer, gsize length) const;
};

// Opens `path`, "-" for standard input. FALSE with the errno in *error when
// it cannot be read; EISDIR for a folder.
bool source_open(Source *source, const std::string &path, int *error);

// The whole picture as the host loads it: by name from a file, from the
// bytes read where they could be read only once.
GdkPixbuf *load_picture(const std::string &path, const Source &source, GError **error);

// What the host makes of a picture from its first bytes, as far as its size.
struct Probe {
    GdkPixbufFormat *format = nullptr;
    gint width = 0;
    gint height = 0;
    std::string error; // why there is no size, when the host says
};
Probe probe_picture(const Source &source, guint64 offset, guint64 length);

std::string format_name(GdkPixbufFormat *format);
// The format that the host picks for these first bytes of a file, as its own
// loaders do; `name` may be NULL.
GdkPixbufFormat *recognise(const char *name, const guint8 *data, gsize length);
std::string fourcc_text(guint32 codec);
// "'rle ' (Animation)", or the code alone where it has no common name.
std::string codec_label(guint32 codec);

// What is known of an input once its first bytes and atoms are read.
struct Reading {
    Source source;
    GdkPixbufFormat *format = nullptr;
    bool qtif = false;
    bool has_codec = false;
    guint32 codec = 0;
    bool has_image_data = false;
    guint64 payload_offset = 0;
    guint32 payload_length = 0;
    std::string no_image_data; // why not, when there is none
    GdkPixbufFormat *payload_format = nullptr;

    // The bytes of the image data past the end of the file.
    guint64 missing() const;
};

// Opens the input and reads what the decision needs. FALSE, with the
// outcome in *result, when the input is not to be converted.
gboolean read_input(const Task &task, const Settings &settings, Reading *r, Result *result);
