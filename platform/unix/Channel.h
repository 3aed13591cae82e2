// One connection between two processes, used both ways: this process's calls and their replies,
// the peer's calls and ours to them. Its state belongs to the IpcProcess that made it, which
// says under which lock each part is touched.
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

class Channel final : public RefBase {
public:
    enum class State { Unconnected, Connected, Dead };
    using Clock = std::chrono::steady_clock;

    Channel(uint64_t id, std::string address, bool initiated)
        : mId(id), mAddress(std::move(address)), mInitiated(initiated) {}

    uint64_t id() const noexcept { return mId; }
    // Set before the channel can be found by it, and never changed after.
    const std::string& address() const noexcept { return mAddress; }
    // This side connected to the peer (and said hello), rather than accepting it.
    bool initiated() const noexcept { return mInitiated; }

private:
    friend class IpcProcess;

    const uint64_t mId;
    // Where the peer serves: what this side connected to, or what an accepted peer announced.
    std::string mAddress;
    const bool mInitiated;
    const void* mListener = nullptr;  // the listener that accepted it

    // Set once, under mConnectLock and the process lock, before anyone else uses the socket.
    std::mutex mConnectLock;
    UniqueFd mFd;

    // Under the process lock.
    std::atomic<State> mState{State::Unconnected};  // written under the process lock
    status_t mDeadStatus = DEAD_OBJECT;
    // An accepted peer's from the start; that of a peer we connected to once asked. Written
    // once, before mPeerKnown is set, so that a reader who sees it set needs no lock.
    PeerCredentials mPeer;
    std::atomic<bool> mPeerKnown{false};
    bool mPinned = false;    // carried our objects out: the peer may hold them, so it stays
    bool mTrusted = true;    // exempt from the quotas
    std::atomic<size_t> mInflight{0};  // the peer's requests read and not yet answered
    size_t mAccountedPartial = 0;
    bool mIncomplete = false;
    std::vector<std::function<void()>> mWatchers;

    // Reading: one thread at a time holds the channel and reads it dry; an event that comes
    // meanwhile only marks it for another pass. Under the process lock.
    bool mHeld = false;
    bool mMore = false;
    // Too many of the peer's requests unanswered: not read until some are. Set under the
    // process lock; read without it by the handler that answers one.
    std::atomic<bool> mPaused{false};

    // The holder's only.
    std::string mIn;
    // Since when a partial frame waits, 0 for none: written by the holder, read by whoever
    // looks for stalled peers.
    std::atomic<Clock::rep> mPartialSince{0};

    // Under mWriteLock.
    std::mutex mWriteLock;
    std::string mOut;
    Clock::time_point mOutSince{};
    bool mHelloSent = false;

    // Interest in writability, under mWriteLock: only while output waits, or every reply the
    // peer reads would wake a thread for nothing.
    std::atomic<bool> mWantOut{false};
};

}  // namespace platform
