// SPDX-License-Identifier: LGPL-2.1-or-later
// Writes a QTIF file's image data as the picture file it is.
#include "convert-extract.h"

#include <cerrno>

#include "convert-output.h"
#include "qtif-i18n.h"
#include "qtif-route.h"

// Decides whether a QTIF payload can stand as a picture file, and copies its bytes out unchanged.
// The decision comes first: output_name calls extractable, and takes the output's extension from
// payload_format once it has agreed. Extraction then works on the same Reading, passing the
// payload through a fixed buffer into an Output and committing it at the end. A refusal leaves its
// outcome and message in the shared Result.
gboolean extractable(const Reading &r, Result *result)
{
    if (r.has_image_data && r.missing() == 0 && r.payload_format != nullptr)
        return TRUE;
    // Failure is the default, and the two codec branches below turn it into a skip. Truncation is
    // tested before the codec, so a cut-short payload in QuickTime's own codec counts as failed,
    // not skipped.
    result->outcome = Outcome::failed;
    if (!r.has_image_data) {
        result->message = r.no_image_data;
    } else if (r.missing() > 0) {
        // The gulong only picks the plural form. The number itself is printed from a string, which
        // keeps all 64 bits where gulong is narrower.
        result->message = printed(qtif_ngettext("the image data is cut short by %s byte",
                                                "the image data is cut short by %s bytes", gulong(r.missing())),
                                  std::to_string(r.missing()).c_str());
    } else if (const QtifRoute route = qtif_route_codec(r.has_codec, r.codec, nullptr, 0);
               route.drawer == QTIF_DRAWER_OWN) {
        // Who would draw it, by the description alone: the payload's own
        // format is the host's, which recognised none.
        result->outcome = Outcome::skipped;
        result->message = printed(_("the picture is in QuickTime's own %s codec, which has no file format of its "
                                    "own: convert it instead"),
                                  codec_label(r.codec).c_str());
    } else if (route.drawer == QTIF_DRAWER_FFMPEG) {
        result->outcome = Outcome::skipped;
        result->message = printed(_("the picture is in the %s codec, which FFmpeg's %s decoder draws and which has "
                                    "no file format of its own: convert it instead"),
                                  codec_label(r.codec).c_str(), route.decoder);
    } else {
        result->message = r.has_codec ? printed(_("the image data is not a picture that gdk-pixbuf reads (codec %s)"),
                                                codec_label(r.codec).c_str())
                                      : _("the image data is not a picture that gdk-pixbuf reads");
    }
    return FALSE;
}

// Needs a Reading that extractable has accepted and a result->output that is already set.
void extract(const Task &task, const Settings &settings, const Reading &r, Result *result)
{
    // The size of the extracted picture, as the host reads it from its start.
    const Probe probe = probe_picture(r.source, r.payload_offset, r.payload_length);
    result->width = probe.width;
    result->height = probe.height;
    Output output(task, settings, result->output);
    if (!output.open(result))
        return;
    guint8 buffer[QTIF_READ_CHUNK];
    for (guint64 done = 0; done < r.payload_length;) {
        const gssize n = r.source.read_at(r.payload_offset + done, buffer, MIN(sizeof buffer, r.payload_length - done));
        // A read may return less than was asked, so done advances by what arrived. The payload was
        // checked against the size taken at opening, so zero here means that the file has shrunk
        // since.
        if (n <= 0) {
            result->outcome = Outcome::failed;
            result->message = n < 0 ? g_strerror(errno) : _("the file was cut short while it was read");
            return;
        }
        // A failed write leaves the loop and still reaches commit, unlike a failed read, which
        // returns before it.
        if (!output.write(buffer, gsize(n)))
            break;
        done += guint64(n);
    }
    output.commit(Outcome::extracted, result);
}
