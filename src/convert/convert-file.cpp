// SPDX-License-Identifier: LGPL-2.1-or-later
// One input's conversion or extraction: where its output goes, and the
// picture the host loads, saved in the format asked for.
#include <sys/stat.h>

#include <cstdarg>
#include <vector>

#include "convert-extract.h"
#include "convert-input.h"
#include "convert-output.h"
#include "convert-png-profile.h"
#include "qtif-i18n.h"

namespace
{

// The extension that names a format's files: "jpg" for JPEG.
std::string extension_for(GdkPixbufFormat *format)
{
    if (format == nullptr)
        return "";
    const std::string name = format_name(format);
    // The short names that most programs give these formats' files.
    if (name == "jpeg")
        return "jpg";
    if (name == "tiff")
        return "tif";
    g_auto(GStrv) extensions = gdk_pixbuf_format_get_extensions(format);
    return extensions && extensions[0] ? extensions[0] : name;
}

// The name the output would have, whether or not a file is there.
gboolean output_name(const Task &task, const Settings &settings, const Reading *r, Result *result)
{
    std::string extension = extension_for(settings.format);
    if (settings.extract) {
        if (!extractable(*r, result))
            return FALSE;
        extension = extension_for(r->payload_format);
    }
    if (task.fixed_output) {
        result->output = task.output;
    } else {
        g_autofree gchar *name = g_strconcat(task.stem.c_str(), ".", extension.c_str(), nullptr);
        g_autofree gchar *path = g_build_filename(task.output_dir.c_str(), name, nullptr);
        result->output = path;
    }
    if (result->output != "-" && task.input != "-" && same_file(task.input.c_str(), result->output.c_str())) {
        result->outcome = Outcome::skipped;
        result->message = _("its output would be the file itself");
        return FALSE;
    }
    return TRUE;
}

// FALSE when a file is in the output's place that is not to be replaced.
gboolean output_free(const Settings &settings, Result *result)
{
    struct stat st;
    if (result->output == "-" || lstat(result->output.c_str(), &st) != 0)
        return TRUE;
    if (!settings.force) {
        result->outcome = Outcome::skipped;
        result->message = printed(_("%s exists (--force replaces it)"), result->output.c_str());
        return FALSE;
    }
    // Even --force never puts an output in place of an input, whatever it is named.
    if (settings.inputs != nullptr && stat(result->output.c_str(), &st) == 0) {
        const auto input = settings.inputs->find({st.st_dev, st.st_ino});
        if (input != settings.inputs->end()) {
            result->outcome = Outcome::failed;
            result->message = printed(_("its output would replace %s, another input"), input->second.c_str());
            return FALSE;
        }
    }
    return TRUE;
}

// The picture's colour profile and resolution go along where the format keeps them.
void metadata_options(GdkPixbuf *picture, const std::string &format, std::vector<gchar *> *keys,
                      std::vector<gchar *> *values)
{
    if (format != "png" && format != "jpeg" && format != "tiff")
        return;
    for (const char *key : {"icc-profile", "x-dpi", "y-dpi"}) {
        const gchar *value = gdk_pixbuf_get_option(picture, key);
        if (value == nullptr || (format == "png" && key[0] == 'i'))
            continue;
        if (key[0] != 'i') {
            gchar *end = nullptr;
            const long dpi = strtol(value, &end, 10);
            if (end == value || *end != '\0' || dpi <= 0 || dpi > 65535)
                continue;
        }
        keys->push_back(const_cast<gchar *>(key));
        values->push_back(const_cast<gchar *>(value));
    }
    keys->push_back(nullptr);
    values->push_back(nullptr);
}

void convert(const Task &task, const Settings &settings, const Reading &r, Result *result)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GdkPixbuf) picture = load_picture(task.input, r.source, &error);
    if (picture == nullptr) {
        result->outcome = Outcome::failed;
        result->message = error ? error->message : _("the picture did not load");
        return;
    }
    // A picture can come back with an error beside it when the file is cut
    // short, or without one where the decoder takes what there is.
    if (error != nullptr)
        result->message = printed(_("warning: %s"), error->message);
    else if (r.missing() > 0)
        result->message =
            printed(qtif_ngettext("warning: the image data is cut short by %s byte",
                                  "warning: the image data is cut short by %s bytes", gulong(r.missing())),
                    std::to_string(r.missing()).c_str());
    result->width = gdk_pixbuf_get_width(picture);
    result->height = gdk_pixbuf_get_height(picture);

    Output output(task, settings, result->output);
    if (!output.open(result))
        return;
    std::vector<gchar *> keys, values;
    metadata_options(picture, settings.format_name, &keys, &values);
    PngWithProfile png{&output, "", ""};
    if (const gchar *profile = gdk_pixbuf_get_option(picture, "icc-profile");
        profile != nullptr && settings.format_name == "png")
        png.chunk = iccp_chunk(profile);
    g_autoptr(GError) save_error = nullptr;
    if (!gdk_pixbuf_save_to_callbackv(picture, png.chunk.empty() ? write_to_output : write_png_with_profile,
                                      png.chunk.empty() ? static_cast<gpointer>(&output) : &png,
                                      settings.format_name.c_str(), keys.empty() ? nullptr : keys.data(),
                                      values.empty() ? nullptr : values.data(), &save_error)) {
        result->outcome = Outcome::failed;
        result->message = save_error ? save_error->message : _("the picture could not be saved");
        return;
    }
    output.commit(Outcome::converted, result);
}

} // namespace

std::string printed(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    g_autofree gchar *text = g_strdup_vprintf(format, args);
    va_end(args);
    return text;
}

Result make_result(Outcome outcome, std::string message)
{
    Result result;
    result.outcome = outcome;
    result.message = std::move(message);
    return result;
}

gboolean decide_output(const Task &task, const Settings &settings, Result *result)
{
    Reading r;
    *result = {};
    return read_input(task, settings, &r, result) && output_name(task, settings, &r, result);
}

Result process(const Task &task, const Settings &settings)
{
    Reading r;
    Result result;
    if (!read_input(task, settings, &r, &result) || !output_name(task, settings, &r, &result) ||
        !output_free(settings, &result))
        return result;
    if (settings.extract)
        extract(task, settings, r, &result);
    else
        convert(task, settings, r, &result);
    return result;
}
