// What the parts of IpcProcess share: their limits, the records they hand each other, and the
// one order in which their locks are taken.
//
// Lock order. A thread that holds one of these may take only those below it:
//   0. IpcProcess::mStateLock   listeners and the endpoint
//   1. ChannelMap::mLock        the channels by id and by address
//   2. Channel::mLock           a channel's state, its reader's hold, who waits to read it
//   3. CallTable::mLock         the calls in flight, their chains and their waiters
//   4. IpcProcess::mPoolLock    queued requests, handler threads, each peer's share
//   5. PeerPolicy::mLock        per-uid accounting
//   6. IpcProcess::mTimerLock   when the housekeeping timer fires next
//   7. Channel::mWriteLock      a channel's output queue
//   8. Trace::mLock             the trace file, when there is one
// No lock is held across a log line, a callback, a handler or a blocking read; only the write
// lock is held across a (non-blocking) write, and no reader ever needs it; a sent frame is
// traced inside it, one write to the trace's file, which says nothing while it is held.
//
// Depends on: Channel, Wire (frames), Socket.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "platform/unix/Channel.h"
#include "platform/unix/Settings.h"
#include "platform/unix/Wire.h"

namespace platform {

using Clock = std::chrono::steady_clock;

// A peer may have this many of its requests read and unanswered before we stop reading it, so
// a flood of requests costs bounded memory; reading resumes once half are answered.
inline constexpr size_t kMaxInflight = 64;
inline constexpr size_t kResumeInflight = kMaxInflight / 2;
// Requests of one chain waiting for its thread, past which the peer is answered at once.
inline constexpr size_t kMaxNested = 64;
// What one read takes at most; a frame larger than this arrives over several. Reads of one
// pass stop after this many chunks, so that one busy peer does not keep a reader for ever.
inline constexpr size_t kReadChunk = 64 * 1024;
inline constexpr int kReadsPerPass = 16;
// A peer with output waiting must take this much of it within the stall limit to stay.
inline constexpr size_t kStallProgressBytes = 64 * 1024;
// Handler threads that wait in epoll at once; the rest park on a condition.
inline constexpr size_t kMaxEpollers = 8;
// Descriptors spent: accepting waits this long before it tries again.
inline constexpr std::chrono::milliseconds kAcceptPause{100};

inline constexpr uint64_t kWakeTag = UINT64_MAX;
inline constexpr uint64_t kWorkTag = UINT64_MAX - 1;
inline constexpr uint64_t kTimerTag = UINT64_MAX - 2;
inline constexpr uint64_t kListenerTag = uint64_t{1} << 63;

// The chain that the calls of this thread belong to while it serves a request; 0 when it does
// not, and its calls start chains of their own.
inline thread_local uint64_t tCurrentChain = 0;

inline std::string describe(const PeerCredentials& peer) {
    return "pid " + std::to_string(peer.pid) + " uid " + std::to_string(peer.uid);
}

inline int millisecondsUntil(Clock::time_point when, Clock::time_point now) {
    if (when <= now) return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    return static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

// Whether two channels lead to the same peer process.
bool samePeer(const Channel& a, const Channel& b);

// Says why a thing failed for want of memory, with no memory to be had: straight to standard
// error, allocating nothing.
void logWithoutMemory(const char* message) noexcept;

// A request read from a channel, on its way to whoever serves it.
struct Incoming {
    sp<Channel> channel;
    Frame frame;
    // Counted among the peer's unanswered requests. A request of one of our chains is not: it
    // is served by the thread that waits in the chain, and a pause for it could leave unread
    // the very replies that the chain waits for.
    bool counted = true;
};

// One outgoing call while it is in flight. Its fields below `deadline` are under the call
// table's lock; it is in the table exactly while its call is.
struct Waiter {
    uint64_t callId = 0;
    uint64_t chain = 0;
    Channel* channel = nullptr;
    bool hasDeadline = false;
    Clock::time_point deadline{};

    bool done = false;
    status_t status = OK;
    Frame reply;
    // Requests of this call's chain that came back over its channel: this thread serves them.
    std::deque<Incoming> nested;
    // The channel's holder handed this waiter the hold: it must read, or let go in turn.
    bool holding = false;
    // While it blocks in a read of its channel in a process that serves, a request of its chain
    // may come over another channel of the same peer: this descriptor ends the wait then.
    int wakeFd = -1;
    std::condition_variable cv;
    Waiter* outer = nullptr;  // the waiter of the same chain that this one's call came out of
};

struct Listener {
    uint64_t tag = 0;
    UniqueFd fd;
    ServerOptions options;
    size_t threadsPerPeer = 1;
};

}  // namespace platform
