// SPDX-License-Identifier: LGPL-2.1-or-later
// The one list of the codes that reach FFmpeg: the compressors that
// QuickTime and the programs that wrote its stills used, nothing of FFmpeg's
// hundreds of others.
#include "qtif-ffmpeg-codes.h"

#include "qtif-i18n.h"

namespace
{

// Each bound is what the bitstream must spend at the least, except where a
// bitstream spends next to nothing on a flat picture (CABAC, empty JPEG 2000
// code-blocks): there it is a fraction of what FFmpeg's encoders write for a
// flat picture at their highest compression.
const QtifFfmpegCode codes[] = {
    // TRANSLATORS: the names QuickTime gave its compressors, shown in
    // messages such as "Corrupt QTIF Cinepak ('cvid') data: …".
    // An intra strip codes every 4x4 block with a codebook index.
    {"cvid", N_("Cinepak"), "cinepak", 4, 4, 8, 1},
    // A macroblock's type or its first level's split flag: a bit at least.
    {"SVQ1", N_("Sorenson Video"), "svq1", 16, 16, 1, 1},
    {"SVQ3", N_("Sorenson Video 3"), "svq3", 16, 16, 1, 1},
    // Macroblocks may be left out, but each group of 11x3 keeps its header.
    {"h261", N_("H.261"), "h261", 176, 48, 26, 1},
    {"H261", N_("H.261"), "h261", 176, 48, 26, 1},
    // A coded bit or a type for every macroblock.
    {"h263", N_("H.263"), "h263", 16, 16, 1, 1},
    {"mp4v", N_("MPEG-4 Video"), "mpeg4", 16, 16, 1, 1},
    // CABAC: x264 spends 0.56 bits a macroblock on a flat 8192x8192.
    {"avc1", N_("H.264"), "h264", 16, 16, 1, 4},
    // CABAC: x265 spends 7.4 bits a 64x64 block on a flat 8192x8192.
    {"hvc1", N_("HEVC"), "hevc", 64, 64, 4, 1},
    {"hev1", N_("HEVC"), "hevc", 64, 64, 4, 1},
    // An 80-byte DIF block for every macroblock of 256 pixels or fewer.
    {"dvc ", N_("DV - NTSC"), "dvvideo", 16, 16, 640, 1},
    {"dvcp", N_("DV - PAL"), "dvvideo", 16, 16, 640, 1},
    {"dvpp", N_("DVCPRO - PAL"), "dvvideo", 16, 16, 640, 1},
    {"dv5n", N_("DVCPRO50 - NTSC"), "dvvideo", 16, 16, 640, 1},
    {"dv5p", N_("DVCPRO50 - PAL"), "dvvideo", 16, 16, 640, 1},
    {"dvh2", N_("DVCPRO HD 1080p25"), "dvvideo", 16, 16, 640, 1},
    {"dvh3", N_("DVCPRO HD 1080p30"), "dvvideo", 16, 16, 640, 1},
    {"dvh5", N_("DVCPRO HD 1080i50"), "dvvideo", 16, 16, 640, 1},
    {"dvh6", N_("DVCPRO HD 1080i60"), "dvvideo", 16, 16, 640, 1},
    {"dvhp", N_("DVCPRO HD 720p60"), "dvvideo", 16, 16, 640, 1},
    {"dvhq", N_("DVCPRO HD 720p50"), "dvvideo", 16, 16, 640, 1},
    // Empty code-blocks cost a bit of a packet header: FFmpeg's encoder
    // spends a byte for every 1,550 pixels of a flat 8192x8192.
    {"mjp2", N_("JPEG 2000"), "jpeg2000", 64, 64, 8, 1},
    // A DC difference and an end of block for every 8x8 block, a bit each
    // with the shortest Huffman codes.
    {"mjpb", N_("Motion JPEG B"), "mjpegb", 8, 8, 2, 1},
    // Every slice of at most 8 macroblocks has a 2-byte index entry and a
    // 6-byte header.
    {"apco", N_("Apple ProRes 422 Proxy"), "prores", 16, 16, 8, 1},
    {"apcs", N_("Apple ProRes 422 LT"), "prores", 16, 16, 8, 1},
    {"apcn", N_("Apple ProRes 422"), "prores", 16, 16, 8, 1},
    {"apch", N_("Apple ProRes 422 HQ"), "prores", 16, 16, 8, 1},
    {"ap4h", N_("Apple ProRes 4444"), "prores", 16, 16, 8, 1},
    {"ap4x", N_("Apple ProRes 4444 XQ"), "prores", 16, 16, 8, 1},
    // Every row's PackBits runs of at most 128 bytes take two bytes each:
    // 1,024 pixels at depth 1.
    {"qdrw", N_("QuickDraw"), "qdraw", 1024, 1, 16, 1},
    // Uncompressed: 16 bytes for 6 pixels, 4 bytes a pixel.
    {"v210", N_("10-bit 4:2:2 Y'CbCr"), "v210", 6, 1, 128, 1},
    {"v410", N_("10-bit 4:4:4 Y'CbCr"), "v410", 1, 1, 32, 1},
};

} // namespace

const QtifFfmpegCode *qtif_ffmpeg_code_find(guint32 fourcc)
{
    for (const QtifFfmpegCode &entry : codes) {
        const guint32 code = guint32(guint8(entry.code[0])) << 24 | guint32(guint8(entry.code[1])) << 16 |
                             guint32(guint8(entry.code[2])) << 8 | guint8(entry.code[3]);
        if (code == fourcc)
            return &entry;
    }
    return nullptr;
}

guint64 qtif_ffmpeg_least_payload(const QtifFfmpegCode *code, gint width, gint height)
{
    // Blocks at the edges count whole: the bitstreams code them so.
    const auto across = [](gint pixels, guint16 block) { return (guint64(MAX(pixels, 0)) + block - 1) / block; };
    const guint64 blocks = across(width, code->block_width) * across(height, code->block_height);
    return (blocks * code->bits / code->per + 7) / 8;
}
