// SPDX-License-Identifier: LGPL-2.1-or-later
// Payload writers for the uncompressed codecs ('raw ', '8BPS', '2vuy',
// 'yuv2'), for the tests only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace writer_uncompressed
{

// Written where a row is padded, or where a pair's second Y has no pixel,
// so that a decoder reading it shows.
constexpr char PAD = char(0xA5);

// A 'raw ' payload. One value per pixel, row by row: an index at depths 1 to
// 8 and 33 to 40, an x-R5-G5-B5 word at 16, 0xRRGGBB at 24, 0xAARRGGBB at 32.
inline std::string raw(int width, int height, int depth, const std::vector<uint32_t> &pixels)
{
    const int bits = depth > 32 ? depth & 0x1F : depth;
    const size_t packed = (size_t(width) * bits + 7) / 8;
    std::string out;
    for (int y = 0; y < height; y++) {
        std::string row;
        if (bits < 8) {
            row.assign(packed, '\0');
            for (int x = 0; x < width; x++) {
                const size_t bit = size_t(x) * bits;
                row[bit / 8] = char(uint8_t(row[bit / 8]) | (pixels[size_t(y) * width + x] << (8 - bits - bit % 8)));
            }
        } else {
            for (int x = 0; x < width; x++) {
                const uint32_t v = pixels[size_t(y) * width + x];
                for (int shift = bits - 8; shift >= 0; shift -= 8)
                    row += char(v >> shift);
            }
        }
        if (row.size() % 2 != 0)
            row += PAD;
        out += row;
    }
    return out;
}

enum class Coding {
    literal, // every line as literal runs of at most 128 bytes
    runs,    // repeats wherever two or more bytes are equal, literals between
};

// One line of '8BPS' runs.
inline std::string planar_line(const uint8_t *line, int width, Coding coding)
{
    std::string out;
    int x = 0;
    while (x < width) {
        int same = 1;
        while (coding == Coding::runs && x + same < width && same < 129 && line[x + same] == line[x])
            same++;
        if (same >= 2) {
            out += char(257 - same);
            out += char(line[x]);
            x += same;
            continue;
        }
        int n = 1;
        // A literal stops where a repeat of two could start.
        while (x + n < width && n < 128 &&
               (coding == Coding::literal || x + n + 1 >= width || line[x + n] != line[x + n + 1]))
            n++;
        out += char(n - 1);
        out.append(reinterpret_cast<const char *>(line + x), size_t(n));
        x += n;
    }
    return out;
}

// An '8BPS' payload: the line-length table, then each plane's lines.
// planes[p][y * width + x] is plane p's byte for a pixel.
inline std::string planar(int width, int height, const std::vector<std::vector<uint8_t>> &planes, Coding coding)
{
    std::string table, lines;
    for (const auto &plane : planes) {
        for (int y = 0; y < height; y++) {
            const std::string line = planar_line(plane.data() + size_t(y) * width, width, coding);
            table += char(line.size() >> 8);
            table += char(line.size());
            lines += line;
        }
    }
    return table + lines;
}

// A 4:2:2 payload in the byte order of `code`: Y per pixel, Cb and Cr
// (unsigned, as in '2vuy') per pair, (width + 1) / 2 pairs a row. "2vuy"
// writes Cb Y0 Cr Y1; "yuv2" Y0 Cb Y1 Cr with signed chroma, "yuvs" with
// unsigned. Rows are packed, or padded to `stride` bytes.
inline std::string yuv422(int width, int height, const std::vector<uint8_t> &luma, const std::vector<uint8_t> &cb,
                          const std::vector<uint8_t> &cr, std::string_view code, size_t stride = 0)
{
    const int pairs = (width + 1) / 2;
    const char flip = code == "yuv2" ? char(0x80) : 0;
    std::string out;
    for (int y = 0; y < height; y++) {
        const size_t start = out.size();
        for (int p = 0; p < pairs; p++) {
            const char y0 = char(luma[size_t(y) * width + 2 * p]);
            const char y1 = 2 * p + 1 < width ? char(luma[size_t(y) * width + 2 * p + 1]) : PAD;
            const char u = char(cb[size_t(y) * pairs + p]), v = char(cr[size_t(y) * pairs + p]);
            if (code == "2vuy")
                out += {u, y0, v, y1};
            else
                out += {y0, char(u ^ flip), y1, char(v ^ flip)};
        }
        if (out.size() - start < stride)
            out.append(stride - (out.size() - start), PAD);
    }
    return out;
}

} // namespace writer_uncompressed
