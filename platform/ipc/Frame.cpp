/*
 * Turns frames into bytes and back. Encoding checks the parcel's size and the addresses before it
 * writes, then puts down a blank length word, the kind, that kind's fields and, for a request or
 * reply, the parcel; the length is patched in last. Decoding starts after the length word, which
 * frameLength reads separately, switches on the kind byte and accepts a payload only if it is used
 * up exactly. The two directions must list the same fields in the same order, so a change to one
 * needs the same change in the other.
 */
#include "platform/ipc/Frame.h"

#include <cstdio>
#include <cstring>

#include "platform/ipc/SpareBuffers.h"
#include "platform/ipc/WireBytes.h"

namespace platform {

namespace {

constexpr size_t kMaxAddress = MAX_ADDRESS_BYTES;

using wire::put8;
using wire::put32;
using wire::put64;
using wire::Reader;

// Must agree with what appendFrame writes for a parcel: eight bytes for the two counts, the data,
// then nine bytes and the address for each object. Ten data bytes and one object with a 20-byte
// address give 8 + 10 + 29 = 47.
size_t parcelWireSize(const Frame& frame, std::string_view data) {
    size_t size = 8 + data.size();
    for (const WireObject& object : frame.objects) size += 1 + object.address.size() + 8;
    return size;
}

bool decodeParcel(Reader& in, Frame* out) {
    // The parcel part is bounded on the way in as on the way out, whatever room the frame
    // leaves for it.
    if (in.left() > MAX_TRANSACTION_SIZE) return false;
    uint32_t dataSize;
    if (!in.u32(&dataSize)) return false;
    // The claimed size is compared with the bytes really left before a buffer is taken, so a short
    // frame claiming a huge parcel costs no memory here.
    if (dataSize <= in.left() && out->data.capacity() < dataSize) out->data = spare::take(dataSize);
    if (!in.bytes(dataSize, &out->data)) return false;
    uint32_t objectCount;
    if (!in.u32(&objectCount)) return false;
    // Each entry takes at least nine bytes: a count that cannot fit is refused before any
    // allocation it would cause.
    if (objectCount > in.left() / 9) return false;
    // A Frame decoded into a second time must not keep the objects of the first.
    out->objects.clear();
    out->objects.reserve(objectCount);
    for (uint32_t i = 0; i < objectCount; ++i) {
        uint8_t addressSize;
        WireObject object;
        if (!in.u8(&addressSize) || !in.bytes(addressSize, &object.address) || !in.u64(&object.id)) {
            return false;
        }
        out->objects.push_back(std::move(object));
    }
    return true;
}

}  // namespace

status_t appendFrame(const Frame& frame, std::string* out) { return appendFrame(frame, frame.data, out); }

status_t appendFrame(const Frame& frame, std::string_view data, std::string* out) {
    const bool carriesParcel = frame.kind == FrameKind::Request || frame.kind == FrameKind::Reply;
    if (carriesParcel) {
        if (parcelWireSize(frame, data) > MAX_TRANSACTION_SIZE) return TOO_LARGE;
        for (const WireObject& object : frame.objects) {
            if (object.address.size() > kMaxAddress) return BAD_VALUE;
        }
    }
    if (frame.kind == FrameKind::Hello && frame.address.size() > kMaxAddress) return BAD_VALUE;
    // `out` may already hold earlier frames, so this one's length word is found from here and not
    // from the beginning of the string.
    const size_t start = out->size();
    // Made room for once: a reply is encoded on every call, and growing it as it goes took a
    // few allocations a frame.
    spare::reserve(*out, start + 4 + 1 + 36 + (carriesParcel ? parcelWireSize(frame, data) : 0) + frame.address.size());
    put32(*out, 0);  // filled in below
    put8(*out, static_cast<uint8_t>(frame.kind));
    switch (frame.kind) {
        case FrameKind::Request:
            put64(*out, frame.callId);
            put64(*out, frame.chain);
            put64(*out, frame.object);
            put32(*out, frame.code);
            put32(*out, frame.flags);
            break;
        case FrameKind::Reply:
            put64(*out, frame.callId);
            put32(*out, static_cast<uint32_t>(frame.status));
            break;
        case FrameKind::Hello:
            // The size fits its one byte because a longer address was refused above, before
            // anything was written.
            put8(*out, static_cast<uint8_t>(frame.address.size()));
            out->append(frame.address);
            break;
        case FrameKind::Goodbye:
            put32(*out, static_cast<uint32_t>(frame.status));
            break;
        case FrameKind::Ping:
        case FrameKind::Pong:
            put64(*out, frame.callId);
            break;
    }
    if (carriesParcel) {
        put32(*out, static_cast<uint32_t>(data.size()));
        out->append(data);
        put32(*out, static_cast<uint32_t>(frame.objects.size()));
        for (const WireObject& object : frame.objects) {
            put8(*out, static_cast<uint8_t>(object.address.size()));
            out->append(object.address);
            put64(*out, object.id);
        }
    }
    // The length word does not count itself: a ping is one kind byte and an eight-byte token, so 9
    // is stored, as the bytes 9, 0, 0, 0.
    const auto length = static_cast<uint32_t>(out->size() - start - 4);
    for (size_t i = 0; i < 4; ++i) (*out)[start + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
    return OK;
}

// Built in a string of its own, so a refused frame leaves `out` untouched, and success replaces
// what it held.
status_t encodeFrame(const Frame& frame, std::string* out) {
    std::string bytes;
    if (status_t status = appendFrame(frame, &bytes); status != OK) return status;
    *out = std::move(bytes);
    return OK;
}

// Fields are stored as they are read: after a failure `out` may be partly filled, and fields that
// the kind does not carry keep their former values.
status_t decodeFramePayload(const char* payload, size_t length, Frame* out) {
    Reader in(payload, length);
    uint8_t kind;
    if (!in.u8(&kind)) return BAD_PARCEL;
    uint32_t status;
    switch (kind) {
        case static_cast<uint8_t>(FrameKind::Request):
            out->kind = FrameKind::Request;
            if (!in.u64(&out->callId) || !in.u64(&out->chain) || !in.u64(&out->object) ||
                !in.u32(&out->code) || !in.u32(&out->flags) || !decodeParcel(in, out)) {
                return BAD_PARCEL;
            }
            break;
        case static_cast<uint8_t>(FrameKind::Reply):
            out->kind = FrameKind::Reply;
            if (!in.u64(&out->callId) || !in.u32(&status) || !decodeParcel(in, out)) return BAD_PARCEL;
            out->status = static_cast<status_t>(status);
            break;
        case static_cast<uint8_t>(FrameKind::Hello): {
            out->kind = FrameKind::Hello;
            uint8_t size;
            if (!in.u8(&size) || !in.bytes(size, &out->address)) return BAD_PARCEL;
            break;
        }
        case static_cast<uint8_t>(FrameKind::Goodbye):
            out->kind = FrameKind::Goodbye;
            if (!in.u32(&status)) return BAD_PARCEL;
            out->status = static_cast<status_t>(status);
            break;
        case static_cast<uint8_t>(FrameKind::Ping):
        case static_cast<uint8_t>(FrameKind::Pong):
            out->kind = static_cast<FrameKind>(kind);
            if (!in.u64(&out->callId)) return BAD_PARCEL;
            break;
        default:
            return BAD_PARCEL;
    }
    // Bytes left over mean that the two sides disagree on the layout, so the whole frame is
    // refused.
    if (in.left() != 0) return BAD_PARCEL;
    return OK;
}

status_t decodeFramePayload(const std::string& payload, Frame* out) {
    return decodeFramePayload(payload.data(), payload.size(), out);
}

uint32_t frameLength(const char* bytes) {
    // Plain char may be signed, and a byte of 0x80 or more would then widen to a negative number
    // and spoil the higher bits.
    const auto* b = reinterpret_cast<const unsigned char*>(bytes);
    return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
           static_cast<uint32_t>(b[3]) << 24;
}

}  // namespace platform
