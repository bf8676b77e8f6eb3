// SPDX-License-Identifier: LGPL-2.1-or-later
// The loader's side of glycin's peer-to-peer D-Bus connection, with nothing
// but read, sendmsg and recvmsg on the inherited socket: glycin 1.x, 2.0
// and 2.1 confine loaders to an allow-list of calls that lacks what a
// general D-Bus library asks of a socket before it speaks. It marshals the
// few types glycin's protocols use and skips any other.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

enum QtifDbusType : uint8_t {
    QTIF_DBUS_METHOD_CALL = 1,
    QTIF_DBUS_METHOD_RETURN = 2,
    QTIF_DBUS_ERROR = 3,
    QTIF_DBUS_SIGNAL = 4,
};

// One message; the descriptors it carries are owned by whoever holds it.
struct QtifDbusMessage {
    QtifDbusType type = QTIF_DBUS_METHOD_CALL;
    uint8_t flags = 0;
    uint32_t serial = 0;
    uint32_t reply_serial = 0;
    std::string path, interface, member, error_name;
    std::string signature; // of the body
    std::string body;      // marshalled in the sender's byte order
    bool big_endian = false;
    std::vector<int> fds;
};

constexpr uint8_t QTIF_DBUS_NO_REPLY_EXPECTED = 1;

void qtif_dbus_message_close_fds(QtifDbusMessage &message);

// The connection: a socket whose far end is a D-Bus server.
struct QtifDbusPeer {
    int fd = -1;
    uint32_t serial = 0;
    std::string pending;          // bytes read past the last message
    std::vector<int> pending_fds; // descriptors that came with them
};

// The client's half of the handshake: ANONYMOUS, then descriptor passing.
bool qtif_dbus_authenticate(QtifDbusPeer &peer);
// The next message; false once the connection is closed or broken.
bool qtif_dbus_receive(QtifDbusPeer &peer, QtifDbusMessage &message);
// Sends a reply or an error, with its descriptors, which stay the caller's.
bool qtif_dbus_send(QtifDbusPeer &peer, QtifDbusMessage &message);

// Marshalling into a body, aligned from the body's start (which the header
// pads to 8).
struct QtifDbusWriter {
    std::string bytes;
    void align(size_t to);
    void byte(uint8_t value);
    void boolean(bool value);
    void u32(uint32_t value);
    void u64(uint64_t value);
    void f64(double value);
    void string(const std::string &value); // s and o
    void signature(const std::string &value);
    // An array: begin returns where its length goes, end fills it in.
    size_t begin_array(size_t element_alignment);
    void end_array(size_t at, size_t element_alignment);
    // A dict entry of a{sv}: its key and the value's signature; the caller
    // writes the value.
    void entry(const char *key, const char *value_signature);
};

// Reading a body by its signature.
struct QtifDbusReader {
    const std::string &bytes;
    bool big_endian;
    size_t at = 0;
    bool ok = true;

    QtifDbusReader(const QtifDbusMessage &message) : bytes(message.body), big_endian(message.big_endian) {}
    QtifDbusReader(const std::string &body, bool big) : bytes(body), big_endian(big) {}
    bool align(size_t to);
    uint8_t byte();
    uint32_t u32();
    uint64_t u64();
    std::string string();
    std::string signature();
    // `length` bytes and the NUL that ends them, as strings and signatures
    // are laid out after their lengths.
    std::string text(uint32_t length);
    // Skips one value of the complete type at the start of `type`, which
    // advances past it.
    void skip(const char *&type, int depth = 0);
    // Walks an a{sv}: `each` gets every key and its value's signature, with
    // the reader at the value, and returns whether it read the value; the
    // others are skipped.
    template <typename Each> void vardict(Each each)
    {
        const uint32_t length = u32();
        if (!align(8) || length > bytes.size() - at) {
            ok = false;
            return;
        }
        const size_t end = at + length;
        while (ok && at < end) {
            align(8);
            const std::string key = string();
            const std::string type = signature();
            if (!ok || !each(key, type)) {
                const char *t = type.c_str();
                skip(t);
                ok = ok && *t == '\0' && !type.empty();
            }
        }
        ok = ok && at == end;
    }
};
