// SPDX-License-Identifier: LGPL-2.1-or-later
// Converts or extracts one input, and writes its output under a temporary
// name that is renamed into place only once the output is complete.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include <gio/gio.h>
#include <zlib.h>

#include "convert.h"
#include "ffmpeg/qtif-ffmpeg.h"
#include "qtif-codec.h"
#include "qtif-atoms.h"

namespace
{

// Enough for the host to pick a module, as its own loaders read.
constexpr gsize SNIFF_LENGTH = 4096;

// The input's bytes: a file read in place, or a stream read whole.
struct Source {
    int fd = -1;
    std::string data;
    bool in_memory = false;
    guint64 size = 0;

    Source() = default;
    Source(const Source &) = delete;
    Source &operator=(const Source &) = delete;
    ~Source()
    {
        if (fd >= 0)
            close(fd);
    }

    // Bytes read at `offset`, short at the end; -1 with errno on an error.
    gssize read_at(guint64 offset, void *buffer, gsize length) const
    {
        if (in_memory) {
            if (offset >= data.size())
                return 0;
            const gsize n = MIN(length, gsize(data.size() - offset));
            std::memcpy(buffer, data.data() + offset, n);
            return gssize(n);
        }
        gsize done = 0;
        while (done < length) {
            const ssize_t n = pread(fd, static_cast<char *>(buffer) + done, length - done, off_t(offset + done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                return -1;
            if (n == 0)
                break;
            done += gsize(n);
        }
        return gssize(done);
    }
};

bool read_whole(int fd, std::string *data)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        data->append(buffer, gsize(n));
    }
}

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
    std::string output;
};

std::string fourcc_text(guint32 codec)
{
    gchar text[5];
    qtif_fourcc_text(codec, text);
    return text;
}

std::string codec_label(guint32 codec)
{
    const gchar *name = qtif_codec_common_name(codec);
    return "'" + fourcc_text(codec) + "'" + (name ? std::string(" (") + name + ")" : std::string());
}

std::string format_name(GdkPixbufFormat *format)
{
    g_autofree gchar *name = gdk_pixbuf_format_get_name(format);
    return name;
}

// The atoms as the module walks them: the first description and the first
// image data within the atom budget.
void read_atoms(Reading *r)
{
    guint64 offset = 0;
    bool have_description = false;
    for (gint atom = 0; atom < QTIF_ATOM_BUDGET; atom++) {
        QtifAtomHeader header;
        if (r->source.read_at(offset, &header, sizeof header) != gssize(sizeof header)) {
            r->no_image_data = "Failed to find an image data atom.";
            return;
        }
        const guint32 length = qtif_atom_payload_length(&header);
        g_autoptr(GError) error = nullptr;
        if (!qtif_atom_within_limit(length, &error)) {
            r->no_image_data = error->message;
            return;
        }
        if (qtif_atom_is_image_data(&header)) {
            r->has_image_data = true;
            r->payload_offset = offset + 8;
            r->payload_length = length;
            return;
        }
        if (!have_description && std::memcmp(header.tag, QTIF_TAG_IMAGE_DESCRIPTION, 4) == 0 &&
            length <= QTIF_DESCRIPTION_MAX) {
            have_description = true;
            guint8 start[8];
            const gssize n = r->source.read_at(offset + 8, start, MIN(gsize(length), sizeof start));
            r->has_codec = n > 0 && qtif_description_codec(start, gsize(n), &r->codec);
        }
        offset += 8 + guint64(length);
    }
    r->no_image_data = "Failed to find an image data atom.";
}

Result failed_or_skipped(const Task &task, const std::string &message)
{
    return make_result(task.found ? Outcome::skipped : Outcome::failed, message);
}

// Opens the input and reads what the decision needs. FALSE, with the
// outcome in *result, when the input is not to be converted.
gboolean read_input(const Task &task, const Settings &settings, Reading *r, Result *result)
{
    Source &source = r->source;
    if (task.input == "-") {
        source.in_memory = true;
        if (!read_whole(STDIN_FILENO, &source.data)) {
            *result = make_result(Outcome::failed, std::string("cannot read standard input: ") + g_strerror(errno));
            return FALSE;
        }
    } else {
        source.fd = open(task.input.c_str(), O_RDONLY | O_CLOEXEC);
        struct stat st;
        if (source.fd < 0 || fstat(source.fd, &st) != 0) {
            const int e = errno;
            *result = e == ENOENT && task.found ? make_result(Outcome::skipped, "vanished during the run")
                                                : make_result(Outcome::failed, g_strerror(e));
            return FALSE;
        }
        if (S_ISDIR(st.st_mode)) {
            *result = make_result(Outcome::failed, "is a folder (-r converts the files in it)");
            return FALSE;
        }
        if (!S_ISREG(st.st_mode)) {
            // A pipe or a device can be read once only.
            source.in_memory = true;
            if (!read_whole(source.fd, &source.data)) {
                *result = make_result(Outcome::failed, g_strerror(errno));
                return FALSE;
            }
        }
        source.size = guint64(st.st_size);
    }
    if (source.in_memory)
        source.size = source.data.size();

    guint8 head[SNIFF_LENGTH];
    const gssize n = source.read_at(0, head, sizeof head);
    if (n < 0) {
        *result = make_result(Outcome::failed, g_strerror(errno));
        return FALSE;
    }
    r->format = recognise(task.input == "-" ? nullptr : task.input.c_str(), head, gsize(n));
    result->format = r->format ? format_name(r->format) : "";
    // The module's own signatures: without the MIME data that this project
    // installs, the host knows some QTIF layouts only by a .qtif name.
    const bool qtif_atoms = n >= 8 && (std::memcmp(head + 4, QTIF_TAG_IMAGE_DESCRIPTION, 4) == 0 ||
                                       std::memcmp(head + 4, QTIF_TAG_IMAGE_DATA, 4) == 0);
    r->qtif = result->format == "qtif" || (r->format == nullptr && qtif_atoms && settings.extract);
    if (r->qtif)
        result->format = "qtif";
    // A file that is named outright goes to the host even so, which says why it fails.
    if (r->format == nullptr && task.found && !r->qtif) {
        *result = make_result(Outcome::skipped, qtif_atoms ? "not a picture that gdk-pixbuf recognises, though it "
                                                             "looks like QTIF: the MIME data of qtif-pixbuf-loader "
                                                             "would make it one"
                                                           : "not a picture that gdk-pixbuf reads");
        return FALSE;
    }
    if (!r->qtif && (settings.only_qtif || settings.extract)) {
        const std::string format = result->format;
        *result = settings.only_qtif ? make_result(Outcome::skipped, "not a QTIF file")
                                     : failed_or_skipped(task, "not a QTIF file: there is no image data to extract");
        result->format = format;
        return FALSE;
    }
    if (!r->qtif)
        return TRUE;

    read_atoms(r);
    if (r->has_codec)
        result->codec = fourcc_text(r->codec);
    if (r->has_image_data) {
        guint8 payload_head[SNIFF_LENGTH];
        const gssize got =
            source.read_at(r->payload_offset, payload_head, MIN(gsize(r->payload_length), sizeof payload_head));
        if (got > 0)
            r->payload_format = recognise(nullptr, payload_head, gsize(got));
        if (r->payload_format != nullptr)
            result->picture = format_name(r->payload_format);
    }
    return TRUE;
}

gboolean choose_output(const Task &task, const Settings &settings, Reading *r, Result *result)
{
    std::string extension = extension_for(settings.format);
    if (settings.extract) {
        if (!r->has_image_data) {
            result->outcome = Outcome::failed;
            result->message = r->no_image_data;
            return FALSE;
        }
        if (r->payload_offset + r->payload_length > r->source.size) {
            result->outcome = Outcome::failed;
            result->message = "the image data is cut short by " +
                              std::to_string(r->payload_offset + r->payload_length - r->source.size) + " bytes";
            return FALSE;
        }
        if (r->payload_format == nullptr) {
            if (r->has_codec && qtif_codec_find(r->codec) != nullptr) {
                result->outcome = Outcome::skipped;
                result->message = "the picture is in QuickTime's own " + codec_label(r->codec) +
                                  " codec, which has no file format of its own: convert it instead";
            } else if (r->has_codec && qtif_ffmpeg_decoder_name(r->codec) != nullptr) {
                result->outcome = Outcome::skipped;
                result->message = "the picture is in the " + codec_label(r->codec) + " codec, which FFmpeg's " +
                                  qtif_ffmpeg_decoder_name(r->codec) +
                                  " decoder draws and which has no file format of its own: convert it instead";
            } else {
                result->outcome = Outcome::failed;
                result->message = "the image data is not a picture that gdk-pixbuf reads" +
                                  (r->has_codec ? " (codec " + codec_label(r->codec) + ")" : std::string());
            }
            return FALSE;
        }
        extension = extension_for(r->payload_format);
    }
    if (task.fixed_output) {
        result->output = task.output;
    } else {
        g_autofree gchar *name = g_strconcat(task.stem.c_str(), ".", extension.c_str(), nullptr);
        g_autofree gchar *path = g_build_filename(task.output_dir.c_str(), name, nullptr);
        result->output = path;
    }
    if (result->output == "-")
        return TRUE;
    if (task.input != "-" && same_file(task.input.c_str(), result->output.c_str())) {
        result->outcome = Outcome::skipped;
        result->message = "its output would be the file itself";
        return FALSE;
    }
    struct stat st;
    if (!settings.force && lstat(result->output.c_str(), &st) == 0) {
        result->outcome = Outcome::skipped;
        result->message = result->output + " exists (--force replaces it)";
        return FALSE;
    }
    return TRUE;
}

constexpr char TEMPORARY_MARK[] = ".qtif-convert-";
constexpr char TEMPORARY_END[] = ".tmp";

// The start time of a process, in clock ticks since boot; FALSE when it is
// gone, a zombie, or cannot be seen.
bool process_start(pid_t pid, guint64 *start)
{
    g_autofree gchar *path = g_strdup_printf("/proc/%d/stat", int(pid));
    g_autofree gchar *stat = nullptr;
    if (!g_file_get_contents(path, &stat, nullptr, nullptr))
        return false;
    // Fields after the command, which may hold any character: state is 3, start time 22.
    const char *p = std::strrchr(stat, ')');
    if (p == nullptr || p[1] != ' ' || p[2] == 'Z')
        return false;
    p += 2;
    for (int field = 3; field < 22; field++) {
        p = std::strchr(p, ' ');
        if (p == nullptr)
            return false;
        p++;
    }
    *start = g_ascii_strtoull(p, nullptr, 10);
    return true;
}

bool all_digits(const std::string &text)
{
    return !text.empty() && text.size() < 20 && text.find_first_not_of("0123456789") == std::string::npos;
}

// The writer that a temporary file's name gives: ".STEM.qtif-convert-PID-START.tmp",
// or ".STEM.qtif-convert-PID.tmp" as earlier versions named them.
bool temporary_writer(const char *name, Writer *writer)
{
    const std::string text = name;
    const size_t mark = text.rfind(TEMPORARY_MARK);
    if (name[0] != '.' || mark == std::string::npos || mark == 0 || !g_str_has_suffix(name, TEMPORARY_END))
        return false;
    const size_t from = mark + std::strlen(TEMPORARY_MARK);
    const std::string id = text.substr(from, text.size() - std::strlen(TEMPORARY_END) - from);
    const size_t dash = id.find('-');
    const std::string pid = id.substr(0, dash);
    const std::string start = dash == std::string::npos ? "0" : id.substr(dash + 1);
    if (!all_digits(pid) || !all_digits(start))
        return false;
    const guint64 number = g_ascii_strtoull(pid.c_str(), nullptr, 10);
    if (number == 0 || number > G_MAXINT32)
        return false;
    writer->pid = pid_t(number);
    writer->start = g_ascii_strtoull(start.c_str(), nullptr, 10);
    return true;
}

// Whether the process that wrote a temporary file has ended. A process ID
// that is in use again, by a process that started at another time, is not
// the writer.
bool writer_gone(const Writer &writer)
{
    if (writer.start != 0 && access("/proc/self/stat", F_OK) == 0) {
        guint64 start = 0;
        return !process_start(writer.pid, &start) || start != writer.start;
    }
    return kill(writer.pid, 0) != 0 && errno == ESRCH;
}

// The temporary file being written, for the signal handler to remove.
char current_temporary[PATH_MAX + 1];
const int guarded_signals[] = {SIGINT, SIGTERM, SIGHUP};

void remove_temporary_and_exit(int signal)
{
    if (current_temporary[0] != '\0')
        unlink(current_temporary);
    _exit(128 + signal);
}

void block_guarded_signals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int s : guarded_signals)
        sigaddset(&set, s);
    sigprocmask(SIG_BLOCK, &set, nullptr);
}

// An output written under a temporary name in its own folder, renamed into
// place when complete and removed otherwise.
class Output
{
public:
    Output(const Task &task, const Settings &settings, std::string final_path)
        : task_(task), settings_(settings), final_(std::move(final_path))
    {
    }
    Output(const Output &) = delete;
    Output &operator=(const Output &) = delete;
    ~Output() { discard(); }

    bool open(std::string *error)
    {
        if (final_ == "-") {
            fd_ = STDOUT_FILENO;
            return true;
        }
        if (!task_.fixed_output && g_mkdir_with_parents(task_.output_dir.c_str(), 0777) != 0) {
            *error = "cannot create " + task_.output_dir + ": " + g_strerror(errno);
            return false;
        }
        temporary_ = temporary_path(task_, writer_of(getpid()));
        if (temporary_.size() > PATH_MAX) {
            *error = std::string(g_strerror(ENAMETOOLONG));
            return false;
        }
        std::memcpy(current_temporary, temporary_.c_str(), temporary_.size() + 1);
        fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ < 0) {
            *error = "cannot write " + final_ + ": " + g_strerror(errno);
            current_temporary[0] = '\0';
            return false;
        }
        // Held while it is written: another run that cannot see this
        // process (another PID namespace) leaves the file alone.
        flock(fd_, LOCK_EX | LOCK_NB);
        return true;
    }

    bool write(const void *data, gsize length)
    {
        const char *p = static_cast<const char *>(data);
        while (length > 0 && write_errno_ == 0) {
            const ssize_t n = ::write(fd_, p, length);
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                write_errno_ = errno;
            else {
                p += n;
                length -= gsize(n);
            }
        }
        return write_errno_ == 0;
    }

    // The outcome once the data is all written: `done` or skipped/failed.
    void commit(Outcome done, Result *result)
    {
        result->outcome = Outcome::failed;
        if (final_ == "-") {
            fd_ = -1;
            if (write_errno_ != 0)
                result->message = std::string("cannot write to standard output: ") + g_strerror(write_errno_);
            else
                result->outcome = done;
            return;
        }
        // On disk before it has its name, so that a crash leaves no empty picture under it.
        if (write_errno_ == 0 && fdatasync(fd_) != 0)
            write_errno_ = errno;
        if (close(fd_) != 0 && write_errno_ == 0)
            write_errno_ = errno;
        fd_ = -1;
        if (write_errno_ != 0) {
            result->message = "cannot write " + final_ + ": " + g_strerror(write_errno_);
            return;
        }
        // From here the output is either complete under its name or gone:
        // an interruption waits until the worker has reported it.
        block_guarded_signals();
        int failure = 0;
        if (settings_.force) {
            if (rename(temporary_.c_str(), final_.c_str()) != 0)
                failure = errno;
        } else if (renameat2(AT_FDCWD, temporary_.c_str(), AT_FDCWD, final_.c_str(), RENAME_NOREPLACE) != 0) {
            failure = errno;
            // File systems without the flag: a hard link will not replace either.
            if (failure == EINVAL || failure == ENOSYS || failure == ENOTSUP) {
                failure = link(temporary_.c_str(), final_.c_str()) == 0 ? 0 : errno;
                if (failure == 0)
                    unlink(temporary_.c_str());
            }
        }
        if (failure == 0) {
            temporary_.clear();
            current_temporary[0] = '\0';
            result->outcome = done;
        } else if (failure == EEXIST) {
            result->outcome = Outcome::skipped;
            result->message = final_ + " exists (--force replaces it)";
        } else {
            result->message = "cannot write " + final_ + ": " + g_strerror(failure);
        }
    }

private:
    void discard()
    {
        if (fd_ >= 0 && fd_ != STDOUT_FILENO)
            close(fd_);
        fd_ = -1;
        if (!temporary_.empty()) {
            unlink(temporary_.c_str());
            temporary_.clear();
            current_temporary[0] = '\0';
        }
    }

    const Task &task_;
    const Settings &settings_;
    std::string final_;
    std::string temporary_;
    int fd_ = -1;
    int write_errno_ = 0;
};

gboolean write_to_output(const gchar *buffer, gsize count, GError **, gpointer data)
{
    // A write error is kept by the output and reported once the saver returns.
    static_cast<Output *>(data)->write(buffer, count);
    return TRUE;
}

void on_size_prepared(GdkPixbufLoader *, gint width, gint height, gpointer data)
{
    auto *result = static_cast<Result *>(data);
    result->width = width;
    result->height = height;
}

// The size of the extracted picture, as the host reads it from its start.
void measure_payload(const Reading &r, Result *result)
{
    g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new();
    g_signal_connect(loader, "size-prepared", G_CALLBACK(on_size_prepared), result);
    guint8 buffer[QTIF_READ_CHUNK];
    for (guint64 done = 0; done < r.payload_length && result->width == 0;) {
        const gssize n = r.source.read_at(r.payload_offset + done, buffer, MIN(sizeof buffer, r.payload_length - done));
        if (n <= 0 || !gdk_pixbuf_loader_write(loader, buffer, gsize(n), nullptr))
            break;
        done += guint64(n);
    }
    gdk_pixbuf_loader_close(loader, nullptr);
}

void extract(const Task &task, const Settings &settings, const Reading &r, Result *result)
{
    measure_payload(r, result);
    Output output(task, settings, result->output);
    std::string error;
    if (!output.open(&error)) {
        result->outcome = Outcome::failed;
        result->message = error;
        return;
    }
    guint8 buffer[QTIF_READ_CHUNK];
    for (guint64 done = 0; done < r.payload_length;) {
        const gssize n = r.source.read_at(r.payload_offset + done, buffer, MIN(sizeof buffer, r.payload_length - done));
        if (n <= 0) {
            result->outcome = Outcome::failed;
            result->message = n < 0 ? g_strerror(errno) : "the file was cut short while it was read";
            return;
        }
        if (!output.write(buffer, gsize(n)))
            break;
        done += guint64(n);
    }
    output.commit(Outcome::extracted, result);
}

// The host's PNG saver refuses an RGB colour profile (2.42 hands it to
// libpng before the header that says the picture is RGB), so the profile
// goes in as an iCCP chunk of its own, right after the header.
struct PngWithProfile {
    Output *output;
    std::string head; // the signature and the IHDR chunk, as they come
    std::string chunk;
};

void put_be32(std::string &out, guint32 v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += char(v >> shift);
}

std::string iccp_chunk(const gchar *base64)
{
    gsize length = 0;
    g_autofree guchar *profile = g_base64_decode(base64, &length);
    uLongf packed_length = compressBound(uLong(length));
    std::string packed(packed_length, '\0');
    if (length == 0 ||
        compress(reinterpret_cast<Bytef *>(packed.data()), &packed_length, profile, uLong(length)) != Z_OK)
        return "";
    packed.resize(packed_length);
    const std::string body = std::string("iCCP") + "ICC profile" + '\0' + '\0' + packed;
    std::string chunk;
    put_be32(chunk, guint32(body.size() - 4));
    chunk += body;
    put_be32(chunk, guint32(crc32(0, reinterpret_cast<const Bytef *>(body.data()), uInt(body.size()))));
    return chunk;
}

gboolean write_png_with_profile(const gchar *buffer, gsize count, GError **, gpointer data)
{
    auto *png = static_cast<PngWithProfile *>(data);
    constexpr gsize HEAD = 8 + 8 + 13 + 4;
    if (png->head.size() < HEAD) {
        const gsize take = MIN(count, HEAD - png->head.size());
        png->head.append(buffer, take);
        buffer += take;
        count -= take;
        if (png->head.size() < HEAD)
            return TRUE;
        png->output->write(png->head.data(), png->head.size());
        if (png->head.compare(12, 4, "IHDR") == 0)
            png->output->write(png->chunk.data(), png->chunk.size());
    }
    png->output->write(buffer, count);
    return TRUE;
}

// The picture's colour profile and resolution go along where the format keeps them.
void metadata_options(GdkPixbuf *picture, const std::string &format, std::vector<gchar *> *keys,
                      std::vector<gchar *> *values)
{
    // Both lists stay empty for other formats, and convert then passes null in place of the
    // arrays.
    if (format != "png" && format != "jpeg" && format != "tiff")
        return;
    for (const char *key : {"icc-profile", "x-dpi", "y-dpi"}) {
        const gchar *value = gdk_pixbuf_get_option(picture, key);
        // A PNG's profile is left out because convert puts it into the file by way of
        // PngWithProfile. Of the three keys only "icc-profile" begins with 'i'.
        if (value == nullptr || (format == "png" && key[0] == 'i'))
            continue;
        if (key[0] != 'i') {
            gchar *end = nullptr;
            const long dpi = strtol(value, &end, 10);
            // The whole text must be a decimal number from 1 to 65535: "300" passes, "72.5" stops
            // at the point and is dropped, and so is "0". A dropped resolution does not stop the
            // other keys.
            if (end == value || *end != '\0' || dpi <= 0 || dpi > 65535)
                continue;
        }
        // The pointers are borrowed: the keys are literals and the values belong to the picture,
        // which must outlive the save. The casts only suit the save function's parameter types.
        keys->push_back(const_cast<gchar *>(key));
        values->push_back(const_cast<gchar *>(value));
    }
    // gdk-pixbuf finds the end of each array by its null entry, so both get one even when no
    // option was added.
    keys->push_back(nullptr);
    values->push_back(nullptr);
}

void convert(const Task &task, const Settings &settings, const Reading &r, Result *result)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GdkPixbuf) picture = nullptr;
    if (r.source.in_memory) {
        g_autoptr(GInputStream) stream =
            g_memory_input_stream_new_from_data(r.source.data.data(), gssize(r.source.data.size()), nullptr);
        picture = gdk_pixbuf_new_from_stream(stream, nullptr, &error);
    } else {
        picture = gdk_pixbuf_new_from_file(task.input.c_str(), &error);
    }
    if (picture == nullptr) {
        result->outcome = Outcome::failed;
        result->message = error ? error->message : "the picture did not load";
        return;
    }
    // A picture can come back with an error beside it when the file is cut
    // short, or without one where the decoder takes what there is.
    if (error != nullptr)
        result->message = std::string("warning: ") + error->message;
    else if (r.has_image_data && r.payload_offset + r.payload_length > r.source.size)
        result->message = "warning: the image data is cut short by " +
                          std::to_string(r.payload_offset + r.payload_length - r.source.size) + " bytes";
    result->width = gdk_pixbuf_get_width(picture);
    result->height = gdk_pixbuf_get_height(picture);

    Output output(task, settings, result->output);
    std::string open_error;
    if (!output.open(&open_error)) {
        result->outcome = Outcome::failed;
        result->message = open_error;
        return;
    }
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
        result->message = save_error ? save_error->message : "the picture could not be saved";
        return;
    }
    output.commit(Outcome::converted, result);
}

} // namespace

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

// Sets only the outcome and the message. Assigning the result over an existing one discards
// whatever that held, such as the format name.
Result make_result(Outcome outcome, std::string message)
{
    Result result;
    result.outcome = outcome;
    result.message = std::move(message);
    return result;
}

// The extension that names a format's files: "jpg" for JPEG.
std::string extension_for(GdkPixbufFormat *format)
{
    // choose_output asks for the extension of settings.format before it looks at whether it is
    // extracting, and then replaces the answer, so a null format has to be accepted here.
    if (format == nullptr)
        return "";
    const std::string name = format_name(format);
    // The short names that most programs give these formats' files.
    if (name == "jpeg")
        return "jpg";
    if (name == "tiff")
        return "tif";
    // Other formats use the first extension that the host lists for them, or their own name if it
    // lists none.
    g_auto(GStrv) extensions = gdk_pixbuf_format_get_extensions(format);
    return extensions && extensions[0] ? extensions[0] : name;
}

// As the host's own loaders choose, by the MIME type that the shared MIME
// database sniffs, with the name where the content leaves it in doubt. (The
// host built with GIO's sniffing, as on Linux, does not consult the formats'
// signatures.)
GdkPixbufFormat *recognise(const char *name, const guint8 *data, gsize length)
{
    static GSList *formats = gdk_pixbuf_get_formats();
    gboolean uncertain = FALSE;
    g_autofree gchar *type = g_content_type_guess(nullptr, data, length, &uncertain);
    if ((uncertain || g_str_equal(type, "text/plain") || g_str_equal(type, "application/gzip")) && name != nullptr) {
        g_free(type);
        type = g_content_type_guess(name, data, length, nullptr);
    }
    for (GSList *l = formats; l; l = l->next) {
        auto *format = static_cast<GdkPixbufFormat *>(l->data);
        if (gdk_pixbuf_format_is_disabled(format))
            continue;
        g_auto(GStrv) types = gdk_pixbuf_format_get_mime_types(format);
        for (gchar **t = types; t && *t; t++) {
            g_autofree gchar *content_type = g_content_type_from_mime_type(*t);
            if (content_type != nullptr && g_content_type_equals(content_type, type))
                return format;
        }
    }
    return nullptr;
}

bool same_file(const char *a, const char *b)
{
    struct stat sa, sb;
    return stat(a, &sa) == 0 && stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string planned_output(const Task &task, const Settings &settings)
{
    if (task.fixed_output)
        return task.output;
    if (settings.extract)
        return "";
    g_autofree gchar *name = g_strconcat(task.stem.c_str(), ".", extension_for(settings.format).c_str(), nullptr);
    g_autofree gchar *path = g_build_filename(task.output_dir.c_str(), name, nullptr);
    return path;
}

// Takes the same two steps as process but writes nothing. The Reading is local, so the input is
// closed again on return, and process reads it afresh.
gboolean decide_output(const Task &task, const Settings &settings, Result *result)
{
    Reading r;
    *result = {};
    return read_input(task, settings, &r, result) && choose_output(task, settings, &r, result);
}

Result process(const Task &task, const Settings &settings)
{
    Reading r;
    Result result;
    // The order matters: choose_output relies on the Reading that read_input fills. If either
    // refuses, the result already says why.
    if (!read_input(task, settings, &r, &result) || !choose_output(task, settings, &r, &result))
        return result;
    if (settings.extract)
        extract(task, settings, r, &result);
    else
        convert(task, settings, r, &result);
    return result;
}

Writer writer_of(pid_t pid)
{
    Writer writer;
    writer.pid = pid;
    if (!process_start(pid, &writer.start))
        writer.start = 0;
    return writer;
}

std::string temporary_path(const Task &task, const Writer &writer)
{
    // Short enough that the longest name still leaves room for the suffix.
    const std::string stem = task.stem.substr(0, 200);
    const std::string name =
        "." + stem + TEMPORARY_MARK + std::to_string(writer.pid) + "-" + std::to_string(writer.start) + TEMPORARY_END;
    g_autofree gchar *path = g_build_filename(task.output_dir.c_str(), name.c_str(), nullptr);
    return path;
}

std::vector<std::string> remove_leftovers(const std::string &folder)
{
    std::vector<std::string> removed;
    DIR *dir = opendir(folder.c_str());
    if (dir == nullptr)
        return removed;
    const uid_t user = geteuid();
    while (const dirent *entry = readdir(dir)) {
        Writer writer;
        if (!temporary_writer(entry->d_name, &writer) || !writer_gone(writer))
            continue;
        const int fd = openat(dirfd(dir), entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat st;
        const bool ours =
            fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == user && flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (ours && unlinkat(dirfd(dir), entry->d_name, 0) == 0) {
            g_autofree gchar *path = g_build_filename(folder.c_str(), entry->d_name, nullptr);
            removed.emplace_back(path);
        }
        close(fd);
    }
    closedir(dir);
    std::sort(removed.begin(), removed.end());
    return removed;
}

void guard_outputs_against_signals()
{
    struct sigaction action = {};
    action.sa_handler = remove_temporary_and_exit;
    sigemptyset(&action.sa_mask);
    for (int s : guarded_signals)
        sigaction(s, &action, nullptr);
    // Writes fail with an error instead: a closed pipe, a file size limit.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
}
