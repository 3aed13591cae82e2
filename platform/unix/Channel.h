// One connection between two processes, used both ways: this process's calls and their replies,
// the peer's calls and ours to them. It owns its own state under its own locks (the order of
// every lock of the transport is written in IpcProcessParts.h); the IpcProcess that made it
// drives it.
//
// Depends on: Socket (descriptors, credentials). Nothing here knows the call table or the pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/RefBase.h"
#include "platform/ipc/Status.h"
#include "platform/unix/Socket.h"

namespace platform {

struct Waiter;

class Channel final : public RefBase {
public:
    enum class State { Unconnected, Connected, Dead };
    // A channel this side made (to an address it knows) and one a listener accepted (from a
    // peer who may say where it serves) differ in what they may do: only the first says hello,
    // only the second is bound by the listener's admission and quotas.
    enum class Role { Initiated, Accepted };
    using Clock = std::chrono::steady_clock;

    Channel(uint64_t id, std::string address, Role role) : mId(id), mAddress(std::move(address)), mRole(role) {}

    uint64_t id() const noexcept { return mId; }
    Role role() const noexcept { return mRole; }
    bool initiated() const noexcept { return mRole == Role::Initiated; }
    // Where the peer serves: what this side connected to, or what an accepted peer announced
    // (empty until then). Written once, before the channel can be found by it.
    const std::string& address() const noexcept { return mAddress; }
    bool isDead() const noexcept { return mState.load(std::memory_order_acquire) == State::Dead; }
    bool isConnected() const noexcept { return mState.load(std::memory_order_acquire) == State::Connected; }
    // Who is at the other end; set before the channel is connected, never changed after.
    const PeerCredentials& peer() const noexcept { return mPeer; }
    // The listener that accepted it, for an accepted channel; set before it is shared.
    const void* listener() const noexcept { return mListener; }

private:
    friend class IpcProcess;
    friend class ChannelMap;
    friend class PeerPolicy;

    const uint64_t mId;
    std::string mAddress;
    const Role mRole;
    const void* mListener = nullptr;  // the listener that accepted it; set before it is shared
    PeerCredentials mPeer{static_cast<uid_t>(-1), -1};
    bool mTrusted = true;  // root or our own user: held to the larger trusted budgets
    Clock::time_point mBorn = Clock::now();

    // Taken by the one thread that connects; the descriptor is set under it, before the state
    // says Connected, and never changed after.
    std::mutex mConnectLock;
    UniqueFd mFd;

    // Under mLock: the state's changes, the reader's hold, and who waits to read.
    std::mutex mLock;
    std::atomic<State> mState{State::Unconnected};
    status_t mDeadStatus = DEAD_OBJECT;
    bool mPinned = false;  // carried our objects out: the peer may hold them, so it stays
    // One thread at a time reads the channel: the holder. An event that comes meanwhile marks
    // it for another pass (mMore); a caller that wants its reply read waits in mReaders and is
    // handed the hold when the holder lets go.
    bool mHeld = false;
    bool mMore = false;
    std::vector<Waiter*> mReaders;
    std::vector<std::function<void()>> mWatchers;

    // Not read while too many of the peer's requests are unanswered, or while too much of our
    // output waits for it: a peer that does not read is not read either.
    std::atomic<size_t> mInflight{0};
    std::atomic<bool> mPausedInflight{false};
    std::atomic<bool> mPausedOutput{false};
    // The peer's end was seen in an event; the holder reads to the end of stream then, since a
    // hang-up that came with the last bytes brings no event of its own.
    std::atomic<bool> mPeerClosed{false};

    // Frames received, and whether a call here passed its deadline with none arriving since it
    // was sent: later calls then fail at once until the peer sends anything.
    std::atomic<uint64_t> mFramesIn{0};
    std::atomic<bool> mToldEnd{false};  // its listener's onDisconnect has run
    std::atomic<bool> mSilent{false};

    // The holder's only: bytes received and not yet taken as frames, and the receive timeout
    // last set on the socket for a blocking read.
    std::string mIn;
    int64_t mReceiveTimeoutMs = 0;
    // Since when a partial frame waits, 0 for none: written by the holder, read by the
    // housekeeping that looks for stalled peers.
    std::atomic<Clock::rep> mPartialSince{0};
    // Set by the holder once a whole frame came: a connection that sends none is let go.
    std::atomic<bool> mSpoke{false};
    // Quota accounting of the bytes in mIn: written under the policy's lock, read without it
    // by the holder to skip the lock when nothing changed.
    std::atomic<size_t> mAccountedPartial{0};
    std::atomic<bool> mIncomplete{false};
    bool mCounted = false;   // holds one of its user's connection slots; under the policy's lock
    bool mReleased = false;  // everything given back; under the policy's lock
    int64_t mAccountedOutput = 0;  // queued output charged to its user; under the policy's lock

    // Under mWriteLock, which nothing else is taken inside.
    std::mutex mWriteLock;
    std::string mOut;
    bool mHelloSent = false;
    bool mWantOut = false;  // writability watched: only while output waits
    // Progress of a peer that has output waiting: when it last took kStallProgressBytes.
    Clock::time_point mOutProgressAt{};
    size_t mOutDrained = 0;
    std::atomic<bool> mOutWaiting{false};
};

}  // namespace platform
