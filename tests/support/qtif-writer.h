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

// A QuickTime image description: what a real "idsc" atom carries.
inline std::string image_description(std::string_view codec, int width, int height, uint32_t data_size)
{
    std::string d;
    put_be32(d, 86);              // length of this description
    d.append(codec.substr(0, 4)); // compressor type, e.g. "png " or "jpeg"
    put_be32(d, 0);               // reserved
    put_be16(d, 0);               // reserved
    put_be16(d, 0);               // data reference index
    put_be16(d, 0);               // version
    put_be16(d, 0);               // revision level
    put_be32(d, 0);               // vendor
    put_be32(d, 0);               // temporal quality
    put_be32(d, 512);             // spatial quality: normal
    put_be16(d, uint16_t(width));
    put_be16(d, uint16_t(height));
    put_be32(d, 0x00480000); // 72 dpi, 16.16 fixed point
    put_be32(d, 0x00480000);
    put_be32(d, data_size);
    put_be16(d, 1);      // frame count
    d.append(32, '\0');  // compressor name, a Pascal string
    put_be16(d, 24);     // depth
    put_be16(d, 0xFFFF); // no colour table
    return d;
}

// The canonical layout: an image description, then the image data.
inline std::string file(std::string_view codec, int width, int height, std::string_view picture)
{
    return atom("idsc", image_description(codec, width, height, uint32_t(picture.size()))) + atom("idat", picture);
}

} // namespace qtif_writer
