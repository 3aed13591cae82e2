/*
 * Turns a Frame into length-prefixed little-endian bytes and back, moves such frames over a
 * descriptor, and makes and recognises endpoint addresses. On the way out writeFrame has
 * encodeFrame build the whole frame before sendAll sends it; on the way in readFrame collects the
 * announced bytes and decodeFramePayload takes them apart through Reader. The two directions share
 * only the field order, so a change to one needs the same change in the other.
 */
#include "platform/ipc/Wire.h"

#include <algorithm>
#include <cstdio>

#include "platform/ipc/Socket.h"

namespace platform {

namespace {

constexpr const char* kEndpointPrefix = "@ipc-ep.";
constexpr size_t kMaxAddress = 100;

void put8(std::string& out, uint8_t v) { out.push_back(static_cast<char>(v)); }
// Shifting makes the order independent of the host's: 0x01020304 goes out as 04 03 02 01.
void put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put64(std::string& out, uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// A bounds-checked cursor. A read that finds too few bytes returns false and moves nothing, so mAt
// never passes the end and left() cannot wrap. It keeps a reference, so the string must outlive
// it.
class Reader {
public:
    explicit Reader(const std::string& in) : mIn(in) {}
    bool u8(uint8_t* v) {
        if (left() < 1) return false;
        *v = static_cast<uint8_t>(mIn[mAt++]);
        return true;
    }
    bool u32(uint32_t* v) {
        if (left() < 4) return false;
        *v = 0;
        // The inner cast to uint8_t matters where char is signed: a byte of 0x80 would otherwise
        // extend its sign over the higher bytes.
        for (int i = 0; i < 4; ++i) *v |= static_cast<uint32_t>(static_cast<uint8_t>(mIn[mAt++])) << (8 * i);
        return true;
    }
    bool u64(uint64_t* v) {
        if (left() < 8) return false;
        *v = 0;
        for (int i = 0; i < 8; ++i) *v |= static_cast<uint64_t>(static_cast<uint8_t>(mIn[mAt++])) << (8 * i);
        return true;
    }
    bool bytes(size_t count, std::string* v) {
        // Compared with what is left, not as mAt + count, which a huge count could wrap.
        if (left() < count) return false;
        v->assign(mIn, mAt, count);
        mAt += count;
        return true;
    }
    size_t left() const { return mIn.size() - mAt; }

private:
    const std::string& mIn;
    size_t mAt = 0;
};

// The 8 is the two count words. Ten data bytes and one object with a 35-byte address make 8 + 10 +
// (1 + 35 + 8) = 62.
size_t parcelWireSize(const Frame& frame) {
    size_t size = 8 + frame.data.size();
    for (const WireObject& object : frame.objects) size += 1 + object.address.size() + 8;
    return size;
}

}  // namespace

status_t encodeFrame(const Frame& frame, std::string* out) {
    // Checked before out is touched; the bound also makes the 32-bit casts of the sizes below
    // lossless.
    const size_t parcelSize = parcelWireSize(frame);
    if (parcelSize > MAX_TRANSACTION_SIZE) return TOO_LARGE;
    for (const WireObject& object : frame.objects) {
        // The length travels in one byte, which this limit keeps from being cut short.
        if (object.address.size() > kMaxAddress) return BAD_VALUE;
    }
    out->clear();
    out->reserve(4 + 1 + 16 + parcelSize);
    put32(*out, 0);  // filled in below
    put8(*out, static_cast<uint8_t>(frame.kind));
    if (frame.kind == FrameKind::Request) {
        put64(*out, frame.object);
        put32(*out, frame.code);
        put32(*out, frame.flags);
    } else {
        put32(*out, static_cast<uint32_t>(frame.status));
    }
    put32(*out, static_cast<uint32_t>(frame.data.size()));
    out->append(frame.data);
    put32(*out, static_cast<uint32_t>(frame.objects.size()));
    for (const WireObject& object : frame.objects) {
        put8(*out, static_cast<uint8_t>(object.address.size()));
        out->append(object.address);
        put64(*out, object.id);
    }
    // The length leaves out its own four bytes: a request with no data and no objects announces 1
    // + 16 + 8 = 25.
    const auto length = static_cast<uint32_t>(out->size() - 4);
    for (int i = 0; i < 4; ++i) (*out)[static_cast<size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xFF);
    return OK;
}

// On failure out may be partly filled, and fields of the other kind keep their earlier values, so
// read it only after OK.
status_t decodeFramePayload(const std::string& payload, Frame* out) {
    Reader in(payload);
    uint8_t kind;
    if (!in.u8(&kind)) return BAD_PARCEL;
    if (kind == static_cast<uint8_t>(FrameKind::Request)) {
        out->kind = FrameKind::Request;
        if (!in.u64(&out->object) || !in.u32(&out->code) || !in.u32(&out->flags)) return BAD_PARCEL;
    } else if (kind == static_cast<uint8_t>(FrameKind::Reply)) {
        out->kind = FrameKind::Reply;
        uint32_t status;
        if (!in.u32(&status)) return BAD_PARCEL;
        out->status = static_cast<status_t>(status);
    } else {
        return BAD_PARCEL;
    }
    // The parcel part is bounded on the way in as on the way out, whatever room the frame
    // leaves for it.
    if (in.left() > MAX_TRANSACTION_SIZE) return BAD_PARCEL;
    uint32_t dataSize;
    if (!in.u32(&dataSize) || !in.bytes(dataSize, &out->data)) return BAD_PARCEL;
    uint32_t objectCount;
    if (!in.u32(&objectCount)) return BAD_PARCEL;
    // Each entry takes at least nine bytes: a count that cannot fit is refused before any
    // allocation it would cause.
    if (objectCount > in.left() / 9) return BAD_PARCEL;
    out->objects.clear();
    out->objects.reserve(objectCount);
    for (uint32_t i = 0; i < objectCount; ++i) {
        uint8_t addressSize;
        WireObject object;
        if (!in.u8(&addressSize) || !in.bytes(addressSize, &object.address) || !in.u64(&object.id)) {
            return BAD_PARCEL;
        }
        out->objects.push_back(std::move(object));
    }
    // Leftover bytes mean that the counts and the payload disagree.
    if (in.left() != 0) return BAD_PARCEL;
    return OK;
}

status_t readFrame(int fd, Frame* out) {
    unsigned char header[4];
    if (!receiveAll(fd, header, sizeof header)) return DEAD_OBJECT;
    const uint32_t length = static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
                            static_cast<uint32_t>(header[2]) << 16 | static_cast<uint32_t>(header[3]) << 24;
    // Refused before any payload is read, so those bytes are still in the stream.
    if (length > MAX_FRAME_PAYLOAD) return TOO_LARGE;
    // Memory follows the bytes that arrive, not the length announced: a thousand peers that
    // each announce a full frame and send nothing must not cost a thousand full buffers.
    constexpr size_t kChunk = 64 * 1024;
    std::string payload;
    // A length of 150000 is read as 65536, 65536 and 18928 bytes; a length of 0 skips the loop and
    // fails in decoding.
    for (size_t got = 0; got < length;) {
        const size_t chunk = std::min<size_t>(kChunk, length - got);
        payload.resize(got + chunk);
        if (!receiveAll(fd, payload.data() + got, chunk)) return DEAD_OBJECT;
        got += chunk;
    }
    return decodeFramePayload(payload, out);
}

status_t writeFrame(int fd, const Frame& frame) {
    std::string bytes;
    // Nothing is sent when encoding fails.
    if (status_t status = encodeFrame(frame, &bytes); status != OK) return status;
    return sendAll(fd, bytes.data(), bytes.size()) ? OK : DEAD_OBJECT;
}

std::string makeEndpointAddress(uint32_t pid, uint64_t nonce) {
    char text[64];
    // At most 8 + 10 + 1 + 16 characters, which fits the buffer with its terminator.
    std::snprintf(text, sizeof text, "%s%u.%016llx", kEndpointPrefix, pid,
                  static_cast<unsigned long long>(nonce));
    return text;
}

bool isEndpointAddress(const std::string& address) {
    // Exactly the form makeEndpointAddress gives: decimal pid, a dot, 16 lowercase hex digits.
    const std::string prefix = kEndpointPrefix;
    // An address shorter than the prefix simply compares unequal.
    if (address.size() > kMaxAddress || address.compare(0, prefix.size(), prefix) != 0) return false;
    size_t at = prefix.size();
    const size_t pidStart = at;
    while (at < address.size() && address[at] >= '0' && address[at] <= '9') ++at;
    const size_t pidDigits = at - pidStart;
    // Ten digits are enough for the largest 32-bit pid, 4294967295. The end is tested before the
    // dot is read.
    if (pidDigits == 0 || pidDigits > 10 || at >= address.size() || address[at] != '.') return false;
    ++at;
    if (address.size() - at != 16) return false;
    for (; at < address.size(); ++at) {
        const char c = address[at];
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace platform
