// The bounded pool of handler threads of a process that serves: they wait in the event loop's
// shards, and the one that reads a request serves it; no one user (or, for root and our own
// user, no one process) holds more than its share of them. Two kinds, chosen once by
// IpcSettings::handlersNeverWait: StealingPool (threads park, move between shards and rescue a
// shard left with nobody, and keep a reader apart from the handlers for when they are all busy)
// and PinnedPool (one thread a shard with channels, for handlers that never wait). What they share
// is here.
//
// Depends on: CallTable (Incoming), Engine (ServedObject), TransportParts (shards, tags). Names
// no socket: whatever a shard's epoll instance watches is the host's to handle.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/base/RefBase.h"
#include "platform/ipc/CallTable.h"
#include "platform/ipc/Engine.h"
#include "platform/unix/TransportParts.h"
#include "platform/unix/UniqueFd.h"

namespace platform {

// What a pool asks of whoever feeds it.
class PoolHost {
public:
    // An event one of its threads took from a shard; a request for the pool goes to `mine`.
    virtual void handleEvent(uint64_t tag, uint32_t events, Incoming* mine) = 0;
    // Runs one request.
    virtual void serve(Incoming& item, Engine::ServedObject* last) = 0;
    // The share of the pool a request of `connection`'s counts against: how many threads it may
    // hold at once, and whose it is, its user's over every process that user runs, or (no user)
    // the peer process's alone.
    struct Share {
        size_t threads = 1;
        std::optional<uid_t> user;
    };
    virtual Share shareOf(const Connection& connection) const = 0;
    // The pool wants starvationDue() called no later than `when`.
    virtual void armStarvation(Clock::time_point when) = 0;
    // Held by a handler thread while it runs, so that what the pool serves never goes first.
    virtual sp<RefBase> holdForThread() = 0;
    // Run by the pool's reader while some shard with channels has nobody waiting in it and no
    // thread is spare (all busy in handlers): waits for the events of those channels once and
    // reads them, serving nothing, so that the peers' pings are answered and their requests
    // queued for the pool. False when it cannot read at all, and is not to be asked again.
    virtual bool readWhileBusy() = 0;
    virtual void log(std::string_view kind, const std::string& line) const noexcept = 0;
    // For a pool that gives shards back (HandlerPool::givesBackShards): a shard's epoll
    // instance is made before a thread is started to wait in it, false when it cannot be; and
    // closed as the shard's last thread goes, unless a channel is counted there meanwhile.
    // Shards made once and for all need neither.
    virtual bool openShard(size_t /*shard*/) { return true; }
    virtual void closeShard(size_t /*shard*/) {}

protected:
    ~PoolHost() = default;
};

// A thread the load no longer needs (one more than its shard needs, a parked one, a reader
// nobody wants) waits this long for work before it is given back; none waits with a timeout
// while it is needed, so that a pool at rest sleeps.
inline constexpr std::chrono::milliseconds kSurplusThreadLinger{1000};

// Handler threads of a pool of N that may wait in calls of their own at once: 4N, each stood
// in for, so that a pool of 16 has up to 80 threads while 64 of its handlers wait.
inline constexpr size_t kWaitingThreadsPerThread = 4;

class HandlerPool {
public:
    // `shards` are the event loop's, made (and their count fixed) before the pool's first
    // thread starts; `stopping` is set once, when the whole process stops.
    static std::unique_ptr<HandlerPool> create(bool handlersNeverWait, PoolHost& host, Shards& shards,
                                               size_t maxThreads, const std::atomic<bool>& stopping);
    virtual ~HandlerPool();

    // Whether it has a reader (nobodyReadsLocked), for which the event loop watches every
    // channel and listener once more.
    virtual bool readsWhenBusy() const noexcept { return false; }
    // Threads that wait in one shard at once, and the pool's own descriptors for each shard.
    virtual size_t waitersPerShard() const noexcept = 0;
    virtual size_t descriptorsPerShard() const noexcept { return 0; }
    // Whether a shard's epoll instance is wanted only while a thread of the pool waits in it:
    // made with the shard's first channel, and closed with its thread (PoolHost::openShard).
    virtual bool givesBackShards() const noexcept { return false; }
    // The pool's own descriptors in a shard's epoll instance, once each is made (in order, each
    // shard's first of all its descriptors); false when one could not be made or added.
    virtual bool addSignals(size_t shard);
    // The first thread, once the shards are made.
    virtual void start() = 0;
    // Whether a thread of its own waits in `shard`, or serves and comes back there; true for a
    // pool whose threads go wherever they are needed.
    virtual bool hasThread(size_t /*shard*/) const noexcept { return true; }
    // A channel is now watched in `shard`: somebody must wait there. False when nobody ever
    // would, and the channel cannot be read.
    virtual bool watched(size_t shard) = 0;
    // The last channel of `shard` is no longer watched there: a thread kept there for them may
    // now be more than the load needs.
    virtual void unwatched(size_t /*shard*/) {}
    // A pool's own event (its work, a steal): handled, true; any other tag, false.
    virtual bool handleSignal(uint64_t tag, Incoming* mine);
    // A deadline it asked for (PoolHost::armStarvation) has passed.
    virtual void starvationDue() {}

    // Whether the calling thread is one of this pool's.
    bool isOwnThread() const noexcept;
    // The shard the calling thread of this pool last took an event from, where it goes back to
    // wait; SIZE_MAX for any other thread.
    size_t shardOfThread() const noexcept;
    // One of this pool's threads is about to wait in a call of its own (it may connect, send
    // and wait for the reply), and until callDone() is not counted among the pool's threads:
    // another may start or unpark to stand in for it. False when as many wait already as the
    // pool allows (kWaitingThreadsPerThread): the call is not to be made.
    virtual bool callWaits() { return true; }
    virtual void callDone() {}

    // A request the engine routed to the pool; served by the thread that read it (`mine`, when
    // given and empty) unless its peer holds its share already.
    void submit(Incoming&& item, Incoming* mine);

    // At shutdown, with `stopping` set: every thread joined but the caller's own (a handler
    // that stops its process ends once it returns), and the queued requests given back.
    struct Queued {
        std::deque<Incoming> work;
        std::unordered_map<uint64_t, std::deque<Incoming>> deferred;
    };
    void stopThreads();
    Queued takeQueued();

    // Whether a shard with channels has nobody waiting in it: nobody reads those channels.
    bool shardLeftUnread() const noexcept;

    // Threads started; requests queued for any thread, or for a place in their peer's share.
    size_t threads() const;
    size_t queued() const;
    // Users with a request of theirs running now, each held to its share.
    size_t usersServed() const;

    HandlerPool(const HandlerPool&) = delete;
    HandlerPool& operator=(const HandlerPool&) = delete;

protected:
    HandlerPool(PoolHost& host, Shards& shards, size_t maxThreads, const std::atomic<bool>& stopping);

    // Takes a place among the threads that wait in a shard (`shard`, or another it moves to);
    // false when the process stops meanwhile.
    virtual bool enterEpoll(size_t* shard, bool moving) = 0;
    // A thread that took a request from `shard` goes to serve it, leaving `waiting` there.
    virtual void leavingToServe(size_t /*shard*/, size_t /*waiting*/) {}
    // A request was queued for any thread to take. Under mLock.
    virtual void queuedLocked() {}
    // The threads are told to stop. Under mLock.
    virtual void stoppingLocked() {}
    // A thread was started, or could not be, or was given back. Under mLock.
    virtual void startedLocked() {}
    // How long a thread about to wait in `shard` (counted among its waiters) waits before it
    // asks whether it is needed: -1, for ever, while it is; kSurplusThreadLinger otherwise.
    virtual int idleWaitMs(size_t /*shard*/) noexcept { return -1; }
    // A thread's wait in `shard` timed out (it is no longer counted there): whether it goes.
    // Under mLock.
    virtual bool surplusLocked(size_t /*shard*/) { return false; }
    // The calling thread, one of mWorkers, ends: it leaves mWorkers, detached, as it touches
    // nothing of the pool once it lets go of the lock (it still holds the process, as every
    // thread of the pool does, until it has returned). Under mLock.
    void giveBackLocked();

    // Starts a thread that waits in `shard` first. Under mLock.
    bool spawnLocked(size_t shard);
    // Whether one more thread may start: fewer than the pool's size besides those that wait in
    // calls. Under mLock.
    bool mayGrowLocked() const noexcept { return mWorkers.size() < mMaxThreads + mWaitingInCalls; }
    // Runs `work` under mLock, and says what it left to say once the lock is let go: no log
    // line is written under it.
    template <typename Work>
    auto underLock(Work&& work) {
        std::string unsaid;
        std::unique_lock<std::mutex> guard(mLock);
        struct Sayer {
            HandlerPool& pool;
            std::unique_lock<std::mutex>& guard;
            std::string& unsaid;
            ~Sayer() {
                unsaid.swap(pool.mUnsaid);
                guard.unlock();
                if (!unsaid.empty()) pool.mHost.log("thread", unsaid);
            }
        } sayer{*this, guard, unsaid};
        return work();
    }
    // Whether a thread waits in any shard; a look at each, for the rare paths that ask.
    bool anyWaiter() const noexcept;
    // A shard with channels is left with nobody and no thread is spare: the reader, a thread
    // kept apart from the handlers and started the first time, reads for them until somebody
    // waits there again (PoolHost::readWhileBusy). Under mLock.
    void nobodyReadsLocked();
    bool unshared(size_t threadsPerPeer) const noexcept { return threadsPerPeer >= mMaxThreads; }

    PoolHost& mHost;
    Shards& mShards;
    const size_t mMaxThreads;
    const std::atomic<bool>& mStopping;

    // Queued requests, the threads, and each peer's deferred requests; the pool's alone.
    mutable std::mutex mLock;
    std::vector<std::thread> mWorkers;
    size_t mWaitingInCalls = 0;  // under mLock: threads in calls of their own (callWaits)

private:
    void runWorker(size_t shard);
    void runReader();
    // A pooled request of the channel's peer ended; true with the peer's next deferred one, for
    // this thread to serve.
    bool finished(const Connection& connection, Incoming* next);

    std::deque<Incoming> mWork;
    std::string mUnsaid;  // under mLock: a line to log once it is let go
    // Counts queued requests, so that a waiting thread takes each: in every shard, waking one
    // thread of one shard (EPOLLEXCLUSIVE).
    UniqueFd mWorkSignal;
    // Takes a place in a user's share for `item`, or defers it until one of the user's requests
    // ends; true when it took one.
    bool takeUserPlace(uid_t user, size_t limit, Incoming& item, Incoming* mine, bool* queued);

    // Each peer process's share, by a stripe of its pid: requests being served, and those
    // waiting for one of them to end. Two processes that share a stripe share a share, which
    // costs them only when both are busy at once. Lock-free, as the trusted peers it counts (the
    // system's own processes) are the busiest.
    std::array<std::atomic<size_t>, 256> mRunning{};
    // The reader: one thread, never a handler, made at the first need. Under mLock: whether it
    // is wanted now, and whether it can be had at all.
    std::thread mReader;
    bool mReaderWanted = false;
    bool mReaderGone = false;
    std::condition_variable mReaderWake;
    // Each user's share, exact, under mLock: one user's processes never take another's place.
    std::unordered_map<uid_t, size_t> mUserRunning;
    // The requests waiting for a place: by stripe, or by user (userKey).
    std::unordered_map<uint64_t, std::deque<Incoming>> mDeferred;  // under mLock
    std::atomic<size_t> mDeferredCount{0};
};

}  // namespace platform
