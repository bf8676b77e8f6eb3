// SPDX-License-Identifier: LGPL-2.1-or-later
// Names as the converter writes them: exact in the report, one JSON object a
// line for every input, and escaped on the terminal.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "convert.h"

namespace
{

bool noncharacter(gunichar c)
{
    // The mask drops the lowest bit and everything above bit 15, so one test finds the last two
    // code points of every plane: 0x1FFFF & 0xFFFE is 0xFFFE.
    return (c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE;
}

// File names are bytes and JSON is Unicode. Strict readers (I-JSON) take no
// lone surrogates and no noncharacters, so a name that has any byte outside
// UTF-8, or a noncharacter, is written with U+FFFD in their place, and its
// exact bytes go in base64 beside it.
bool exact_in_json(const std::string &text)
{
    const char *p = text.data(), *end = p + text.size();
    while (p < end) {
        // -1 is an invalid sequence, -2 one cut short by the end of the text.
        const gunichar c = g_utf8_get_char_validated(p, end - p);
        if (c == gunichar(-1) || c == gunichar(-2) || noncharacter(c))
            return false;
        p = g_utf8_next_char(p);
    }
    return true;
}

// Appends the text as a quoted JSON string. It must replace exactly what exact_in_json rejects, or
// a changed name would go out without its base64 copy.
void put_string(std::string &out, const std::string &text)
{
    out += '"';
    const char *p = text.data(), *end = p + text.size();
    while (p < end) {
        const gunichar c = g_utf8_get_char_validated(p, end - p);
        if (c == gunichar(-1) || c == gunichar(-2)) {
            out += "\xEF\xBF\xBD";
            // Steps over one byte only, so each undecodable byte gives its own U+FFFD and decoding
            // resumes at the next.
            p++;
            continue;
        }
        const char *next = g_utf8_next_char(p);
        if (noncharacter(c)) {
            out += "\xEF\xBF\xBD";
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += char(c);
        } else if (c < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", guint(c));
            out += escape;
        } else {
            out.append(p, next);
        }
        p = next;
    }
    out += '"';
}

void put_field(std::string &out, const char *key, const std::string &value)
{
    // A size of one means that only the opening brace is there, so the first field takes no comma.
    out += out.size() > 1 ? ", \"" : "\"";
    out += key;
    out += "\": ";
    // An empty value is written as null, so readers never see an empty string.
    if (value.empty())
        out += "null";
    else
        put_string(out, value);
}

// A path, and its bytes in base64 when the string cannot hold them exactly.
void put_path(std::string &out, const char *key, const std::string &path)
{
    put_field(out, key, path);
    // The comma is unconditional because put_field has just written a field. An empty path counts
    // as exact and leaves both fields null.
    out += ", \"";
    out += key;
    out += "_base64\": ";
    if (exact_in_json(path)) {
        out += "null";
        return;
    }
    g_autofree gchar *bytes = g_base64_encode(reinterpret_cast<const guchar *>(path.data()), path.size());
    out += '"';
    out += bytes;
    out += '"';
}

void put_number(std::string &out, const char *key, gint value)
{
    out += ", \"";
    out += key;
    out += "\": ";
    // Zero or less stands for a size that is not known.
    out += value > 0 ? std::to_string(value) : "null";
}

} // namespace

// One whole line, built in memory before anything is written, so that report_write can count it as
// written or lost. The input comes first because put_path and put_field leave out the leading
// comma only there.
std::string json_line(const Task &task, const Result &result)
{
    std::string out = "{";
    put_path(out, "input", task.input);
    put_field(out, "outcome", outcome_name(result.outcome));
    // A failed input has no output, whatever name it would have had.
    put_path(out, "output", result.outcome == Outcome::failed ? std::string() : result.output);
    put_field(out, "format", result.format);
    put_field(out, "picture", result.picture);
    put_field(out, "codec", result.codec);
    put_number(out, "width", result.width);
    put_number(out, "height", result.height);
    put_field(out, "message", result.message);
    out += "}\n";
    return out;
}

// Escapes text for the terminal, so that a file name cannot break the line, move the cursor or
// change colours. Printable UTF-8 passes through unchanged.
std::string shown(const std::string &text)
{
    std::string out;
    const char *p = text.data(), *end = p + text.size();
    while (p < end) {
        const gunichar c = g_utf8_get_char_validated(p, end - p);
        char escape[8];
        if (c == gunichar(-1) || c == gunichar(-2)) {
            std::snprintf(escape, sizeof escape, "\\x%02X", guint8(*p));
            out += escape;
            p++;
            continue;
        }
        const char *next = g_utf8_next_char(p);
        // Doubled, so that a backslash in a name is not taken for the start of an escape.
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c < 0x20 || c == 0x7F) {
            std::snprintf(escape, sizeof escape, "\\x%02X", guint(c));
            out += escape;
        } else if (c >= 0x80 && c < 0xA0) {
            // C1 controls: some terminals act on them as on ESC [.
            std::snprintf(escape, sizeof escape, "\\u%04X", guint(c));
            out += escape;
        } else {
            out.append(p, next);
        }
        p = next;
    }
    return out;
}

bool report_open(Report *report, const char *path)
{
    // An existing report is emptied at once. On failure the reason is left in errno, not in
    // report->error.
    report->fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    return report->fd >= 0;
}

void report_write(Report *report, const std::string &line)
{
    // The first error is final: later lines are counted as lost without a try, so the lines
    // missing from a report are its last ones.
    if (report->error != 0) {
        report->lost++;
        return;
    }
    gsize done = 0;
    while (done < line.size()) {
        // A write may take only part of the line; the loop goes on from what was taken.
        const ssize_t n = write(report->fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that takes nothing yet reports no error is treated as a full disk, which
            // keeps the loop from running for ever.
            report->error = n < 0 ? errno : ENOSPC;
            // The part of the line that fitted goes again, so that every
            // line in the report is whole.
            if (done > 0 && ftruncate(report->fd, off_t(report->length)) != 0)
                report->error = errno;
            report->lost++;
            return;
        }
        done += gsize(n);
    }
    // Grows only by whole lines, which makes it the point to cut back to: after 300 bytes of
    // lines, a next line that stops 40 bytes in is cut off at 300.
    report->length += line.size();
    report->lines++;
}

bool report_close(Report *report)
{
    if (report->fd < 0)
        return report->error == 0;
    // EINVAL: a pipe or a device, which keeps nothing to flush.
    if (report->error == 0 && fdatasync(report->fd) != 0 && errno != EINVAL)
        report->error = errno;
    // The descriptor is closed even after an error, but a failure here never hides an earlier one.
    if (close(report->fd) != 0 && report->error == 0)
        report->error = errno;
    // Keeps show_result from writing to a closed descriptor, and a second call from closing it
    // again.
    report->fd = -1;
    return report->error == 0 && report->lost == 0;
}
