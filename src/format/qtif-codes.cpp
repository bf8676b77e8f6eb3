// SPDX-License-Identifier: LGPL-2.1-or-later
// The compressors of QuickTime and of the programs that wrote its stills,
// nothing of FFmpeg's hundreds of others.
#include "qtif-codes.h"

#include "qtif-i18n.h"

namespace
{

constexpr QtifCode core(const char (&code)[5], const gchar *name, guint64 depths)
{
    return {{code[0], code[1], code[2], code[3], '\0'}, name, QTIF_DRAWN_BY_CORE, depths, nullptr, 0, 0, 0, 0};
}

constexpr QtifCode ffmpeg(const char (&code)[5], const gchar *name, const char *decoder, guint16 block_width,
                          guint16 block_height, guint16 bits, guint16 per)
{
    return {{code[0], code[1], code[2], code[3], '\0'},
            name,
            QTIF_DRAWN_BY_FFMPEG,
            0,
            decoder,
            block_width,
            block_height,
            bits,
            per};
}

constexpr QtifCode by(QtifDrawnBy drawn_by, const char (&code)[5], const gchar *name)
{
    return {{code[0], code[1], code[2], code[3], '\0'}, name, drawn_by, 0, nullptr, 0, 0, 0, 0};
}

constexpr guint64 EVERY_DEPTH = G_MAXUINT64;

// Each FFmpeg bound is what the bitstream must spend at the least, except
// where a bitstream spends next to nothing on a flat picture (CABAC, empty
// JPEG 2000 code-blocks): there it is a fraction of what FFmpeg's encoders
// write for a flat picture at their highest compression.
const QtifCode codes[] = {
    // TRANSLATORS: the names QuickTime gave its compressors, shown in
    // messages such as "QTIF image data in the Animation ('rle ') format"
    // or "Corrupt QTIF Cinepak ('cvid') data: …".
    core("raw ", N_("Uncompressed"), QTIF_DEPTHS_STANDARD),
    // Palette indices, R G B, R G B A: one plane a channel.
    core("8BPS", N_("Planar RGB"), qtif_depths({8, 24, 32})),
    // 4:2:2 Y'CbCr, whose writers disagree on the depth (16 or 24).
    core("2vuy", N_("Component Y'CbCr 8-bit 4:2:2"), EVERY_DEPTH),
    core("yuv2", N_("Component Video (YUV 4:2:2)"), EVERY_DEPTH),
    core("yuvs", N_("Component Video, unsigned (YUV 4:2:2)"), EVERY_DEPTH),
    core("rle ", N_("Animation"), QTIF_DEPTHS_STANDARD),
    core("smc ", N_("Graphics"), qtif_depths({8})),
    // Colours are 5-5-5 whatever the depth says: QuickTime writes 16,
    // FFmpeg's encoder 24.
    core("rpza", N_("Video"), qtif_depths({16, 24})),
    by(QTIF_DRAWN_BY_HOST, "jpeg", N_("Photo - JPEG")),
    by(QTIF_DRAWN_BY_HOST, "png ", N_("PNG")),
    by(QTIF_DRAWN_BY_HOST, "tiff", N_("TIFF")),
    by(QTIF_DRAWN_BY_HOST, "gif ", N_("GIF")),
    by(QTIF_DRAWN_BY_HOST, "WRLE", N_("BMP")),
    by(QTIF_DRAWN_BY_NONE, "mjpa", N_("Motion JPEG A")),
    by(QTIF_DRAWN_BY_NONE, "kpcd", N_("Kodak Photo CD")),
    by(QTIF_DRAWN_BY_NONE, "PNTG", N_("MacPaint")),
    by(QTIF_DRAWN_BY_NONE, "tga ", N_("TGA")),
    by(QTIF_DRAWN_BY_NONE, "IV32", N_("Indeo Video 3.2")),
    by(QTIF_DRAWN_BY_NONE, "IV41", N_("Indeo Video 4.1")),
    by(QTIF_DRAWN_BY_NONE, "IV50", N_("Indeo Video 5")),
    by(QTIF_DRAWN_BY_NONE, "b16g", N_("16-bit greyscale")),
    // An intra strip codes every 4x4 block with a codebook index.
    ffmpeg("cvid", N_("Cinepak"), "cinepak", 4, 4, 8, 1),
    // A macroblock's type or its first level's split flag: a bit at least.
    ffmpeg("SVQ1", N_("Sorenson Video"), "svq1", 16, 16, 1, 1),
    ffmpeg("SVQ3", N_("Sorenson Video 3"), "svq3", 16, 16, 1, 1),
    // Macroblocks may be left out, but each group of 11x3 keeps its header.
    ffmpeg("h261", N_("H.261"), "h261", 176, 48, 26, 1),
    ffmpeg("H261", N_("H.261"), "h261", 176, 48, 26, 1),
    // A coded bit or a type for every macroblock.
    ffmpeg("h263", N_("H.263"), "h263", 16, 16, 1, 1),
    ffmpeg("mp4v", N_("MPEG-4 Video"), "mpeg4", 16, 16, 1, 1),
    // CABAC: x264 spends 0.56 bits a macroblock on a flat 8192x8192.
    ffmpeg("avc1", N_("H.264"), "h264", 16, 16, 1, 4),
    // CABAC: x265 spends 7.4 bits a 64x64 block on a flat 8192x8192.
    ffmpeg("hvc1", N_("HEVC"), "hevc", 64, 64, 4, 1),
    ffmpeg("hev1", N_("HEVC"), "hevc", 64, 64, 4, 1),
    // An 80-byte DIF block for every macroblock of 256 pixels or fewer.
    ffmpeg("dvc ", N_("DV - NTSC"), "dvvideo", 16, 16, 640, 1),
    ffmpeg("dvcp", N_("DV - PAL"), "dvvideo", 16, 16, 640, 1),
    ffmpeg("dvpp", N_("DVCPRO - PAL"), "dvvideo", 16, 16, 640, 1),
    ffmpeg("dv5n", N_("DVCPRO50 - NTSC"), "dvvideo", 16, 16, 640, 1),
    ffmpeg("dv5p", N_("DVCPRO50 - PAL"), "dvvideo", 16, 16, 640, 1),
    ffmpeg("dvh2", N_("DVCPRO HD 1080p25"), "dvvideo", 16, 16, 640, 1),
    ffmpeg("dvh3", N_("DVCPRO HD 1080p30"), "dvvideo", 16, 16, 640, 1),
    ffmpeg("dvh5", N_("DVCPRO HD 1080i50"), "dvvideo", 16, 16, 640, 1),
    ffmpeg("dvh6", N_("DVCPRO HD 1080i60"), "dvvideo", 16, 16, 640, 1),
    ffmpeg("dvhp", N_("DVCPRO HD 720p60"), "dvvideo", 16, 16, 640, 1),
    ffmpeg("dvhq", N_("DVCPRO HD 720p50"), "dvvideo", 16, 16, 640, 1),
    // Empty code-blocks cost a bit of a packet header: FFmpeg's encoder
    // spends a byte for every 1,550 pixels of a flat 8192x8192.
    ffmpeg("mjp2", N_("JPEG 2000"), "jpeg2000", 64, 64, 8, 1),
    // A DC difference and an end of block for every 8x8 block, a bit each
    // with the shortest Huffman codes.
    ffmpeg("mjpb", N_("Motion JPEG B"), "mjpegb", 8, 8, 2, 1),
    // Every slice of at most 8 macroblocks has a 2-byte index entry and a
    // 6-byte header.
    ffmpeg("apco", N_("Apple ProRes 422 Proxy"), "prores", 16, 16, 8, 1),
    ffmpeg("apcs", N_("Apple ProRes 422 LT"), "prores", 16, 16, 8, 1),
    ffmpeg("apcn", N_("Apple ProRes 422"), "prores", 16, 16, 8, 1),
    ffmpeg("apch", N_("Apple ProRes 422 HQ"), "prores", 16, 16, 8, 1),
    ffmpeg("ap4h", N_("Apple ProRes 4444"), "prores", 16, 16, 8, 1),
    ffmpeg("ap4x", N_("Apple ProRes 4444 XQ"), "prores", 16, 16, 8, 1),
    // Every row's PackBits runs of at most 128 bytes take two bytes each:
    // 1,024 pixels at depth 1.
    ffmpeg("qdrw", N_("QuickDraw"), "qdraw", 1024, 1, 16, 1),
    // Uncompressed: 16 bytes for 6 pixels, 4 bytes a pixel.
    ffmpeg("v210", N_("10-bit 4:2:2 Y'CbCr"), "v210", 6, 1, 128, 1),
    ffmpeg("v410", N_("10-bit 4:4:4 Y'CbCr"), "v410", 1, 1, 32, 1),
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
