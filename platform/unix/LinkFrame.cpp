#include "platform/unix/LinkFrame.h"

#include "platform/ipc/WireBytes.h"

namespace platform {

namespace {

using wire::put8;
using wire::put32;
using wire::put64;
using wire::Reader;

bool readParcel(Reader& in, LinkFrame* out) {
    uint32_t size = 0, count = 0;
    if (!in.u32(&size) || size > MAX_TRANSACTION_SIZE || !in.bytes(size, &out->data)) return false;
    if (!in.u32(&count) || count > MAX_LINK_OBJECTS || count > in.left() / 8) return false;
    out->objects.resize(count);
    for (uint64_t& object : out->objects) {
        if (!in.u64(&object)) return false;
    }
    return true;
}

}  // namespace

status_t appendLinkFrame(const LinkFrame& frame, std::string* out) {
    const bool carriesParcel = frame.kind == LinkKind::Call || frame.kind == LinkKind::Reply;
    if (carriesParcel && (frame.data.size() > MAX_TRANSACTION_SIZE || frame.objects.size() > MAX_LINK_OBJECTS)) {
        return TOO_LARGE;
    }
    std::string body;
    put8(body, static_cast<uint8_t>(frame.kind));
    switch (frame.kind) {
        case LinkKind::Hello:
            put32(body, frame.version);
            if (frame.timeoutMs >= 0) put64(body, static_cast<uint64_t>(frame.timeoutMs));
            break;
        case LinkKind::Call:
            put64(body, frame.callId);
            put64(body, frame.object);
            put32(body, frame.code);
            put32(body, frame.flags);
            put8(body, frame.timeoutMs >= 0 ? 1 : 0);
            if (frame.timeoutMs >= 0) put64(body, static_cast<uint64_t>(frame.timeoutMs));
            break;
        case LinkKind::Reply:
            put64(body, frame.callId);
            put32(body, static_cast<uint32_t>(frame.status));
            break;
        case LinkKind::Release:
            put64(body, frame.object);
            break;
    }
    if (carriesParcel) {
        put32(body, static_cast<uint32_t>(frame.data.size()));
        body += frame.data;
        put32(body, static_cast<uint32_t>(frame.objects.size()));
        for (uint64_t object : frame.objects) put64(body, object);
    }
    if (body.size() > MAX_LINK_PAYLOAD) return TOO_LARGE;
    put32(*out, static_cast<uint32_t>(body.size()));
    *out += body;
    return OK;
}

status_t decodeLinkPayload(const char* payload, size_t length, LinkFrame* out) {
    *out = LinkFrame();
    Reader in(payload, length);
    uint8_t kind = 0;
    if (!in.u8(&kind)) return BAD_PARCEL;
    uint64_t ms = 0;
    switch (kind) {
        case static_cast<uint8_t>(LinkKind::Hello):
            out->kind = LinkKind::Hello;
            if (!in.u32(&out->version)) return BAD_PARCEL;
            if (in.left() > 0) {
                if (!in.u64(&ms) || ms > INT64_MAX) return BAD_PARCEL;
                out->timeoutMs = static_cast<int64_t>(ms);
            }
            break;
        case static_cast<uint8_t>(LinkKind::Call): {
            out->kind = LinkKind::Call;
            uint8_t hasTimeout = 0;
            if (!in.u64(&out->callId) || !in.u64(&out->object) || !in.u32(&out->code) || !in.u32(&out->flags) ||
                !in.u8(&hasTimeout) || hasTimeout > 1) {
                return BAD_PARCEL;
            }
            if (hasTimeout) {
                if (!in.u64(&ms) || ms > INT64_MAX) return BAD_PARCEL;
                out->timeoutMs = static_cast<int64_t>(ms);
            }
            if (!readParcel(in, out)) return BAD_PARCEL;
            break;
        }
        case static_cast<uint8_t>(LinkKind::Reply): {
            out->kind = LinkKind::Reply;
            uint32_t status = 0;
            if (!in.u64(&out->callId) || !in.u32(&status)) return BAD_PARCEL;
            out->status = static_cast<status_t>(status);
            if (!readParcel(in, out)) return BAD_PARCEL;
            break;
        }
        case static_cast<uint8_t>(LinkKind::Release):
            out->kind = LinkKind::Release;
            if (!in.u64(&out->object)) return BAD_PARCEL;
            break;
        default:
            return BAD_PARCEL;
    }
    // Nothing may trail a frame: a sender that thinks it says more than we read is not one we
    // understand.
    return in.left() == 0 ? OK : BAD_PARCEL;
}

status_t LinkReader::next(LinkFrame* out) {
    if (mBroken) return BAD_PARCEL;
    const size_t have = mIn.size() - mAt;
    if (have < 4) return NOT_ENOUGH_DATA;
    uint32_t length = 0;
    for (int i = 0; i < 4; ++i) length |= static_cast<uint32_t>(static_cast<uint8_t>(mIn[mAt + static_cast<size_t>(i)])) << (8 * i);
    if (length == 0 || length > MAX_LINK_PAYLOAD) {
        mBroken = true;
        return BAD_PARCEL;
    }
    if (have - 4 < length) return NOT_ENOUGH_DATA;
    if (mTap) mTap(mIn.data() + mAt, 4 + size_t{length});
    const status_t status = decodeLinkPayload(mIn.data() + mAt + 4, length, out);
    if (status != OK) {
        mBroken = true;
        return status;
    }
    mAt += 4 + length;
    // What was taken goes once it is most of the buffer, so a long session holds no history.
    if (mAt == mIn.size()) {
        mIn.clear();
        mAt = 0;
    } else if (mAt > 65536 && mAt > mIn.size() / 2) {
        mIn.erase(0, mAt);
        mAt = 0;
    }
    return OK;
}

}  // namespace platform
