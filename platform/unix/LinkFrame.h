// The frames of a link: the one byte stream between a workstation process and the bridge on a
// device, which stands in for every device object the workstation holds. Nothing on a link is an
// address: an object is the id the bridge gave it, so the workstation never learns where
// anything on the device serves, and never dials anything it was told.
//
//   u32 length of what follows, at most MAX_LINK_PAYLOAD
//   u8  kind
//   1 hello:   u32 version; from the workstation also i64 its deadline for a call, in ms
//              (0: none), which the bridge takes for its own
//   2 call:    u64 call id, u64 object, u32 code, u32 flags, u8 1 when the call has a deadline
//              of its own then i64 ms, else u8 0; parcel
//   3 reply:   u64 call id (the call's), i32 status, parcel
//   4 release: u64 object (the workstation holds it no more)
//   parcel:    u32 byte count, the parcel's bytes, u32 object count, each object u64 id, its top
//              bit (LINK_RECEIVERS_OBJECT) set for an object of the receiver's own coming back
// All integers little-endian. Either end calls, each numbering its own calls; a reply answers a
// call of its receiver's, and a call or a release names an object of its receiver's. The
// bridge's registry is object 0; every other id is handed out by the end whose object it is,
// and an id never handed out, or taken back, is a dead object.
//
// Depends on: Status. Names no socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/ipc/Status.h"

namespace platform {

inline constexpr uint32_t LINK_VERSION = 1;
inline constexpr uint32_t MAX_LINK_PAYLOAD = MAX_TRANSACTION_SIZE + 64;
// Objects one parcel may carry across a link: each takes at least five bytes of the parcel.
inline constexpr uint32_t MAX_LINK_OBJECTS = MAX_TRANSACTION_SIZE / 5;

// Objects of one end the other stands in for at most in one session; one more in a request or
// a reply fails it with NO_MEMORY.
inline constexpr size_t MAX_LINK_PROXIES = 1024;
// Set in an object of a parcel for one of the receiver's own objects coming back (an id it
// handed out); clear for one of the sender's.
inline constexpr uint64_t LINK_RECEIVERS_OBJECT = uint64_t{1} << 63;

enum class LinkKind : uint8_t { Hello = 1, Call = 2, Reply = 3, Release = 4 };

struct LinkFrame {
    LinkKind kind = LinkKind::Call;
    uint32_t version = 0;     // hello
    int64_t timeoutMs = -1;   // hello: the sender's default; call: its own, -1 for none
    uint64_t callId = 0;
    uint64_t object = 0;      // call, release
    uint32_t code = 0;
    uint32_t flags = 0;
    status_t status = OK;     // reply
    std::string data;
    std::vector<uint64_t> objects;
};

// Appends the frame to `out`; TOO_LARGE (and `out` as it was) past the bounds above.
status_t appendLinkFrame(const LinkFrame& frame, std::string* out);
// Decodes what follows the length word; BAD_PARCEL for anything malformed.
status_t decodeLinkPayload(const char* payload, size_t length, LinkFrame* out);

// Takes whole frames out of the bytes read from a link, in order. A length past the bound or a
// malformed frame is an error that ends the link: nothing more is taken.
class LinkReader {
public:
    void append(const char* bytes, size_t length) { mIn.append(bytes, length); }
    // OK with a frame; NOT_ENOUGH_DATA when no whole frame is there yet; BAD_PARCEL for bytes
    // that are no frame (for good).
    status_t next(LinkFrame* out);
    size_t buffered() const noexcept { return mIn.size() - mAt; }
    // Shown each whole frame as it came, its length word first, before it is decoded (so a
    // trace has the one that proves malformed too).
    void watch(std::function<void(const char* bytes, size_t length)> tap) { mTap = std::move(tap); }

private:
    std::string mIn;
    size_t mAt = 0;
    bool mBroken = false;
    std::function<void(const char*, size_t)> mTap;
};

}  // namespace platform
