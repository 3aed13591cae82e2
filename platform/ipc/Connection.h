// A connection to a peer process as the engine sees it (the call table, the frame router,
// request execution): who is at the other end, where it serves, and whether it has ended. A
// transport derives its own kind from it and carries the bytes.
//
// Depends on: RefBase. Names no socket.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <sys/types.h>

#include "platform/base/RefBase.h"

namespace platform {

// Who is at the other end of a connection, as the system vouches for it.
struct PeerCredentials {
    uid_t uid = 0;
    pid_t pid = 0;
};

class Connection : public RefBase {
public:
    enum class State { Unconnected, Connected, Dead };

    uint64_t id() const noexcept { return mId; }
    // Where the peer serves: what this side connected to, or what an accepting side was told
    // (empty until then). Written once, before the connection can be found by it.
    const std::string& address() const noexcept { return mAddress; }
    // Set before the connection is connected, never changed after.
    const PeerCredentials& peer() const noexcept { return mPeer; }
    bool isDead() const noexcept { return mState.load(std::memory_order_acquire) == State::Dead; }
    bool isConnected() const noexcept { return mState.load(std::memory_order_acquire) == State::Connected; }

protected:
    Connection(uint64_t id, std::string address) : mId(id), mAddress(std::move(address)) {}

    const uint64_t mId;
    std::string mAddress;
    PeerCredentials mPeer{static_cast<uid_t>(-1), -1};
    std::atomic<State> mState{State::Unconnected};
};

// Whether two connections lead to the same peer process.
bool samePeer(const Connection& a, const Connection& b);

}  // namespace platform
