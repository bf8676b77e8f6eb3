// SPDX-License-Identifier: LGPL-2.1-or-later
// The incremental slots, driven directly with recording host callbacks and
// real nested decoders.
#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "harness.h"
#include "qtif-incremental.h"

// When set, the next g_try_malloc0 in this process fails: the module's calls
// reach this definition before GLib's.
static bool refuse_next_try_malloc0 = false;

extern "C" gpointer g_try_malloc0(gsize size)
{
    if (std::exchange(refuse_next_try_malloc0, false))
        return nullptr;
    gpointer memory = g_try_malloc(size);
    if (memory != nullptr)
        std::memset(memory, 0, size);
    return memory;
}

namespace
{

const GQuark PIXBUF = GDK_PIXBUF_ERROR;

// What the host heard, in order.
struct Recorder {
    std::vector<std::string> calls;
    Owned<GdkPixbuf> image; // the last image announced
    gint size_reply = -1;   // when set, the size callback writes it back

    static void size(gint *width, gint *height, gpointer data)
    {
        auto *r = static_cast<Recorder *>(data);
        r->calls.push_back("size " + std::to_string(*width) + "x" + std::to_string(*height));
        if (r->size_reply >= 0)
            *width = *height = r->size_reply;
    }
    static void prepared(GdkPixbuf *pixbuf, GdkPixbufAnimation *animation, gpointer data)
    {
        auto *r = static_cast<Recorder *>(data);
        r->calls.push_back(std::string("prepared") + (animation ? " with animation" : "") +
                           (pixbuf ? "" : " without image"));
        r->image = owned_ref(pixbuf);
    }
    static void updated(GdkPixbuf *pixbuf, int x, int y, int width, int height, gpointer data)
    {
        auto *r = static_cast<Recorder *>(data);
        r->calls.push_back("updated " + std::to_string(x) + "," + std::to_string(y) + " " + std::to_string(width) +
                           "x" + std::to_string(height));
        r->image = owned_ref(pixbuf);
    }
    size_t count(const char *prefix) const
    {
        size_t n = 0;
        for (const auto &c : calls)
            n += g_str_has_prefix(c.c_str(), prefix);
        return n;
    }
};

// A load with the recorder as host; the callbacks can be left out one by one.
struct Load {
    Recorder host;
    QtifIncrementalState *context = nullptr;
    bool stopped = false;

    explicit Load(bool size = true, bool prepared = true, bool updated = true)
    {
        Owned<GError> error;
        context = static_cast<QtifIncrementalState *>(
            qtif_incremental_begin(size ? Recorder::size : nullptr, prepared ? Recorder::prepared : nullptr,
                                   updated ? Recorder::updated : nullptr, &host, error.out()));
        EXPECT_EQ(error, nullptr);
    }
    ~Load()
    {
        if (!stopped)
            qtif_incremental_stop(context, nullptr);
    }
    gboolean feed(std::string_view piece, GError **error)
    {
        return qtif_incremental_feed(context, reinterpret_cast<const guchar *>(piece.data()), guint(piece.size()),
                                     error);
    }
    // Feeds the pieces in order; stops at the first failure and returns it.
    gboolean feed_all(std::string_view bytes, const std::vector<size_t> &sizes, GError **error)
    {
        size_t at = 0;
        for (size_t i = 0; at < bytes.size(); i++) {
            const size_t n = MIN(sizes[i % sizes.size()], bytes.size() - at);
            if (!feed(bytes.substr(at, n), error))
                return FALSE;
            at += n;
        }
        return TRUE;
    }
    gboolean stop(GError **error)
    {
        stopped = true;
        return qtif_incremental_stop(context, error);
    }
};

TEST(Incremental, BeginFailsWhenTheContextCannotBeAllocated)
{
    Recorder host;
    Owned<GError> error;
    refuse_next_try_malloc0 = true;
    EXPECT_EQ(qtif_incremental_begin(Recorder::size, Recorder::prepared, Recorder::updated, &host, error.out()),
              nullptr);
    EXPECT_FALSE(refuse_next_try_malloc0);
    EXPECT_TRUE(
        has_error(error, PIXBUF, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "Failed to allocate QTIF context structure."));
    error.reset();
    refuse_next_try_malloc0 = true;
    EXPECT_EQ(qtif_incremental_begin(nullptr, nullptr, nullptr, nullptr, nullptr), nullptr);
    EXPECT_TRUE(host.calls.empty());
}

TEST(Incremental, BeginSetsUpTheRecord)
{
    Recorder host;
    auto *context = static_cast<QtifIncrementalState *>(
        qtif_incremental_begin(Recorder::size, Recorder::prepared, Recorder::updated, &host, nullptr));
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(context->decoder, nullptr);
    EXPECT_EQ(context->user_data, &host);
    EXPECT_EQ(context->phase, QTIF_PHASE_HEADER);
    EXPECT_EQ(context->pending, 0u);
    EXPECT_EQ(context->walk.atoms_left, QTIF_ATOM_BUDGET);
    const QtifAtomHeader zero = {};
    EXPECT_EQ(std::memcmp(&context->walk.header, &zero, sizeof zero), 0);
    EXPECT_EQ(context->size_func, Recorder::size);
    EXPECT_EQ(context->prepared_func, Recorder::prepared);
    EXPECT_EQ(context->updated_func, Recorder::updated);
    EXPECT_EQ(context->size_notices, 0);
    EXPECT_EQ(context->prepared_notices, 0);

    // Stopping a load that never saw image data reports it; no callback runs.
    Owned<GError> error;
    EXPECT_FALSE(qtif_incremental_stop(context, error.out()));
    EXPECT_TRUE(has_error(error, PIXBUF, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "Failed to find an image data atom."));
    error.reset();
    EXPECT_TRUE(host.calls.empty());
}

// Every split of a header parses as the header arriving whole, charged once.
TEST(Incremental, HeaderSplitAnywhere)
{
    const std::string atom = qt::atom("free", "0123456789");
    const std::vector<std::vector<size_t>> splits = {{8}, {1, 7}, {4, 4}, {7, 1}, {1, 1, 1, 1, 1, 1, 1, 1}};
    for (const auto &split : splits) {
        SCOPED_TRACE(split.size());
        Load load;
        size_t at = 0;
        for (size_t piece : split) {
            ASSERT_TRUE(load.feed(std::string_view(atom).substr(at, piece), nullptr));
            at += piece;
            if (at < 8) {
                EXPECT_EQ(load.context->phase, QTIF_PHASE_HEADER);
            }
        }
        EXPECT_EQ(load.context->phase, QTIF_PHASE_SKIP);
        EXPECT_EQ(load.context->pending, 10u);
        EXPECT_EQ(load.context->walk.atoms_left, QTIF_ATOM_BUDGET - 1);
        EXPECT_EQ(std::memcmp(&load.context->walk.header, atom.data(), 8), 0);
    }
}

// The image description and the colour profile are collected whole, in
// pieces of any size; other atoms are counted off.
TEST(Incremental, DescriptionAndProfileAreCollected)
{
    const std::string description = qt::image_description("png ", 4, 3, 0);
    const std::string profile(300, 'p');
    const std::string bytes = qt::atom("idsc", description) + qt::atom("free", "xyz") + qt::atom("iicc", profile);
    for (size_t piece : {size_t(1), size_t(7), bytes.size()}) {
        SCOPED_TRACE(piece);
        Load load;
        for (size_t at = 0; at < 8 + description.size(); at += piece) {
            ASSERT_TRUE(
                load.feed(std::string_view(bytes).substr(at, MIN(piece, 8 + description.size() - at)), nullptr));
            if (at + piece < 8 + description.size()) {
                EXPECT_EQ(load.context->phase, at + piece < 8 ? QTIF_PHASE_HEADER : QTIF_PHASE_KEEP);
            }
        }
        ASSERT_TRUE(load.feed(std::string_view(bytes).substr(8 + description.size()), nullptr));
        ASSERT_EQ(load.context->walk.kept.description_length, description.size());
        EXPECT_EQ(
            std::string_view(reinterpret_cast<const char *>(load.context->walk.kept.description), description.size()),
            description);
        ASSERT_EQ(load.context->walk.kept.icc_profile_length, profile.size());
        EXPECT_EQ(std::string_view(reinterpret_cast<const char *>(load.context->walk.kept.icc_profile), profile.size()),
                  profile);
        EXPECT_EQ(load.context->walk.atoms_left, QTIF_ATOM_BUDGET - 3);
    }
}

TEST(Incremental, EmptyPieceChangesNothing)
{
    Load load;
    load.context->walk.atoms_left = 0;
    EXPECT_TRUE(load.feed("", nullptr));
    EXPECT_EQ(load.context->phase, QTIF_PHASE_HEADER);
    EXPECT_EQ(load.context->walk.atoms_left, 0);
}

// Pictures in pieces of many sizes come out as the picture decoded directly.
TEST(Incremental, PiecesOfAnySizeGiveThePicture)
{
    const std::string png = png_bytes(150, 90);
    auto picture = adopt(test_picture(64, 40, false, true));
    const std::string jpeg = encode(picture, "jpeg");
    std::mt19937 random(20261222);
    std::vector<size_t> seeded;
    for (int i = 0; i < 64; i++)
        seeded.push_back(std::uniform_int_distribution<size_t>(0, 3000)(random));

    for (const std::string *image : {&png, &jpeg}) {
        auto direct = adopt(decode_direct(*image));
        const std::string bytes = qt::atom("idsc", qt::image_description(image == &png ? "png " : "jpeg", 1, 1, 0)) +
                                  qt::atom("free", "") + qt::atom("idat", *image) + qt::atom("skip", "tail");
        for (const auto &sizes : std::vector<std::vector<size_t>>{{1}, {7}, {8}, {9}, {4096}, {65536}, seeded}) {
            SCOPED_TRACE(sizes.size() > 1 ? std::string("seeded") : std::to_string(sizes[0]));
            Load load;
            Owned<GError> error;
            EXPECT_TRUE(load.feed_all(bytes, sizes, error.out()));
            EXPECT_EQ(error, nullptr) << error->message;
            // Finished by the payload's last byte, whatever was still held back:
            // the host has heard everything before the stop.
            EXPECT_EQ(load.context->decoder, nullptr);
            EXPECT_TRUE(same_pixels(direct, load.host.image));
            ASSERT_FALSE(load.host.calls.empty());
            EXPECT_EQ(load.host.calls[0], "size " + std::to_string(gdk_pixbuf_get_width(direct)) + "x" +
                                              std::to_string(gdk_pixbuf_get_height(direct)));
            EXPECT_EQ(load.host.count("prepared"), 1u);
            EXPECT_GE(load.host.count("updated"), 1u);
            const size_t heard = load.host.calls.size();
            EXPECT_TRUE(load.stop(error.out()));
            EXPECT_EQ(load.host.calls.size(), heard);
        }
    }
}

// Atoms and payloads that end exactly where a piece ends.
TEST(Incremental, BoundariesAtThePiecesEnd)
{
    const std::string png = png_bytes(30, 20);
    const std::string image = qt::atom("idat", png);
    auto direct = adopt(decode_direct(png));

    // A skipped empty atom ends at the next step, without taking a byte.
    Load load;
    ASSERT_TRUE(load.feed(qt::atom("free", ""), nullptr));
    EXPECT_EQ(load.context->phase, QTIF_PHASE_SKIP);
    EXPECT_EQ(load.context->pending, 0u);
    // The picture's payload ends with this piece: written and finished now.
    ASSERT_TRUE(load.feed(image, nullptr));
    EXPECT_EQ(load.context->phase, QTIF_PHASE_DONE);
    EXPECT_EQ(load.context->pending, 0u);
    EXPECT_EQ(load.context->decoder, nullptr);
    EXPECT_TRUE(same_pixels(direct, load.host.image));
    EXPECT_EQ(load.context->walk.atoms_left, QTIF_ATOM_BUDGET - 2);
    // Nothing after the first image data is read.
    ASSERT_TRUE(load.feed(qt::atom("free", "x"), nullptr));
    EXPECT_EQ(load.context->phase, QTIF_PHASE_DONE);
    EXPECT_EQ(load.context->walk.atoms_left, QTIF_ATOM_BUDGET - 2);
    EXPECT_TRUE(load.stop(nullptr));
}

TEST(Incremental, EmptyImageData)
{
    // Followed by a byte: the decoder is made and finished with nothing.
    {
        Load load;
        ASSERT_TRUE(load.feed(qt::atom("idat", ""), nullptr));
        EXPECT_EQ(load.context->phase, QTIF_PHASE_IMAGE_DATA);
        Owned<GError> error;
        EXPECT_FALSE(load.feed("x", error.out()));
        EXPECT_TRUE(has_error(error, PIXBUF, GDK_PIXBUF_ERROR_UNKNOWN_TYPE));
        error.reset();
        EXPECT_EQ(load.context->decoder, nullptr);
        EXPECT_EQ(load.context->phase, QTIF_PHASE_DONE);
        EXPECT_TRUE(load.host.calls.empty());
    }
    // Followed by nothing: stop finishes the decoder and reports its failure.
    {
        Load load;
        ASSERT_TRUE(load.feed(qt::atom("idat", ""), nullptr));
        Owned<GError> error;
        EXPECT_FALSE(load.stop(error.out()));
        EXPECT_TRUE(has_error(error, PIXBUF, GDK_PIXBUF_ERROR_UNKNOWN_TYPE));
    }
}

// Only the first image data is read: whatever follows it is ignored, costs
// no budget and cannot fail the load, and the host hears of one picture.
TEST(Incremental, OnlyTheFirstImageDataIsRead)
{
    const std::string first = png_bytes(30, 20);
    std::string nine_empty;
    for (int i = 0; i < 9; i++)
        nine_empty += qt::atom("free", "");
    const struct {
        const char *name;
        std::string after;
    } cases[] = {
        {"a second picture", qt::atom("idat", png_bytes(12, 34))},
        {"8 zero bytes", std::string(8, '\0')},
        {"nine empty atoms", nine_empty},
        {"a garbage second image data", qt::atom("idat", std::string(5000, '\x01'))},
        {"an atom above the size limit", qt::atom_sized(3, "idat", "")},
    };
    auto direct = adopt(decode_direct(first));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t piece : {size_t(1), size_t(4096), size_t(0)}) {
            SCOPED_TRACE(piece);
            Load load;
            const std::string bytes = qt::atom("idat", first) + c.after;
            Owned<GError> error;
            EXPECT_TRUE(load.feed_all(bytes, {piece ? piece : bytes.size()}, error.out()));
            EXPECT_EQ(error, nullptr) << error->message;
            error.reset();
            EXPECT_EQ(load.context->phase, QTIF_PHASE_DONE);
            EXPECT_EQ(load.context->walk.atoms_left, QTIF_ATOM_BUDGET - 1);
            EXPECT_TRUE(load.stop(error.out()));
            EXPECT_EQ(error, nullptr);
            EXPECT_EQ(load.host.count("size"), 1u);
            EXPECT_EQ(load.host.count("prepared"), 1u);
            EXPECT_TRUE(same_pixels(direct, load.host.image));
        }
    }
}

// The budget counts the headers up to the image data's.
TEST(Incremental, BudgetCountsEveryHeader)
{
    const std::string png = png_bytes(10, 10);
    std::string nine, ten;
    for (int i = 0; i < 9; i++)
        nine += qt::atom("free", std::string(size_t(i), 'f'));
    ten = nine + qt::atom("free", "");

    const struct {
        const char *name;
        std::vector<size_t> sizes;
    } cases[] = {{"whole", {ten.size() + png.size() + 100}}, {"one byte at a time", {1}}, {"odd pieces", {3, 5, 11}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The image data as the tenth atom is read...
        {
            Load load;
            EXPECT_TRUE(load.feed_all(nine + qt::atom("idat", png) + "x", c.sizes, nullptr));
            EXPECT_EQ(load.context->walk.atoms_left, 0);
            EXPECT_TRUE(load.stop(nullptr));
            EXPECT_EQ(load.host.count("prepared"), 1u);
        }
        // ...as the eleventh it is not.
        {
            Load load;
            Owned<GError> error;
            EXPECT_FALSE(load.feed_all(ten + qt::atom("idat", png), c.sizes, error.out()));
            EXPECT_TRUE(has_error(error, PIXBUF, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "Failed to find an image data atom."));
            error.reset();
            EXPECT_EQ(load.host.count("prepared"), 0u);
            // A later call fails the same way at once.
            EXPECT_FALSE(load.feed("y", error.out()));
            EXPECT_TRUE(has_error(error, PIXBUF, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "Failed to find an image data atom."));
        }
    }
}

// The size limit's refusals are in the table of hostile inputs; the limit
// itself is accepted, on the header's very bytes.
TEST(Incremental, PayloadAtTheLimitIsAccepted)
{
    Load load;
    EXPECT_TRUE(load.feed(qt::atom_sized(QTIF_ATOM_PAYLOAD_MAX + 8, "free", "abc"), nullptr));
    EXPECT_EQ(load.context->pending, QTIF_ATOM_PAYLOAD_MAX - 3);
}

TEST(Incremental, StopWithTheDecoderOpen)
{
    const std::string png = png_bytes(150, 90);
    const std::string cut = qt::atom("idat", png).substr(0, png.size() / 2);

    // The decoder announced itself through the relays: no fallback. A host
    // that tells nothing before the close has nothing to relay yet.
    const HostHandling bare = host_handling(std::string_view(png).substr(0, png.size() / 2 - 8));
    {
        Load load;
        ASSERT_TRUE(load.feed(cut, nullptr));
        const size_t heard = load.host.calls.size();
        EXPECT_EQ(heard > 0, bare.told_before_close);
        if (bare.told_before_close) {
            EXPECT_TRUE(load.stop(nullptr));
            EXPECT_EQ(load.host.calls.size(), heard);
        }
    }
    // A host that tells nothing before the close fails the stop of a cut
    // picture as it fails the bare one; the fallbacks below need a decoder
    // that was heard of.
    if (!bare.told_before_close) {
        Load load;
        ASSERT_TRUE(load.feed(cut, nullptr));
        EXPECT_EQ(bool(load.stop(nullptr)), bare.image_at_close);
    }
    // Without a size callback the prepared fallback runs after the relay's.
    if (bare.told_before_close) {
        Load load(false, true, true);
        ASSERT_TRUE(load.feed(cut, nullptr));
        EXPECT_EQ(load.host.count("prepared"), 1u);
        EXPECT_TRUE(load.stop(nullptr));
        EXPECT_EQ(load.host.count("prepared"), 2u);
        EXPECT_EQ(load.host.calls.back(), "prepared");
        EXPECT_EQ(load.host.count("size"), 0u);
    }
    // Cut in one-byte pieces: what is held back reaches the decoder at stop.
    if (bare.told_before_close) {
        Load load;
        ASSERT_TRUE(load.feed_all(std::string_view(cut).substr(0, 8 + 3000), {1}, nullptr));
        EXPECT_TRUE(load.host.calls.empty());
        EXPECT_TRUE(load.stop(nullptr));
        EXPECT_EQ(load.host.count("size 150x90"), 1u);
        EXPECT_EQ(load.host.count("prepared"), 1u);
    }
    // The decoder fails on what was held back: its error is stop's.
    {
        Load load;
        const std::string &picture = corrupt_crc_png();
        Loaded bare = load_in_pieces(picture, {});
        ASSERT_NE(bare.error, nullptr);
        ASSERT_TRUE(load.feed(qt::atom_sized(guint32(picture.size() + 100), "idat", picture), nullptr));
        Owned<GError> error;
        EXPECT_FALSE(load.stop(error.out()));
        EXPECT_TRUE(has_error(error, bare.error->domain, bare.error->code, bare.error->message));
        error.reset();
        EXPECT_EQ(load.host.count("prepared"), bare.image != nullptr ? 1u : 0u);
    }
}

// A decoder fed by the test, outside the relays, to drive the fallbacks.
GdkPixbufLoader *fed_decoder(std::string_view bytes)
{
    GdkPixbufLoader *decoder = gdk_pixbuf_loader_new();
    gdk_pixbuf_loader_write(decoder, reinterpret_cast<const guchar *>(bytes.data()), bytes.size(), nullptr);
    return decoder;
}

TEST(Decoder, FallbacksFollowTheCounters)
{
    const std::string png = png_bytes(21, 13);
    const struct {
        const char *name;
        bool size, prepared, updated;
        gint32 size_notices, prepared_notices;
        std::vector<std::string> expected;
    } cases[] = {
        {"nothing relayed", true, true, true, 0, 0, {"prepared", "updated 0,0 21x13"}},
        {"size relayed only", true, true, true, 1, 0, {"updated 0,0 21x13"}},
        {"prepared relayed only", true, true, true, 0, 1, {"prepared"}},
        {"both relayed", true, true, true, 1, 1, {}},
        {"no size callback", false, true, true, 0, 1, {"prepared"}},
        {"no prepared callback", true, false, true, 1, 0, {"updated 0,0 21x13"}},
        {"no callbacks", false, false, false, 0, 0, {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Load load(c.size, c.prepared, c.updated);
        load.context->phase = QTIF_PHASE_IMAGE_DATA;
        load.context->decoder = fed_decoder(png);
        load.context->size_notices = c.size_notices;
        load.context->prepared_notices = c.prepared_notices;
        Owned<GError> error;
        EXPECT_TRUE(qtif_decoder_finish(load.context, error.out()));
        EXPECT_EQ(error, nullptr);
        EXPECT_EQ(load.host.calls, c.expected);
        EXPECT_EQ(load.context->decoder, nullptr);
        EXPECT_EQ(load.context->size_notices, c.size_notices);
        if (!c.expected.empty()) {
            auto direct = adopt(decode_direct(png));
            EXPECT_TRUE(same_pixels(direct, load.host.image));
        }
    }
}

TEST(Decoder, FinishFailures)
{
    const std::string png = png_bytes(150, 90);
    // The close fails but an image exists: fallbacks still run (where the
    // host keeps the image of the bare picture).
    {
        Load load;
        load.context->decoder = fed_decoder(corrupt_crc_png());
        Owned<GError> error;
        EXPECT_FALSE(qtif_decoder_finish(load.context, error.out()));
        EXPECT_NE(error, nullptr);
        error.reset();
        if (host_handling(corrupt_crc_png()).image_at_close)
            EXPECT_EQ(load.host.calls, (std::vector<std::string>{"prepared", "updated 0,0 24x16"}));
        else
            EXPECT_TRUE(load.host.calls.empty());
        EXPECT_EQ(load.context->decoder, nullptr);
    }
    // No image at the close: no callback.
    {
        Load load;
        load.context->decoder = gdk_pixbuf_loader_new();
        Owned<GError> error;
        EXPECT_FALSE(qtif_decoder_finish(load.context, error.out()));
        EXPECT_NE(error, nullptr);
        error.reset();
        EXPECT_TRUE(load.host.calls.empty());
        EXPECT_EQ(load.context->decoder, nullptr);
    }
    // Nothing to finish.
    {
        Load load;
        Owned<GError> error;
        EXPECT_FALSE(qtif_decoder_finish(load.context, error.out()));
        EXPECT_FALSE(qtif_decoder_finish(nullptr, error.out()));
        EXPECT_EQ(error, nullptr);
    }
}

TEST(Decoder, OpenConnectsOnlyTheGivenCallbacks)
{
    const std::string png = png_bytes(150, 90); // beyond what the decoder holds back to sniff
    // Before the close, where the host tells anything then; after it otherwise.
    const bool before_close = host_handling(png).told_before_close;
    for (int mask = 0; mask < 8; mask++) {
        SCOPED_TRACE(mask);
        Load load(mask & 1, mask & 2, mask & 4);
        load.context->size_notices = load.context->prepared_notices = 5;
        ASSERT_TRUE(qtif_decoder_open(load.context, nullptr, 0, nullptr));
        EXPECT_EQ(load.context->size_notices, 0);
        EXPECT_EQ(load.context->prepared_notices, 0);
        gdk_pixbuf_loader_write(load.context->decoder, reinterpret_cast<const guchar *>(png.data()), png.size(),
                                nullptr);
        if (!before_close)
            gdk_pixbuf_loader_close(load.context->decoder, nullptr);
        EXPECT_EQ(load.host.count("size"), (mask & 1) ? 1u : 0u);
        EXPECT_EQ(load.context->size_notices, (mask & 1) ? 1 : 0);
        EXPECT_EQ(load.context->prepared_notices, (mask & 2) ? 1 : 0);
        EXPECT_EQ(load.host.count("prepared"), (mask & 2) ? 1u : 0u);
        EXPECT_EQ(load.host.count("updated") > 0, bool(mask & 4));
        EXPECT_TRUE(qtif_decoder_finish(load.context, nullptr));
    }
}

// The host's answer reaches the nested decoder, which gives a picture of
// that size, or stops at once with its own message for 0x0.
TEST(Decoder, SizeReplyReachesTheDecoder)
{
    // As the host's decoder does with the bare picture: 2.42's stops at once.
    const Loaded bare = load_at_zero_size(png_bytes(21, 13), "png");
    for (gint reply : {0, 5, 400}) {
        SCOPED_TRACE(reply);
        Load load;
        load.host.size_reply = reply;
        Owned<GError> error;
        const gboolean fed = load.feed(qt::atom("idat", png_bytes(21, 13)), error.out());
        if (reply == 0 && !bare.written) {
            EXPECT_FALSE(fed);
            EXPECT_TRUE(has_error(error, bare.error->domain, bare.error->code, bare.error->message));
            EXPECT_EQ(load.host.calls, std::vector<std::string>{"size 21x13"});
            continue;
        }
        if (reply == 0) {
            EXPECT_EQ(bool(fed), bare.written);
            continue;
        }
        ASSERT_TRUE(fed);
        ASSERT_NE(load.host.image, nullptr);
        EXPECT_EQ(gdk_pixbuf_get_width(load.host.image), reply);
        EXPECT_EQ(gdk_pixbuf_get_height(load.host.image), reply);
        const std::string whole = "updated 0,0 " + std::to_string(reply) + "x" + std::to_string(reply);
        EXPECT_EQ(load.host.calls, (std::vector<std::string>{"size 21x13", "prepared", whole}));
    }
}

TEST(Decoder, RelaysGuardTheirArguments)
{
    Load load;
    ASSERT_TRUE(qtif_decoder_open(load.context, nullptr, 0, nullptr));
    qtif_relay_size_prepared(load.context->decoder, 1, 2, nullptr);
    qtif_relay_area_prepared(load.context->decoder, nullptr);
    qtif_relay_area_prepared(nullptr, load.context);
    qtif_relay_area_updated(load.context->decoder, 0, 0, 1, 1, nullptr);
    qtif_relay_area_updated(nullptr, 0, 0, 1, 1, load.context);
    EXPECT_TRUE(load.host.calls.empty());
    EXPECT_EQ(load.context->size_notices, 0);
    EXPECT_EQ(load.context->prepared_notices, 0);
    // Without a picture there is nothing to update.
    qtif_relay_area_updated(load.context->decoder, 0, 0, 1, 1, load.context);
    EXPECT_TRUE(load.host.calls.empty());
    // The relays take the image from the record's decoder, not the emitter,
    // and cut a rectangle to the picture.
    const std::string png = png_bytes(150, 90); // beyond what the decoder holds back to sniff
    gdk_pixbuf_loader_write(load.context->decoder, reinterpret_cast<const guchar *>(png.data()), png.size(), nullptr);
    // A host that decodes at the close (glycin) has the picture only then.
    if (gdk_pixbuf_loader_get_pixbuf(load.context->decoder) == nullptr)
        gdk_pixbuf_loader_close(load.context->decoder, nullptr);
    load.host.calls.clear();
    GdkPixbufLoader *other = gdk_pixbuf_loader_new();
    qtif_relay_area_updated(other, 1, 2, 3, 4, load.context);
    qtif_relay_area_updated(other, -5, 10, 100, 100, load.context);
    qtif_relay_area_updated(other, 150, 0, 1, 1, load.context);
    qtif_relay_area_updated(other, 0, -3, 1, 3, load.context);
    qtif_relay_area_updated(other, G_MAXINT, G_MAXINT, G_MAXINT, G_MAXINT, load.context);
    gdk_pixbuf_loader_close(other, nullptr);
    g_object_unref(other);
    EXPECT_EQ(load.host.calls, (std::vector<std::string>{"updated 1,2 3x4", "updated 0,10 95x80"}));
    EXPECT_EQ(load.context->prepared_notices, 1);
}

// A decoder that refused a write is finished at once and never written
// again; every later call fails with the same error, stop included.
TEST(Incremental, RejectedWrite)
{
    std::string png = png_bytes(150, 90);
    png[20] ^= 0x55; // IHDR's checksum no longer matches
    const std::string bytes = qt::atom("idat", png) + qt::atom("free", "");
    if (!host_handling(std::string_view(png).substr(0, 10000 - 8)).write_failed)
        GTEST_SKIP() << "this host refuses no write of the bare picture either; it fails at the close";

    Load load;
    Owned<GError> error;
    EXPECT_FALSE(load.feed(std::string_view(bytes).substr(0, 10000), error.out()));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, PIXBUF);
    const std::string message = error->message;
    const int code = error->code;
    EXPECT_EQ(load.context->decoder, nullptr);
    for (const std::string_view rest :
         {std::string_view(bytes).substr(10000, 5), std::string_view(bytes).substr(10005)}) {
        error.reset();
        EXPECT_FALSE(load.feed(rest, error.out()));
        EXPECT_TRUE(has_error(error, PIXBUF, code, message.c_str()));
        EXPECT_EQ(load.context->decoder, nullptr);
    }
    error.reset();
    EXPECT_FALSE(load.stop(error.out()));
    EXPECT_TRUE(has_error(error, PIXBUF, code, message.c_str()));
    EXPECT_TRUE(load.host.calls.empty());
}

// The error location may be absent, empty, or already hold an error.
TEST(Incremental, ErrorLocationRules)
{
    std::string png = png_bytes(150, 90);
    png[20] ^= 0x55;
    const struct {
        const char *name;
        std::string bytes;
    } failures[] = {
        {"rejected write", qt::atom("idat", png)},
        {"size limit", qt::atom_sized(3, "idat", "")},
        {"finish failure", qt::atom("idat", "not a picture")},
    };
    for (const auto &f : failures) {
        SCOPED_TRACE(f.name);
        {
            Load load;
            EXPECT_FALSE(load.feed(f.bytes, nullptr));
        }
        {
            Load load;
            Owned<GError> error(g_error_new_literal(G_FILE_ERROR, G_FILE_ERROR_IO, "earlier"));
            const GError *earlier = error;
            EXPECT_FALSE(load.feed(f.bytes, error.out()));
            EXPECT_EQ(error.get(), earlier);
            EXPECT_STREQ(error->message, "earlier");
        }
    }
    // The budget failure with a location already holding an error.
    Load load;
    load.context->walk.atoms_left = 0;
    Owned<GError> error(g_error_new_literal(G_FILE_ERROR, G_FILE_ERROR_IO, "earlier"));
    const GError *earlier = error;
    EXPECT_FALSE(load.feed("x", error.out()));
    EXPECT_EQ(error.get(), earlier);
}

// Leak checkers cannot see a lost GObject that still has signal handlers, so
// the decoder's and the image's ends are watched directly.
TEST(Incremental, DecoderAndImageAreReleased)
{
    const std::string png = png_bytes(150, 90);
    const std::string bytes = qt::atom("idat", png);
    for (bool cut : {false, true}) {
        SCOPED_TRACE(cut ? "stopped inside the payload" : "finished by the payload's end");
        GdkPixbufLoader *decoder = nullptr;
        GdkPixbuf *image = nullptr;
        {
            Load load;
            // A piece this large opens the decoder at once.
            ASSERT_TRUE(load.feed(std::string_view(bytes).substr(0, 8 + QTIF_HOLD_MAX), nullptr));
            decoder = load.context->decoder;
            ASSERT_NE(decoder, nullptr);
            g_object_add_weak_pointer(G_OBJECT(decoder), reinterpret_cast<gpointer *>(&decoder));
            ASSERT_TRUE(load.feed(
                std::string_view(bytes).substr(8 + QTIF_HOLD_MAX, (cut ? png.size() / 2 : png.size()) - QTIF_HOLD_MAX),
                nullptr));
            load.stop(nullptr);
            EXPECT_EQ(decoder, nullptr);
            image = load.host.image;
            // A host may keep nothing of a cut picture, as of the bare one.
            if (cut && !host_handling(std::string_view(png).substr(0, png.size() / 2)).image_at_close) {
                EXPECT_EQ(image, nullptr);
                continue;
            }
            ASSERT_NE(image, nullptr);
            g_object_add_weak_pointer(G_OBJECT(image), reinterpret_cast<gpointer *>(&image));
        } // the recorder drops the last reference
        EXPECT_EQ(image, nullptr);
    }
}

} // namespace
