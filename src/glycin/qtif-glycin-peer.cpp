// SPDX-License-Identifier: LGPL-2.1-or-later
// A minimal D-Bus client over one stream socket, in D-Bus's own wire
// format.
#include "qtif-glycin-peer.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

namespace
{

// The D-Bus limit on a message, and ours on descriptors in one.
constexpr size_t MAX_MESSAGE = 128u << 20;
constexpr size_t MAX_FDS = 16;
constexpr int MAX_DEPTH = 32;

enum HeaderField : uint8_t {
    FIELD_PATH = 1,
    FIELD_INTERFACE = 2,
    FIELD_MEMBER = 3,
    FIELD_ERROR_NAME = 4,
    FIELD_REPLY_SERIAL = 5,
    FIELD_SIGNATURE = 8,
    FIELD_UNIX_FDS = 9,
};

bool host_big_endian()
{
    const uint16_t one = 1;
    uint8_t first;
    memcpy(&first, &one, 1);
    return first == 0;
}

void take_fds(QtifDbusPeer &peer, msghdr &header)
{
    for (cmsghdr *c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        const size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; i++) {
            int fd;
            memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            peer.pending_fds.push_back(fd);
        }
    }
}

// Reads what the socket has into `pending`; false at its end.
bool fill(QtifDbusPeer &peer)
{
    char chunk[65536];
    alignas(cmsghdr) char control[CMSG_SPACE(MAX_FDS * sizeof(int))];
    iovec vector = {chunk, sizeof chunk};
    for (;;) {
        msghdr header = {};
        header.msg_iov = &vector;
        header.msg_iovlen = 1;
        header.msg_control = control;
        header.msg_controllen = sizeof control;
        const ssize_t got = recvmsg(peer.fd, &header, MSG_CMSG_CLOEXEC);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        take_fds(peer, header);
        peer.pending.append(chunk, size_t(got));
        return true;
    }
}

bool send_bytes(int fd, const char *bytes, size_t count, const std::vector<int> &fds)
{
    alignas(cmsghdr) char control[CMSG_SPACE(MAX_FDS * sizeof(int))];
    bool with_fds = !fds.empty();
    if (fds.size() > MAX_FDS)
        return false;
    while (count > 0) {
        iovec vector = {const_cast<char *>(bytes), count};
        msghdr header = {};
        header.msg_iov = &vector;
        header.msg_iovlen = 1;
        if (with_fds) {
            // The descriptors travel with the message's first byte.
            header.msg_control = control;
            header.msg_controllen = CMSG_SPACE(fds.size() * sizeof(int));
            memset(control, 0, sizeof control);
            cmsghdr *c = CMSG_FIRSTHDR(&header);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(fds.size() * sizeof(int));
            memcpy(CMSG_DATA(c), fds.data(), fds.size() * sizeof(int));
        }
        const ssize_t sent = sendmsg(fd, &header, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        with_fds = false;
        bytes += sent;
        count -= size_t(sent);
    }
    return true;
}

// One line of the handshake, without its CR LF.
bool read_line(QtifDbusPeer &peer, std::string &line)
{
    for (;;) {
        const size_t end = peer.pending.find("\r\n");
        if (end != std::string::npos) {
            line = peer.pending.substr(0, end);
            peer.pending.erase(0, end + 2);
            return true;
        }
        if (peer.pending.size() > 4096 || !fill(peer))
            return false;
    }
}

bool starts_with(const std::string &text, const char *prefix)
{
    return text.compare(0, strlen(prefix), prefix) == 0;
}

size_t alignment_of(char type)
{
    switch (type) {
    case 'y':
    case 'g':
    case 'v':
        return 1;
    case 'n':
    case 'q':
        return 2;
    case 'x':
    case 't':
    case 'd':
    case '(':
    case '{':
        return 8;
    default:
        return 4;
    }
}

// Past the complete type that `type` opens with; nullptr if it is none.
const char *end_of_type(const char *type, int depth = 0)
{
    if (depth > MAX_DEPTH)
        return nullptr;
    switch (*type) {
    case '\0':
    case ')':
    case '}':
        return nullptr;
    case 'a':
        return end_of_type(type + 1, depth + 1);
    case '(':
    case '{': {
        const char close = *type == '(' ? ')' : '}';
        type++;
        while (type != nullptr && *type != close)
            type = end_of_type(type, depth + 1);
        return type != nullptr ? type + 1 : nullptr;
    }
    default:
        return type + 1;
    }
}

} // namespace

void qtif_dbus_message_close_fds(QtifDbusMessage &message)
{
    for (int fd : message.fds)
        if (fd >= 0)
            close(fd);
    message.fds.clear();
}

bool qtif_dbus_authenticate(QtifDbusPeer &peer)
{
    // The nul byte that opens every D-Bus connection, then ANONYMOUS with a
    // trace of who we are, in hex.
    static const char hello[] = "AUTH ANONYMOUS 717469662d676c7963696e\r\n";
    std::string line;
    if (!send_bytes(peer.fd, "", 1, {}) || !send_bytes(peer.fd, hello, sizeof hello - 1, {}) ||
        !read_line(peer, line) || !starts_with(line, "OK "))
        return false;
    static const char negotiate[] = "NEGOTIATE_UNIX_FD\r\n";
    if (!send_bytes(peer.fd, negotiate, sizeof negotiate - 1, {}) || !read_line(peer, line) || line != "AGREE_UNIX_FD")
        return false;
    static const char begin[] = "BEGIN\r\n";
    return send_bytes(peer.fd, begin, sizeof begin - 1, {});
}

bool qtif_dbus_receive(QtifDbusPeer &peer, QtifDbusMessage &message)
{
    message = QtifDbusMessage();
    while (peer.pending.size() < 16)
        if (!fill(peer))
            return false;
    const char endian = peer.pending[0];
    if ((endian != 'l' && endian != 'B') || peer.pending[3] != 1)
        return false;
    QtifDbusReader fixed(peer.pending, endian == 'B');
    fixed.at = 1;
    const uint8_t type = fixed.byte();
    const uint8_t flags = fixed.byte();
    fixed.at = 4;
    const uint32_t body_length = fixed.u32();
    const uint32_t serial = fixed.u32();
    const uint32_t fields_length = fixed.u32();
    if (body_length > MAX_MESSAGE || fields_length > MAX_MESSAGE)
        return false;
    const size_t body_at = (16 + size_t(fields_length) + 7) & ~size_t(7);
    const size_t total = body_at + body_length;
    if (total > MAX_MESSAGE)
        return false;
    while (peer.pending.size() < total)
        if (!fill(peer))
            return false;
    message.type = QtifDbusType(type);
    message.flags = flags;
    message.serial = serial;
    message.big_endian = endian == 'B';
    // The header fields, a(yv), read from the message's start so that their
    // alignment holds.
    QtifDbusReader fields(peer.pending, message.big_endian);
    fields.at = 16;
    uint32_t fd_count = 0;
    while (fields.ok && fields.at < 16 + size_t(fields_length)) {
        fields.align(8);
        const uint8_t code = fields.byte();
        const std::string sig = fields.signature();
        if (!fields.ok)
            break;
        if ((code == FIELD_PATH && sig == "o") || (code == FIELD_INTERFACE && sig == "s") ||
            (code == FIELD_MEMBER && sig == "s") || (code == FIELD_ERROR_NAME && sig == "s")) {
            std::string value = fields.string();
            (code == FIELD_PATH        ? message.path
             : code == FIELD_INTERFACE ? message.interface
             : code == FIELD_MEMBER    ? message.member
                                       : message.error_name) = std::move(value);
        } else if (code == FIELD_REPLY_SERIAL && sig == "u") {
            message.reply_serial = fields.u32();
        } else if (code == FIELD_SIGNATURE && sig == "g") {
            message.signature = fields.signature();
        } else if (code == FIELD_UNIX_FDS && sig == "u") {
            fd_count = fields.u32();
        } else {
            const char *t = sig.c_str();
            fields.skip(t);
        }
    }
    if (!fields.ok || fd_count > peer.pending_fds.size())
        return false;
    message.body = peer.pending.substr(body_at, body_length);
    peer.pending.erase(0, total);
    message.fds.assign(peer.pending_fds.begin(), peer.pending_fds.begin() + fd_count);
    peer.pending_fds.erase(peer.pending_fds.begin(), peer.pending_fds.begin() + fd_count);
    return true;
}

bool qtif_dbus_send(QtifDbusPeer &peer, QtifDbusMessage &message)
{
    QtifDbusWriter header;
    header.byte(host_big_endian() ? 'B' : 'l');
    header.byte(message.type);
    header.byte(message.flags);
    header.byte(1);
    header.u32(uint32_t(message.body.size()));
    message.serial = ++peer.serial;
    header.u32(message.serial);
    const size_t fields = header.begin_array(8);
    const auto field = [&header](uint8_t code, const char *sig) {
        header.align(8);
        header.byte(code);
        header.signature(sig);
    };
    if (!message.path.empty()) {
        field(FIELD_PATH, "o");
        header.string(message.path);
    }
    if (!message.interface.empty()) {
        field(FIELD_INTERFACE, "s");
        header.string(message.interface);
    }
    if (!message.member.empty()) {
        field(FIELD_MEMBER, "s");
        header.string(message.member);
    }
    if (!message.error_name.empty()) {
        field(FIELD_ERROR_NAME, "s");
        header.string(message.error_name);
    }
    if (message.reply_serial != 0) {
        field(FIELD_REPLY_SERIAL, "u");
        header.u32(message.reply_serial);
    }
    if (!message.signature.empty()) {
        field(FIELD_SIGNATURE, "g");
        header.signature(message.signature);
    }
    if (!message.fds.empty()) {
        field(FIELD_UNIX_FDS, "u");
        header.u32(uint32_t(message.fds.size()));
    }
    header.end_array(fields, 8);
    header.align(8);
    header.bytes += message.body;
    return send_bytes(peer.fd, header.bytes.data(), header.bytes.size(), message.fds);
}

void QtifDbusWriter::align(size_t to)
{
    bytes.resize((bytes.size() + to - 1) / to * to, '\0');
}

void QtifDbusWriter::byte(uint8_t value)
{
    bytes.push_back(char(value));
}

void QtifDbusWriter::boolean(bool value)
{
    u32(value ? 1 : 0);
}

void QtifDbusWriter::u32(uint32_t value)
{
    align(4);
    bytes.append(reinterpret_cast<const char *>(&value), 4);
}

void QtifDbusWriter::u64(uint64_t value)
{
    align(8);
    bytes.append(reinterpret_cast<const char *>(&value), 8);
}

void QtifDbusWriter::f64(double value)
{
    align(8);
    bytes.append(reinterpret_cast<const char *>(&value), 8);
}

void QtifDbusWriter::string(const std::string &value)
{
    u32(uint32_t(value.size()));
    bytes += value;
    bytes.push_back('\0');
}

void QtifDbusWriter::signature(const std::string &value)
{
    byte(uint8_t(value.size()));
    bytes += value;
    bytes.push_back('\0');
}

size_t QtifDbusWriter::begin_array(size_t element_alignment)
{
    u32(0);
    const size_t at = bytes.size() - 4;
    align(element_alignment);
    return at;
}

void QtifDbusWriter::end_array(size_t at, size_t element_alignment)
{
    // The length counts from the first element, after the padding.
    const size_t first = (at + 4 + element_alignment - 1) / element_alignment * element_alignment;
    const uint32_t length = uint32_t(bytes.size() - first);
    memcpy(&bytes[at], &length, 4);
}

void QtifDbusWriter::entry(const char *key, const char *value_signature)
{
    align(8);
    string(key);
    signature(value_signature);
}

bool QtifDbusReader::align(size_t to)
{
    const size_t next = (at + to - 1) / to * to;
    if (next > bytes.size())
        ok = false;
    else
        at = next;
    return ok;
}

uint8_t QtifDbusReader::byte()
{
    if (!ok || at >= bytes.size()) {
        ok = false;
        return 0;
    }
    return uint8_t(bytes[at++]);
}

uint32_t QtifDbusReader::u32()
{
    if (!align(4) || bytes.size() - at < 4) {
        ok = false;
        return 0;
    }
    uint32_t value = 0;
    for (int i = 0; i < 4; i++)
        value |= uint32_t(uint8_t(bytes[at + size_t(i)])) << (big_endian ? 24 - 8 * i : 8 * i);
    at += 4;
    return value;
}

uint64_t QtifDbusReader::u64()
{
    const uint64_t first = u32(), second = u32();
    return big_endian ? first << 32 | second : second << 32 | first;
}

std::string QtifDbusReader::text(uint32_t length)
{
    if (!ok || bytes.size() - at < size_t(length) + 1 || bytes[at + length] != '\0') {
        ok = false;
        return {};
    }
    std::string value = bytes.substr(at, length);
    at += size_t(length) + 1;
    return value;
}

std::string QtifDbusReader::string()
{
    return text(u32());
}

std::string QtifDbusReader::signature()
{
    return text(byte());
}

void QtifDbusReader::skip(const char *&type, int depth)
{
    if (!ok || depth > MAX_DEPTH || *type == '\0') {
        ok = false;
        return;
    }
    const char code = *type++;
    switch (code) {
    case 'y':
        byte();
        return;
    case 'n':
    case 'q':
        if (align(2) && bytes.size() - at >= 2)
            at += 2;
        else
            ok = false;
        return;
    case 'b':
    case 'i':
    case 'u':
    case 'h':
        u32();
        return;
    case 'x':
    case 't':
    case 'd':
        u64();
        return;
    case 's':
    case 'o':
        string();
        return;
    case 'g':
        signature();
        return;
    case 'v': {
        const std::string inner = signature();
        const char *t = inner.c_str();
        skip(t, depth + 1);
        ok = ok && *t == '\0';
        return;
    }
    case 'a': {
        const uint32_t length = u32();
        if (!align(alignment_of(*type)) || length > bytes.size() - at) {
            ok = false;
            return;
        }
        const size_t end = at + length;
        const char *element = end_of_type(type);
        if (element == nullptr) {
            ok = false;
            return;
        }
        while (ok && at < end) {
            const char *t = type;
            skip(t, depth + 1);
        }
        ok = ok && at == end;
        type = element;
        return;
    }
    case '(':
    case '{':
        align(8);
        while (ok && *type != ')' && *type != '}')
            skip(type, depth + 1);
        if (ok)
            type++;
        return;
    default:
        ok = false;
        return;
    }
}
