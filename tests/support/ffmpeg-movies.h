// SPDX-License-Identifier: LGPL-2.1-or-later
// FFmpeg as a second opinion for the codec tests: it reads no QTIF, but its
// QuickTime movies carry an image description and a sample that make one.
#pragma once

#include <glib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ffmpeg_movies
{

// The payload of the first atom of `type`, looking inside the containers
// that lead from a movie to its sample description.
inline bool find_atom(std::string_view bytes, std::string_view type, std::string_view &payload)
{
    for (size_t at = 0; at + 8 <= bytes.size();) {
        const auto *p = reinterpret_cast<const uint8_t *>(bytes.data() + at);
        const size_t size = size_t(p[0]) << 24 | size_t(p[1]) << 16 | size_t(p[2]) << 8 | p[3];
        if (size < 8 || size > bytes.size() - at)
            return false;
        const std::string_view tag = bytes.substr(at + 4, 4), inside = bytes.substr(at + 8, size - 8);
        if (tag == type) {
            payload = inside;
            return true;
        }
        for (const char *container : {"moov", "trak", "mdia", "minf", "stbl"})
            if (tag == container && find_atom(inside, type, payload))
                return true;
        at += size;
    }
    return false;
}

// The first sample description and the sample data of a one-frame movie.
inline bool description_and_sample(std::string_view movie, std::string_view &description, std::string_view &sample)
{
    std::string_view stsd;
    // stsd: version and flags, the entry count, then the first entry.
    if (!find_atom(movie, "stsd", stsd) || stsd.size() < 8 + 86 || !find_atom(movie, "mdat", sample))
        return false;
    description = stsd.substr(8);
    return true;
}

// Runs ffmpeg with `args` and returns what it wrote to `out`; empty, with
// `complaint` set, when it fails.
inline std::string run(std::vector<std::string> args, const std::string &out, std::string &complaint)
{
    args.insert(args.begin(), {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"});
    args.push_back(out);
    std::vector<gchar *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    gint status = 0;
    g_autofree gchar *err = nullptr;
    if (!g_spawn_sync(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &err, &status,
                      nullptr) ||
        !g_spawn_check_wait_status(status, nullptr)) {
        complaint = std::string("ffmpeg failed: ") + (err != nullptr ? err : "");
        return {};
    }
    g_autofree gchar *bytes = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(out.c_str(), &bytes, &length, nullptr)) {
        complaint = "ffmpeg wrote nothing to " + out;
        return {};
    }
    return std::string(bytes, length);
}

// A little-endian 8-bit BMP of 256 colours, which FFmpeg reads as indices
// and a palette.
inline std::string bmp8(int width, int height, const uint32_t *palette, const std::vector<uint8_t> &indices)
{
    auto le = [](std::string &out, uint32_t v, int bytes) {
        for (int i = 0; i < bytes; i++)
            out += char(v >> (8 * i));
    };
    const int stride = (width + 3) & ~3;
    std::string out = "BM";
    le(out, uint32_t(14 + 40 + 1024 + stride * height), 4);
    le(out, 0, 4);
    le(out, 14 + 40 + 1024, 4);
    for (uint32_t v : {40u, uint32_t(width), uint32_t(height)})
        le(out, v, 4);
    le(out, 1, 2);
    le(out, 8, 2);
    for (uint32_t v : {0u, uint32_t(stride * height), 2835u, 2835u, 256u, 0u})
        le(out, v, 4);
    for (int i = 0; i < 256; i++)
        le(out, palette[i] & 0xFFFFFF, 4); // B, G, R, 0
    for (int y = height - 1; y >= 0; y--) {
        for (int x = 0; x < width; x++)
            out += char(indices[size_t(y) * width + x]);
        out.append(size_t(stride - width), '\0');
    }
    return out;
}

} // namespace ffmpeg_movies
