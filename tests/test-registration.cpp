// SPDX-License-Identifier: LGPL-2.1-or-later
// The entry points of the built module, as the host sees them.
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "harness.h"

namespace
{

using FillInfo = void (*)(GdkPixbufFormat *);
using FillVtable = void (*)(GdkPixbufModule *);

// Fills a record with a byte pattern, so untouched members can be recognised.
template <typename T> T sentinel_filled()
{
    // All bytes are set, padding included, because the vtable test compares whole records with
    // memcmp.
    T record;
    std::memset(static_cast<void *>(&record), 0xA5, sizeof record);
    return record;
}

// Copies a NULL-terminated list and leaves the original alone, so it serves both the module's own
// tables and the lists the host hands out. A null list gives an empty vector.
std::vector<std::string> strings(gchar **list)
{
    std::vector<std::string> out;
    for (; list && *list; list++)
        out.emplace_back(*list);
    return out;
}

TEST(Registration, FillInfoWritesTheDescriptorAndNothingElse)
{
    auto fill_info = reinterpret_cast<FillInfo>(module_symbol("fill_info"));
    ASSERT_NE(fill_info, nullptr);

    GdkPixbufFormat info = sentinel_filled<GdkPixbufFormat>();
    // The untouched copy is the reference for domain and disabled: even a write of zero to either
    // would differ from the pattern.
    const GdkPixbufFormat before = info;
    fill_info(&info);

    EXPECT_STREQ(info.name, "qtif");
    EXPECT_STREQ(info.description, "The QTIF image format");
    EXPECT_STREQ(info.license, "LGPL");
    // Equality, not a bit test: an additional flag such as writable or scalable fails here.
    EXPECT_EQ(info.flags, guint32(GDK_PIXBUF_FORMAT_THREADSAFE));
    EXPECT_EQ(strings(info.mime_types), (std::vector<std::string>{"image/x-quicktime", "image/qtif"}));
    EXPECT_EQ(strings(info.extensions), (std::vector<std::string>{"qtif", "qti", "qif"}));
    EXPECT_EQ(info.domain, before.domain);
    EXPECT_EQ(info.disabled, before.disabled);

    const GdkPixbufModulePattern *p = info.signature;
    ASSERT_NE(p, nullptr);
    const char *tags[] = {"idsc", "idat"};
    // The tag sits at offset 4, after a four-byte length. An 'x' in the mask ignores its byte and
    // a space demands a match, so "abcd" merely fills the place of the length and only "idsc" or
    // "idat" counts. Prefix and mask must be equally long, here 8.
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(std::string(p[i].prefix), std::string("abcd") + tags[i]);
        EXPECT_STREQ(p[i].mask, "xxxx    ");
        EXPECT_EQ(std::strlen(p[i].mask), std::strlen(p[i].prefix));
        EXPECT_EQ(p[i].relevance, 100);
    }
    // The host walks the signature until it meets a null prefix, so this third entry has to end
    // it.
    EXPECT_EQ(p[2].prefix, nullptr);
    EXPECT_EQ(p[2].mask, nullptr);
    EXPECT_EQ(p[2].relevance, 0);

    // The tables are shared, not copied.
    GdkPixbufFormat again = sentinel_filled<GdkPixbufFormat>();
    fill_info(&again);
    EXPECT_EQ(again.signature, info.signature);
    EXPECT_EQ(again.mime_types, info.mime_types);
    EXPECT_EQ(again.extensions, info.extensions);
    EXPECT_EQ(again.name, info.name);
}

TEST(Registration, FillVtableWritesTheFourSlotsAndNothingElse)
{
    auto fill_vtable = reinterpret_cast<FillVtable>(module_symbol("fill_vtable"));
    ASSERT_NE(fill_vtable, nullptr);

    // The pattern also fills the slots the module leaves alone, so the host's own values there can
    // be told from a module that clears them.
    GdkPixbufModule vtable = sentinel_filled<GdkPixbufModule>();
    const GdkPixbufModule before = vtable;
    fill_vtable(&vtable);

    // The four slots are written, each with a function of its own.
    const void *slots[] = {
        reinterpret_cast<const void *>(vtable.load), reinterpret_cast<const void *>(vtable.begin_load),
        reinterpret_cast<const void *>(vtable.stop_load), reinterpret_cast<const void *>(vtable.load_increment)};
    // Before the call each slot holds the same pattern, so before.load stands for the old value of
    // all four. The inner loop compares each slot with the earlier ones, six pairs in total, which
    // catches one function stored in two slots.
    for (int i = 0; i < 4; i++) {
        EXPECT_NE(slots[i], reinterpret_cast<const void *>(before.load)) << i;
        EXPECT_NE(slots[i], nullptr) << i;
        for (int j = 0; j < i; j++)
            EXPECT_NE(slots[i], slots[j]) << i << " " << j;
    }
    // Everything but the slots the module offers keeps the host's values.
    GdkPixbufModule expected = before;
    // Only the four slots are carried over to the pattern copy, so a write to any other member
    // makes the memcmp below fail.
    expected.load = vtable.load;
    expected.begin_load = vtable.begin_load;
    expected.stop_load = vtable.stop_load;
    expected.load_increment = vtable.load_increment;
    EXPECT_EQ(std::memcmp(&expected, &vtable, sizeof vtable), 0);

    // A second record filled the same way must come out byte for byte equal: the functions handed
    // out do not change from call to call.
    GdkPixbufModule again = sentinel_filled<GdkPixbufModule>();
    fill_vtable(&again);
    EXPECT_EQ(std::memcmp(&again, &vtable, sizeof vtable), 0);
}

// The host's query tool accepted the module and printed its descriptor.
TEST(Registration, HostQueryToolPrintsTheDescriptor)
{
    // If the cache cannot be opened, the text stays empty and the search below fails.
    std::ifstream cache(QTIF_TEST_CACHE);
    std::stringstream text;
    text << cache.rdbuf();
    // The 4 is the thread-safe flag, 1 << 2, in decimal. An empty string closes each list of types
    // and extensions, and a blank line closes the module's entry.
    const std::string entry = std::string("\"") + built_module_path() +
                              "\"\n"
                              "\"qtif\" 4 \"gdk-pixbuf\" \"The QTIF image format\" \"LGPL\"\n"
                              "\"image/x-quicktime\" \"image/qtif\" \"\"\n"
                              "\"qtif\" \"qti\" \"qif\" \"\"\n"
                              "\"abcdidsc\" \"xxxx    \" 100\n"
                              "\"abcdidat\" \"xxxx    \" 100\n"
                              "\n";
    // A search, not an equality, since the cache may list further modules.
    EXPECT_NE(text.str().find(entry), std::string::npos) << text.str();
}

TEST(Registration, HostListsTheFormat)
{
    GSList *formats = gdk_pixbuf_get_formats();
    GdkPixbufFormat *qtif = nullptr;
    for (GSList *l = formats; l; l = l->next) {
        g_autofree gchar *name = gdk_pixbuf_format_get_name(static_cast<GdkPixbufFormat *>(l->data));
        if (g_str_equal(name, "qtif")) {
            // The loop runs on after a match so that a second registration of the same name is
            // noticed.
            EXPECT_EQ(qtif, nullptr) << "two QTIF formats are listed";
            qtif = static_cast<GdkPixbufFormat *>(l->data);
        }
    }
    // Only the list belongs to the caller. The formats stay with the host, so qtif remains valid
    // below.
    g_slist_free(formats);
    ASSERT_NE(qtif, nullptr);
    g_autofree gchar *description = gdk_pixbuf_format_get_description(qtif);
    g_autofree gchar *license = gdk_pixbuf_format_get_license(qtif);
    g_auto(GStrv) mime_types = gdk_pixbuf_format_get_mime_types(qtif);
    g_auto(GStrv) extensions = gdk_pixbuf_format_get_extensions(qtif);
    EXPECT_STREQ(description, "The QTIF image format");
    EXPECT_STREQ(license, "LGPL");
    EXPECT_EQ(strings(mime_types), (std::vector<std::string>{"image/x-quicktime", "image/qtif"}));
    EXPECT_EQ(strings(extensions), (std::vector<std::string>{"qtif", "qti", "qif"}));
    EXPECT_FALSE(gdk_pixbuf_format_is_writable(qtif));
    EXPECT_FALSE(gdk_pixbuf_format_is_scalable(qtif));
    EXPECT_FALSE(gdk_pixbuf_format_is_disabled(qtif));
}

} // namespace
