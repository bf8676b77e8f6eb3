// SPDX-License-Identifier: LGPL-2.1-or-later
// --shard K/N: the K-th of N disjoint shares of the inputs. An input's share
// is the first eight bytes of the SHA-256 of its share key, read as a
// big-endian number, modulo N, plus one. That never changes from one
// version or machine to the next, so that shares run apart add up to the
// whole; a script can reckon it too.
#include <cstring>

#include "convert.h"

namespace
{

bool whole_number(const std::string &text, guint32 *value)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    *value = guint32(std::stoul(text));
    return true;
}

} // namespace

bool parse_shard(const char *text, guint32 *k, guint32 *n)
{
    const char *slash = std::strchr(text, '/');
    return slash != nullptr && whole_number(std::string(text, slash), k) && whole_number(slash + 1, n) && *k >= 1 &&
           *k <= *n;
}

guint32 share_of(const std::string &key, guint32 n)
{
    guint8 digest[32];
    gsize length = sizeof digest;
    g_autoptr(GChecksum) checksum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(checksum, reinterpret_cast<const guchar *>(key.data()), gssize(key.size()));
    g_checksum_get_digest(checksum, digest, &length);
    guint64 number = 0;
    for (int i = 0; i < 8; i++)
        number = number << 8 | digest[i];
    return guint32(number % n) + 1;
}

void keep_share(Inputs *inputs, guint32 k, guint32 n)
{
    gsize kept = 0;
    for (gsize i = 0; i < inputs->tasks.size(); i++) {
        if (share_of(inputs->tasks[i].share_key, n) != k)
            continue;
        if (kept != i) {
            inputs->tasks[kept] = std::move(inputs->tasks[i]);
            inputs->results[kept] = std::move(inputs->results[i]);
        }
        kept++;
    }
    inputs->tasks.resize(kept);
    inputs->results.resize(kept);
}
