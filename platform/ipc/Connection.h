// A connection to a peer process as the engine sees it (the call table, the frame router,
// request execution): who is at the other end, where it serves, and whether it has ended. A
// transport derives its own kinds from it and carries the bytes; what a connection may do by
// the side that made it is the transport's to say.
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
    // Where the peer serves, empty while that is not known. Set once and never changed after,
    // so it is read without a lock.
    virtual const std::string& address() const noexcept = 0;
    // Set before the connection is connected, never changed after.
    const PeerCredentials& peer() const noexcept { return mPeer; }
    bool isDead() const noexcept { return mState.load(std::memory_order_acquire) == State::Dead; }
    bool isConnected() const noexcept { return mState.load(std::memory_order_acquire) == State::Connected; }

    // The engine's own account of the peer, kept here so that every transport has it: the
    // peer's requests read and not yet answered; past a bound the transport stops reading it
    // until half are answered.
    std::atomic<size_t> mInflight{0};
    std::atomic<bool> mPausedInflight{false};

protected:
    explicit Connection(uint64_t id) : mId(id) {}

    const uint64_t mId;
    PeerCredentials mPeer{static_cast<uid_t>(-1), -1};
    std::atomic<State> mState{State::Unconnected};
};

// Whether two connections lead to the same peer process.
bool samePeer(const Connection& a, const Connection& b);

}  // namespace platform
