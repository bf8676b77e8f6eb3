// SPDX-License-Identifier: LGPL-2.1-or-later
// The FFmpeg bridge: decodes the compressors that neither the module nor the
// host reads with FFmpeg's video decoders. Built as a shared object of its
// own, so that the module links no FFmpeg library and pays for loading one
// only when a file needs it.
//
// The description reaches the decoder through libavformat's QuickTime
// reader: a one-sample movie is built around it in memory, so that the
// reader turns the extension atoms (avcC, hvcC, esds, glbl, jp2h, fiel,
// pasp, colr and the rest) into the decoder's parameters as it does for any
// movie, where a parser per codec would trail FFmpeg's own.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <glib.h>
#include <stdlib.h>
#include <string.h>

#include <initializer_list>

#include "qtif-codes.h"
#include "qtif-ffmpeg-interface.h"
#include "qtif-i18n.h"

#define QTIF_EXPORT extern "C" __attribute__((visibility("default")))

namespace
{

// Only the codes on the module's list, whoever asks: FFmpeg's own tables
// would reach over a hundred more decoders.
const AVCodec *qtif_decoder(uint32_t fourcc)
{
    const QtifCode *code = qtif_ffmpeg_code_find(fourcc);
    const AVCodec *codec = code != nullptr ? avcodec_find_decoder_by_name(code->decoder) : nullptr;
    return codec != nullptr && codec->type == AVMEDIA_TYPE_VIDEO ? codec : nullptr;
}

const char *qtif_decoder_name(uint32_t fourcc)
{
    const AVCodec *codec = qtif_decoder(fourcc);
    return codec != nullptr ? codec->name : nullptr;
}

// The last error that FFmpeg logged while this thread decodes, which says
// more than its error code. Static TLS, as the module's own: a dlopen()ed
// object's dynamic TLS trips LeakSanitizer up.
__thread bool qtif_decoding __attribute__((tls_model("initial-exec")));
__thread char *qtif_logged_error __attribute__((tls_model("initial-exec")));

// FFmpeg would print to the terminal; its words go to the host's log.
void qtif_log(void *avcl, int level, const char *format, va_list args)
{
    if (level > AV_LOG_VERBOSE)
        return;
    char line[1024];
    int print_prefix = 0;
    va_list copy;
    va_copy(copy, args);
    av_log_format_line2(nullptr, level, format, copy, line, sizeof line, &print_prefix);
    va_end(copy);
    if (level <= AV_LOG_ERROR && qtif_decoding) {
        g_free(qtif_logged_error);
        qtif_logged_error = g_strdup(g_strstrip(line));
    }
    print_prefix = 1;
    av_log_format_line2(avcl, level, format, args, line, sizeof line, &print_prefix);
    g_debug("FFmpeg: %s", g_strchomp(line));
}

// ---- The movie around the description ----------------------------------

void put32(GByteArray *out, uint32_t v)
{
    const guint8 b[4] = {guint8(v >> 24), guint8(v >> 16), guint8(v >> 8), guint8(v)};
    g_byte_array_append(out, b, 4);
}

void put16(GByteArray *out, uint16_t v)
{
    const guint8 b[2] = {guint8(v >> 8), guint8(v)};
    g_byte_array_append(out, b, 2);
}

void put_bytes(GByteArray *out, const char *text, size_t n)
{
    g_byte_array_append(out, reinterpret_cast<const guint8 *>(text), guint(n));
}

// Opens an atom; close_atom() writes its size once its payload is in.
guint open_atom(GByteArray *out, const char tag[5])
{
    const guint at = out->len;
    put32(out, 0);
    put_bytes(out, tag, 4);
    return at;
}

void close_atom(GByteArray *out, guint at)
{
    const uint32_t size = out->len - at;
    const guint8 b[4] = {guint8(size >> 24), guint8(size >> 16), guint8(size >> 8), guint8(size)};
    memcpy(out->data + at, b, 4);
}

void put_zeros(GByteArray *out, size_t n)
{
    static const guint8 zeros[64] = {};
    g_byte_array_append(out, zeros, guint(n));
}

void put_identity_matrix(GByteArray *out)
{
    for (uint32_t v : {0x10000u, 0u, 0u, 0u, 0x10000u, 0u, 0u, 0u, 0x40000000u})
        put32(out, v);
}

// moov > trak > mdia > minf > stbl > stsd, with the one sample's index;
// the sample itself is not in the movie, the decoder gets it directly.
GByteArray *qtif_movie(const uint8_t *description, size_t description_length, size_t payload_length, int width,
                       int height)
{
    GByteArray *out = g_byte_array_sized_new(guint(description_length + 512));
    guint ftyp = open_atom(out, "ftyp");
    put_bytes(out, "qt  ", 4);
    put32(out, 0x200);
    put_bytes(out, "qt  ", 4);
    close_atom(out, ftyp);

    guint moov = open_atom(out, "moov");
    guint mvhd = open_atom(out, "mvhd");
    put32(out, 0); // version, flags
    put32(out, 0); // created
    put32(out, 0); // modified
    put32(out, 600);
    put32(out, 1); // duration
    put32(out, 0x10000);
    put16(out, 0x100);
    put_zeros(out, 10);
    put_identity_matrix(out);
    put_zeros(out, 24);
    put32(out, 2); // next track
    close_atom(out, mvhd);

    guint trak = open_atom(out, "trak");
    guint tkhd = open_atom(out, "tkhd");
    put32(out, 0xF);
    put32(out, 0);
    put32(out, 0);
    put32(out, 1); // track
    put32(out, 0);
    put32(out, 1); // duration
    put_zeros(out, 8);
    put16(out, 0); // layer
    put16(out, 0); // alternate group
    put16(out, 0); // volume
    put16(out, 0);
    put_identity_matrix(out);
    put32(out, uint32_t(width) << 16);
    put32(out, uint32_t(height) << 16);
    close_atom(out, tkhd);

    guint mdia = open_atom(out, "mdia");
    guint mdhd = open_atom(out, "mdhd");
    put32(out, 0);
    put32(out, 0);
    put32(out, 0);
    put32(out, 600);
    put32(out, 1);
    put16(out, 0);
    put16(out, 0);
    close_atom(out, mdhd);
    guint hdlr = open_atom(out, "hdlr");
    put32(out, 0);
    put_bytes(out, "mhlrvide", 8);
    put_zeros(out, 13); // manufacturer, flags, mask, empty name
    close_atom(out, hdlr);

    guint minf = open_atom(out, "minf");
    guint vmhd = open_atom(out, "vmhd");
    put32(out, 1);
    put16(out, 0x40);
    put_zeros(out, 6);
    close_atom(out, vmhd);
    guint stbl = open_atom(out, "stbl");
    guint stsd = open_atom(out, "stsd");
    put32(out, 0);
    put32(out, 1);
    // The entry's own size is the description's, whatever it claims.
    put32(out, uint32_t(description_length));
    g_byte_array_append(out, description + 4, guint(description_length - 4));
    close_atom(out, stsd);
    guint stts = open_atom(out, "stts");
    put32(out, 0);
    put32(out, 1);
    put32(out, 1);
    put32(out, 1);
    close_atom(out, stts);
    guint stsc = open_atom(out, "stsc");
    put32(out, 0);
    put32(out, 1);
    put32(out, 1);
    put32(out, 1);
    put32(out, 1);
    close_atom(out, stsc);
    guint stsz = open_atom(out, "stsz");
    put32(out, 0);
    put32(out, uint32_t(payload_length));
    put32(out, 1);
    close_atom(out, stsz);
    guint stco = open_atom(out, "stco");
    put32(out, 0);
    put32(out, 1);
    const guint offset_at = out->len;
    put32(out, 0);
    close_atom(out, stco);
    close_atom(out, stbl);
    close_atom(out, minf);
    close_atom(out, mdia);
    close_atom(out, trak);
    close_atom(out, moov);
    // The sample would follow the movie's last byte.
    const uint32_t offset = out->len + 8;
    const guint8 b[4] = {guint8(offset >> 24), guint8(offset >> 16), guint8(offset >> 8), guint8(offset)};
    memcpy(out->data + offset_at, b, 4);
    put32(out, 8);
    put_bytes(out, "mdat", 4);
    return out;
}

struct Reader {
    const guint8 *data;
    size_t length;
    size_t at;
};

int qtif_read(void *opaque, uint8_t *buf, int size)
{
    Reader *r = static_cast<Reader *>(opaque);
    const size_t n = MIN(size_t(size), r->length - r->at);
    if (n == 0)
        return AVERROR_EOF;
    memcpy(buf, r->data + r->at, n);
    r->at += n;
    return int(n);
}

int64_t qtif_seek(void *opaque, int64_t offset, int whence)
{
    Reader *r = static_cast<Reader *>(opaque);
    if (whence == AVSEEK_SIZE)
        return int64_t(r->length);
    whence &= ~AVSEEK_FORCE;
    const int64_t base = whence == SEEK_CUR ? int64_t(r->at) : whence == SEEK_END ? int64_t(r->length) : 0;
    if (whence != SEEK_SET && whence != SEEK_CUR && whence != SEEK_END)
        return -1;
    const int64_t to = base + offset;
    if (to < 0 || to > int64_t(r->length))
        return -1;
    r->at = size_t(to);
    return to;
}

char *qtif_reason(const char *what, int code)
{
    if (qtif_logged_error != nullptr && *qtif_logged_error != '\0')
        return g_strdup_printf("%s: %s", what, qtif_logged_error);
    char words[AV_ERROR_MAX_STRING_SIZE];
    av_strerror(code, words, sizeof words);
    return g_strdup_printf("%s: %s", what, words);
}

// The decoder's parameters as the QuickTime reader takes them from the
// description; NULL and a reason when it does not take them.
char *qtif_parameters(const uint8_t *description, size_t description_length, size_t payload_length,
                      const QtifFfmpegCanvas *canvas, AVCodecParameters *parameters)
{
    GByteArray *movie = qtif_movie(description, description_length, payload_length, canvas->width, canvas->height);
    Reader reader = {movie->data, movie->len, 0};
    const int buffer_size = 4096;
    guint8 *buffer = static_cast<guint8 *>(av_malloc(buffer_size));
    AVIOContext *io = buffer != nullptr
                          ? avio_alloc_context(buffer, buffer_size, 0, &reader, qtif_read, nullptr, qtif_seek)
                          : nullptr;
    AVFormatContext *format = io != nullptr ? avformat_alloc_context() : nullptr;
    char *reason = nullptr;
    if (format == nullptr) {
        if (io == nullptr)
            av_free(buffer);
        reason = g_strdup(_("out of memory"));
    } else {
        format->pb = io;
        format->flags |= AVFMT_FLAG_CUSTOM_IO;
        const int opened = avformat_open_input(&format, nullptr, av_find_input_format("mov"), nullptr);
        if (opened < 0)
            reason = qtif_reason(_("its QuickTime reader refuses the image description"), opened);
        else if (format->nb_streams != 1 || format->streams[0]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO)
            reason = g_strdup(_("its QuickTime reader finds no picture in the image description"));
        else if (avcodec_parameters_copy(parameters, format->streams[0]->codecpar) < 0)
            reason = g_strdup(_("out of memory"));
        avformat_close_input(&format);
    }
    if (io != nullptr) {
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
    g_byte_array_unref(movie);
    return reason;
}

// ---- Colour ---------------------------------------------------------------

// The matrix: the colr atom's, else the bitstream's own, else QuickTime's
// default for the size.
// FFmpeg's demuxer stores a colr atom's numbers as they come, outside its
// enumerations' ranges too: they are read as plain numbers.
template <typename Enumeration> int qtif_number(const Enumeration &field)
{
    int number;
    static_assert(sizeof number == sizeof field);
    memcpy(&number, &field, sizeof number);
    return number;
}

int qtif_matrix(const AVCodecParameters *parameters, const AVFrame *frame)
{
    int space = qtif_number(parameters->color_space);
    if (space == AVCOL_SPC_UNSPECIFIED || space == AVCOL_SPC_RESERVED)
        space = qtif_number(frame->colorspace);
    switch (space) {
    case AVCOL_SPC_BT709:
        return SWS_CS_ITU709;
    case AVCOL_SPC_FCC:
        return SWS_CS_FCC;
    case AVCOL_SPC_SMPTE240M:
        return SWS_CS_SMPTE240M;
    case AVCOL_SPC_BT2020_NCL:
    case AVCOL_SPC_BT2020_CL:
        return SWS_CS_BT2020;
    case AVCOL_SPC_BT470BG:
    case AVCOL_SPC_SMPTE170M:
        return SWS_CS_ITU601;
    default:
        return frame->height > 576 || frame->width > 1024 ? SWS_CS_ITU709 : SWS_CS_ITU601;
    }
}

bool qtif_full_range(const AVCodecParameters *parameters, const AVFrame *frame, const AVPixFmtDescriptor *format)
{
    int range = qtif_number(parameters->color_range);
    if (range == AVCOL_RANGE_UNSPECIFIED)
        range = qtif_number(frame->color_range);
    if (range == AVCOL_RANGE_UNSPECIFIED)
        // The deprecated J formats say full range by their name alone.
        return strncmp(format->name, "yuvj", 4) == 0;
    return range == AVCOL_RANGE_JPEG;
}

// round(v * 255 / 65535), exactly, in 32 bits that vectorise.
inline guint8 qtif_round16(guint16 v)
{
    return guint8((guint32(v) * 255 + 32895) >> 16);
}

// One row of 16-bit samples as the canvas's 8-bit pixels: packed RGB(A), or
// planar G, B, R (and A).
void qtif_row_from_packed(const uint8_t *const planes[4], const int strides[4], int y, int to_y,
                          const QtifFfmpegCanvas *canvas)
{
    const guint16 *from = reinterpret_cast<const guint16 *>(planes[0] + size_t(y) * strides[0]);
    guint8 *to = canvas->pixels + size_t(to_y) * canvas->rowstride;
    const size_t n = size_t(canvas->width) * (canvas->has_alpha ? 4 : 3);
    for (size_t i = 0; i < n; i++)
        to[i] = qtif_round16(from[i]);
}

void qtif_row_from_planes(const uint8_t *const planes[4], const int strides[4], int y, int to_y,
                          const QtifFfmpegCanvas *canvas)
{
    const guint16 *g = reinterpret_cast<const guint16 *>(planes[0] + size_t(y) * strides[0]);
    const guint16 *b = reinterpret_cast<const guint16 *>(planes[1] + size_t(y) * strides[1]);
    const guint16 *r = reinterpret_cast<const guint16 *>(planes[2] + size_t(y) * strides[2]);
    guint8 *to = canvas->pixels + size_t(to_y) * canvas->rowstride;
    if (canvas->has_alpha) {
        const guint16 *a = reinterpret_cast<const guint16 *>(planes[3] + size_t(y) * strides[3]);
        for (int x = 0; x < canvas->width; x++, to += 4) {
            to[0] = qtif_round16(r[x]);
            to[1] = qtif_round16(g[x]);
            to[2] = qtif_round16(b[x]);
            to[3] = qtif_round16(a[x]);
        }
    } else {
        for (int x = 0; x < canvas->width; x++, to += 3) {
            to[0] = qtif_round16(r[x]);
            to[1] = qtif_round16(g[x]);
            to[2] = qtif_round16(b[x]);
        }
    }
}

// The frame's pixels onto the canvas. Deeper than 8 bits, they pass through
// 16 bits a channel and are rounded to 8 here, where swscale's own 8-bit
// output of them is biased; through planar RGB where chroma has every row,
// whose writer is several times faster than the packed one (with chroma
// subsampled vertically it interpolates otherwise).
char *qtif_convert(const AVCodecParameters *parameters, const AVFrame *frame, const QtifFfmpegCanvas *canvas)
{
    const AVPixFmtDescriptor *format = av_pix_fmt_desc_get(AVPixelFormat(frame->format));
    if (format == nullptr)
        return g_strdup(_("it decodes to an unknown pixel format"));
    const bool deep = format->comp[0].depth > 8, planar = deep && format->log2_chroma_h == 0;
    const AVPixelFormat target = !deep    ? (canvas->has_alpha ? AV_PIX_FMT_RGBA : AV_PIX_FMT_RGB24)
                                 : planar ? (canvas->has_alpha ? AV_PIX_FMT_GBRAP16 : AV_PIX_FMT_GBRP16)
                                          : (canvas->has_alpha ? AV_PIX_FMT_RGBA64 : AV_PIX_FMT_RGB48);
    // Already in the canvas's layout (Cinepak's RGB, for one): rows are
    // copied, where setting swscale up would cost more than the decode.
    if (frame->format == target) {
        av_image_copy_plane(canvas->pixels, int(canvas->rowstride), frame->data[0], frame->linesize[0],
                            canvas->width * (canvas->has_alpha ? 4 : 3), canvas->height);
        return nullptr;
    }
    // Chroma interpolated at full resolution, rounded, as FFmpeg's own
    // command line does with these flags.
    const auto context = [&](int height) {
        SwsContext *sws =
            sws_getContext(frame->width, height, AVPixelFormat(frame->format), canvas->width, height, target,
                           SWS_BILINEAR | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
        if (sws != nullptr && !(format->flags & AV_PIX_FMT_FLAG_RGB) && format->nb_components >= 3) {
            const int *coefficients = sws_getCoefficients(qtif_matrix(parameters, frame));
            sws_setColorspaceDetails(sws, coefficients, qtif_full_range(parameters, frame, format) ? 1 : 0,
                                     sws_getCoefficients(SWS_CS_DEFAULT), 1, 0, 1 << 16, 1 << 16);
        }
        return sws;
    };
    // Where each row stands alone (chroma on every row), the 16-bit copy
    // holds a band of rows, not the picture: at 6 to 8 bytes a pixel it
    // would cost more than the canvas.
    const int band = planar ? MIN(canvas->height, 32) : canvas->height;
    SwsContext *sws = context(band);
    SwsContext *last = canvas->height % band != 0 ? context(canvas->height % band) : nullptr;
    if (sws == nullptr || (canvas->height % band != 0 && last == nullptr)) {
        sws_freeContext(sws);
        sws_freeContext(last);
        return g_strdup_printf(_("its %s pictures cannot be converted to RGB"), format->name);
    }
    char *reason = nullptr;
    const int channels = canvas->has_alpha ? 4 : 3;
    uint8_t *planes[4] = {};
    int strides[4] = {};
    if (!deep) {
        planes[0] = canvas->pixels;
        strides[0] = int(canvas->rowstride);
        sws_scale(sws, frame->data, frame->linesize, 0, frame->height, planes, strides);
    } else {
        const size_t row = (size_t(canvas->width) * 2 * (planar ? 1 : channels) + 63) & ~size_t(63);
        guint8 *wide = static_cast<guint8 *>(g_try_malloc(row * size_t(band) * (planar ? channels : 1)));
        if (wide == nullptr) {
            reason = g_strdup(_("out of memory"));
        } else {
            for (int c = 0; c < (planar ? channels : 1); c++) {
                planes[c] = wide + size_t(c) * row * size_t(band);
                strides[c] = int(row);
            }
            for (int y0 = 0; y0 < canvas->height; y0 += band) {
                const int rows = MIN(band, canvas->height - y0);
                const uint8_t *from[4] = {};
                for (int c = 0; c < 4 && frame->data[c] != nullptr; c++)
                    from[c] = frame->data[c] + ptrdiff_t(y0) * frame->linesize[c];
                sws_scale(rows == band ? sws : last, from, frame->linesize, 0, rows, planes, strides);
                for (int y = 0; y < rows; y++)
                    (planar ? qtif_row_from_planes : qtif_row_from_packed)(planes, strides, y, y0 + y, canvas);
            }
            g_free(wide);
        }
    }
    sws_freeContext(sws);
    sws_freeContext(last);
    return reason;
}

// ---- Decoding -------------------------------------------------------------

char *qtif_decode_frame(const AVCodec *codec, const AVCodecParameters *parameters, const uint8_t *payload,
                        size_t payload_length, const QtifFfmpegCanvas *canvas, AVFrame *frame)
{
    AVCodecContext *context = avcodec_alloc_context3(codec);
    AVPacket *packet = av_packet_alloc();
    char *reason = nullptr;
    int result =
        context != nullptr && packet != nullptr ? avcodec_parameters_to_context(context, parameters) : AVERROR(ENOMEM);
    if (result >= 0) {
        // One picture on the caller's thread: no threads to outlive the load.
        context->thread_count = 1;
        context->thread_type = 0;
        // A bitstream that claims a larger picture than the description,
        // which its payload has justified, is refused before the decoder
        // allocates it; blocks and strides may round up, and a decoder's
        // scratch rows are checked against it too, at any picture size.
        context->max_pixels = MAX(int64_t(canvas->width + 128) * (canvas->height + 128), int64_t(1) << 20);
        context->err_recognition = AV_EF_CRCCHECK | AV_EF_BITSTREAM | AV_EF_BUFFER | AV_EF_EXPLODE;
        result = avcodec_open2(context, codec, nullptr);
        if (result < 0)
            reason = qtif_reason(_("it cannot be set up for this image description"), result);
    }
    if (result >= 0) {
        result = av_new_packet(packet, int(payload_length));
        if (result >= 0) {
            memcpy(packet->data, payload, payload_length);
            packet->flags |= AV_PKT_FLAG_KEY;
            result = avcodec_send_packet(context, packet);
        }
        if (result >= 0 || result == AVERROR(EAGAIN))
            result = avcodec_send_packet(context, nullptr);
        if (result >= 0 || result == AVERROR_EOF)
            result = avcodec_receive_frame(context, frame);
        if (result == AVERROR_EOF || result == AVERROR(EAGAIN))
            reason = g_strdup(_("the image data holds no picture"));
        else if (result < 0)
            reason = qtif_reason(_("the image data cannot be decoded"), result);
        else if ((frame->flags & AV_FRAME_FLAG_CORRUPT) || frame->decode_error_flags != 0)
            reason = g_strdup(_("the image data is damaged"));
        else if (frame->width != canvas->width || frame->height != canvas->height)
            reason = g_strdup_printf(_("the picture is %dx%d where the image description says %dx%d"), frame->width,
                                     frame->height, canvas->width, canvas->height);
    } else if (reason == nullptr) {
        reason = g_strdup(_("out of memory"));
    }
    av_packet_free(&packet);
    avcodec_free_context(&context);
    return reason;
}

char *qtif_decode(const uint8_t *description, size_t description_length, const uint8_t *payload, size_t payload_length,
                  const QtifFfmpegCanvas *canvas)
{
    char *reason = nullptr;
    qtif_decoding = true;
    uint32_t fourcc = 0;
    if (description_length >= 8)
        fourcc = uint32_t(description[4]) << 24 | uint32_t(description[5]) << 16 | uint32_t(description[6]) << 8 |
                 description[7];
    const AVCodec *codec = fourcc != 0 ? qtif_decoder(fourcc) : nullptr;
    AVCodecParameters *parameters = avcodec_parameters_alloc();
    AVFrame *frame = av_frame_alloc();
    if (codec == nullptr)
        reason = g_strdup(_("FFmpeg has no decoder for it"));
    else if (parameters == nullptr || frame == nullptr)
        reason = g_strdup(_("out of memory"));
    else if (payload_length == 0 || payload_length > size_t(G_MAXINT - AV_INPUT_BUFFER_PADDING_SIZE))
        reason = g_strdup(_("the image data is empty or too large"));
    else if (guint64(canvas->width) * guint64(canvas->height) > QTIF_FFMPEG_MAX_PIXELS)
        reason = g_strdup(_("the picture is too large"));
    else if (payload_length < qtif_ffmpeg_least_payload(qtif_ffmpeg_code_find(fourcc), canvas->width, canvas->height))
        reason = g_strdup(_("the image data is too short for the picture"));
    if (reason == nullptr)
        reason = qtif_parameters(description, description_length, payload_length, canvas, parameters);
    if (reason == nullptr && parameters->codec_id != codec->id)
        reason = g_strdup(_("its QuickTime reader takes the image description for another codec"));
    if (reason == nullptr)
        reason = qtif_decode_frame(codec, parameters, payload, payload_length, canvas, frame);
    if (reason == nullptr)
        reason = qtif_convert(parameters, frame, canvas);
    av_frame_free(&frame);
    avcodec_parameters_free(&parameters);
    g_clear_pointer(&qtif_logged_error, g_free);
    qtif_decoding = false;
    if (reason == nullptr)
        return nullptr;
    // The caller frees with free(), not g_free().
    char *words = codec != nullptr ? g_strdup_printf(_("FFmpeg's %s decoder: %s"), codec->name, reason)
                                   : g_strdup_printf(_("FFmpeg: %s"), reason);
    g_free(reason);
    char *result = strdup(words);
    g_free(words);
    return result;
}

const QtifFfmpegBridge qtif_bridge = {QTIF_FFMPEG_INTERFACE_VERSION, qtif_decoder_name, qtif_decode};

} // namespace

QTIF_EXPORT const QtifFfmpegBridge *qtif_ffmpeg_bridge(void)
{
    static gsize once = 0;
    if (g_once_init_enter(&once)) {
        av_log_set_callback(qtif_log);
        g_once_init_leave(&once, 1);
    }
    return &qtif_bridge;
}
