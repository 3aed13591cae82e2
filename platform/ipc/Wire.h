// The frames that carry transactions between processes.
//
//   u32 length of what follows, at most MAX_FRAME_PAYLOAD
//   u8  kind: 1 request, 2 reply
//   request: u64 object, u32 code, u32 flags, parcel
//   reply:   i32 status, parcel
//   parcel:  u32 byte count, the parcel's bytes, u32 object count,
//            each object: u8 address length, the address, u64 object id
// All integers little-endian. The parcel part is what MAX_TRANSACTION_SIZE bounds.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/ipc/Status.h"

namespace platform {

inline constexpr uint32_t MAX_FRAME_PAYLOAD = MAX_TRANSACTION_SIZE + 32;

// Where an object lives: the address of its process's endpoint and its id there.
struct WireObject {
    std::string address;
    uint64_t id = 0;
};

enum class FrameKind : uint8_t { Request = 1, Reply = 2 };

struct Frame {
    FrameKind kind = FrameKind::Request;
    uint64_t object = 0;
    uint32_t code = 0;
    uint32_t flags = 0;
    status_t status = OK;
    std::string data;
    std::vector<WireObject> objects;
};

// TOO_LARGE when the parcel part exceeds MAX_TRANSACTION_SIZE: nothing is produced.
status_t encodeFrame(const Frame& frame, std::string* out);
// Decodes what follows the length word. BAD_PARCEL on anything malformed.
status_t decodeFramePayload(const std::string& payload, Frame* out);

// DEAD_OBJECT when the peer has gone, TOO_LARGE when it announces more than a frame may hold,
// BAD_PARCEL when the frame is malformed. After any failure the connection is unusable.
status_t readFrame(int fd, Frame* out);
status_t writeFrame(int fd, const Frame& frame);

// Endpoint addresses that a peer may hand out in a parcel: names in the abstract namespace of
// this platform's own form. Anything else, a filesystem path above all, is refused, so a
// reference from a peer can never point a process at some other socket.
std::string makeEndpointAddress(uint32_t pid, uint64_t nonce);
bool isEndpointAddress(const std::string& address);

}  // namespace platform
