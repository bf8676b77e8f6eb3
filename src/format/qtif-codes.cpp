// SPDX-License-Identifier: LGPL-2.1-or-later
// The compressors of QuickTime and of the programs that wrote its stills,
// nothing of FFmpeg's hundreds of others.
#include "qtif-codes.h"

#include "qtif-i18n.h"

namespace
{

constexpr QtifDrawnBy CORE = QTIF_DRAWN_BY_CORE, FFMPEG = QTIF_DRAWN_BY_FFMPEG, HOST = QTIF_DRAWN_BY_HOST,
                      NONE = QTIF_DRAWN_BY_NONE;
constexpr guint64 EVERY_DEPTH = G_MAXUINT64;

// Each FFmpeg bound is what the bitstream must spend at the least, except
// where a bitstream spends next to nothing on a flat picture (CABAC, empty
// JPEG 2000 code-blocks): there it is a fraction of what FFmpeg's encoders
// write for a flat picture at their highest compression.
const QtifCode codes[] = {
    // TRANSLATORS: the names QuickTime gave its compressors, shown in
    // messages such as "QTIF image data in the Animation ('rle ') format"
    // or "Corrupt QTIF Cinepak ('cvid') data: …".
    {"raw ", N_("Uncompressed"), CORE, QTIF_DEPTHS_STANDARD, nullptr, 0, 0, 0, 0},
    // Palette indices, R G B, R G B A: one plane a channel.
    {"8BPS", N_("Planar RGB"), CORE, qtif_depths({8, 24, 32}), nullptr, 0, 0, 0, 0},
    // 4:2:2 Y'CbCr, whose writers disagree on the depth (16 or 24).
    {"2vuy", N_("Component Y'CbCr 8-bit 4:2:2"), CORE, EVERY_DEPTH, nullptr, 0, 0, 0, 0},
    {"yuv2", N_("Component Video (YUV 4:2:2)"), CORE, EVERY_DEPTH, nullptr, 0, 0, 0, 0},
    {"yuvs", N_("Component Video, unsigned (YUV 4:2:2)"), CORE, EVERY_DEPTH, nullptr, 0, 0, 0, 0},
    {"rle ", N_("Animation"), CORE, QTIF_DEPTHS_STANDARD, nullptr, 0, 0, 0, 0},
    {"smc ", N_("Graphics"), CORE, qtif_depths({8}), nullptr, 0, 0, 0, 0},
    // Colours are 5-5-5 whatever the depth says: QuickTime writes 16,
    // FFmpeg's encoder 24.
    {"rpza", N_("Video"), CORE, qtif_depths({16, 24}), nullptr, 0, 0, 0, 0},
    {"jpeg", N_("Photo - JPEG"), HOST, 0, nullptr, 0, 0, 0, 0},
    {"png ", N_("PNG"), HOST, 0, nullptr, 0, 0, 0, 0},
    {"tiff", N_("TIFF"), HOST, 0, nullptr, 0, 0, 0, 0},
    {"gif ", N_("GIF"), HOST, 0, nullptr, 0, 0, 0, 0},
    {"WRLE", N_("BMP"), HOST, 0, nullptr, 0, 0, 0, 0},
    {"mjpa", N_("Motion JPEG A"), NONE, 0, nullptr, 0, 0, 0, 0},
    {"kpcd", N_("Kodak Photo CD"), NONE, 0, nullptr, 0, 0, 0, 0},
    {"PNTG", N_("MacPaint"), NONE, 0, nullptr, 0, 0, 0, 0},
    {"tga ", N_("TGA"), NONE, 0, nullptr, 0, 0, 0, 0},
    {"IV32", N_("Indeo Video 3.2"), NONE, 0, nullptr, 0, 0, 0, 0},
    {"IV41", N_("Indeo Video 4.1"), NONE, 0, nullptr, 0, 0, 0, 0},
    {"IV50", N_("Indeo Video 5"), NONE, 0, nullptr, 0, 0, 0, 0},
    {"b16g", N_("16-bit greyscale"), NONE, 0, nullptr, 0, 0, 0, 0},
    // An intra strip codes every 4x4 block with a codebook index.
    {"cvid", N_("Cinepak"), FFMPEG, 0, "cinepak", 4, 4, 8, 1},
    // A macroblock's type or its first level's split flag: a bit at least.
    {"SVQ1", N_("Sorenson Video"), FFMPEG, 0, "svq1", 16, 16, 1, 1},
    {"SVQ3", N_("Sorenson Video 3"), FFMPEG, 0, "svq3", 16, 16, 1, 1},
    // Macroblocks may be left out, but each group of 11x3 keeps its header.
    {"h261", N_("H.261"), FFMPEG, 0, "h261", 176, 48, 26, 1},
    {"H261", N_("H.261"), FFMPEG, 0, "h261", 176, 48, 26, 1},
    // A coded bit or a type for every macroblock.
    {"h263", N_("H.263"), FFMPEG, 0, "h263", 16, 16, 1, 1},
    {"mp4v", N_("MPEG-4 Video"), FFMPEG, 0, "mpeg4", 16, 16, 1, 1},
    // CABAC: x264 spends 0.56 bits a macroblock on a flat 8192x8192.
    {"avc1", N_("H.264"), FFMPEG, 0, "h264", 16, 16, 1, 4},
    // CABAC: x265 spends 7.4 bits a 64x64 block on a flat 8192x8192.
    {"hvc1", N_("HEVC"), FFMPEG, 0, "hevc", 64, 64, 4, 1},
    {"hev1", N_("HEVC"), FFMPEG, 0, "hevc", 64, 64, 4, 1},
    // An 80-byte DIF block for every macroblock of 256 pixels or fewer.
    {"dvc ", N_("DV - NTSC"), FFMPEG, 0, "dvvideo", 16, 16, 640, 1},
    {"dvcp", N_("DV - PAL"), FFMPEG, 0, "dvvideo", 16, 16, 640, 1},
    {"dvpp", N_("DVCPRO - PAL"), FFMPEG, 0, "dvvideo", 16, 16, 640, 1},
    {"dv5n", N_("DVCPRO50 - NTSC"), FFMPEG, 0, "dvvideo", 16, 16, 640, 1},
    {"dv5p", N_("DVCPRO50 - PAL"), FFMPEG, 0, "dvvideo", 16, 16, 640, 1},
    {"dvh2", N_("DVCPRO HD 1080p25"), FFMPEG, 0, "dvvideo", 16, 16, 640, 1},
    {"dvh3", N_("DVCPRO HD 1080p30"), FFMPEG, 0, "dvvideo", 16, 16, 640, 1},
    {"dvh5", N_("DVCPRO HD 1080i50"), FFMPEG, 0, "dvvideo", 16, 16, 640, 1},
    {"dvh6", N_("DVCPRO HD 1080i60"), FFMPEG, 0, "dvvideo", 16, 16, 640, 1},
    {"dvhp", N_("DVCPRO HD 720p60"), FFMPEG, 0, "dvvideo", 16, 16, 640, 1},
    {"dvhq", N_("DVCPRO HD 720p50"), FFMPEG, 0, "dvvideo", 16, 16, 640, 1},
    // Empty code-blocks cost a bit of a packet header: FFmpeg's encoder
    // spends a byte for every 1,550 pixels of a flat 8192x8192.
    {"mjp2", N_("JPEG 2000"), FFMPEG, 0, "jpeg2000", 64, 64, 8, 1},
    // A DC difference and an end of block for every 8x8 block, a bit each
    // with the shortest Huffman codes.
    {"mjpb", N_("Motion JPEG B"), FFMPEG, 0, "mjpegb", 8, 8, 2, 1},
    // Every slice of at most 8 macroblocks has a 2-byte index entry and a
    // 6-byte header.
    {"apco", N_("Apple ProRes 422 Proxy"), FFMPEG, 0, "prores", 16, 16, 8, 1},
    {"apcs", N_("Apple ProRes 422 LT"), FFMPEG, 0, "prores", 16, 16, 8, 1},
    {"apcn", N_("Apple ProRes 422"), FFMPEG, 0, "prores", 16, 16, 8, 1},
    {"apch", N_("Apple ProRes 422 HQ"), FFMPEG, 0, "prores", 16, 16, 8, 1},
    {"ap4h", N_("Apple ProRes 4444"), FFMPEG, 0, "prores", 16, 16, 8, 1},
    {"ap4x", N_("Apple ProRes 4444 XQ"), FFMPEG, 0, "prores", 16, 16, 8, 1},
    // Every row's PackBits runs of at most 128 bytes take two bytes each:
    // 1,024 pixels at depth 1.
    {"qdrw", N_("QuickDraw"), FFMPEG, 0, "qdraw", 1024, 1, 16, 1},
    // Uncompressed: 16 bytes for 6 pixels, 4 bytes a pixel.
    {"v210", N_("10-bit 4:2:2 Y'CbCr"), FFMPEG, 0, "v210", 6, 1, 128, 1},
    {"v410", N_("10-bit 4:4:4 Y'CbCr"), FFMPEG, 0, "v410", 1, 1, 32, 1},
};

} // namespace

const QtifCode *qtif_code_find(guint32 fourcc)
{
    for (const QtifCode &entry : codes) {
        const guint32 code = guint32(guint8(entry.code[0])) << 24 | guint32(guint8(entry.code[1])) << 16 |
                             guint32(guint8(entry.code[2])) << 8 | guint8(entry.code[3]);
        if (code == fourcc)
            return &entry;
    }
    return nullptr;
}

const QtifCode *qtif_ffmpeg_code_find(guint32 fourcc)
{
    const QtifCode *code = qtif_code_find(fourcc);
    return code != nullptr && code->drawn_by == QTIF_DRAWN_BY_FFMPEG ? code : nullptr;
}

guint64 qtif_ffmpeg_least_payload(const QtifCode *code, gint width, gint height)
{
    // Blocks at the edges count whole: the bitstreams code them so.
    const auto across = [](gint pixels, guint16 block) { return (guint64(MAX(pixels, 0)) + block - 1) / block; };
    const guint64 blocks = across(width, code->block_width) * across(height, code->block_height);
    return (blocks * code->bits / code->per + 7) / 8;
}

bool qtif_codec_is_host_format(guint32 codec)
{
    const QtifCode *code = qtif_code_find(codec);
    return code != nullptr && code->drawn_by == QTIF_DRAWN_BY_HOST;
}

const gchar *qtif_codec_common_name(guint32 codec)
{
    const QtifCode *code = qtif_code_find(codec);
    return code != nullptr ? _(code->name) : nullptr;
}

gchar *qtif_codec_label(guint32 codec)
{
    gchar code[5];
    qtif_fourcc_text(codec, code);
    if (const gchar *name = qtif_codec_common_name(codec))
        return g_strdup_printf("%s ('%s')", name, code);
    return g_strdup_printf("'%s'", code);
}
