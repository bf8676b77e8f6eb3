// SPDX-License-Identifier: LGPL-2.1-or-later
// --info: a QTIF file's atoms, its image description and what the host makes
// of its picture, for files that will not load.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <gio/gio.h>

#include "convert-report.h"
#include "convert.h"
#include "ffmpeg/qtif-ffmpeg.h"
#include "qtif-codec.h"
#include "qtif-atoms.h"

namespace
{

// Keeps a tag on one line inside double quotes. A byte that is not printable ASCII, and the quote
// and backslash themselves, come out as \x and two hex digits, so the bytes 'a', 'b', 0x00, '"'
// print as ab\x00\x22 and cannot be mistaken for literal text.
std::string printable_tag(const guint8 tag[4])
{
    std::string out;
    for (int i = 0; i < 4; i++) {
        if (g_ascii_isprint(tag[i]) && tag[i] != '"' && tag[i] != '\\') {
            out += char(tag[i]);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", tag[i]);
            out += hex;
        }
    }
    return out;
}

// Runs inside gdk_pixbuf_loader_write or close once the header gives the dimensions. The data
// pointer is the caller's two-int array, and a width other than 0 there is what stops the read
// loop.
void on_size_prepared(GdkPixbufLoader *, gint width, gint height, gpointer data)
{
    auto *size = static_cast<int *>(data);
    size[0] = width;
    size[1] = height;
}

// What the host makes of a picture's first bytes: its format and size.
void describe_picture(FILE *f, guint32 length)
{
    // A loader has to be closed before its last reference goes, so both branches below close it.
    g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new();
    int size[2] = {0, 0};
    g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), size);
    g_autoptr(GError) error = nullptr;
    guint8 buffer[QTIF_READ_CHUNK];
    // Stops as soon as the size is known, so a large picture is not read or decoded in full. The
    // read is capped at what is left of the atom, which keeps the following atom's bytes away from
    // the loader.
    for (guint32 left = length; left > 0 && size[0] == 0 && error == nullptr;) {
        const gsize n = fread(buffer, 1, MIN(gsize(left), sizeof buffer), f);
        if (n == 0 || !gdk_pixbuf_loader_write(loader, buffer, n, &error))
            break;
        left -= guint32(n);
    }
    GdkPixbufFormat *format = gdk_pixbuf_loader_get_format(loader);
    // With no size and no error yet, closing makes the loader judge the little it has, and its
    // error is worth printing. Otherwise the data was cut off on purpose or an error is already
    // held, so the complaint about an incomplete picture is dropped.
    if (error == nullptr && size[0] == 0)
        gdk_pixbuf_loader_close(loader, &error);
    else
        gdk_pixbuf_loader_close(loader, nullptr);
    // Very short data may be identified only during the close, hence the second query.
    format = format ? format : gdk_pixbuf_loader_get_format(loader);
    if (format != nullptr && size[0] > 0) {
        g_autofree gchar *name = gdk_pixbuf_format_get_name(format);
        std::printf("  picture: %s, %dx%d\n", name, size[0], size[1]);
    } else {
        std::printf("  picture: not one the host reads (%s)\n", error ? error->message : "no data");
    }
}

std::string depth_text(guint16 depth)
{
    // The bare number is the fallback for a depth with no known meaning. For the indexed depths
    // the colour count is a shift: 8 gives "8 (256 colours, indexed)".
    std::string text = std::to_string(depth);
    if (depth == 33 || depth == 34 || depth == 36 || depth == 40)
        return text + " (" + std::to_string(qtif_depth_bits(depth)) + "-bit greyscale)";
    switch (depth) {
    case 1:
    case 2:
    case 4:
    case 8:
        return text + " (" + std::to_string(1u << depth) + " colours, indexed)";
    case 16:
        return text + " (RGB 5-5-5)";
    case 24:
        return text + " (RGB)";
    case 32:
        return text + " (ARGB)";
    default:
        return text;
    }
}

std::string resolution_text(guint32 fixed)
{
    char text[32];
    // The value is 16.16 fixed point: 0x00480000 is 4718592, and divided by 65536 prints as 72.
    // Gamma goes through here too, so 0x00018000 prints as 1.5.
    std::snprintf(text, sizeof text, "%g", fixed / 65536.0);
    return text;
}

// The fields of the image description that the module reads.
void describe_description(const guint8 *payload, gsize length)
{
    guint32 codec = 0;
    // The codec is read ahead of the full parse, so that a description the parser rejects still
    // shows which codec it names.
    if (!qtif_description_codec(payload, length, &codec)) {
        std::printf("    description: too short to name a codec\n");
        return;
    }
    gchar code[5];
    qtif_fourcc_text(codec, code);
    const gchar *name = qtif_codec_common_name(codec);
    // Who draws it: the module, FFmpeg's decoder, or the host's for the
    // format its payload shows.
    const gchar *ffmpeg = qtif_codec_find(codec) ? nullptr : qtif_ffmpeg_decoder_name(codec);
    // The module's own decoder takes precedence: ffmpeg stays null for a codec it has. The
    // explicit std::string gives the conditional's branches a common type.
    const std::string who = qtif_codec_find(codec) ? "which the module decodes itself"
                            : ffmpeg               ? std::string("which FFmpeg's ") + ffmpeg + " decoder draws"
                                                   : "which the module leaves to the host";
    std::printf("    codec: \"%s\"%s%s%s, %s\n", code, name ? " (" : "", name ? name : "", name ? ")" : "",
                who.c_str());
    QtifImageDescription d;
    g_autoptr(GError) error = nullptr;
    if (!qtif_description_parse(payload, length, &d, &error)) {
        std::printf("    description: %s\n", error->message);
        return;
    }
    std::printf("    size: %dx%d, depth %s\n", d.width, d.height, depth_text(d.depth).c_str());
    // The file's own table is tested first, whatever the depth. Without one, indexed and greyscale
    // depths fall back to a default table, while 16, 24 and 32 have none.
    if (d.own_table_entries > 0)
        std::printf("    colour table: its own, %u entries\n", d.own_table_entries);
    else if (d.depth <= 8 || d.depth > 32)
        std::printf("    colour table: the default one for the depth\n");
    else
        std::printf("    colour table: none\n");
    std::printf("    resolution: %sx%s dpi\n", resolution_text(d.h_resolution).c_str(),
                resolution_text(d.v_resolution).c_str());
    if (d.gamma != 0)
        std::printf("    gamma: %s\n", resolution_text(d.gamma).c_str());
    if (d.compressor_name[0] != '\0') {
        // The name comes from the file, so control characters, quotes and non-ASCII bytes are
        // escaped before printing.
        g_autofree gchar *escaped = g_strescape(d.compressor_name, nullptr);
        std::printf("    compressor: \"%s\"\n", escaped);
    } else {
        std::printf("    compressor: not named\n");
    }
}

} // namespace

// Lists the atoms with the module's own header steps, then asks the host.
bool describe(const char *path)
{
    // The return value says only whether the host loaded the picture at the end; oddities found
    // among the atoms are printed but do not change it.
    const bool from_stdin = std::strcmp(path, "-") == 0;
    std::string data;
    FILE *f = nullptr;
    if (from_stdin) {
        char buffer[65536];
        // Standard input is held in memory because the atom walk seeks and the host then needs the
        // same bytes again from the start.
        for (gsize n; (n = fread(buffer, 1, sizeof buffer, stdin)) > 0;)
            data.append(buffer, n);
        // fmemopen wants at least one byte.
        f = data.empty() ? std::fopen("/dev/null", "rb") : fmemopen(data.data(), data.size(), "rb");
    } else {
        struct stat st;
        // Opening a folder for reading can succeed and fail only at the first read, so it is
        // caught here. If stat itself fails, fopen below reports the reason.
        if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
            std::fprintf(stderr, "qtif-convert: %s: is a folder\n", shown(path).c_str());
            return false;
        }
        f = std::fopen(path, "rb");
    }
    if (f == nullptr) {
        // Saved first, since the calls that build the message may change errno.
        const int e = errno;
        std::fprintf(stderr, "qtif-convert: %s: %s\n", shown(path).c_str(), g_strerror(e));
        return false;
    }
    long long file_size = 0;
    if (from_stdin) {
        file_size = (long long)data.size();
    } else {
        struct stat st = {};
        fstat(fileno(f), &st);
        file_size = st.st_size;
    }

    std::printf("%s:\n", shown(path).c_str());
    long long offset = 0;
    int atom = 0, picture_atom = 0;
    bool described = false;
    // Ends at the first incomplete header, and at 1000 atoms so that a file of tiny atoms cannot
    // flood the output.
    for (; atom < 1000; atom++) {
        QtifAtomHeader header;
        if (fread(&header, 1, sizeof header, f) != sizeof header)
            break;
        const guint32 length = qtif_atom_payload_length(&header);
        const guint32 size = length + 8;
        std::printf("  offset %lld: \"%s\", size %u", offset, printable_tag(header.tag).c_str(), size);
        g_autoptr(GError) error = nullptr;
        if (!qtif_atom_within_limit(length, &error)) {
            std::printf(": %s\n", error->message);
            atom++;
            break;
        }
        // Only the first image-data atom counts as the picture. picture_atom is numbered from 1,
        // so 0 means none so far, and descriptions are examined only while it is 0.
        const bool image_data = qtif_atom_is_image_data(&header) && picture_atom == 0;
        if (offset + 8 + length > file_size)
            std::printf(", cut short by %lld bytes", offset + 8 + length - file_size);
        std::printf("%s\n", image_data ? "  <- the picture" : "");
        // The describe functions may read any part of the payload, so its start is kept for
        // finding the next atom.
        const long payload = std::ftell(f);
        if (image_data) {
            picture_atom = atom + 1;
            describe_picture(f, length);
        } else if (std::memcmp(header.tag, QTIF_TAG_IMAGE_DESCRIPTION, 4) == 0 && picture_atom == 0) {
            if (described) {
                std::printf("    another description, which the module does not read\n");
            } else if (length > QTIF_DESCRIPTION_MAX) {
                std::printf("    too large to be an image description; the module steps over it\n");
            } else {
                std::string description(length, '\0');
                // Trimmed to the bytes really read, so in a truncated file the parser sees the
                // true length and not zero padding. The limit above bounds the allocation.
                description.resize(fread(description.data(), 1, length, f));
                describe_description(reinterpret_cast<const guint8 *>(description.data()), description.size());
            }
            described = true;
        }
        // Back to the payload's start, then over its full length. Past the end of a regular file
        // the seek succeeds and the next header read ends the loop; a memory stream may refuse,
        // which ends it here.
        std::fseek(f, payload, SEEK_SET);
        if (std::fseek(f, long(length), SEEK_CUR) != 0)
            break;
        offset += 8 + length;
    }
    std::fclose(f);

    if (picture_atom == 0)
        std::printf("  no image-data atom\n");
    else if (picture_atom > QTIF_ATOM_BUDGET)
        std::printf("  the picture is atom %d, past the %d atoms that are examined\n", picture_atom, QTIF_ATOM_BUDGET);

    g_autoptr(GError) error = nullptr;
    g_autoptr(GdkPixbuf) picture = nullptr;
    if (from_stdin) {
        // The stream borrows the bytes without copying or freeing them; data is declared at
        // function level and so outlives it.
        g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_data(data.data(), gssize(data.size()), nullptr);
        picture = gdk_pixbuf_new_from_stream(stream, nullptr, &error);
    } else {
        picture = gdk_pixbuf_new_from_file(path, &error);
    }
    if (picture != nullptr)
        std::printf("  loads: yes, %dx%d\n", gdk_pixbuf_get_width(picture), gdk_pixbuf_get_height(picture));
    else
        std::printf("  loads: no: %s\n", error ? shown(error->message).c_str() : "unknown reason");
    std::fflush(stdout);
    return picture != nullptr;
}
