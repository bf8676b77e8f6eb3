// SPDX-License-Identifier: LGPL-2.1-or-later
// The whole-file slot, driven directly with real streams.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <ostream>
#include <tuple>
#include <thread>

#include "harness.h"
#include "hostile-table.h"
#include "qtif-atom-walk.h"
#include "qtif-reader.h"

namespace
{

// A stream that cannot seek: the read end of a pipe fed by a thread.
struct PipeStream {
    FILE *file = nullptr;
    std::thread writer;
    explicit PipeStream(std::string bytes)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        file = fdopen(fds[0], "rb");
        writer = std::thread([fd = fds[1], bytes = std::move(bytes)] {
            for (size_t done = 0; done < bytes.size();) {
                const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
                if (n <= 0)
                    break;
                done += size_t(n);
            }
            close(fd);
        });
    }
    ~PipeStream()
    {
        if (file != nullptr)
            std::fclose(file); // a writer still blocked sees EPIPE
        if (writer.joinable())
            writer.join();
    }
};

const GQuark PIXBUF = GDK_PIXBUF_ERROR;

std::string picture_of(const char *type)
{
    g_autoptr(GdkPixbuf) picture = test_picture(61, 37, g_str_equal(type, "png"));
    return encode(picture, type);
}

// The core's errors reach the host as they stand: its domain is the host's.
TEST(WholeFile, CoreErrorsAreInTheHostsDomain)
{
    EXPECT_EQ(QTIF_ERROR, GDK_PIXBUF_ERROR);
}

TEST(WholeFile, NullStream)
{
    Loaded r = slot_load(nullptr);
    EXPECT_EQ(r.image, nullptr);
    EXPECT_TRUE(has_error(r.error, PIXBUF, GDK_PIXBUF_ERROR_BAD_OPTION, "Input file descriptor is NULL."));
    EXPECT_EQ(module_slots().load(nullptr, nullptr), nullptr);
}

TEST(WholeFile, DecodesEachPictureFormatLikeADirectDecode)
{
    for (const char *type : {"png", "jpeg", "bmp", "tiff"}) {
        SCOPED_TRACE(type);
        const std::string picture = picture_of(type);
        g_autoptr(GdkPixbuf) direct = decode_direct(picture);
        g_autoptr(FILE) f = temp_file_stream(qt::file("png ", 61, 37, picture));
        Loaded r = slot_load(f);
        EXPECT_EQ(r.error, nullptr);
        EXPECT_TRUE(same_pixels(direct, r.image));
        ASSERT_NE(r.image, nullptr);
        // The caller's is the only reference left: the decoder is gone.
        EXPECT_EQ(G_OBJECT(r.image)->ref_count, 1u);
    }
}

// Layouts that must decode, and where the stream must stand afterwards.
TEST(WholeFile, WalksAtomsToTheImageData)
{
    const std::string png = png_bytes(40, 30);
    const std::string image = qt::atom("idat", png);
    std::string nine_others;
    for (int i = 0; i < 9; i++)
        nine_others += qt::atom(i % 2 ? "free" : "skip", std::string(size_t(i * 100), 'x'));
    const struct {
        const char *name;
        std::string before;
    } cases[] = {
        {"image data first", ""},
        {"canonical", qt::atom("idsc", qt::image_description("png ", 40, 30, 0))},
        {"empty atoms before", qt::atom("free", "") + qt::atom("wide", "")},
        {"differently cased tag is skipped", qt::atom("IDAT", std::string(20, 'z'))},
        {"image-data bytes inside another payload", qt::atom("udta", qt::atom("idat", "bogus"))},
        {"tenth atom", nine_others},
    };
    g_autoptr(GdkPixbuf) direct = decode_direct(png);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = c.before + image + "trailing bytes never read";
        // A temporary file, and a stream over memory.
        for (FILE *f : {temp_file_stream(bytes), fmemopen(bytes.data(), bytes.size(), "rb")}) {
            Loaded r = slot_load(f);
            EXPECT_EQ(r.error, nullptr);
            EXPECT_TRUE(same_pixels(direct, r.image));
            EXPECT_EQ(std::ftell(f), long(c.before.size() + image.size()));
            std::fclose(f);
        }
    }
}

TEST(WholeFile, ReadsFromTheCurrentPositionAndLeavesTheStreamOpen)
{
    const std::string png = png_bytes(20, 20);
    g_autoptr(FILE) f = temp_file_stream("junk" + qt::file("png ", 20, 20, png));
    std::fseek(f, 4, SEEK_SET);
    Loaded r = slot_load(f);
    g_autoptr(GdkPixbuf) direct = decode_direct(png);
    EXPECT_TRUE(same_pixels(direct, r.image));
    EXPECT_EQ(std::fgetc(f), EOF); // still a usable stream, at the end
}

// The image description and the colour profile are read, not stepped over.
TEST(WholeFile, ImageDataFirstAndAtomsReadWholeNeedNoSeek)
{
    const std::string png = png_bytes(33, 9);
    const std::string profile(300, 'p');
    g_autoptr(GdkPixbuf) direct = decode_direct(png);
    for (const std::string &before :
         {std::string(), qt::atom("idsc", qt::image_description("png ", 33, 9, 0)) + qt::atom("iicc", profile)}) {
        SCOPED_TRACE(before.size());
        PipeStream pipe(before + qt::atom("idat", png));
        Loaded r = slot_load(pipe.file);
        EXPECT_EQ(r.error, nullptr);
        EXPECT_TRUE(same_pixels(direct, r.image));
        if (!before.empty() && r.image != nullptr) {
            g_autofree gchar *encoded =
                g_base64_encode(reinterpret_cast<const guchar *>(profile.data()), profile.size());
            EXPECT_STREQ(gdk_pixbuf_get_option(r.image, "icc-profile"), encoded);
        }
    }
}

TEST(WholeFile, SkipFailureOnAStreamThatCannotSeek)
{
    const struct {
        size_t payload;
        const char *message;
    } cases[] = {
        {86, "Failed to skip the next 86 bytes with seek()."},
        {1, "Failed to skip the next 1 byte with seek()."},
        {0, "Failed to skip the next 0 bytes with seek()."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.payload);
        PipeStream pipe(qt::atom("free", std::string(c.payload, 'd')) + qt::atom("idat", png_bytes(8, 8)));
        Loaded r = slot_load(pipe.file);
        EXPECT_EQ(r.image, nullptr);
        EXPECT_TRUE(has_error(r.error, PIXBUF, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, c.message));
    }
}

// The size limit and the atom budget are in the table of hostile inputs.
TEST(WholeFile, HeaderFailures)
{
    const std::string skip = qt::atom("idsc", "abc");
    const struct {
        const char *name;
        std::string bytes;
        const char *message;
        long position; // where the stream stands afterwards
    } cases[] = {
        // The end of the data before any image data: the header is missing,
        // also after a seek past the end.
        {"empty stream", "", "Failed to read QTIF header", 0},
        {"seven bytes", std::string("\0\0\0\x10ida", 7), "Failed to read QTIF header", 7},
        {"atoms end without image data", skip + skip, "Failed to read QTIF header", 22},
        {"ends inside an atom stepped over", skip + qt::atom("free", "abcdef").substr(0, 10),
         "Failed to read QTIF header", 25},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        g_autoptr(FILE) f = temp_file_stream(c.bytes);
        Loaded r = slot_load(f);
        EXPECT_EQ(r.image, nullptr);
        EXPECT_TRUE(has_error(r.error, PIXBUF, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, c.message));
        EXPECT_EQ(std::ftell(f), c.position);

        std::rewind(f);
        EXPECT_EQ(module_slots().load(f, nullptr), nullptr);
    }
}

TEST(WholeFile, PayloadAtTheLimitIsAccepted)
{
    // The limit passes; the stream then ends inside the payload, after the
    // whole picture, which its decoder accepts.
    g_autoptr(FILE) f = temp_file_stream(qt::atom_sized(QTIF_ATOM_PAYLOAD_MAX + 8, "idat", png_bytes(8, 8)));
    Loaded r = slot_load(f);
    EXPECT_EQ(r.error, nullptr);
    g_autoptr(GdkPixbuf) direct = decode_direct(png_bytes(8, 8));
    EXPECT_TRUE(same_pixels(direct, r.image));
}

// Payload lengths around the read chunk: exactly the payload is consumed.
TEST(WholeFile, CopiesExactlyThePayload)
{
    const std::string png = png_bytes(300, 300);
    ASSERT_GT(png.size(), 2 * QTIF_READ_CHUNK);
    for (size_t extra : {size_t(0), QTIF_READ_CHUNK - png.size() % QTIF_READ_CHUNK,
                         QTIF_READ_CHUNK - png.size() % QTIF_READ_CHUNK + 1}) {
        SCOPED_TRACE(extra);
        // Bytes after the picture's end are the decoder's to ignore.
        const std::string payload = png + std::string(extra, '\0');
        const std::string bytes = qt::atom("idat", payload) + "after";
        g_autoptr(FILE) f = temp_file_stream(bytes);
        Loaded r = slot_load(f);
        g_autoptr(GdkPixbuf) direct = decode_direct(png);
        EXPECT_TRUE(same_pixels(direct, r.image));
        EXPECT_EQ(std::ftell(f), long(bytes.size() - 5));
    }
}

TEST(WholeFile, ShortPayloadReadsExactlyItsBytes)
{
    g_autoptr(FILE) f = temp_file_stream(qt::atom("idat", "thirteen byte") + "never read");
    Loaded r = slot_load(f);
    EXPECT_EQ(std::ftell(f), 8 + 13);
    EXPECT_EQ(r.image, nullptr);
    EXPECT_NE(r.error, nullptr); // the decoder could not make a picture of it
}

// The end of the file inside the image data: the decoder judges every byte
// that came, as a loader given the bare cut picture does. Inside an atom read
// whole, the file is cut.
TEST(WholeFile, StreamEndingInsideAnAtom)
{
    const std::string png = png_bytes(300, 300);
    g_autoptr(GdkPixbuf) photo = test_picture(300, 200, false, true);
    const std::string jpeg = encode(photo, "jpeg");
    const std::string description = qt::atom("idsc", qt::image_description("png ", 300, 300, 0));
    // Each gives the verdict of the bare payload through this host (2.42's
    // decoders keep what a cut PNG or JPEG held; glycin's keep nothing).
    const struct {
        const char *name;
        std::string payload; // the bytes of the image data that the file holds
    } cut_pictures[] = {
        {"PNG cut inside its header", png.substr(0, 20)},
        {"PNG cut after some reads", png.substr(0, 2 * QTIF_READ_CHUNK + 17)},
        {"baseline JPEG cut short", jpeg.substr(0, jpeg.size() / 2)},
        {"no byte of the image data", ""},
    };
    for (const auto &c : cut_pictures) {
        SCOPED_TRACE(c.name);
        Loaded bare = load_in_pieces(c.payload, {});
        ASSERT_TRUE(bare.loads() || bare.error != nullptr);
        for (const std::string &before : {std::string(), description}) {
            g_autoptr(FILE) f = temp_file_stream(before + qt::atom_sized(guint32(png.size() + 8), "idat", c.payload));
            Loaded r = slot_load(f);
            if (bare.loads()) {
                EXPECT_EQ(r.error, nullptr) << r.error->message;
                EXPECT_TRUE(same_pixels(bare.image, r.image));
            } else {
                EXPECT_EQ(r.image, nullptr);
                EXPECT_TRUE(has_error(r.error, bare.error->domain, bare.error->code));
            }
        }
    }

    const std::string profile = qt::atom("iicc", std::string(300, 'p'));
    for (const std::string &cut : {description.substr(0, description.size() - 1), profile.substr(0, 9)}) {
        SCOPED_TRACE(cut.substr(4, 4));
        g_autoptr(FILE) f = temp_file_stream(cut);
        Loaded r = slot_load(f);
        EXPECT_EQ(r.image, nullptr);
        EXPECT_TRUE(has_error(r.error, PIXBUF, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "Failed to read QTIF header"));
    }
}

// A stream whose reads fail, after the header or after some of the picture
// has reached the decoder: the message carries errno's text, and there is no
// picture. A header that cannot be read is no end of the data.
TEST(WholeFile, ReadErrorShowsTheSystemReason)
{
    static std::string served;
    static size_t at;
    const std::string png = png_bytes(300, 300);
    for (size_t good : {size_t(0), size_t(8), size_t(8 + QTIF_READ_CHUNK + 100)}) {
        SCOPED_TRACE(good);
        served = qt::atom("idat", png).substr(0, good);
        at = 0;
        cookie_io_functions_t io = {};
        io.read = [](void *, char *buf, size_t size) -> ssize_t {
            if (at >= served.size()) {
                errno = EIO;
                return -1;
            }
            const size_t n = MIN(size, served.size() - at);
            std::memcpy(buf, served.data() + at, n);
            at += n;
            return ssize_t(n);
        };
        g_autoptr(FILE) f = fopencookie(nullptr, "r", io);
        Loaded r = slot_load(f);
        EXPECT_EQ(r.image, nullptr);
        const std::string expected = good == 0 ? std::string("Failed to read QTIF header")
                                               : std::string("File error when reading QTIF atom: ") + g_strerror(EIO);
        EXPECT_TRUE(has_error(r.error, PIXBUF, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, expected.c_str()));
    }
}

// A decoder that fails, at close or at a write, fails the load with its own
// error unchanged, also when it already holds an image: a picture never
// comes with an error.
TEST(WholeFile, DecoderFailureFailsTheLoadWhateverItHolds)
{
    std::string header_rejected = png_bytes(200, 200);
    header_rejected[20] ^= 0x55; // inside IHDR: its checksum no longer matches
    std::string rejected = png_bytes(300, 300);
    rejected[rejected.size() / 2] ^= 0x5A; // inside compressed data, past the first read
    // Some hosts' decoders hold an image when they fail (2.42's, but for the
    // first case), others none.
    const struct {
        const char *name;
        std::string picture;
    } cases[] = {
        {"checksum failure in the header, at the first write", header_rejected},
        {"small picture, checksum failure at close", corrupt_crc_png()},
        {"large picture, checksum failure in a later write", rejected},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Loaded bare = load_in_pieces(c.picture, {QTIF_READ_CHUNK});
        ASSERT_NE(bare.error, nullptr);

        g_autoptr(FILE) f = temp_file_stream(qt::atom("idat", c.picture));
        Loaded r = slot_load(f);
        EXPECT_EQ(r.image, nullptr);
        EXPECT_TRUE(has_error(r.error, bare.error->domain, bare.error->code, bare.error->message));
    }
}

TEST(AtomHeader, PayloadLengthAndTag)
{
    const struct {
        std::string bytes;
        guint32 length;
        bool image_data;
    } cases[] = {
        {qt::atom_sized(16, "idat", ""), 8, true},
        {qt::atom_sized(8, "idsc", ""), 0, false},
        {qt::atom_sized(0, "idat", ""), 0xFFFFFFF8u, true},
        {qt::atom_sized(0x01020304, "Idat", ""), 0x01020304u - 8, false},
        {qt::atom_sized(0xFFFFFFFF, "idaT", ""), 0xFFFFFFF7u, false},
    };
    for (const auto &c : cases) {
        QtifAtomHeader header;
        std::memcpy(&header, c.bytes.data(), sizeof header);
        EXPECT_EQ(qtif_atom_payload_length(&header), c.length);
        EXPECT_EQ(bool(qtif_atom_is_image_data(&header)), c.image_data);
    }
    EXPECT_TRUE(qtif_atom_within_limit(QTIF_ATOM_PAYLOAD_MAX, nullptr));
    EXPECT_FALSE(qtif_atom_within_limit(QTIF_ATOM_PAYLOAD_MAX + 1, nullptr));
}

// The walk over atoms in memory, as the converter reads a file: each atom's
// tag, offset and length and what to do with it, the first description and
// profile kept, the budget charged per header, and a cut kept payload that
// ends the walk as a cut payload stepped over does.
TEST(AtomWalk, TellsWhatToDoWithEachAtom)
{
    const std::string description = qt::image_description("png ", 4, 3, 0);
    const std::string profile = "profile";
    const std::string bytes = qt::atom("idsc", description) + qt::atom("free", "abc") +
                              qt::atom("idsc", "another one") + qt::atom("iicc", profile) + qt::atom("idsc", "short") +
                              qt::atom("idat", "0123456789");
    struct Seen {
        std::string tag;
        guint64 offset;
        guint32 length;
        QtifAtomAction action;
        bool operator==(const Seen &o) const
        {
            return tag == o.tag && offset == o.offset && length == o.length && action == o.action;
        }
    };
    const guint32 d = guint32(description.size());
    const std::vector<Seen> expected = {
        {"idsc", 0, d, QTIF_ATOM_KEEP},
        {"free", 8 + d, 3, QTIF_ATOM_SKIP},
        {"idsc", 19 + d, 11, QTIF_ATOM_SKIP}, // a second description is not read
        {"iicc", 38 + d, 7, QTIF_ATOM_KEEP},
        {"idsc", 53 + d, 5, QTIF_ATOM_SKIP}, // too short to name a codec
        {"idat", 66 + d, 10, QTIF_ATOM_IMAGE_DATA},
    };

    g_auto(QtifAtomWalk) walk = {};
    qtif_atom_walk_init(&walk);
    std::vector<Seen> seen;
    for (size_t at = 0; qtif_atom_walk_charge(&walk, nullptr);) {
        QtifAtomHeader header;
        std::memcpy(&header, bytes.data() + at, sizeof header);
        QtifAtom atom;
        const QtifAtomAction action = qtif_atom_walk_judge(&walk, &header, &atom, nullptr);
        seen.push_back({std::string(reinterpret_cast<const char *>(atom.tag), 4), atom.offset, atom.length, action});
        ASSERT_EQ(atom.offset, at);
        if (action == QTIF_ATOM_IMAGE_DATA)
            break;
        if (action == QTIF_ATOM_KEEP) {
            std::memcpy(atom.keep, bytes.data() + at + 8, atom.length);
            ASSERT_TRUE(qtif_atom_walk_kept(&walk, atom.length, nullptr));
        }
        at += 8 + atom.length;
    }
    EXPECT_EQ(seen, expected);
    ASSERT_EQ(walk.kept.description_length, description.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(walk.kept.description), description.size()), description);
    ASSERT_EQ(walk.kept.icc_profile_length, profile.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(walk.kept.icc_profile), profile.size()), profile);
    EXPECT_EQ(walk.atoms_left, QTIF_ATOM_BUDGET - 6);

    // A header collected in pieces of any size is the header.
    for (size_t piece : {size_t(1), size_t(3), size_t(8)}) {
        const std::string next = qt::atom("free", "");
        const guint8 *data = reinterpret_cast<const guint8 *>(next.data());
        gsize count = 0;
        for (size_t fed = 0; fed < 8; fed += piece) {
            count += MIN(piece, 8 - fed);
            EXPECT_EQ(bool(qtif_atom_walk_collect(&walk, &data, &count)), fed + piece >= 8);
        }
        EXPECT_EQ(count, 0u);
        EXPECT_EQ(std::memcmp(&walk.header, next.data(), 8), 0);
    }

    // The budget, and a kept payload that the data cuts short: no header
    // follows it, unless it is the last atom the budget allows.
    for (int charged : {1, QTIF_ATOM_BUDGET}) {
        SCOPED_TRACE(charged);
        g_auto(QtifAtomWalk) cut = {};
        qtif_atom_walk_init(&cut);
        for (int i = 0; i < charged; i++)
            ASSERT_TRUE(qtif_atom_walk_charge(&cut, nullptr));
        g_autoptr(GError) error = nullptr;
        QtifAtomHeader header;
        std::memcpy(&header, bytes.data(), sizeof header);
        QtifAtom atom;
        ASSERT_EQ(qtif_atom_walk_judge(&cut, &header, &atom, nullptr), QTIF_ATOM_KEEP);
        EXPECT_FALSE(qtif_atom_walk_kept(&cut, atom.length - 1, &error));
        EXPECT_TRUE(has_error(error, PIXBUF, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                              charged == QTIF_ATOM_BUDGET ? "Failed to find an image data atom."
                                                          : "Failed to read QTIF header"));
        EXPECT_EQ(cut.kept.description, nullptr);
        g_clear_error(&error);
        EXPECT_EQ(bool(qtif_atom_walk_charge(&cut, &error)), charged < QTIF_ATOM_BUDGET);
        if (charged == QTIF_ATOM_BUDGET) {
            EXPECT_TRUE(has_error(error, PIXBUF, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "Failed to find an image data atom."));
        }
    }
}

// What one reading found, in a form to compare.
struct Found {
    bool found = false;
    guint64 offset = 0, held = 0;
    guint32 length = 0;
    std::string description = {}, profile = {}, error = {};
    bool has_codec = false;
    guint32 codec = 0;
    bool operator==(const Found &o) const
    {
        return std::tie(found, offset, held, length, description, profile, error, has_codec, codec) ==
               std::tie(o.found, o.offset, o.held, o.length, o.description, o.profile, o.error, o.has_codec, o.codec);
    }
};

std::ostream &operator<<(std::ostream &out, const Found &f)
{
    return out << (f.found ? "image data at " + std::to_string(f.offset) : "refused: " + f.error) << ", "
               << f.description.size() << "-byte description";
}

template <typename Read> Found reading_of(Read read)
{
    g_auto(QtifReading) reading = {};
    g_autoptr(GError) error = nullptr;
    Found f;
    f.found = read(&reading, &error);
    f.offset = reading.payload_offset;
    f.length = reading.payload_length;
    f.held = reading.held;
    const auto text = [](const guint8 *p, guint32 n) { return std::string(reinterpret_cast<const char *>(p), n); };
    f.description = text(reading.kept.description, reading.kept.description_length);
    f.profile = text(reading.kept.icc_profile, reading.kept.icc_profile_length);
    f.has_codec = reading.has_codec;
    f.codec = reading.codec;
    if (error != nullptr)
        f.error = std::to_string(error->code) + " " + error->message;
    EXPECT_EQ(f.found, error == nullptr);
    return f;
}

// A source of the caller's own, that neither seeks nor knows its size,
// handing out at most three bytes a call as a socket might.
struct Trickle {
    const std::string &bytes;
    size_t at = 0;
    static gboolean read(gpointer data, guint8 *buffer, gsize want, gsize *got, GError **)
    {
        auto *self = static_cast<Trickle *>(data);
        for (*got = 0; *got < want && self->at < self->bytes.size();) {
            const gsize n = MIN(MIN(want - *got, gsize(3)), self->bytes.size() - self->at);
            std::memcpy(buffer + *got, self->bytes.data() + self->at, n);
            *got += n;
            self->at += n;
        }
        return TRUE;
    }
};

// The one reader over a file, bytes in memory and a source of the caller's
// own finds the same image data, keeps the same atoms and refuses with the
// same errors, over the hostile table and the walk's own cases.
TEST(Reader, EverySourceReadsAlike)
{
    const std::string description = qt::image_description("rle ", 4, 3, 0);
    const std::string idsc = qt::atom("idsc", description);
    std::vector<std::pair<std::string, std::string>> files = {
        {"a picture", idsc + qt::atom("iicc", "profile") + qt::atom("idat", "0123456789") + "trailing"},
        {"image data cut short", idsc + qt::atom("idat", "0123456789").substr(0, 12)},
        {"a description cut short", idsc.substr(0, 20)},
        {"a header cut short", idsc + "\0\0"},
        {"nothing", ""},
        {"an atom too large", qt::atom_sized(0xFFFFFFF0u, "free", "")},
        {"only free atoms",
         [] {
             std::string b;
             for (int i = 0; i < QTIF_ATOM_BUDGET; i++)
                 b += qt::atom("free", "x");
             return b + qt::atom("idat", "late");
         }()},
    };
    for (const Case &c : hostile_cases())
        files.emplace_back(c.name, c.bytes);
    for (const auto &named : files) {
        const std::string &bytes = named.second;
        SCOPED_TRACE(named.first);
        const auto *data = reinterpret_cast<const guint8 *>(bytes.data());
        const Found memory =
            reading_of([&](QtifReading *r, GError **e) { return qtif_read_memory(data, bytes.size(), r, e); });
        FILE *f = std::tmpfile();
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::rewind(f);
        const Found file = reading_of([&](QtifReading *r, GError **e) { return qtif_read_stream(f, r, e); });
        // The stream stands at the payload's first byte.
        if (file.found) {
            EXPECT_EQ(guint64(std::ftell(f)), file.offset);
        }
        std::fclose(f);
        Trickle trickle = {bytes};
        const QtifSource source = {Trickle::read, nullptr, nullptr, &trickle};
        Found own = reading_of([&](QtifReading *r, GError **e) { return qtif_read_atoms(&source, r, e); });
        EXPECT_EQ(own.held, own.found ? QTIF_BYTES_UNKNOWN : 0);
        own.held = memory.held;
        EXPECT_EQ(memory, file);
        EXPECT_EQ(memory, own);
    }
    const auto read = [](const std::string &bytes) {
        return reading_of([&](QtifReading *r, GError **e) {
            return qtif_read_memory(reinterpret_cast<const guint8 *>(bytes.data()), bytes.size(), r, e);
        });
    };
    // What the first few show.
    const Found picture = read(files[0].second);
    EXPECT_EQ(picture.offset, idsc.size() + 15 + 8);
    EXPECT_EQ(picture.length, 10u);
    EXPECT_EQ(picture.held, 10u);
    EXPECT_EQ(picture.description, description);
    EXPECT_EQ(picture.profile, "profile");
    EXPECT_EQ(read(files[1].second).held, 4u);
    const Found cut = read(files[2].second);
    EXPECT_EQ(cut.error, "0 Failed to read QTIF header");
    EXPECT_TRUE(cut.description.empty());
    EXPECT_TRUE(cut.has_codec && cut.codec == qtif_fourcc("rle ")) << "a cut description still names its codec";
    EXPECT_EQ(read(files[4].second).error, "0 Failed to read QTIF header");
    EXPECT_EQ(read(files[5].second).error, "0 QTIF atom size too large (-24 bytes)");
    EXPECT_EQ(read(files[6].second).error, "0 Failed to find an image data atom.");
}

} // namespace
