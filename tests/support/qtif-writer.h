// SPDX-License-Identifier: LGPL-2.1-or-later
// Builds QTIF bytes around a picture: for the sample, the tests and the benchmark.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qtif_writer
{

inline void put_be32(std::string &out, uint32_t v)
{
    out += char(v >> 24);
    out += char(v >> 16);
    out += char(v >> 8);
    out += char(v);
}

inline void put_be16(std::string &out, uint16_t v)
{
    out += char(v >> 8);
    out += char(v);
}

// An atom whose size word says `size`, whatever the payload really holds.
inline std::string atom_sized(uint32_t size, std::string_view tag, std::string_view payload)
{
    std::string out;
    put_be32(out, size);
    out.append(tag.substr(0, 4));
    out.append(payload);
    return out;
}

inline std::string atom(std::string_view tag, std::string_view payload)
{
    return atom_sized(uint32_t(payload.size() + 8), tag, payload);
}

// A colour table as an image description carries it: seed, flags, entries
// minus one, then (index, red, green, blue) as 16-bit values.
inline std::string color_table(const uint32_t *rgb, int entries)
{
    std::string t;
    put_be32(t, 0);
    put_be16(t, 0);
    put_be16(t, uint16_t(entries - 1));
    for (int i = 0; i < entries; i++) {
        put_be16(t, uint16_t(i));
        for (int shift : {16, 8, 0}) {
            const uint8_t v = uint8_t(rgb[i] >> shift);
            put_be16(t, uint16_t(v << 8 | v));
        }
    }
    return t;
}

// A QuickTime image description: what a real "idsc" atom carries. With
// `table`, the colour table ID is 0 and the table follows; `extensions` are
// the atoms after it ('colr', 'gama', ...).
inline std::string image_description(std::string_view codec, int width, int height, uint32_t data_size,
                                     uint16_t depth = 24, std::string_view table = {}, std::string_view extensions = {})
{
    std::string d;
    put_be32(d, uint32_t(86 + table.size() + extensions.size())); // length of this description
    d.append(codec.substr(0, 4));                                 // compressor type, e.g. "png " or "jpeg"
    put_be32(d, 0);                                               // reserved
    put_be16(d, 0);                                               // reserved
    put_be16(d, 0);                                               // data reference index
    put_be16(d, 0);                                               // version
    put_be16(d, 0);                                               // revision level
    put_be32(d, 0);                                               // vendor
    put_be32(d, 0);                                               // temporal quality
    put_be32(d, 512);                                             // spatial quality: normal
    put_be16(d, uint16_t(width));
    put_be16(d, uint16_t(height));
    put_be32(d, 0x00480000); // 72 dpi, 16.16 fixed point
    put_be32(d, 0x00480000);
    put_be32(d, data_size);
    put_be16(d, 1);     // frame count
    d.append(32, '\0'); // compressor name, a Pascal string
    put_be16(d, depth);
    put_be16(d, table.empty() ? 0xFFFF : 0); // default colour table, or the one that follows
    d.append(table);
    d.append(extensions);
    return d;
}

// A 'colr' extension: 'nclc' without `full_range`, 'nclx' with it.
inline std::string colr(uint16_t primaries, uint16_t transfer, uint16_t matrix, int full_range = -1)
{
    std::string c(full_range < 0 ? "nclc" : "nclx");
    put_be16(c, primaries);
    put_be16(c, transfer);
    put_be16(c, matrix);
    if (full_range >= 0)
        c += char(full_range ? 0x80 : 0);
    return atom("colr", c);
}

// The canonical layout: an image description, then the image data.
inline std::string file(std::string_view codec, int width, int height, std::string_view picture, uint16_t depth = 24,
                        std::string_view table = {}, std::string_view extensions = {})
{
    return atom("idsc", image_description(codec, width, height, uint32_t(picture.size()), depth, table, extensions)) +
           atom("idat", picture);
}

} // namespace qtif_writer
