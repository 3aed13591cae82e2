// The frames the floor programs speak, encoded and decoded by hand over plain POSIX sockets, so
// that a floor costs only its system calls and a few stores: no allocation, no parcel object, no
// transport. The byte form is the transport's (platform/unix/Wire.h, platform/ipc/Parcel.h); the
// floors include neither, so that nothing of the framework runs in them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace floorwire {

constexpr uint8_t kRequest = 1;
constexpr uint8_t kReply = 2;
constexpr uint8_t kHello = 3;
constexpr uint32_t kInterfaceQuery = 0x5F4E5446;
constexpr uint32_t kRegistryLookup = 1;
constexpr uint32_t kRegistryList = 2;
constexpr uint8_t kInt32 = 0x01;
constexpr uint8_t kString16 = 0x02;
constexpr uint8_t kToken = 0x03;
constexpr uint8_t kNullBinder = 0x04;
constexpr uint8_t kBinder = 0x05;

// Connects a stream socket to a filesystem path or to "@name" in the abstract namespace; -1 on
// any failure.
inline int connectTo(const char* address) {
    sockaddr_un peer{};
    peer.sun_family = AF_UNIX;
    const size_t length = std::strlen(address);
    if (length == 0 || length >= sizeof peer.sun_path) return -1;
    std::memcpy(peer.sun_path, address, length);
    const bool abstract = address[0] == '@';
    if (abstract) peer.sun_path[0] = '\0';
    const auto peerLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length + (abstract ? 0 : 1));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&peer), peerLength) < 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Appends little-endian values to a fixed buffer; the callers size their buffers for the frames
// they build, and `full` says when one did not fit.
struct Out {
    unsigned char* at;
    unsigned char* end;
    bool full = false;

    void u8(uint8_t v) {
        if (at >= end) {
            full = true;
            return;
        }
        *at++ = v;
    }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
    }
    void u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) u8(static_cast<uint8_t>(v >> (8 * i)));
    }
    // A string16 or token value of ASCII text: one unit a byte.
    void units(uint8_t type, const char* text, size_t length) {
        u8(type);
        u32(static_cast<uint32_t>(length));
        for (size_t i = 0; i < length; ++i) {
            u8(static_cast<uint8_t>(text[i]));
            u8(0);
        }
    }
    // A string16 value of units as they came in a reply: two bytes each, little-endian.
    void rawUnits(uint8_t type, const unsigned char* bytes, uint32_t count) {
        u8(type);
        u32(count);
        for (uint32_t i = 0; i < 2 * count; ++i) u8(bytes[i]);
    }
};

// Where a frame's length word and its parcel's byte count go, filled in when the frame is done.
struct Request {
    unsigned char* start;
    unsigned char* parcel;
};

// Opens a request frame: its length word, kind, call id, chain, object, code and flags, and the
// parcel's byte count, all but the last two words final.
inline Request beginRequest(Out& out, uint64_t callId, uint64_t object, uint32_t code) {
    Request request{out.at, nullptr};
    out.u32(0);
    out.u8(kRequest);
    out.u64(callId);
    out.u64(callId);  // the chain: any value that is not zero
    out.u64(object);
    out.u32(code);
    out.u32(0);
    request.parcel = out.at;
    out.u32(0);
    return request;
}

inline void patch32(unsigned char* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}

// Closes the parcel (no objects) and the frame.
inline void endRequest(Out& out, const Request& request) {
    patch32(request.parcel, static_cast<uint32_t>(out.at - request.parcel - 4));
    out.u32(0);
    patch32(request.start, static_cast<uint32_t>(out.at - request.start - 4));
}

// A hello that names no endpoint: the sender serves no objects.
inline void hello(Out& out) {
    out.u32(2);
    out.u8(kHello);
    out.u8(0);
}

inline bool sendAll(int fd, const unsigned char* bytes, size_t length) {
    while (length > 0) {
        const ssize_t sent = ::send(fd, bytes, length, MSG_NOSIGNAL);
        if (sent <= 0) return false;
        bytes += sent;
        length -= static_cast<size_t>(sent);
    }
    return true;
}

inline uint32_t get32(const unsigned char* at) {
    return at[0] | at[1] << 8 | at[2] << 16 | static_cast<uint32_t>(at[3]) << 24;
}
inline uint64_t get64(const unsigned char* at) { return get32(at) | static_cast<uint64_t>(get32(at + 4)) << 32; }

// One reply, read with as few calls as the kernel allows (one, for a small frame that arrived
// whole): the frame's payload stays in `buffer`.
struct Reply {
    uint64_t callId = 0;
    int32_t status = 0;
    const unsigned char* data = nullptr;  // the parcel's bytes
    uint32_t dataSize = 0;
    const unsigned char* objects = nullptr;  // the object table, after its count
    uint32_t objectCount = 0;
    const unsigned char* end = nullptr;  // the frame's end
};

inline bool readReply(int fd, unsigned char* buffer, size_t capacity, Reply* reply) {
    size_t have = 0;
    size_t need = 4;
    bool sized = false;
    while (have < need) {
        const ssize_t got = ::recv(fd, buffer + have, capacity - have, 0);
        if (got <= 0) return false;
        have += static_cast<size_t>(got);
        if (!sized && have >= 4) {
            need = 4 + static_cast<size_t>(get32(buffer));
            sized = true;
            if (need > capacity || need < 4 + 1 + 8 + 4 + 4 + 4) return false;
        }
    }
    // A floor talks to one peer at a time and sends one request at a time: whatever follows the
    // frame would be a protocol fault.
    if (have != need) return false;
    const unsigned char* at = buffer + 4;
    if (*at++ != kReply) return false;
    reply->callId = get64(at);
    at += 8;
    reply->status = static_cast<int32_t>(get32(at));
    at += 4;
    reply->dataSize = get32(at);
    at += 4;
    if (reply->dataSize > need - static_cast<size_t>(at - buffer) - 4) return false;
    reply->data = at;
    at += reply->dataSize;
    reply->objectCount = get32(at);
    reply->objects = at + 4;
    reply->end = buffer + need;
    return true;
}

// Reads a reply's parcel value by value; each read checks its type byte and that the value fits
// in what is left, and false stops the reader where it was.
struct In {
    const unsigned char* at;
    const unsigned char* end;

    explicit In(const Reply& reply) : at(reply.data), end(reply.data + reply.dataSize) {}

    bool i32(int32_t* value) {
        if (end - at < 5 || at[0] != kInt32) return false;
        *value = static_cast<int32_t>(get32(at + 1));
        at += 5;
        return true;
    }
    // A string16 or token value: where its units are and how many.
    bool units(uint8_t type, const unsigned char** bytes, uint32_t* count) {
        if (end - at < 5 || at[0] != type) return false;
        const uint32_t n = get32(at + 1);
        if (n > static_cast<size_t>(end - at - 5) / 2) return false;
        *bytes = at + 5;
        *count = n;
        at += 5 + 2 * static_cast<size_t>(n);
        return true;
    }
};

// The ASCII of a reply whose parcel leads with a string16 (the interface query's answer), with
// each unit of 128 and above as '?'; its length, or -1 when the parcel holds no such value.
inline long stringOf(const Reply& reply, char* out, size_t capacity) {
    if (reply.dataSize < 5 || reply.data[0] != kString16) return -1;
    const uint32_t units = get32(reply.data + 1);
    if (units > (reply.dataSize - 5) / 2 || units > capacity) return -1;
    size_t written = 0;
    for (uint32_t i = 0; i < units; ++i) {
        const unsigned unit = reply.data[5 + 2 * i] | static_cast<unsigned>(reply.data[6 + 2 * i]) << 8;
        if (unit == 0) continue;
        out[written++] = unit < 0x80 ? static_cast<char>(unit) : '?';
    }
    return static_cast<long>(written);
}

// The reference a registry lookup answered with: false when it answered none or the reply is
// not one; `address` gets the endpoint, with a '\0' after it.
inline bool referenceOf(const Reply& reply, char* address, size_t capacity, uint64_t* id, bool* absent) {
    *absent = false;
    if (reply.dataSize == 1 && reply.data[0] == kNullBinder) {
        *absent = true;
        return false;
    }
    if (reply.dataSize != 5 || reply.data[0] != kBinder || get32(reply.data + 1) != 0 || reply.objectCount != 1) {
        return false;
    }
    const size_t length = reply.objects[0];
    if (length + 1 > capacity || reply.objects + 1 + length + 8 > reply.end) return false;
    std::memcpy(address, reply.objects + 1, length);
    address[length] = '\0';
    *id = get64(reply.objects + 1 + length);
    return true;
}

}  // namespace floorwire
