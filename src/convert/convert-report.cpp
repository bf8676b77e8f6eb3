// SPDX-License-Identifier: LGPL-2.1-or-later
// What the converter shows: a line for every input on the terminal, names
// escaped, with a progress line below; one JSON object a line for every input
// in the report, names exact.
#include "convert-report.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "convert-output.h"
#include "qtif-i18n.h"

namespace
{

// The terminal as a run uses it.
struct Terminal {
    const char *program = "qtif-convert";
    FILE *lines = stdout;
    bool progress = false;
    // True while a progress line without a newline stands on stderr; whatever prints next has to
    // go through clear_progress() first, or its text would run on from that line.
    bool progress_shown = false;
    gint64 started = 0;
    // When a progress or scanning line was last drawn, in monotonic microseconds. Both kinds share
    // it, so together they keep to about ten redraws a second.
    gint64 progress_time = 0;
};

Terminal terminal;

const char *outcome_name(Outcome outcome)
{
    switch (outcome) {
    case Outcome::converted:
        return "converted";
    case Outcome::extracted:
        return "extracted";
    case Outcome::skipped:
        return "skipped";
    case Outcome::failed:
        return "failed";
    case Outcome::pending:
        break;
    }
    return "pending";
}

// "2 converted", as the closing line counts outcomes; the report's names
// stay as they are.
std::string outcome_count(Outcome outcome, gsize n)
{
    switch (outcome) {
    case Outcome::converted:
        return printed(qtif_ngettext("%zu converted", "%zu converted", gulong(n)), n);
    case Outcome::extracted:
        return printed(qtif_ngettext("%zu extracted", "%zu extracted", gulong(n)), n);
    case Outcome::skipped:
        return printed(qtif_ngettext("%zu skipped", "%zu skipped", gulong(n)), n);
    default:
        return printed(qtif_ngettext("%zu failed", "%zu failed", gulong(n)), n);
    }
}

bool noncharacter(gunichar c)
{
    // The mask drops the plane and the lowest bit, so the last two code points of each plane
    // match: 0x1FFFF & 0xFFFE is 0xFFFE, and so is 0x1FFFE & 0xFFFE.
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
        const gunichar c = g_utf8_get_char_validated(p, end - p);
        if (c == gunichar(-1) || c == gunichar(-2) || noncharacter(c))
            return false;
        p = g_utf8_next_char(p);
    }
    return true;
}

// Appends the text as a quoted JSON string that is valid UTF-8 whatever the input holds. Bytes
// that do not decode are replaced one at a time, so two stray bytes give two U+FFFD, while a
// noncharacter, which does decode, gives one for its whole sequence.
void put_string(std::string &out, const std::string &text)
{
    out += '"';
    const char *p = text.data(), *end = p + text.size();
    while (p < end) {
        const gunichar c = g_utf8_get_char_validated(p, end - p);
        if (c == gunichar(-1) || c == gunichar(-2)) {
            out += "\xEF\xBF\xBD";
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
    // Only the opening brace is there before the first field, so a size of 1 means that no comma
    // is due. The line must therefore start as "{" before any field is put.
    out += out.size() > 1 ? ", \"" : "\"";
    out += key;
    out += "\": ";
    if (value.empty())
        out += "null";
    else
        put_string(out, value);
}

// A path, and its bytes in base64 when the string cannot hold them exactly.
void put_path(std::string &out, const char *key, const std::string &path)
{
    // The plain field is written even when it is inexact, and its base64 twin says whether to
    // trust it: null means that the string is the exact path. The two bytes 61 FF give "a" and
    // U+FFFD in the first and "Yf8=" in the second.
    put_field(out, key, path);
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

// Always starts with a comma, so it cannot put the first field of an object. Zero and negative
// values, a size that is not known, become null.
void put_number(std::string &out, const char *key, gint value)
{
    out += ", \"";
    out += key;
    out += "\": ";
    out += value > 0 ? std::to_string(value) : "null";
}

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

// Appends one line whole or not at all. The first error is final: later lines are only counted as
// lost, so the ones missing are always the last of the report. The length counts whole lines only
// and is where a partial line is cut off: with 300 bytes in place and 50 of the next line written,
// the file goes back from 350 to 300.
void report_write(Report *report, const std::string &line)
{
    if (report->error != 0) {
        report->lost++;
        return;
    }
    gsize done = 0;
    while (done < line.size()) {
        const ssize_t n = write(report->fd, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that takes nothing sets no errno, so it is given one here; an error of 0
            // would read as success to the calls that follow.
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
    report->length += line.size();
    report->lines++;
}

// Hours appear only when there are any: 125 seconds give "2:05" and 3725 give "1:02:05".
std::string duration(gint64 seconds)
{
    char text[32];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", (long long)seconds / 3600, (long long)seconds / 60 % 60,
                      (long long)seconds % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", (long long)seconds / 60, (long long)seconds % 60);
    return text;
}

} // namespace

// Makes text fit for one terminal line: control characters and undecodable bytes become visible
// escapes, so a file name can neither move the cursor nor break the line. A backslash is doubled,
// which keeps a name that really holds "\n" as two characters apart from one with a newline.
std::string shown(const std::string &text)
{
    std::string out;
    const char *p = text.data(), *end = p + text.size();
    while (p < end) {
        const gunichar c = g_utf8_get_char_validated(p, end - p);
        char escape[8];
        if (c == gunichar(-1) || c == gunichar(-2)) {
            // The cast keeps a signed char from being widened to a negative number, which would
            // print as FFFFFFxx and be cut short by the buffer.
            std::snprintf(escape, sizeof escape, "\\x%02X", guint8(*p));
            out += escape;
            p++;
            continue;
        }
        const char *next = g_utf8_next_char(p);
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

std::string report_target(const char *path)
{
    // A pipe or a device, /dev/stdout say, is opened as it is named.
    struct stat st;
    if (stat(path, &st) == 0 && !S_ISREG(st.st_mode))
        return path;
    // Links are followed by hand because report_close() renames over the target, which would
    // replace a link rather than the file it points to. This also resolves a link whose file does
    // not exist yet. The bound ends a loop of links.
    std::string target = path;
    for (int links = 0; links < 40; links++) {
        g_autofree gchar *link = g_file_read_link(target.c_str(), nullptr);
        if (link == nullptr)
            break;
        g_autofree gchar *folder = g_path_get_dirname(target.c_str());
        g_autofree gchar *joined = g_path_is_absolute(link) ? g_strdup(link) : g_build_filename(folder, link, nullptr);
        target = joined;
    }
    return target;
}

// Leaves the reason for a failure in errno. A pipe or device is written directly and leaves
// `temporary` empty, which tells report_close() that there is nothing to rename; a regular or new
// file is written beside its target, so an existing report stays intact until the new one is
// closed.
bool report_open(Report *report, const std::string &target)
{
    report->target = target;
    struct stat st;
    const bool exists = stat(target.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) {
        errno = EISDIR;
        return false;
    }
    // A pipe or a device, /dev/stdout say, has nothing to keep.
    if (exists && !S_ISREG(st.st_mode)) {
        report->fd = open(target.c_str(), O_WRONLY | O_CLOEXEC);
        return report->fd >= 0;
    }
    // A report that may not be written is not replaced either.
    if (exists && access(target.c_str(), W_OK) != 0)
        return false;
    // The same folder means the same file system, which the rename in report_close() needs. The
    // name carries this process's ID and start time, by which remove_leftovers() knows it if the
    // run is killed.
    g_autofree gchar *folder = g_path_get_dirname(target.c_str());
    g_autofree gchar *name = g_path_get_basename(target.c_str());
    const std::string temporary = temporary_path(folder, name, writer_of(getpid()));
    report->fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (report->fd < 0)
        return false;
    report->temporary = temporary;
    // The rename puts a new file in place of the old one, so the old permissions have to be
    // carried over; a new report keeps what the umask leaves of 0666.
    if (exists)
        fchmod(report->fd, st.st_mode & 07777);
    // Held while it is written, so that no other run takes it for a leftover.
    flock(report->fd, LOCK_EX | LOCK_NB);
    return true;
}

// Flushes, closes and only then renames, keeping the first error met. A report that lost lines
// still goes into place, but one whose flush or close failed with none lost is removed, and an
// earlier report stays. TRUE means that every line was written and the report is in place.
bool report_close(Report *report)
{
    if (report->fd < 0)
        return report->error == 0;
    // EINVAL: a pipe or a device, which keeps nothing to flush.
    if (report->error == 0 && fdatasync(report->fd) != 0 && errno != EINVAL)
        report->error = errno;
    if (close(report->fd) != 0 && report->error == 0)
        report->error = errno;
    report->fd = -1;
    if (!report->temporary.empty()) {
        // A line that failed was taken back, so what there is is whole lines.
        const bool whole_lines = report->error == 0 || report->lost > 0;
        if (!whole_lines || rename(report->temporary.c_str(), report->target.c_str()) != 0) {
            // errno is still that of the rename here, so it is taken before unlink() can change
            // it. Clearing the lost count makes show_report_failure() say that the report could
            // not be written, not that it is incomplete.
            if (whole_lines) { // none of it is in place, which is what the message says
                report->error = errno;
                report->lost = 0;
            }
            unlink(report->temporary.c_str());
        }
        report->temporary.clear();
    }
    return report->error == 0 && report->lost == 0;
}

void terminal_begin(const char *program)
{
    terminal.program = program;
}

void terminal_start_run(bool lines_on_stderr, bool progress)
{
    terminal.lines = lines_on_stderr ? stderr : stdout;
    terminal.progress = progress;
    terminal.started = g_get_monotonic_time();
}

// Moves the start from which show_progress() works out its rate, so that time spent before the
// call does not stretch the estimate.
void terminal_restart_clock()
{
    terminal.started = g_get_monotonic_time();
}

// Prints the message as it stands, so file names in it must have been through shown() already, as
// the callers below do.
void show_error(const std::string &message)
{
    clear_progress();
    std::fprintf(stderr, "%s: %s\n", terminal.program, message.c_str());
}

// The parser's messages quote the arguments, which may be file names.
void show_usage_error(const std::string &message)
{
    std::fprintf(stderr, _("%s: %s (see --help)\n"), terminal.program, shown(message).c_str());
}

void show_version()
{
    std::printf("qtif-convert %s\n", QTIF_VERSION);
}

void show_info(const std::string &text)
{
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
}

void clear_progress()
{
    if (terminal.progress_shown)
        std::fputs("\r\033[K", stderr);
    terminal.progress_shown = false;
}

void show_progress(gsize done, gsize total, gsize failed, bool now)
{
    if (!terminal.progress)
        return;
    // `now` passes over the limit of ten redraws a second, for a count that must be shown at once.
    const gint64 time = g_get_monotonic_time();
    if (!now && time - terminal.progress_time < G_USEC_PER_SEC / 10)
        return;
    terminal.progress_time = time;
    std::string left;
    const gint64 elapsed = time - terminal.started;
    // The average time per input so far is applied to the rest: 200 of 1000 done in 30 seconds
    // leaves 800 at 0.15 seconds, shown as "2:00". The first second is left out as too short to
    // judge by, and `done` must not be 0, as it divides.
    if (done > 0 && done < total && elapsed > G_USEC_PER_SEC)
        left =
            printed(_(", %s left"),
                    duration(gint64(double(elapsed) / double(done) * double(total - done)) / G_USEC_PER_SEC).c_str());
    std::fprintf(stderr, "\r\033[K%s%s", printed(_("[%zu/%zu] %zu failed"), done, total, failed).c_str(), left.c_str());
    terminal.progress_shown = true;
}

void show_scanning(gsize found)
{
    if (!terminal.progress)
        return;
    // Only a walk that takes a while is worth a line of its own.
    const gint64 time = g_get_monotonic_time();
    if (time - terminal.started < G_USEC_PER_SEC / 2 || time - terminal.progress_time < G_USEC_PER_SEC / 10)
        return;
    terminal.progress_time = time;
    std::fprintf(stderr, "\r\033[K%s",
                 printed(qtif_ngettext("scanning: %zu file", "scanning: %zu files", gulong(found)), found).c_str());
    terminal.progress_shown = true;
}

// Reports one finished input, first on the terminal and then in the report. The terminal gets the
// escaped names, while json_line() is given the task and result untouched, so that the report
// keeps them exact.
void show_result(const Task &task, const Result &r, Report *report)
{
    const std::string input = task.input == "-" ? _("standard input") : shown(task.input);
    const std::string output = r.output == "-" ? _("standard output") : shown(r.output);
    const std::string message = shown(r.message);
    clear_progress();
    const std::string size = r.width > 0 ? ", " + std::to_string(r.width) + "x" + std::to_string(r.height) : "";
    const char *format = r.format.empty() ? _("unknown") : r.format.c_str();
    switch (r.outcome) {
    case Outcome::converted:
        // A converted input may still carry a message; it goes to stderr as a warning, apart from
        // the line that tells of the success.
        if (!r.message.empty())
            std::fprintf(stderr, "%s: %s: %s\n", terminal.program, input.c_str(), message.c_str());
        std::fprintf(terminal.lines, _("%s: %s image%s, saved as %s\n"), input.c_str(), format, size.c_str(),
                     output.c_str());
        break;
    case Outcome::extracted:
        std::fprintf(terminal.lines, _("%s: %s image, %s data%s, extracted as %s\n"), input.c_str(), format,
                     r.picture.c_str(), size.c_str(), output.c_str());
        break;
    case Outcome::skipped:
        std::fprintf(terminal.lines, _("%s: skipped: %s\n"), input.c_str(), message.c_str());
        break;
    default:
        std::fflush(terminal.lines);
        std::fprintf(stderr, "%s: %s: %s\n", terminal.program, input.c_str(), message.c_str());
        break;
    }
    // Flushed line by line, so that lines on a shared pipe keep their order.
    std::fflush(terminal.lines);
    if (report != nullptr && report->fd >= 0)
        report_write(report, json_line(task, r));
}

// `counts` is indexed by the value of Outcome, so it needs an entry for each outcome that is
// counted here.
void show_summary(gsize total, gsize done, const gsize *counts, int interrupted)
{
    const auto count = [counts](Outcome o) { return counts[gsize(o)]; };
    std::string parts;
    for (Outcome o : {Outcome::converted, Outcome::extracted, Outcome::skipped, Outcome::failed}) {
        // Unless the run was interrupted, failures open the line themselves and are not repeated
        // among the parts: "2 of 10 files failed; 8 converted".
        if (count(o) == 0 || (o == Outcome::failed && !interrupted))
            continue;
        parts += (parts.empty() ? "" : ", ") + outcome_count(o, count(o));
    }
    // The result lines may still be buffered on stdout; they have to be out before the summary
    // goes to stderr, or it could appear above them.
    std::fflush(stdout);
    clear_progress();
    std::string line;
    if (interrupted)
        line = printed(qtif_ngettext("interrupted after %zu of %zu file", "interrupted after %zu of %zu files",
                                     gulong(total)),
                       done, total) +
               (parts.empty() ? "" : ": " + parts);
    else if (count(Outcome::failed) > 0)
        line = printed(qtif_ngettext("%zu of %zu file failed", "%zu of %zu files failed", gulong(total)),
                       count(Outcome::failed), total) +
               (parts.empty() ? "" : "; " + parts);
    else
        line = printed(qtif_ngettext("%zu file", "%zu files", gulong(total)), total) + ": " +
               (parts.empty() ? _("nothing to do") : parts);
    std::fprintf(stderr, "%s: %s\n", terminal.program, line.c_str());
}

void show_leftover_removed(const std::string &path)
{
    show_error(printed(_("removed %s, a temporary file that a killed run left"), shown(path).c_str()));
}

void show_report_failure(const char *path, const Report &report)
{
    // Lost lines are the last ones, so written and lost add up to the whole: 97 written and 3 lost
    // read as "its last 3 of 100 lines".
    if (report.lost > 0)
        show_error(
            printed(qtif_ngettext("the report %s is incomplete: its last %s of %s line could not be written: %s",
                                  "the report %s is incomplete: its last %s of %s lines could not be written: %s",
                                  gulong(report.lines + report.lost)),
                    shown(path).c_str(), std::to_string(report.lost).c_str(),
                    std::to_string(report.lines + report.lost).c_str(), g_strerror(report.error)));
    else
        show_error(printed(_("cannot write the report %s: %s"), shown(path).c_str(), g_strerror(report.error)));
}
