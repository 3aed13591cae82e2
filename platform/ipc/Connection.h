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
    // A connection this side made (to an address it knows) and one it accepted (from a peer
    // who may say where it serves) differ in what they may do: only the first says hello, only
    // the second is bound by the admission and quotas of whoever accepted it.
    enum class Role { Initiated, Accepted };

    uint64_t id() const noexcept { return mId; }
    // Where the peer serves: what this side connected to, or what an accepting side was told
    // (empty until then). Set once and never changed after, so it is read without a lock.
    const std::string& address() const noexcept {
        static const std::string none;
        return mRole == Role::Initiated || mAnnounced.load(std::memory_order_acquire) ? mAddress : none;
    }
    // Set before the connection is connected, never changed after.
    const PeerCredentials& peer() const noexcept { return mPeer; }
    bool isDead() const noexcept { return mState.load(std::memory_order_acquire) == State::Dead; }
    bool isConnected() const noexcept { return mState.load(std::memory_order_acquire) == State::Connected; }
    Role role() const noexcept { return mRole; }
    bool initiated() const noexcept { return mRole == Role::Initiated; }

    // The engine's own accounts of the peer, kept here so that every transport has them.
    //
    // The peer's requests read and not yet answered; past a bound the transport stops reading
    // it until half are answered.
    std::atomic<size_t> mInflight{0};
    std::atomic<bool> mPausedInflight{false};
    // Frames received, and whether a call here passed its deadline with none arriving since it
    // was sent: later calls then fail at once until the peer sends anything.
    std::atomic<uint64_t> mFramesIn{0};
    std::atomic<bool> mSilent{false};
    // Carried our objects out: the peer may hold them, so the connection stays.
    std::atomic<bool> mPinned{false};
    // Its end has been told to whoever accepted it.
    std::atomic<bool> mToldEnd{false};

protected:
    Connection(uint64_t id, std::string address, Role role)
        : mId(id), mAddress(std::move(address)), mRole(role) {}

    // An accepting side learns where the peer serves: once, by whoever serialises its callers.
    void announce(std::string address) {
        mAddress = std::move(address);
        mAnnounced.store(true, std::memory_order_release);
    }

    const uint64_t mId;
    std::string mAddress;  // of an accepted connection, written once before mAnnounced is set
    std::atomic<bool> mAnnounced{false};
    const Role mRole;
    PeerCredentials mPeer{static_cast<uid_t>(-1), -1};
    std::atomic<State> mState{State::Unconnected};
};

// Whether two connections lead to the same peer process.
bool samePeer(const Connection& a, const Connection& b);

}  // namespace platform
