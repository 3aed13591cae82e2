// What the parts of the Unix transport share: their limits, a few small helpers, the shards of
// the event loop, and the one order in which every lock of the transport and the engine is taken.
//
// Lock order. A thread that holds one of these may take only those below it:
//   0. Acceptor::mLock              listeners and the endpoint; the event loop is made and
//                                   the pool started under it
//   1. ChannelMap::mLock            the channels by address; inside it, or alone, one stripe of
//                                   those by id (taken under no lock but mLock)
//   2. Channel::mLock               a channel's state, who connects it, its reader's hold, who
//                                   waits to read it
//   3. CallTable::mLock             the calls in flight, their chains and their waiters
//   4. HandlerPool::mLock           queued requests, handler threads, each user's share, and
//                                   whether the reader is wanted
//   4a. EventLoop::mLock            the descriptors every shard watches, and shards being made
//   5. PeerPolicy::mLock            per-uid accounting
//   6. Deadlines::mLock             the deadlines of the event loop's one timer
//   7. Channel::mWriteLock          a channel's output queue
//   8. a stripe of the trace's ring  for a frame's copy, when there is a trace (Trace.h)
// Taken under any of these, with none inside: a Shard::lock, for a change of its epoll instance
// (EventLoop.cpp). Taken alone, under none of these and with none inside: ReplyWait::mWakeLock (the wake
// descriptor of each thread that waits for a reply), ObjectTable's lock (the objects served),
// the default process's slot (DefaultProcess.cpp), and the list of trace files made (Trace.cpp,
// taken before a new trace's own lock). Tried inside any of these, never waited for, and with none
// inside: the room kept for large frames (SpareBuffers.h), which a channel's output gives back
// under its write lock. Around a fork the forking thread takes the list of
// live transports (UnixTransport.cpp), then each one's ChannelMap::mLock and every stripe in
// turn, and lets go after; that list is otherwise taken alone.
//
// No lock is held across a log line, a callback, a handler or a blocking call: what a holder
// finds to say or to end is done once it lets go (AfterListening, UnixTransport::connect,
// HandlerPool::underLock); a thread that waits for another to connect a channel waits on a
// condition, holding nothing. Only the write lock is held across a (non-blocking) write, and no
// reader ever needs it; a sent frame is traced inside it, a copy into the trace's ring, which
// says nothing while it is held.
//
// Depends on: Channel, Frame, EndpointAddress, Socket, UniqueFd.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/ipc/CallTable.h"
#include "platform/ipc/Engine.h"
#include "platform/unix/Channel.h"
#include "platform/unix/Settings.h"
#include "platform/ipc/Frame.h"
#include "platform/unix/EndpointAddress.h"

namespace platform {

using Clock = std::chrono::steady_clock;

// What one read takes at most; a frame larger than this arrives over several. Reads of one
// pass stop after this many chunks, so that one busy peer does not keep a reader for ever.
inline constexpr size_t kReadChunk = 64 * 1024;
inline constexpr int kReadsPerPass = 16;
// What a thread reads into, one for each thread whatever channel it reads.
inline thread_local char tReadBuffer[kReadChunk];
// A peer with output waiting must take this much of it within the stall limit to stay.
inline constexpr size_t kStallProgressBytes = 64 * 1024;
// Threads that wait in one epoll instance at once. Every thread that returns from a wait takes
// the instance's own lock, and sixteen on one instance spent a third of a busy registry's time
// queued on it; so the pool waits in several instances (shards), each channel watched by one,
// and a thread that returns from a wait finds at most one other on its lock. The rest park.
// Where handlers never wait (IpcSettings::handlersNeverWait), one thread waits in each while it
// has channels, started when the shard is given one: a thread then keeps to its few
// channels, and a client and the thread that answers it stay on one processor instead of
// waking each other across two.
inline constexpr size_t kEpollersPerShard = 2;
inline constexpr size_t kMaxShards = 64;
// Events a shard's only thread takes from one wait (HandlerPool::runWorker).
inline constexpr int kEventsPerWait = 16;
// A shard whose waiters all left to serve is seldom empty for long: they are back within
// microseconds in a registry. One empty for this long gets a waiter moved over from a shard
// that has two, and meanwhile nobody is woken for it.
inline constexpr std::chrono::milliseconds kStarvedAfter{2};
// Descriptors spent: accepting waits this long before it tries again.
inline constexpr std::chrono::milliseconds kAcceptPause{100};

inline constexpr uint64_t kWakeTag = UINT64_MAX;
inline constexpr uint64_t kWorkTag = UINT64_MAX - 1;
inline constexpr uint64_t kTimerTag = UINT64_MAX - 2;
// A shard's steal descriptor: this, less the shard's index.
inline constexpr uint64_t kStealTag = UINT64_MAX - 4;
inline constexpr bool isStealTag(uint64_t tag) { return tag <= kStealTag && tag > kStealTag - kMaxShards; }
inline constexpr uint64_t kListenerTag = uint64_t{1} << 63;


inline std::string describe(const PeerCredentials& peer) {
    return "pid " + std::to_string(peer.pid) + " uid " + std::to_string(peer.uid);
}

inline int millisecondsUntil(Clock::time_point when, Clock::time_point now) {
    if (when <= now) return 0;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    return static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

// What a holder of the acceptor's lock found to say, and the channels it found it must end:
// done once the lock is let go, since a log line may be anyone's and an end runs its watchers.
struct AfterListening {
    std::vector<std::string> lines;
    std::vector<sp<Channel>> ends;
};

// Tells a peer why it is turned away or cut off, in one frame sent without waiting: said before
// its end, so that the peer reports the reason rather than a lost peer.
void sendGoodbye(int fd, status_t status) noexcept;

// Every connection this transport hands the engine is one of its channels.
inline Channel& asChannel(Connection& connection) { return static_cast<Channel&>(connection); }
inline const Channel& asChannel(const Connection& connection) { return static_cast<const Channel&>(connection); }
inline sp<Channel> asChannel(const sp<Connection>& connection) {
    return sp<Channel>(static_cast<Channel*>(connection.get()));
}

// One epoll instance of the event loop and the threads of the pool that wait in it. Made with
// the event loop, or, for a pool that gives shards back (HandlerPool::givesBackShards), with
// the shard's first channel and closed once its thread goes: the instance changes only under
// `lock`, with no channel counted, while no thread of the pool waits in it. A cache line of its
// own: its counts change with every request its threads serve.
struct alignas(64) Shard {
    UniqueFd epoll;
    std::mutex lock;  // made or closed, and channels added to or taken from it (EventLoop)
    std::atomic<size_t> epollers{0};  // threads waiting in it right now
    std::atomic<size_t> channels{0};  // channels it watches
};

// The shards, of which the first `count` are in use: fixed when the event loop is made.
struct Shards {
    std::array<Shard, kMaxShards> all;
    size_t count = 1;

    Shard& operator[](size_t index) noexcept { return all[index]; }
    const Shard& operator[](size_t index) const noexcept { return all[index]; }
    size_t indexOf(const Shard& shard) const noexcept { return static_cast<size_t>(&shard - all.data()); }
};

// Adds `fd` to an epoll instance under `tag`; false when it is not valid or cannot be added.
bool addToEpoll(int epoll, const UniqueFd& fd, uint32_t events, uint64_t tag);

}  // namespace platform
