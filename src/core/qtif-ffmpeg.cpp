// SPDX-License-Identifier: LGPL-2.1-or-later
// Reaches the FFmpeg bridge in the helper process, or loads it with GModule
// once per process, and wraps its decoder in the codec interface.
#include "qtif-ffmpeg.h"

#include <gmodule.h>
#include <stdlib.h>

#include "qtif-error.h"
#include "qtif-codes.h"
#include "qtif-ffmpeg-guest.h"
#include "qtif-ffmpeg-interface.h"
#include "qtif-i18n.h"
#include "qtif-picture.h"

static gint qtif_place = QTIF_FFMPEG_IN_HELPER;

void qtif_ffmpeg_set_place(QtifFfmpegPlace place)
{
    g_atomic_int_set(&qtif_place, place);
}

#ifdef QTIF_FFMPEG_BRIDGE
// The build tree's tests name their own bridge; a set-user-ID program never
// takes a library path from its environment.
static const gchar *qtif_bridge_path(void)
{
    const gchar *path = secure_getenv("QTIF_FFMPEG_BRIDGE");
    return path != nullptr && *path != '\0' ? path : QTIF_FFMPEG_BRIDGE;
}
#endif

static const QtifFfmpegBridge *qtif_bridge_load(void)
{
#ifdef QTIF_FFMPEG_BRIDGE
    const gchar *path = qtif_bridge_path();
    GModule *module = g_module_open(path, GModuleFlags(G_MODULE_BIND_LOCAL | G_MODULE_BIND_LAZY));
    if (module == nullptr) {
        g_debug("no FFmpeg bridge: %s", g_module_error());
        return nullptr;
    }
    gpointer entry = nullptr;
    const QtifFfmpegBridge *bridge = nullptr;
    if (g_module_symbol(module, QTIF_FFMPEG_ENTRY, &entry) && entry != nullptr)
        bridge = reinterpret_cast<QtifFfmpegEntry>(entry)();
    if (bridge == nullptr || bridge->interface_version != QTIF_FFMPEG_INTERFACE_VERSION) {
        g_debug("no FFmpeg bridge: %s is not one of this version", path);
        g_module_close(module);
        return nullptr;
    }
    // FFmpeg keeps global state of its own: the bridge stays for the process.
    g_module_make_resident(module);
    return bridge;
#else
    return nullptr;
#endif
}

static const QtifFfmpegBridge *qtif_bridge(void)
{
#ifdef QTIF_FFMPEG_BRIDGE
    if (g_atomic_int_get(&qtif_place) == QTIF_FFMPEG_IN_HELPER)
        return qtif_ffmpeg_guest(qtif_bridge_path());
#endif
    static const QtifFfmpegBridge *bridge = nullptr;
    static gsize once = 0;
    if (g_once_init_enter(&once)) {
        bridge = qtif_bridge_load();
        g_once_init_leave(&once, 1);
    }
    return bridge;
}

const gchar *qtif_ffmpeg_decoder_name(guint32 fourcc)
{
    // Codes off the list never load the bridge.
    if (qtif_ffmpeg_code_find(fourcc) == nullptr)
        return nullptr;
    const QtifFfmpegBridge *bridge = qtif_bridge();
    return bridge != nullptr ? bridge->decoder_name(fourcc) : nullptr;
}

static gboolean qtif_ffmpeg_check(const QtifImageDescription *description, guint32 payload_length, gboolean *has_alpha,
                                  GError **error)
{
    if (payload_length == 0) {
        qtif_codec_corrupt(error, description->codec, N_("the image data is empty"));
        return FALSE;
    }
    // Before any canvas or decoder: bytes that cannot code a picture of the
    // described size never cost its memory.
    const QtifCode *code = qtif_ffmpeg_code_find(description->codec);
    if (code == nullptr || payload_length < qtif_ffmpeg_least_payload(code, description->width, description->height)) {
        qtif_codec_corrupt(error, description->codec, QTIF_TOO_SHORT);
        return FALSE;
    }
    // As for a picture past the hosts' own limit.
    if (guint64(description->width) * guint64(description->height) > QTIF_FFMPEG_MAX_PIXELS) {
        qtif_set_out_of_memory(error, description->width, description->height);
        return FALSE;
    }
    // QuickTime's depth 32 is a picture with alpha (ProRes 4444 among them).
    *has_alpha = description->depth == 32;
    return TRUE;
}

static gboolean qtif_ffmpeg_draw(const QtifImageDescription *description, const guint8 *data, gsize length,
                                 QtifCanvas *canvas, GError **error)
{
    const QtifFfmpegCanvas target = {canvas->pixels, canvas->rowstride, canvas->width, canvas->height,
                                     canvas->has_alpha};
    char *reason = qtif_bridge()->decode(description->raw, description->raw_length, data, length, &target);
    if (reason == nullptr)
        return TRUE;
    // FFmpeg's words, which no catalogue holds.
    qtif_codec_corrupt_text(error, description->codec, reason);
    free(reason);
    return FALSE;
}

const QtifCodec qtif_codec_ffmpeg = {0, qtif_ffmpeg_check, nullptr, nullptr, qtif_ffmpeg_draw, nullptr};
