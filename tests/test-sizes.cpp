// SPDX-License-Identifier: LGPL-2.1-or-later
// Loads at a size: a picture in a QTIF file costs and looks what the bare
// picture does, since the nested decoder learns the size the host asks for.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <vector>

#include <gio/gio.h>

#include "harness.h"

// Loaders without a type and streams sniff a file that opens with an image
// description only with the project's MIME data, which the test is given.

namespace
{

// A 64x64 GIF of two frames, which the host decodes as an animation: a
// 2-bit LZW stream of single pixels, each code followed by a clear code so
// that the code size stays 3.
std::string two_frame_gif()
{
    std::string gif = "GIF89a";
    gif += std::string("\x40\x00\x40\x00\x80\x00\x00", 7);
    gif += std::string("\xff\x00\x00\x00\x00\xff", 6); // red and blue
    gif += std::string("\x21\xff\x0bNETSCAPE2.0\x03\x01\x00\x00\x00", 19);
    for (int frame = 0; frame < 2; frame++) {
        gif += std::string("\x21\xf9\x04\x00\x0a\x00\x00\x00", 8);
        gif += std::string("\x2c\x00\x00\x00\x00\x40\x00\x40\x00\x00", 10);
        std::vector<int> codes = {4};
        for (int i = 0; i < 64 * 64; i++)
            codes.insert(codes.end(), {(i / 64 + i + frame) % 2, 4});
        codes.push_back(5);
        std::string data;
        guint32 bits = 0;
        int held = 0;
        for (int code : codes) {
            bits |= guint32(code) << held;
            for (held += 3; held >= 8; held -= 8, bits >>= 8)
                data += char(bits & 0xff);
        }
        if (held > 0)
            data += char(bits & 0xff);
        gif += '\x02';
        for (size_t at = 0; at < data.size(); at += 255) {
            const std::string block = data.substr(at, 255);
            gif += char(block.size()) + block;
        }
        gif += '\0';
    }
    return gif + ';';
}

// The bare picture decoded by the host is the oracle: its JPEG decoder works
// at 1/2, 1/4 or 1/8 of the size, which the host then scales; a QTIF file
// must give those very pixels, not a full decode scaled down. An animation
// is scaled by the host as a whole.
TEST(AtSize, TheBarePicturesPixelsThroughEveryCall)
{
    g_autoptr(GdkPixbuf) photo = test_picture(1200, 800, false, true);
    const std::string jpeg = encode(photo, "jpeg"), gif = two_frame_gif();
    const std::string canonical = qt::file("jpeg", 1200, 800, jpeg);
    const struct {
        const char *name;
        std::string bytes, bare;
    } files[] = {
        {"JPEG", canonical, jpeg},
        {"JPEG in QTIF inside the image data", qt::atom("idat", canonical), jpeg},
        {"two-frame GIF", qt::file("gif ", 64, 64, gif), gif},
    };
    using Call = std::function<Loaded(const std::string &path, const std::string &bytes)>;
    const auto at_scale = [](int width, int height, gboolean keep) -> Call {
        return [=](const std::string &path, const std::string &) { return load_file(path, width, height, keep); };
    };
    const struct {
        const char *name;
        Call call;
    } calls[] = {
        {"new_from_file", [](const std::string &path, const std::string &) { return load_file(path); }},
        {"at_size 128", at_scale(128, 128, TRUE)},
        {"at_size 512", at_scale(512, 512, TRUE)},
        {"at_scale 300x100 keeping the aspect ratio", at_scale(300, 100, TRUE)},
        {"at_scale 300x100 stretched", at_scale(300, 100, FALSE)},
        {"at_scale to a height of 90", at_scale(-1, 90, TRUE)},
        {"stream at_scale 200x200",
         [](const std::string &, const std::string &bytes) { return load_stream(bytes, 200, 200); }},
        {"loader, size from size-prepared, pieces of 1000",
         [](const std::string &, const std::string &bytes) {
             return load_in_pieces(bytes, {1000}, nullptr, {250, 170});
         }},
        {"loader, size before the first piece, pieces of 7",
         [](const std::string &, const std::string &bytes) {
             return load_in_pieces(bytes, {7}, nullptr, {150, 150, true});
         }},
    };
    int n = 0;
    for (const auto &file : files) {
        const std::string id = std::to_string(n++);
        const std::string path = write_temp_file("sized-" + id + ".qtif", file.bytes);
        const std::string bare_path = write_temp_file("bare-" + id, file.bare);
        for (const auto &call : calls) {
            SCOPED_TRACE(std::string(file.name) + ", " + call.name);
            const Loaded bare = call.call(bare_path, file.bare);
            ASSERT_TRUE(bare.loads());
            const Loaded qtif = call.call(path, file.bytes);
            EXPECT_EQ(qtif.error, nullptr) << qtif.error->message;
            EXPECT_TRUE(same_pixels(bare.image, qtif.image));
        }
    }
}

// The file's colour profile and resolution reach the picture that the host
// gives, also when the nested decoder scaled it.
TEST(AtSize, ThePictureKeepsTheFilesProfileAndResolution)
{
    g_autoptr(GdkPixbuf) photo = test_picture(640, 480, false, true);
    std::string description = qt::image_description("jpeg", 640, 480, 0);
    for (size_t at : {36, 40})
        description.replace(at, 4, std::string("\x00\x90\x00\x00", 4)); // 144 dpi
    const std::string profile = "not a real profile, but the module does not read it";
    const std::string path =
        write_temp_file("annotated.qtif", qt::atom("idsc", description) + qt::atom("iicc", profile) +
                                              qt::atom("idat", encode(photo, "jpeg")));
    g_autofree gchar *encoded = g_base64_encode(reinterpret_cast<const guchar *>(profile.data()), profile.size());
    for (int size : {0, 128, 400}) {
        SCOPED_TRACE(size);
        g_autoptr(GdkPixbuf) image = size ? gdk_pixbuf_new_from_file_at_size(path.c_str(), size, size, nullptr)
                                          : gdk_pixbuf_new_from_file(path.c_str(), nullptr);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(gdk_pixbuf_get_width(image), size ? size : 640);
        EXPECT_STREQ(gdk_pixbuf_get_option(image, "icc-profile"), encoded);
        EXPECT_STREQ(gdk_pixbuf_get_option(image, "x-dpi"), "144");
        EXPECT_STREQ(gdk_pixbuf_get_option(image, "y-dpi"), "144");
    }
}

// What a child process saw of one file, and its peak memory.
struct Seen {
    std::string format;
    int width = -1, height = -1;
    int prepared = 0;    // pictures any decoder prepared, nested ones included
    std::string message; // what a loader asked for 0x0 stopped with
    long peak_kib = 0;
};

gboolean count_prepared(GSignalInvocationHint *, guint, const GValue *, gpointer data)
{
    ++*static_cast<int *>(data);
    return TRUE;
}

// The file's information and a load asked for 0x0, in a child process: a
// decoder that decoded the picture anyway would allocate gigabytes, which
// the child may not, and its peak memory shows any that it did.
Seen seen_in_child(const std::string &path, const std::string &bytes)
{
    int channel[2];
    if (pipe(channel) != 0)
        return {};
    const pid_t child = fork();
    if (child == 0) {
        close(channel[0]);
        if (resident_sizes_measure()) {
            const rlimit limit = {rlim_t(1) << 30, rlim_t(1) << 30};
            setrlimit(RLIMIT_AS, &limit);
        }
        int prepared = 0;
        g_type_class_unref(g_type_class_ref(GDK_TYPE_PIXBUF_LOADER));
        g_signal_add_emission_hook(g_signal_lookup("area-prepared", GDK_TYPE_PIXBUF_LOADER), 0, count_prepared,
                                   &prepared, nullptr);
        int width = -1, height = -1;
        GdkPixbufFormat *format = gdk_pixbuf_get_file_info(path.c_str(), &width, &height);
        g_autofree gchar *name = format != nullptr ? gdk_pixbuf_format_get_name(format) : g_strdup("none");

        const Loaded zero = load_at_zero_size(bytes, nullptr);
        g_autofree gchar *report = g_strdup_printf("%s %d %d %d %s", name, width, height, prepared,
                                                   zero.error != nullptr ? zero.error->message : "(none)");
        if (write(channel[1], report, strlen(report)) < 0)
            _exit(2);
        _exit(0);
    }
    close(channel[1]);
    std::string report;
    char buffer[256];
    for (ssize_t got; (got = read(channel[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, size_t(got));
    close(channel[0]);
    int status = 0;
    rusage usage = {};
    wait4(child, &status, 0, &usage);
    Seen seen;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ADD_FAILURE() << "the child process failed, status " << status;
        return seen;
    }
    char name[64] = "", message[256] = "";
    sscanf(report.c_str(), "%63s %d %d %d %255[^\n]", name, &seen.width, &seen.height, &seen.prepared, message);
    seen.format = name;
    seen.message = message;
    seen.peak_kib = usage.ru_maxrss;
    return seen;
}

guint32 crc32(const std::string &bytes, size_t from, size_t length)
{
    guint32 crc = ~0u;
    for (size_t i = from; i < from + length; i++) {
        crc ^= guint8(bytes[i]);
        for (int k = 0; k < 8; k++)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

void put_be(std::string &bytes, size_t at, guint32 value, int length)
{
    for (int i = 0; i < length; i++)
        bytes[at + size_t(i)] = char(value >> (8 * (length - 1 - i)));
}

void put_le32(std::string &bytes, size_t at, guint32 value)
{
    for (int i = 0; i < 4; i++)
        bytes[at + size_t(i)] = char(value >> (8 * i));
}

// Small pictures whose headers claim a size of gigabytes.
std::string huge_jpeg(GdkPixbuf *small)
{
    std::string jpeg = encode(small, "jpeg");
    const size_t frame = jpeg.find("\xff\xc0");
    put_be(jpeg, frame + 5, 10900, 2);
    put_be(jpeg, frame + 7, 65500, 2);
    return jpeg;
}

std::string huge_png(GdkPixbuf *small)
{
    std::string png = encode(small, "png");
    put_be(png, 16, 65535, 4);
    put_be(png, 20, 10922, 4);
    put_be(png, 29, crc32(png, 12, 17), 4);
    return png;
}

std::string huge_bmp(GdkPixbuf *small)
{
    std::string bmp = encode(small, "bmp");
    put_le32(bmp, 18, 20000);
    put_le32(bmp, 22, 20000);
    return bmp;
}

// A GIF of 65535x65535 with one 2x2 frame.
std::string huge_gif()
{
    static const unsigned char gif[] = {'G', 'I', 'F', '8', '9', 'a', 0xff, 0xff, 0xff, 0xff, 0x80, 0,
                                        0,   0,   0,   0,   255, 255, 255,  0x2c, 0,    0,    0,    0,
                                        2,   0,   2,   0,   0,   2,   2,    0x4c, 0x01, 0,    0x3b};
    return std::string(reinterpret_cast<const char *>(gif), sizeof gif);
}

// gdk_pixbuf_get_file_info asks for 0x0: the nested decoder learns the size
// from the header and stops, as the bare picture's does, and a loader asked
// for 0x0 stops with the bare picture's message.
TEST(ZeroSize, StopsBeforeAnyPixelIsDecoded)
{
    if (load_at_zero_size(png_bytes(16, 16), "png").written)
        GTEST_SKIP() << "this host's decoders do not stop when asked for a 0x0 picture (glycin decodes the whole "
                        "picture at the close), so the bare pictures cost what they claim";
    g_autoptr(GdkPixbuf) small = test_picture(16, 16, false);
    g_autoptr(GdkPixbuf) large = test_picture(3000, 2000, false);
    const struct {
        const char *name, *codec;
        std::string bare;
        int width; // what the header says
    } pictures[] = {
        {"JPEG claiming 65500x10900", "jpeg", huge_jpeg(small), 65500},
        {"PNG claiming 65535x10922", "png ", huge_png(small), 65535},
        {"BMP claiming 20000x20000", "WRLE", huge_bmp(small), 20000},
        {"GIF claiming 65535x65535", "gif ", huge_gif(), 65535},
        // The host's TIFF decoder reads the header only once the data ends.
        {"TIFF 3000x2000", "tiff", encode(large, "tiff"), 3000},
    };
    int n = 0;
    for (const auto &picture : pictures) {
        SCOPED_TRACE(picture.name);
        const std::string qtif = qt::file(picture.codec, 16, 16, picture.bare);
        const std::string id = std::to_string(n++);
        const std::string bare_path = write_temp_file("huge-" + id, picture.bare);
        const std::string path = write_temp_file("huge-" + id + ".qtif", qtif);
        const long base = status_kib("VmRSS:");
        const Seen bare = seen_in_child(bare_path, picture.bare);
        const Seen seen = seen_in_child(path, qtif);
        EXPECT_EQ(seen.format, "qtif");
        EXPECT_EQ(bare.width, picture.width);
        EXPECT_EQ(seen.width, bare.width);
        EXPECT_EQ(seen.height, bare.height);
        EXPECT_EQ(bare.prepared, 0);
        EXPECT_EQ(seen.prepared, 0);
        // The host's BMP decoder stops without a word; the load still fails.
        EXPECT_EQ(seen.message, bare.message != "(none)" ? bare.message : "The QTIF image data holds no picture.");
        // Valgrind's and a sanitizer's own memory are no measure.
        if (resident_sizes_measure()) {
            EXPECT_LT(seen.peak_kib - base, 32 * 1024) << "KiB at the peak, beyond the test's own";
        }
    }
}

} // namespace
