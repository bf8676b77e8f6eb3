// SPDX-License-Identifier: LGPL-2.1-or-later
// What the codec suites share.
#include "codec-suite.h"

#include <algorithm>
#include <cstring>
#include <random>

#include "ffmpeg-movies.h"
#include "qtif-picture.h"

namespace fm = ffmpeg_movies;

namespace codec_suite
{

// Supplies the codec tests with repeatable pixels, parsed descriptions, guarded canvases and
// comparisons, and drives a codec at three levels: its row function directly, a whole payload
// through its checks and draw_whole, and a complete file through gdk-pixbuf. A Picture ties these
// together, holding the fields from which description and file are built along with the pixels
// they should give. Expected pixels are 0xAARRGGBB values in row order without padding. The void
// helpers use ASSERT, which leaves only the helper itself, so a calling test carries on after such
// a failure.
uint32_t next_random(uint32_t &seed)
{
    seed = seed * 1103515245u + 12345u;
    // The low bits of this kind of generator repeat quickly, the lowest one merely alternating.
    // The shift right drops the low 8, and the low 12 are mixed in at the top instead.
    return (seed >> 8) ^ (seed << 20);
}

// The same seed gives the same list. The top byte of each colour is zero, so alpha is left to the
// caller.
std::vector<uint32_t> random_colours(int count, uint32_t seed)
{
    std::vector<uint32_t> colours(static_cast<size_t>(count));
    for (auto &c : colours)
        c = next_random(seed) & 0xFFFFFF;
    return colours;
}

// Builds each row from runs of different character, so that an encoder meets skips, repeats,
// alternating pairs and noise. The output of std::mt19937 is fixed by the standard, so a seed
// names the same picture everywhere.
std::vector<uint32_t> shapes(int width, int height, uint64_t limit, uint32_t seed)
{
    std::mt19937 random(seed);
    std::vector<uint32_t> v(size_t(width) * height);
    // The limit is 64 bits wide so that it can be 1 << 32, which lets every 32-bit value through.
    // It must not be 0, which would divide by zero.
    auto pick = [&] { return uint32_t(random() % limit); };
    for (int y = 0; y < height; y++) {
        uint32_t *row = &v[size_t(y) * width];
        for (int x = 0; x < width;) {
            // A run is 1 to 300 pixels, cut at the row's end: at x = 90 in a row of 100 it is at
            // most 10. It is never 0, so the loop always advances.
            const int n = std::min(width - x, 1 + int(random() % 300));
            const uint32_t a = pick(), b = pick();
            switch (random() % 5) {
            case 0: // zeros, which the encoders skip
                std::fill(row + x, row + x + n, 0);
                break;
            case 1:
                std::fill(row + x, row + x + n, a);
                break;
            case 2:
                for (int i = 0; i < n; i++)
                    row[x + i] = i % 2 ? a : b;
                break;
            // Cases 3 and 4 both land here, so about two runs in five are noise.
            default:
                for (int i = 0; i < n; i++)
                    row[x + i] = pick();
            }
            x += n;
        }
    }
    return v;
}

uint8_t expand5(uint32_t v)
{
    // Repeating the top three bits at the bottom stretches 0..31 over the full 0..255: 31 gives
    // 248 | 7 = 255, and 16 gives 128 | 4 = 132. A plain shift would stop at 248.
    return uint8_t((v << 3) | (v >> 2));
}

uint32_t expand555(uint32_t c)
{
    // Red is in bits 10 to 14, green in 5 to 9 and blue in 0 to 4; bit 15 is ignored. 0x7C00
    // becomes 0xFF0000 before opaque() is applied.
    return opaque(uint32_t(expand5((c >> 10) & 31)) << 16 | uint32_t(expand5((c >> 5) & 31)) << 8 | expand5(c & 31));
}

int depth_bits(int depth)
{
    // QuickTime writes grey depths as 32 plus the bits, so 40 is 8 bits and 34 is 2. 32 itself is
    // a colour depth and passes unchanged.
    return depth > 32 ? depth & 0x1F : depth;
}

std::string code_of(const QtifCodec *codec)
{
    // Four characters and the terminating null.
    gchar code[5];
    qtif_fourcc_text(codec->fourcc, code);
    return code;
}

std::string bytes_of(std::initializer_list<int> values)
{
    // The values are ints so that a braced list can hold bytes above 127 without a narrowing
    // error.
    std::string out;
    for (int v : values)
        out += char(v);
    return out;
}

std::vector<int> depths_of(const QtifCodec &codec)
{
    // Each depth from 0 to 63 is put to the module's own test, so the list comes out in ascending
    // order.
    std::vector<int> out;
    for (int depth = 0; depth < 64; depth++)
        if (qtif_depth_in(qtif_codec_depths(codec.fourcc), guint16(depth)))
            out.push_back(depth);
    return out;
}

QtifImageDescription describe(const char *codec, int width, int height, int depth, const std::string &table,
                              const std::string &extensions)
{
    // The description is written out as bytes and read back by the module's parser, so derived
    // fields such as the palette are filled as in a real load.
    const std::string bytes = qt::image_description(codec, width, height, 0, uint16_t(depth), table, extensions);
    QtifImageDescription d;
    g_autoptr(GError) error = nullptr;
    EXPECT_TRUE(qtif_description_parse(reinterpret_cast<const guint8 *>(bytes.data()), bytes.size(), &d, &error))
        << (error ? error->message : "");
    // The record points into bytes that are gone: the codecs never read them.
    d.raw = nullptr;
    d.raw_length = 0;
    return d;
}

Canvas::Canvas(int width, int height, bool alpha, uint8_t fill_byte) : channels(alpha ? 4 : 3), fill(fill_byte)
{
    // Each row ends in GUARD spare bytes and the buffer in GUARD more, all holding the fill value,
    // so that guards_intact() can find a write beyond the pixels.
    canvas.rowstride = gsize(width) * channels + GUARD;
    bytes.assign(canvas.rowstride * height + GUARD, fill);
    // This points into the vector's storage, so bytes must not be resized afterwards.
    canvas.pixels = bytes.data();
    canvas.width = width;
    canvas.height = height;
    canvas.has_alpha = alpha;
}

// Turns the R, G, B, A order in memory into 0xAARRGGBB. A pixel without alpha reads as opaque.
uint32_t Canvas::pixel(int x, int y) const
{
    const uint8_t *p = bytes.data() + size_t(y) * canvas.rowstride + size_t(x) * channels;
    return (channels == 4 ? uint32_t(p[3]) << 24 : 0xFF000000u) | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
}

::testing::AssertionResult Canvas::guards_intact() const
{
    // Looks from the end of each row's pixels to the next row. A stray write that happens to equal
    // the fill byte goes unnoticed, so the fill should differ from what a codec is likely to
    // write.
    for (int y = 0; y < canvas.height; y++)
        for (size_t i = size_t(canvas.width) * channels; i < canvas.rowstride; i++)
            if (bytes[size_t(y) * canvas.rowstride + i] != fill)
                return ::testing::AssertionFailure() << "written past the end of row " << y;
    for (size_t i = canvas.rowstride * canvas.height; i < bytes.size(); i++)
        if (bytes[i] != fill)
            return ::testing::AssertionFailure() << "written past the last row";
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Canvas::shows(const std::vector<uint32_t> &expected) const
{
    // Without alpha there is nothing to compare in the top byte, so it is masked off on both
    // sides.
    const uint32_t mask = channels == 4 ? 0xFFFFFFFFu : 0xFFFFFFu;
    for (int y = 0; y < canvas.height; y++)
        for (int x = 0; x < canvas.width; x++) {
            // Expected values are indexed by width, not rowstride, and must cover the whole
            // canvas.
            const uint32_t want = expected[size_t(y) * canvas.width + x] & mask, got = pixel(x, y) & mask;
            if (want != got)
                return ::testing::AssertionFailure()
                       << "pixel (" << x << ", " << y << ") is " << std::hex << got << ", expected " << want;
        }
    // Correct pixels still fail if a guard was touched, so callers need no separate guard check.
    return guards_intact();
}

Picture::Picture(std::string code, int w, int h, int bits) : codec(std::move(code)), width(w), height(h), depth(bits) {}

QtifImageDescription Picture::description() const
{
    return describe(codec.c_str(), width, height, depth, table, extensions);
}

std::string Picture::description_bytes() const
{
    return qt::image_description(codec, width, height, 0, uint16_t(depth), table, extensions);
}

std::string Picture::file() const
{
    // Uses the same fields as description(), so the file and the parsed record agree.
    return qt::file(codec, width, height, payload, uint16_t(depth), table, extensions);
}

std::ostream &operator<<(std::ostream &out, const Picture &p)
{
    return out << "'" << p.codec << "' depth " << p.depth << ", " << p.width << "x" << p.height
               << (p.table.empty() ? "" : ", own table");
}

Picture picture(const char *codec, int width, int height, int depth, const std::string &table,
                const std::string &payload, const std::vector<uint32_t> &pixels)
{
    Picture p(codec, width, height, depth);
    p.table = table;
    p.payload = payload;
    p.expected = pixels;
    // Only depth 32 is marked as having alpha; a caller whose picture differs must set the field
    // afterwards.
    p.alpha = depth == 32;
    return p;
}

std::array<uint32_t, 256> palette_of(const char *codec, int width, int height, int depth, const std::string &table)
{
    const QtifImageDescription d = describe(codec, width, height, depth, table);
    std::array<uint32_t, 256> out{};
    // The copy goes by the length of the record's own palette; entries it does not cover stay
    // zero.
    std::copy(std::begin(d.palette), std::end(d.palette), out.begin());
    return out;
}

GdkPixbuf *pixbuf_of(const Picture &p)
{
    GdkPixbuf *pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, p.alpha, 8, p.width, p.height);
    // gdk-pixbuf may pad its rows: 5 RGB pixels are 15 bytes in a row of 16. Rows must therefore
    // be stepped by stride, never by width times channels. The caller owns the returned pixbuf.
    const int channels = p.alpha ? 4 : 3, stride = gdk_pixbuf_get_rowstride(pixbuf);
    guint8 *pixels = gdk_pixbuf_get_pixels(pixbuf);
    for (int y = 0; y < p.height; y++)
        for (int x = 0; x < p.width; x++) {
            const uint32_t v = p.expected[size_t(y) * p.width + x];
            guint8 *dst = pixels + y * stride + x * channels;
            dst[0] = guint8(v >> 16);
            dst[1] = guint8(v >> 8);
            dst[2] = guint8(v);
            if (p.alpha)
                dst[3] = guint8(v >> 24);
        }
    return pixbuf;
}

::testing::AssertionResult same_picture(const Picture &expected, GdkPixbuf *actual)
{
    if (actual == nullptr)
        return ::testing::AssertionFailure() << "no picture";
    // Size comes before the pixels because the loop below runs over the expected size and would
    // read outside a smaller image.
    if (gdk_pixbuf_get_width(actual) != expected.width || gdk_pixbuf_get_height(actual) != expected.height)
        return ::testing::AssertionFailure()
               << "size " << gdk_pixbuf_get_width(actual) << "x" << gdk_pixbuf_get_height(actual) << ", expected "
               << expected.width << "x" << expected.height;
    if (bool(gdk_pixbuf_get_has_alpha(actual)) != expected.alpha)
        return ::testing::AssertionFailure() << "alpha channel " << gdk_pixbuf_get_has_alpha(actual);
    const int channels = gdk_pixbuf_get_n_channels(actual), stride = gdk_pixbuf_get_rowstride(actual);
    // The read-only accessor does not make the pixbuf copy pixels it holds as immutable bytes.
    const guint8 *pixels = gdk_pixbuf_read_pixels(actual);
    for (int y = 0; y < expected.height; y++)
        for (int x = 0; x < expected.width; x++) {
            const guint8 *p = pixels + y * stride + x * channels;
            const uint32_t got = (channels == 4 ? uint32_t(p[3]) << 24 : 0xFF000000u) | uint32_t(p[0]) << 16 |
                                 uint32_t(p[1]) << 8 | p[2];
            // Without alpha, only the colour was given.
            const uint32_t given = expected.expected[size_t(y) * expected.width + x];
            // An expected 0x00123456 is thus compared as 0xFF123456, matching the opaque value
            // formed for three channels.
            const uint32_t want = expected.alpha ? given : given | 0xFF000000u;
            if (got != want) {
                char text[96];
                g_snprintf(text, sizeof text, "pixel (%d, %d) is %08x, expected %08x", x, y, got, want);
                return ::testing::AssertionFailure() << text;
            }
        }
    return ::testing::AssertionSuccess();
}

void draw_rows(const QtifCodec &codec, const QtifImageDescription &d, const std::string &payload, Canvas &canvas,
               int rows)
{
    const gsize row_bytes = codec.row_bytes(&d, guint32(payload.size()));
    // The codec is handed bare pointers into the payload, so its length has to be checked before
    // the first call.
    ASSERT_GE(payload.size(), row_bytes * gsize(d.height));
    // Draws in bands, the last one shorter if need be: 10 rows taken 4 at a time go as 4, 4 and 2.
    // A rows value of 0 would never advance.
    for (int y = 0; y < d.height; y += rows) {
        const int count = std::min(rows, d.height - y);
        codec.draw_rows(&d, reinterpret_cast<const guint8 *>(payload.data()) + row_bytes * y, row_bytes, &canvas.canvas,
                        y, count);
    }
}

void expect_rows(const QtifCodec &codec, const QtifImageDescription &d, const std::string &payload,
                 const std::vector<uint32_t> &expected, bool alpha)
{
    // Starts as the opposite of the right answer, so a check that forgets to set it is caught.
    gboolean has_alpha = !alpha;
    g_autoptr(GError) error = nullptr;
    ASSERT_TRUE(codec.check(&d, guint32(payload.size()), &has_alpha, &error)) << error->message;
    EXPECT_EQ(bool(has_alpha), alpha);
    ASSERT_EQ(codec.draw_whole, nullptr);
    // Both canvas kinds are drawn whatever the picture has, since a codec must cope with either
    // number of channels.
    for (bool canvas_alpha : {alpha, !alpha}) {
        // One row a call and all rows in one must give the same picture. Each run has a fresh
        // canvas, so nothing left by an earlier run can hide a missed pixel.
        for (int rows : {1, d.height}) {
            Canvas canvas(d.width, d.height, canvas_alpha);
            draw_rows(codec, d, payload, canvas, rows);
            // A canvas with alpha for a picture without it is opaque.
            std::vector<uint32_t> want = expected;
            if (!alpha)
                for (uint32_t &v : want)
                    v |= 0xFF000000u;
            EXPECT_TRUE(canvas.shows(want)) << rows << " rows a call, canvas alpha " << canvas_alpha;
        }
    }
}

Loaded decode_whole(const QtifImageDescription &d, const std::string &payload)
{
    Loaded decoded;
    const QtifCodec *codec = qtif_codec_find(d.codec);
    // This uses FAILED rather than CORRUPT_IMAGE, so fails_with() does not mistake a wrong kind of
    // codec for a refused payload.
    if (codec == nullptr || codec->draw_whole == nullptr) {
        g_set_error_literal(&decoded.error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_FAILED, "not a whole-payload codec");
        return decoded;
    }
    // Unlike a string, a vector keeps no null after its last byte, so a memory checker can notice
    // a read just past the payload.
    const std::vector<guint8> bytes(payload.begin(), payload.end());
    // A pointer that is never read when the payload is empty, as the module's.
    static const guint8 nothing[1] = {0};
    const guint8 *data = bytes.empty() ? nothing : bytes.data();
    gboolean has_alpha = FALSE;
    // The check has to come first: it sets has_alpha, which decides the channels of the image
    // created below.
    if (!codec->check(&d, guint32(bytes.size()), &has_alpha, &decoded.error))
        return decoded;
    if (codec->check_payload != nullptr && !codec->check_payload(&d, data, bytes.size(), &decoded.error))
        return decoded;
    decoded.image = gdk_pixbuf_new(GDK_COLORSPACE_RGB, has_alpha, 8, d.width, d.height);
    // Undefined on entry: the codec must draw every pixel.
    gdk_pixbuf_fill(decoded.image, 0xA55AA55A);
    QtifCanvas canvas = {gdk_pixbuf_get_pixels(decoded.image), gsize(gdk_pixbuf_get_rowstride(decoded.image)), d.width,
                         d.height, has_alpha};
    // A half-drawn image is dropped, so a failed draw leaves the image null.
    if (!codec->draw_whole(&d, data, bytes.size(), &canvas, &decoded.error))
        g_clear_object(&decoded.image);
    return decoded;
}

::testing::AssertionResult decodes(const Picture &p)
{
    const Loaded decoded = decode_whole(p.description(), p.payload);
    if (decoded.error != nullptr)
        return ::testing::AssertionFailure() << decoded.error->message;
    return same_picture(p, decoded.image);
}

void expect_checks(const QtifCodec &codec, const std::vector<CheckCase> &cases)
{
    const std::string code = code_of(&codec);
    for (const CheckCase &c : cases) {
        SCOPED_TRACE(testing::Message() << code << " " << c.width << "x" << c.height << " depth " << c.depth << ", "
                                        << c.payload << " bytes");
        // Filled by hand: some of these depths are not ones a description
        // reader needs to fill a palette for.
        QtifImageDescription d{};
        d.codec = codec.fourcc;
        d.width = c.width;
        d.height = c.height;
        d.depth = uint16_t(c.depth);
        // In QuickTime -1 means that no colour table follows, where the 0 left by the initializer
        // would announce one.
        d.color_table_id = -1;
        gboolean has_alpha = !c.alpha;
        g_autoptr(GError) error = nullptr;
        const gboolean ok = codec.check(&d, guint32(c.payload), &has_alpha, &error);
        EXPECT_EQ(bool(ok), c.accepted);
        if (ok) {
            EXPECT_EQ(error, nullptr);
            EXPECT_EQ(bool(has_alpha), c.alpha);
        } else {
            // ASSERT, because the next line reads the message; a failure here also ends the
            // remaining cases.
            ASSERT_TRUE(has_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE));
            // The message names the codec.
            EXPECT_NE(std::strstr(error->message, ("('" + code + "')").c_str()), nullptr) << error->message;
        }
        // A NULL error location is tolerated.
        EXPECT_EQ(codec.check(&d, guint32(c.payload), &has_alpha, nullptr), ok);
    }
}

::testing::AssertionResult fails_with(const QtifImageDescription &d, const std::string &payload, const char *reason)
{
    const Loaded decoded = decode_whole(d, payload);
    if (decoded.image != nullptr)
        return ::testing::AssertionFailure() << "decoded";
    // The label comes from the module itself, so this compares the reason and the surrounding text
    // but does not test the label's wording.
    g_autofree gchar *label = qtif_codec_label(d.codec);
    const std::string message = std::string("Corrupt QTIF ") + label + " data: " + reason;
    return has_error(decoded.error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, message.c_str());
}

void expect_corrupt_cases(const char *codec, const std::vector<CorruptCase> &cases)
{
    for (const CorruptCase &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(fails_with(describe(codec, c.width, c.height, c.depth), c.payload, c.reason));
    }
}

std::string be32(uint32_t v)
{
    std::string s;
    qtif_writer::put_be32(s, v);
    return s;
}

void expect_every_cut_fails(const QtifImageDescription &d, const std::string &payload, size_t least, size_t padding)
{
    // A 20-byte payload with least 8 and padding 2 is cut to 8 up to 17 bytes. Cuts within the
    // padding are left out, as they may still decode. Padding must not exceed the payload, or the
    // unsigned difference wraps.
    for (size_t n = least; n < payload.size() - padding; n++) {
        std::string cut = payload.substr(0, n);
        // The length stored in the payload is rewritten to match the cut, so the codec has to
        // notice the missing data and not just a wrong length. 'rle ' keeps 32 bits at offset 0,
        // the others 24 bits after the first byte: 300 becomes 00 01 2C. With least below 4 the
        // replacement would lengthen the cut.
        if (d.codec == qtif_fourcc("rle "))
            cut.replace(0, 4, std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)});
        else
            cut.replace(1, 3, std::string{char(n >> 16), char(n >> 8), char(n)});
        const Loaded decoded = decode_whole(d, cut);
        EXPECT_NE(decoded.error, nullptr) << n << " of " << payload.size() << " bytes";
    }
}

void expect_every_host_path(const Picture &p)
{
    SCOPED_TRACE(testing::Message() << p);
    g_autoptr(GdkPixbuf) expected = pixbuf_of(p);
    const std::string bytes = p.file();
    const std::string path = write_temp_file("host.qtif", bytes);

    g_autoptr(GError) error = nullptr;
    g_autoptr(GdkPixbuf) from_file = gdk_pixbuf_new_from_file(path.c_str(), &error);
    ASSERT_NE(from_file, nullptr) << error->message;
    EXPECT_TRUE(same_picture(p, from_file));

    int width = 0, height = 0;
    // The format belongs to gdk-pixbuf and is not freed; only its name, fetched below, is a copy.
    GdkPixbufFormat *format = gdk_pixbuf_get_file_info(path.c_str(), &width, &height);
    ASSERT_NE(format, nullptr);
    g_autofree gchar *format_name = gdk_pixbuf_format_get_name(format);
    EXPECT_STREQ(format_name, "qtif");
    EXPECT_EQ(width, p.width);
    EXPECT_EQ(height, p.height);

    // Row codecs show each row as soon as its bytes are in, once the bytes
    // in justify the canvas, and no sooner; the others the picture once its
    // last byte is in.
    const QtifImageDescription d = p.description();
    const QtifCodec *codec = qtif_codec_find(d.codec);
    ASSERT_NE(codec, nullptr);
    // The payload is the last thing in the file, so the difference in size is also its offset.
    const size_t header = bytes.size() - p.payload.size();
    // Single bytes split each header at every place, and pieces of 7 drift against the 8-byte
    // headers. The last size delivers everything at once.
    for (size_t piece : {size_t(1), size_t(7), size_t(4096), bytes.size()}) {
        SCOPED_TRACE(testing::Message() << "pieces of " << piece);
        // By type: the build tree's MIME data does not sniff QTIF.
        const Loaded heard = load_in_pieces(bytes, {piece}, "qtif");
        EXPECT_TRUE(heard.written) << (heard.error ? heard.error->message : "");
        for (size_t i = 0; i < heard.rows_after_piece.size(); i++) {
            // The total after this piece, the last being short: in a 40-byte file fed by sevens,
            // index 5 gives min(42, 40) = 40.
            const size_t at = std::min((i + 1) * piece, bytes.size());
            const size_t arrived = at > header ? at - header : 0;
            const guint64 canvas = guint64(p.width) * gdk_pixbuf_get_n_channels(expected) * guint64(p.height);
            int rows = arrived == p.payload.size() ? p.height : 0;
            if (codec->row_bytes != nullptr) {
                const size_t row_bytes = codec->row_bytes(&d, guint32(p.payload.size()));
                // The canvas is counted without row padding, so 100x10 in RGB is 3000 bytes. It is
                // justified once the bytes in, times the allowed factor, reach that, or once all
                // rows are in, which covers very compact rows.
                const bool justified =
                    canvas <= QTIF_CANVAS_PER_BYTE * arrived || arrived >= size_t(p.height) * row_bytes;
                // Only whole rows count: 250 bytes at 100 a row show 2. The cap at the height
                // matters when the payload has bytes after its last row.
                rows = justified ? int(std::min<size_t>(size_t(p.height), arrived / row_bytes)) : 0;
            }
            // One report for each piece size is enough; later pieces would mostly repeat it.
            if (heard.rows_after_piece[i] != rows) {
                ADD_FAILURE() << heard.rows_after_piece[i] << " rows shown " << at << " bytes in, expected " << rows;
                break;
            }
        }
        // The failure is already recorded, and there may be no image to compare.
        if (!heard.written)
            continue;
        ASSERT_EQ(heard.error, nullptr) << heard.error->message;
        EXPECT_TRUE(same_picture(p, heard.image));
        EXPECT_EQ(heard.sizes, 1);
        EXPECT_EQ(heard.width, p.width);
        EXPECT_EQ(heard.height, p.height);
        EXPECT_EQ(heard.prepared, 1);
        EXPECT_EQ(heard.rows_shown, p.height);
        EXPECT_EQ(heard.format, "qtif");
    }

    // At a size the application asks for, keeping the aspect.
    const int side = std::max(1, std::max(p.width, p.height) / 2);
    g_autoptr(GdkPixbuf) scaled = gdk_pixbuf_new_from_file_at_size(path.c_str(), side, side, &error);
    ASSERT_NE(scaled, nullptr) << error->message;
    const bool wide = p.width >= p.height;
    EXPECT_EQ(wide ? gdk_pixbuf_get_width(scaled) : gdk_pixbuf_get_height(scaled), side);
    // The longer side must match exactly and the other follows in proportion: 100x30 at side 50
    // gives 15, with one pixel allowed for rounding. 100x1 would give 0.5, so at least 1 is
    // expected.
    const double other = double(wide ? p.height : p.width) * side / std::max(p.width, p.height);
    EXPECT_NEAR(wide ? gdk_pixbuf_get_height(scaled) : gdk_pixbuf_get_width(scaled), std::max(1.0, other), 1.0);
}

bool have_ffmpeg()
{
    // This only looks for the program on the path; it is not run, and its encoders are not
    // examined.
    g_autofree gchar *ffmpeg = g_find_program_in_path("ffmpeg");
    return ffmpeg != nullptr;
}

std::vector<std::string> raw_input(Size size, const char *pix_fmt)
{
    // Raw video has no header to state its size or pixel format. FFmpeg applies such options to
    // the input that follows them, so they must precede -i, as ffmpeg_qtif() arranges.
    return {"-f",       "rawvideo", "-s", std::to_string(size.width) + "x" + std::to_string(size.height),
            "-pix_fmt", pix_fmt};
}

std::string ffmpeg_qtif(const std::string &name, const std::string &input, const std::vector<std::string> &input_args,
                        const char *codec, const char *pix_fmt, std::string *movie_path)
{
    const std::string in = write_temp_file(name + ".in", input), out = write_temp_file(name + ".mov", "");
    std::vector<std::string> args = input_args;
    args.insert(args.end(), {"-i", in, "-frames:v", "1", "-c:v", codec, "-pix_fmt", pix_fmt, "-f", "mov"});
    std::string complaint;
    const std::string movie = fm::run(args, out, complaint);
    // Both views point into movie, which must stay alive and unchanged until the atoms are built.
    std::string_view description, sample;
    if (!fm::description_and_sample(movie, description, sample)) {
        // The empty string returned here is what expect_ffmpeg_draws() tests for; movie_path is
        // left unset.
        ADD_FAILURE() << "no sample description or data in FFmpeg's movie " << complaint;
        return {};
    }
    if (movie_path != nullptr)
        *movie_path = out;
    // The codec's bytes are wrapped again unchanged, so the module meets exactly what FFmpeg
    // encoded.
    return qt::atom("idsc", description) + qt::atom("idat", sample);
}

void expect_ffmpeg_draws(const std::string &input, const std::vector<std::string> &input_args, const char *codec,
                         const char *pix_fmt, Picture expected, const char *reference)
{
    SCOPED_TRACE(testing::Message() << codec << " " << pix_fmt << " " << expected.width << "x" << expected.height);
    std::string movie_path, complaint;
    const std::string file = ffmpeg_qtif(codec, input, input_args, codec, pix_fmt, &movie_path);
    ASSERT_FALSE(file.empty());
    // With a reference format, FFmpeg's own decoding of the movie replaces the expected pixels,
    // for codecs that do not give the input back exactly. Taking expected by value keeps the
    // caller's copy intact.
    if (reference != nullptr) {
        const bool rgb = std::strcmp(reference, "rgb24") == 0;
        const std::string decoded = fm::run({"-i", movie_path, "-f", "rawvideo", "-pix_fmt", reference},
                                            write_temp_file("ffmpeg.out", ""), complaint);
        // The loop below indexes by pixel, so a short output has to stop here. rgb24 takes 3 bytes
        // a pixel; any other reference is read as big-endian 5-5-5 in 2.
        ASSERT_EQ(decoded.size(), size_t(expected.width) * expected.height * (rgb ? 3 : 2)) << complaint;
        const auto *p = reinterpret_cast<const uint8_t *>(decoded.data());
        // Runs over the pixels already in expected, so the caller must pass it filled to full size
        // even though the values are replaced.
        for (size_t i = 0; i < expected.expected.size(); i++)
            expected.expected[i] = rgb ? opaque(uint32_t(p[3 * i]) << 16 | uint32_t(p[3 * i + 1]) << 8 | p[3 * i + 2])
                                       : expand555(uint32_t(p[2 * i]) << 8 | p[2 * i + 1]);
    }
    g_autoptr(GError) error = nullptr;
    g_autoptr(GdkPixbuf) got = gdk_pixbuf_new_from_file(write_temp_file("ffmpeg.qtif", file).c_str(), &error);
    ASSERT_NE(got, nullptr) << error->message;
    EXPECT_TRUE(same_picture(expected, got));
}

} // namespace codec_suite
