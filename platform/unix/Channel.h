// One connection between two processes, used both ways: this process's calls and their replies,
// the peer's calls and ours to them. It owns its own state under its own locks (the order of
// every lock of the transport is written in IpcProcessParts.h); the IpcProcess that made it
// drives it.
//
// Depends on: Connection (the engine's view of it), Socket (descriptors, credentials). Nothing here knows the call table or the pool.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/base/RefBase.h"
#include "platform/ipc/Connection.h"
#include "platform/ipc/Status.h"
#include "platform/unix/Socket.h"

namespace platform {

struct Waiter;

class Channel final : public Connection {
public:
    using Clock = std::chrono::steady_clock;

    Channel(uint64_t id, std::string address, Role role) : Connection(id, std::move(address), role) {}
    // The listener that accepted it, for an accepted channel; set before it is shared.
    const void* listener() const noexcept { return mListener; }

private:
    friend class IpcProcess;
    friend class ChannelMap;
    friend class PeerPolicy;

    const void* mListener = nullptr;  // the listener that accepted it; set before it is shared
    bool mTrusted = true;  // root or our own user: held to the larger trusted budgets
    Clock::time_point mBorn = Clock::now();

    // Taken by the one thread that connects; the descriptor is set under it, before the state
    // says Connected, and never changed after.
    std::mutex mConnectLock;
    UniqueFd mFd;

    // Under mLock: the state's changes, the reader's hold, and who waits to read.
    std::mutex mLock;
    status_t mDeadStatus = DEAD_OBJECT;
    // One thread at a time reads the channel: the holder. An event that comes meanwhile marks
    // it for another pass (mMore); a caller that wants its reply read waits in mReaders and is
    // handed the hold when the holder lets go.
    bool mHeld = false;
    bool mMore = false;
    std::vector<Waiter*> mReaders;
    std::vector<std::function<void()>> mWatchers;

    // Not read while too much of our output waits for it (or too many of its requests are
    // unanswered: Connection::mPausedInflight): a peer that does not read is not read either.
    std::atomic<bool> mPausedOutput{false};
    // The peer's end was seen in an event; the holder reads to the end of stream then, since a
    // hang-up that came with the last bytes brings no event of its own.
    std::atomic<bool> mPeerClosed{false};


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

    // Under mWriteLock, which nothing but the trace's lock is taken inside.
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
