// SPDX-License-Identifier: LGPL-2.1-or-later
// --info: a QTIF file's atoms, its image description and what the host makes
// of its picture, for files that will not load.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "convert-input.h"
#include "convert-report.h"
#include "qtif-atom-walk.h"
#include "qtif-route.h"
#include "qtif-i18n.h"

namespace
{

// The atoms listed at most: the module stops far sooner, and a file of empty
// atoms could otherwise fill the terminal.
constexpr gint LISTED_ATOMS = 1000;

// The tag is shown between double quotes, so quotes and backslashes are escaped along with
// unprintable bytes, and an escape can't be mistaken for literal text. The bytes 69 64 00 22 come
// out as id\x00\x22.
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

G_GNUC_PRINTF(2, 3) void add(std::string &out, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    g_autofree gchar *text = g_strdup_vprintf(format, args);
    va_end(args);
    out += text;
}

// What the host makes of a picture's first bytes: its format and size.
void describe_picture(std::string &out, const Source &source, guint64 offset, guint32 length)
{
    // Both a format and a size are needed below: a loader can settle on a format from the first
    // bytes and then fail before it knows the size, and then its error is shown instead.
    const Probe probe = probe_picture(source, offset, length);
    if (probe.format != nullptr && probe.width > 0)
        add(out, _("  picture: %s, %dx%d\n"), format_name(probe.format).c_str(), probe.width, probe.height);
    else
        add(out, _("  picture: not one the host reads (%s)\n"),
            probe.error.empty() ? _("no data") : probe.error.c_str());
}

// QuickTime writes greyscale depths as 32 plus the number of bits, so 34 is 2-bit greyscale. They
// are handled before the switch; the indexed depths there give 1 << depth colours, 16 for depth 4.
std::string depth_text(guint16 depth)
{
    std::string text = std::to_string(depth);
    if (depth == 33 || depth == 34 || depth == 36 || depth == 40)
        return printed(_("%s (%u-bit greyscale)"), text.c_str(), guint(qtif_depth_bits(depth)));
    switch (depth) {
    case 1:
    case 2:
    case 4:
    case 8:
        return printed(_("%s (%u colours, indexed)"), text.c_str(), 1u << depth);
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

// The value is 16.16 fixed point: 0x00480000 gives 72 and 0x00488000 gives 72.5. The gamma is
// printed through here as well.
std::string resolution_text(guint32 fixed)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", fixed / 65536.0);
    return text;
}

// The fields of the image description that the module reads.
void describe_description(std::string &out, const guint8 *payload, gsize length)
{
    // The codec is read on its own before the full parse, so a description that the parse refuses
    // still gets its codec line, followed by the reason for the refusal.
    guint32 codec = 0;
    if (!qtif_description_codec(payload, length, &codec)) {
        add(out, _("    description: too short to name a codec\n"));
        return;
    }
    gchar code[5];
    qtif_fourcc_text(codec, code);
    const gchar *name = qtif_codec_common_name(codec);
    // Who draws it: the module, FFmpeg's decoder, or the host's for the
    // format its payload shows.
    const QtifRoute route = qtif_route_codec(TRUE, codec, nullptr, 0);
    const std::string who = route.drawer == QTIF_DRAWER_OWN ? _("which the module decodes itself")
                            : route.drawer == QTIF_DRAWER_FFMPEG
                                ? printed(_("which FFmpeg's %s decoder draws"), route.decoder)
                                : _("which the module leaves to the host");
    const std::string named = name ? " (" + std::string(name) + ")" : "";
    add(out, _("    codec: \"%s\"%s, %s\n"), code, named.c_str(), who.c_str());
    QtifImageDescription d;
    g_autoptr(GError) error = nullptr;
    if (!qtif_description_parse(payload, length, &d, &error)) {
        add(out, _("    description: %s\n"), error->message);
        return;
    }
    add(out, _("    size: %dx%d, depth %s\n"), d.width, d.height, depth_text(d.depth).c_str());
    // A table of the file's own wins at any depth. Without one, the indexed depths up to 8 and the
    // greyscale ones above 32 use a default table, while 16, 24 and 32 have none.
    if (d.own_table_entries > 0)
        add(out,
            qtif_ngettext("    colour table: its own, %u entry\n", "    colour table: its own, %u entries\n",
                          d.own_table_entries),
            d.own_table_entries);
    else if (d.depth <= 8 || d.depth > 32)
        add(out, _("    colour table: the default one for the depth\n"));
    else
        add(out, _("    colour table: none\n"));
    add(out, _("    resolution: %sx%s dpi\n"), resolution_text(d.h_resolution).c_str(),
        resolution_text(d.v_resolution).c_str());
    // Zero stands for no gamma given, so the line is left out. A value of 0x00023333 prints as
    // 2.2.
    if (d.gamma != 0)
        add(out, _("    gamma: %s\n"), resolution_text(d.gamma).c_str());
    if (d.compressor_name[0] != '\0') {
        // The name comes from the file, so control characters, quotes and non-ASCII bytes are
        // escaped to keep the report on its own lines.
        g_autofree gchar *escaped = g_strescape(d.compressor_name, nullptr);
        add(out, _("    compressor: \"%s\"\n"), escaped);
    } else {
        add(out, _("    compressor: not named\n"));
    }
}

} // namespace

// Lists the atoms as the module walks them, and past where it stops, then
// asks the host.
bool describe(const char *path)
{
    Source source;
    int open_error = 0;
    if (!source_open(&source, path, &open_error)) {
        show_error(shown(path) + ": " + (open_error == EISDIR ? _("is a folder") : g_strerror(open_error)));
        return false;
    }
    // The report is gathered in one string and shown once at the end, after the host has tried to
    // load the picture.
    std::string out = shown(path) + ":\n";
    g_auto(QtifAtomWalk) walk = {};
    qtif_atom_walk_init(&walk);
    // The number of the first image-data atom, counted from 1, with 0 for none yet. It makes sure
    // that one atom at most is marked as the picture, stops descriptions from being examined after
    // it, and is compared with the budget at the end.
    gint picture_atom = 0;
    // Every atom up to the limit, past the budget and the picture too: the
    // atom budget is told apart below.
    for (gint number = 1; number <= LISTED_ATOMS; number++) {
        QtifAtomHeader header;
        // Fewer bytes than a header, or a failed read, end the list without a message.
        if (source.read_at(walk.offset, &header, sizeof header) != gssize(sizeof header))
            break;
        QtifAtom atom;
        g_autoptr(GError) error = nullptr;
        const QtifAtomAction action = qtif_atom_walk_judge(&walk, &header, &atom, &error);
        // Written before the action is looked at, so an atom that the walk refuses still shows its
        // offset, tag and size. The line stays open until the error or the picture mark below
        // closes it. Adding 8 puts the header back into the size: a payload of 86 bytes is listed
        // as 94.
        add(out, _("  offset %s: \"%s\", size %u"), std::to_string(atom.offset).c_str(),
            printable_tag(atom.tag).c_str(), atom.length + 8);
        if (action == QTIF_ATOM_FAILED) {
            add(out, ": %s\n", error->message);
            break;
        }
        const guint64 payload = atom.offset + sizeof header;
        const bool picture = action == QTIF_ATOM_IMAGE_DATA && picture_atom == 0;
        // The sum is made in 64 bits, so a large length can't wrap round. A payload at 100 with
        // length 1000 in a file of 600 bytes is cut short by 500.
        if (payload + atom.length > source.size)
            add(out,
                qtif_ngettext(", cut short by %s byte", ", cut short by %s bytes",
                              gulong(payload + atom.length - source.size)),
                std::to_string(payload + atom.length - source.size).c_str());
        add(out, "%s\n", picture ? _("  <- the picture") : "");
        if (picture) {
            picture_atom = number;
            describe_picture(out, source, payload, atom.length);
        }
        // Tested after picture_atom is set, so a description that follows the image data is listed
        // without its fields.
        const bool description = std::memcmp(atom.tag, QTIF_TAG_IMAGE_DESCRIPTION, 4) == 0 && picture_atom == 0;
        if (action == QTIF_ATOM_KEEP) {
            // The walk supplies the buffer in atom.keep, and this loop has to fill it and report
            // through qtif_atom_walk_kept how much arrived. A failed read counts as no bytes, like
            // an atom cut off at its header. The bytes are described first, so even a short
            // description gets its lines.
            const gssize got = source.read_at(payload, atom.keep, atom.length);
            if (description)
                describe_description(out, atom.keep, got > 0 ? gsize(got) : 0);
            qtif_atom_walk_kept(&walk, got > 0 ? gsize(got) : 0, nullptr);
        } else if (description && walk.kept.description != nullptr) {
            add(out, _("    another description, which the module does not read\n"));
        } else if (description && atom.length > QTIF_DESCRIPTION_MAX) {
            add(out, _("    too large to be an image description; the module steps over it\n"));
        } else if (description) {
            // Too short to be kept: what there is says why.
            guint8 start[8];
            // A QuickTime image description opens with a 4-byte size and the 4-byte codec, so
            // eight bytes are enough to name the codec. The minimum keeps a shorter atom from
            // reading into the next one.
            const gssize got = source.read_at(payload, start, MIN(gsize(atom.length), sizeof start));
            describe_description(out, start, got > 0 ? gsize(got) : 0);
        }
    }

    if (picture_atom == 0)
        add(out, _("  no image-data atom\n"));
    else if (picture_atom > QTIF_ATOM_BUDGET)
        add(out, _("  the picture is atom %d, past the %d atoms that are examined\n"), picture_atom, QTIF_ATOM_BUDGET);

    // The load is tried whatever the list showed, and it alone decides the return value. A picture
    // that comes back with an error beside it still counts as loaded. Standard input can't be read
    // twice, so load_picture takes those bytes from source.
    g_autoptr(GError) error = nullptr;
    g_autoptr(GdkPixbuf) picture = load_picture(path, source, &error);
    if (picture != nullptr)
        add(out, _("  loads: yes, %dx%d\n"), gdk_pixbuf_get_width(picture), gdk_pixbuf_get_height(picture));
    else
        add(out, _("  loads: no: %s\n"), error ? shown(error->message).c_str() : _("unknown reason"));
    show_info(out);
    return picture != nullptr;
}
