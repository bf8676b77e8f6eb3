// SPDX-License-Identifier: LGPL-2.1-or-later
// Tiny encoders for the Animation ('rle '), Graphics ('smc ') and Video
// ('rpza') codecs: single codes on demand, and whole pictures, for the tests,
// the benchmark and the fuzz corpus.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "qtif-writer.h"

namespace qtif_compressed
{

using qtif_writer::put_be16;
using qtif_writer::put_be32;

// ---- 'rle ' ---------------------------------------------------------------

// Codes for the lines of depths 2 to 32; a unit is the bytes of one pixel, or
// four bytes of packed indices.
inline std::string rle_copy(std::string_view units, size_t unit)
{
    return char(units.size() / unit) + std::string(units);
}

inline std::string rle_repeat(int times, std::string_view unit)
{
    return char(-times) + std::string(unit);
}

inline std::string rle_skip(uint8_t skip)
{
    return std::string(1, '\0') + char(skip);
}

// A line: the skip byte that opens it (it starts skip - 1 units in), its
// codes, and the -1 that ends it.
inline std::string rle_line(uint8_t skip, std::string_view codes)
{
    return char(skip) + std::string(codes) + '\xFF';
}

// Depth 1: a skip byte and a code, then the code's data.
inline std::string rle_pair(uint8_t skip, int code, std::string_view data = {})
{
    return std::string{char(skip), char(code)} + std::string(data);
}

// The chunk: its size, the header and, with `first` >= 0, the line range.
inline std::string rle_chunk(std::string_view lines, int first = -1, int count = 0)
{
    std::string body;
    put_be16(body, first >= 0 ? 0x0008 : 0);
    if (first >= 0) {
        put_be16(body, uint16_t(first));
        put_be16(body, 0);
        put_be16(body, uint16_t(count));
        put_be16(body, 0);
    }
    body += lines;
    std::string out;
    put_be32(out, uint32_t(body.size() + 4));
    return out + body;
}

// The bytes of pixel `v` as the stream holds it at depth 16 (x-R5-G5-B5),
// 24 (0xRRGGBB) or 32 (0xAARRGGBB).
inline std::string rle_pixel(int bits, uint32_t v)
{
    std::string out;
    for (int shift = bits - 8; shift >= 0; shift -= 8)
        out += char(v >> shift);
    return out;
}

// The units of line `y`: pixels (indices at depths up to 8) packed as the
// stream holds them, the last unit padded with index 0.
inline std::vector<std::string> rle_units(int bits, int width, const uint32_t *row)
{
    std::vector<std::string> units;
    if (bits > 8) {
        for (int x = 0; x < width; x++)
            units.push_back(rle_pixel(bits, row[x]));
        return units;
    }
    const int unit_bytes = bits == 1 ? 2 : 4, per_unit = unit_bytes * 8 / bits;
    for (int x0 = 0; x0 < width; x0 += per_unit) {
        std::string unit(size_t(unit_bytes), '\0');
        for (int i = 0; i < per_unit && x0 + i < width; i++) {
            const int bit = i * bits;
            unit[size_t(bit / 8)] = char(uint8_t(unit[size_t(bit / 8)]) | (row[x0 + i] << (8 - bits - bit % 8)));
        }
        units.push_back(unit);
    }
    return units;
}

// The units from `x` on that a copy takes, `n` of them: up to 127, until a
// skipped unit or the start of a repeat.
inline std::string rle_literal(const std::vector<std::string> &units, size_t x, const std::string &zero, size_t &n)
{
    n = 1;
    while (x + n < units.size() && n < 127 && units[x + n] != zero &&
           (x + n + 1 >= units.size() || units[x + n + 1] != units[x + n]))
        n++;
    std::string data;
    for (size_t i = 0; i < n; i++)
        data += units[x + i];
    return data;
}

// A whole picture, `width` x `height` values as rle_pixel takes them (indices
// at depths up to 8, greys included), lines `first` to `first + count`
// coded (the whole picture when `first` < 0). Units of all zero bits, which
// the fresh frame already holds, are skipped; repeats and copies as they come.
inline std::string rle_encode(int depth, int width, int height, const std::vector<uint32_t> &pixels, int first = -1,
                              int count = 0)
{
    const int bits = depth > 32 ? depth & 0x1F : depth;
    const int from = first >= 0 ? first : 0, to = first >= 0 ? first + count : height;
    std::string lines;
    if (bits == 1) {
        for (int y = from; y < to; y++) {
            const std::vector<std::string> units = rle_units(bits, width, &pixels[size_t(y) * width]);
            const std::string zero(2, '\0');
            size_t x = 0;
            bool entered = false; // the line's first pair moves onto it
            while (x < units.size()) {
                size_t skip = 0;
                while (x + skip < units.size() && units[x + skip] == zero)
                    skip++;
                if (x + skip == units.size())
                    break;
                skip = std::min<size_t>(skip, 127);
                const uint8_t flag = entered ? 0 : 0x80;
                entered = true;
                x += skip;
                if (units[x] != zero || skip == 127) {
                    size_t run = 1;
                    while (x + run < units.size() && run < 127 && units[x + run] == units[x])
                        run++;
                    if (units[x] == zero) {
                        lines += rle_pair(uint8_t(flag | skip), -1);
                    } else if (run >= 2) {
                        lines += rle_pair(uint8_t(flag | skip), -int(run), units[x]);
                        x += run;
                    } else {
                        size_t n = 0;
                        const std::string data = rle_literal(units, x, zero, n);
                        lines += rle_pair(uint8_t(flag | skip), int(n), data);
                        x += n;
                    }
                }
            }
            if (!entered)
                lines += rle_pair(0x80, -1);
        }
        lines += rle_pair(0, 0);
        return rle_chunk(lines, first, count);
    }
    for (int y = from; y < to; y++) {
        const std::vector<std::string> units = rle_units(bits, width, &pixels[size_t(y) * width]);
        const size_t unit = units.empty() ? 1 : units[0].size();
        const std::string zero(unit, '\0');
        std::string codes;
        size_t x = 0;
        bool opened = false;
        while (x < units.size()) {
            size_t skip = 0;
            while (x + skip < units.size() && units[x + skip] == zero)
                skip++;
            if (x + skip == units.size())
                break;
            // A skip byte moves at most 254 units; longer skips take several.
            while (skip > 0 || !opened) {
                const size_t step = std::min<size_t>(skip, 254);
                if (opened)
                    codes += rle_skip(uint8_t(step + 1));
                else
                    codes += char(step + 1);
                opened = true;
                skip -= step;
                x += step;
            }
            size_t run = 1;
            while (x + run < units.size() && run < 128 && units[x + run] == units[x])
                run++;
            if (run >= 2) {
                codes += rle_repeat(int(run), units[x]);
                x += run;
                continue;
            }
            size_t n = 0;
            codes += rle_copy(rle_literal(units, x, zero, n), unit);
            x += n;
        }
        if (!opened)
            lines += rle_line(1, "");
        else
            lines += codes + '\xFF';
    }
    // The frame's closing zero, as QuickTime's encoders write it.
    return rle_chunk(lines + '\0', first, count);
}

// ---- 'smc ' ---------------------------------------------------------------

// The chunk: a flags byte, the 24-bit length of the whole chunk, the opcodes.
inline std::string smc_chunk(std::string_view ops)
{
    std::string out;
    put_be32(out, uint32_t(ops.size() + 4) & 0x00FFFFFF);
    return out + std::string(ops);
}

using SmcBlock = std::array<uint8_t, 16>;

// The colour caches as the decoder keeps them.
template <size_t n> struct SmcCache {
    std::array<std::array<uint8_t, n>, 256> slots{};
    int next = 0, filled = 0;

    int find(const std::array<uint8_t, n> &colours) const
    {
        for (int i = 0; i < filled; i++)
            if (slots[size_t(i)] == colours)
                return i;
        return -1;
    }

    void add(const std::array<uint8_t, n> &colours)
    {
        slots[size_t(next)] = colours;
        next = (next + 1) % 256;
        filled = std::min(filled + 1, 256);
    }
};

// The flags or indices of one block against its colour set.
template <size_t n> std::string smc_block_bits(const SmcBlock &b, const std::array<uint8_t, n> &colours)
{
    auto index = [&](uint8_t c) { return uint32_t(std::find(colours.begin(), colours.end(), c) - colours.begin()); };
    std::string out;
    if (n == 2) {
        uint32_t flags = 0;
        for (int i = 0; i < 16; i++)
            flags = (flags << 1) | index(b[size_t(i)]);
        put_be16(out, uint16_t(flags));
    } else if (n == 4) {
        uint32_t flags = 0;
        for (int i = 0; i < 16; i++)
            flags = (flags << 2) | index(b[size_t(i)]);
        put_be32(out, flags);
    } else {
        uint32_t a = 0, c = 0;
        for (int i = 0; i < 8; i++) {
            a = (a << 3) | index(b[size_t(i)]);
            c = (c << 3) | index(b[size_t(8 + i)]);
        }
        // v1 = a[23:12] b[11:8], v2 = a[11:0] b[7:4], v3 = b[23:12] b[3:0]
        put_be16(out, uint16_t(((a >> 8) & 0xFFF0) | ((c >> 8) & 0xF)));
        put_be16(out, uint16_t(((a & 0xFFF) << 4) | ((c >> 4) & 0xF)));
        put_be16(out, uint16_t(((c >> 8) & 0xFFF0) | (c & 0xF)));
    }
    return out;
}

// Encodes `indices` (width x height, raster order) with every opcode family:
// skips for all-zero blocks, repeats of one and of two blocks, fills, the
// three cached colour sets and literal blocks. `families` gains a bit for
// each opcode family used (bit 0 for 0x00 to bit 14 for 0xE0).
inline std::string smc_encode(int width, int height, const std::vector<uint8_t> &indices, unsigned *families = nullptr)
{
    const int across = (width + 3) / 4, down = (height + 3) / 4;
    std::vector<SmcBlock> blocks;
    for (int by = 0; by < down; by++)
        for (int bx = 0; bx < across; bx++) {
            SmcBlock b{};
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 4; x++) {
                    const int px = bx * 4 + x, py = by * 4 + y;
                    // Outside the picture: the block's first pixel, which
                    // keeps the block's colour count down.
                    const int sx = px < width ? px : bx * 4, sy = py < height ? py : by * 4;
                    b[size_t(4 * y + x)] = indices[size_t(sy) * width + sx];
                }
            blocks.push_back(b);
        }
    SmcCache<2> pairs;
    SmcCache<4> quads;
    SmcCache<8> octets;
    std::string ops;
    unsigned used = 0;
    auto opcode = [&](unsigned op) {
        used |= 1u << (op >> 4);
        ops += char(op);
    };
    auto counted = [&](unsigned family, size_t n) {
        if (n <= 16) {
            opcode(family | unsigned(n - 1));
        } else {
            opcode(family | 0x10);
            ops += char(n - 1);
        }
    };
    auto colours_of = [](const SmcBlock &b) {
        std::vector<uint8_t> c(b.begin(), b.end());
        std::sort(c.begin(), c.end());
        c.erase(std::unique(c.begin(), c.end()), c.end());
        return c;
    };
    auto cached = [&](auto &cache, unsigned family, auto set, size_t i, size_t n) {
        const int slot = cache.find(set);
        if (slot >= 0) {
            opcode(family | 0x10 | unsigned(n - 1));
            ops += char(slot);
        } else {
            opcode(family | unsigned(n - 1));
            ops.append(set.begin(), set.end());
            cache.add(set);
        }
        for (size_t k = 0; k < n; k++)
            ops += smc_block_bits(blocks[i + k], set);
    };
    for (size_t i = 0; i < blocks.size();) {
        const SmcBlock zero{};
        auto run_of = [&](auto same, size_t limit) {
            size_t n = 0;
            while (i + n < blocks.size() && n < limit && same(i + n))
                n++;
            return n;
        };
        if (size_t n = run_of([&](size_t k) { return blocks[k] == zero; }, 256)) {
            counted(0x00, n);
            i += n;
            continue;
        }
        if (i >= 1) {
            if (size_t n = run_of([&](size_t k) { return blocks[k] == blocks[i - 1]; }, 256)) {
                counted(0x20, n);
                i += n;
                continue;
            }
        }
        if (i >= 2 && i + 1 < blocks.size() && blocks[i] == blocks[i - 2] && blocks[i + 1] == blocks[i - 1]) {
            size_t n = 1;
            while (n < 256 && i + 2 * n + 1 < blocks.size() && blocks[i + 2 * n] == blocks[i - 2] &&
                   blocks[i + 2 * n + 1] == blocks[i - 1])
                n++;
            counted(0x40, n);
            i += 2 * n;
            continue;
        }
        const std::vector<uint8_t> colours = colours_of(blocks[i]);
        if (colours.size() == 1) {
            const size_t n =
                run_of([&](size_t k) { return colours_of(blocks[k]) == colours && blocks[k] != zero; }, 256);
            counted(0x60, n);
            ops += char(colours[0]);
            i += n;
            continue;
        }
        // Blocks whose colours all lie in this block's set share one opcode.
        auto within = [&](size_t k) {
            for (uint8_t c : blocks[k])
                if (!std::binary_search(colours.begin(), colours.end(), c))
                    return false;
            return true;
        };
        const size_t n = colours.size() <= 8 ? run_of(within, 16)
                                             : run_of([&](size_t k) { return colours_of(blocks[k]).size() > 8; }, 16);
        if (colours.size() == 2) {
            cached(pairs, 0x80, std::array<uint8_t, 2>{colours[0], colours[1]}, i, n);
        } else if (colours.size() <= 4) {
            std::array<uint8_t, 4> set{};
            set.fill(colours[0]);
            std::copy(colours.begin(), colours.end(), set.begin());
            cached(quads, 0xA0, set, i, n);
        } else if (colours.size() <= 8) {
            std::array<uint8_t, 8> set{};
            set.fill(colours[0]);
            std::copy(colours.begin(), colours.end(), set.begin());
            cached(octets, 0xC0, set, i, n);
        } else {
            opcode(0xE0 | unsigned(n - 1));
            for (size_t k = 0; k < n; k++)
                ops.append(blocks[i + k].begin(), blocks[i + k].end());
        }
        i += n;
    }
    if (families != nullptr)
        *families |= used;
    return smc_chunk(ops);
}

// ---- 'rpza' ---------------------------------------------------------------

// The chunk: 0xE1, the 24-bit length of the whole chunk, the opcodes.
inline std::string rpza_chunk(std::string_view ops)
{
    std::string out;
    put_be32(out, 0xE1000000u | (uint32_t(ops.size() + 4) & 0x00FFFFFF));
    return out + std::string(ops);
}

inline std::string rpza_colour(uint16_t c)
{
    std::string out;
    put_be16(out, c);
    return out;
}

// The four colours of a block coded with A and B, in 5-5-5.
inline std::array<uint16_t, 4> rpza_four(uint16_t a, uint16_t b)
{
    std::array<uint16_t, 4> c{b, 0, 0, a};
    for (int shift = 0; shift <= 10; shift += 5) {
        const int ca = (a >> shift) & 0x1F, cb = (b >> shift) & 0x1F;
        c[1] = uint16_t(c[1] | (((11 * ca + 21 * cb) >> 5) << shift));
        c[2] = uint16_t(c[2] | (((21 * ca + 11 * cb) >> 5) << shift));
    }
    return c;
}

// Encodes 5-5-5 `pixels`: skips for black blocks, fills, four-colour blocks
// alone and in runs, sixteen-colour blocks. Lossless unless `lossy`, where
// every block of more than one colour takes four colours between its darkest
// and brightest pixel, as a real encoder does.
inline std::string rpza_encode(int width, int height, const std::vector<uint16_t> &pixels, bool lossy = false)
{
    const int across = (width + 3) / 4, down = (height + 3) / 4;
    std::vector<std::array<uint16_t, 16>> blocks;
    for (int by = 0; by < down; by++)
        for (int bx = 0; bx < across; bx++) {
            std::array<uint16_t, 16> b{};
            for (int y = 0; y < 4; y++)
                for (int x = 0; x < 4; x++) {
                    const int px = std::min(bx * 4 + x, width - 1), py = std::min(by * 4 + y, height - 1);
                    b[size_t(4 * y + x)] = pixels[size_t(py) * width + px];
                }
            blocks.push_back(b);
        }
    auto brightness = [](uint16_t c) { return ((c >> 10) & 0x1F) + ((c >> 5) & 0x1F) + (c & 0x1F); };
    auto distance = [](uint16_t p, uint16_t q) {
        int d = 0;
        for (int shift = 0; shift <= 10; shift += 5) {
            const int e = ((p >> shift) & 0x1F) - ((q >> shift) & 0x1F);
            d += e * e;
        }
        return d;
    };
    // A block's four-colour coding: A, B and indices, when it has one.
    struct Four {
        uint16_t a, b;
        std::string bits;
    };
    auto four_of = [&](const std::array<uint16_t, 16> &b, Four &out) {
        uint16_t lo = b[0], hi = b[0];
        for (uint16_t c : b) {
            if (brightness(c) < brightness(lo))
                lo = c;
            if (brightness(c) > brightness(hi))
                hi = c;
        }
        const std::array<uint16_t, 4> c = rpza_four(hi, lo);
        out = {hi, lo, std::string(4, '\0')};
        for (int i = 0; i < 16; i++) {
            int best = 0;
            for (int k = 1; k < 4; k++)
                if (distance(b[size_t(i)], c[size_t(k)]) < distance(b[size_t(i)], c[size_t(best)]))
                    best = k;
            if (!lossy && c[size_t(best)] != b[size_t(i)])
                return false;
            out.bits[size_t(i / 4)] = char(uint8_t(out.bits[size_t(i / 4)]) | (best << (6 - 2 * (i % 4))));
        }
        return true;
    };
    std::string ops;
    for (size_t i = 0; i < blocks.size();) {
        const auto &b = blocks[i];
        const bool flat = std::all_of(b.begin(), b.end(), [&](uint16_t c) { return c == b[0]; });
        if (flat) {
            size_t n = 1;
            while (i + n < blocks.size() && n < 32 && blocks[i + n] == b)
                n++;
            if (b[0] == 0) {
                ops += char(0x80 | (n - 1));
            } else {
                ops += char(0xA0 | (n - 1));
                ops += rpza_colour(b[0]);
            }
            i += n;
            continue;
        }
        Four four;
        if (four_of(b, four)) {
            size_t n = 1;
            Four next;
            std::string bits = four.bits;
            while (i + n < blocks.size() && n < 32 && four_of(blocks[i + n], next) && next.a == four.a &&
                   next.b == four.b) {
                bits += next.bits;
                n++;
            }
            if (n == 1) {
                ops += rpza_colour(four.a) + rpza_colour(uint16_t(four.b | 0x8000)) + bits;
            } else {
                ops += char(0xC0 | (n - 1));
                ops += rpza_colour(four.a) + rpza_colour(four.b) + bits;
            }
            i += n;
            continue;
        }
        for (uint16_t c : b)
            ops += rpza_colour(c);
        i++;
    }
    return rpza_chunk(ops);
}

} // namespace qtif_compressed
