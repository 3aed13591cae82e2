// The frames that carry transactions between two processes over their one connection, whatever
// carries the bytes: the codec of the engine, which names no socket.
//
//   u32 length of what follows, at most MAX_FRAME_PAYLOAD
//   u8  kind
//   1 request:  u64 call id, u64 chain, u64 object, u32 code, u32 flags, parcel
//   2 reply:    u64 call id (the request's), i32 status, parcel
//   3 hello:    u8 address length, the sender's endpoint address (may be empty)
//   4 goodbye:  i32 status (why the sender is closing the channel)
//   5 ping:     u64 token
//   6 pong:     u64 token (the ping's)
//   parcel:     u32 byte count, the parcel's bytes, u32 object count,
//               each object: u8 address length, the address, u64 object id
// All integers little-endian. The parcel part is what MAX_TRANSACTION_SIZE bounds.
//
// Call ids are chosen by the side that sends the request and are unique among its calls in
// flight; a reply names the call it answers, so replies may come in any order. The chain is the
// same for every request of one synchronous call chain, across processes: a process that has a
// thread waiting inside that chain hands the request to that thread, so chains that come back
// complete whatever the depth. The hello, sent first by the side that connects, names the
// endpoint where the sender serves its objects, so the other side can use this channel for its
// own calls to them instead of opening a second one. A ping is answered with a pong by the
// reader of the channel, never by a handler: a pong says that the peer reads, however long its
// handlers take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ipc/Status.h"

namespace platform {

inline constexpr uint32_t MAX_FRAME_PAYLOAD = MAX_TRANSACTION_SIZE + 64;
// The longest object address a frame carries.
inline constexpr size_t MAX_ADDRESS_BYTES = 100;

// Where an object lives: the address of its process's endpoint and its id there.
struct WireObject {
    std::string address;
    uint64_t id = 0;
};

enum class FrameKind : uint8_t { Request = 1, Reply = 2, Hello = 3, Goodbye = 4, Ping = 5, Pong = 6 };

struct Frame {
    FrameKind kind = FrameKind::Request;
    uint64_t callId = 0;  // a ping's or a pong's token too
    uint64_t chain = 0;
    uint64_t object = 0;
    uint32_t code = 0;
    uint32_t flags = 0;
    status_t status = OK;
    std::string data;
    std::vector<WireObject> objects;
    std::string address;  // hello only
};

// Appends the frame to `out`. TOO_LARGE when the parcel part exceeds MAX_TRANSACTION_SIZE,
// BAD_VALUE for an address no endpoint can have; `out` is then as it was.
status_t appendFrame(const Frame& frame, std::string* out);
// The same with the parcel's bytes taken from `data` instead of frame.data, which is not read:
// a parcel goes into its frame with one copy, straight from where it was written.
status_t appendFrame(const Frame& frame, std::string_view data, std::string* out);
// The same into an emptied `out`.
status_t encodeFrame(const Frame& frame, std::string* out);

// Decodes what follows the length word. BAD_PARCEL on anything malformed.
status_t decodeFramePayload(const char* payload, size_t length, Frame* out);
status_t decodeFramePayload(const std::string& payload, Frame* out);

// The length word at the head of `bytes` (at least 4 of them).
uint32_t frameLength(const char* bytes);

}  // namespace platform
