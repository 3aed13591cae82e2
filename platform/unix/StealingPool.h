// The default pool: a few threads wait in each shard, the rest park; a shard left with nobody
// while its channels may speak gets a parked or new thread, or one moved over (stolen) from a
// shard where two wait; one left so for long (every thread busy) is rescued by the next thread
// that returns, or when its deadline (PoolHost::armStarvation) passes. Meanwhile the pool's
// reader reads that shard's channels (HandlerPool::nobodyReadsLocked), so that its peers'
// pings are answered while every handler is busy. At rest it keeps one waiter for each shard
// with channels, or one in all: a second waiter, one in a shard with no channel while another
// waits elsewhere, a parked thread and an unwanted reader are given back after
// kSurplusThreadLinger without work; none of those it keeps waits with a timeout.
//
// Depends on: HandlerPool.
#pragma once

#include <condition_variable>

#include "platform/unix/HandlerPool.h"

namespace platform {

class StealingPool final : public HandlerPool {
public:
    StealingPool(PoolHost& host, Shards& shards, size_t maxThreads, const std::atomic<bool>& stopping)
        : HandlerPool(host, shards, maxThreads, stopping) {}

    size_t waitersPerShard() const noexcept override { return kEpollersPerShard; }
    bool readsWhenBusy() const noexcept override { return true; }
    // Its steal descriptor.
    size_t descriptorsPerShard() const noexcept override { return 1; }
    bool addSignals(size_t shard) override;
    void start() override;
    bool watched(size_t shard) override;
    void unwatched(size_t shard) override;
    bool handleSignal(uint64_t tag, Incoming* mine) override;
    void starvationDue() override { checkStarved(); }
    bool callWaits() override;
    void callDone() override;

private:
    bool enterEpoll(size_t* shard, bool moving) override;
    void leavingToServe(size_t shard, size_t waiting) override;
    void queuedLocked() override;
    void stoppingLocked() override { mUnparked.notify_all(); }
    void startedLocked() override { mSpareThreads.store(mParked > 0 || mayGrowLocked()); }
    // A second waiter of a shard, or one of a shard with no channel while another shard has a
    // waiter, is more than the load needs.
    int idleWaitMs(size_t shard) noexcept override;
    bool surplusLocked(size_t shard) override;
    // A thread leaves `shard`, which has no channel: one that waits there looks again.
    void passOn(size_t shard);
    // Whether a thread waits in a shard other than `shard`.
    bool waiterElsewhere(size_t shard) const noexcept;

    // Its own shard unless a shard with channels has nobody waiting and its own keeps
    // somebody, or its own is full; false when every shard has its waiters.
    bool takeShard(size_t* shard, bool moving);
    // Sees that somebody waits in `shard`: a parked thread, a new one, or else one of a shard
    // where two wait. Under mLock.
    void needWaiterLocked(size_t shard);
    // Asks a thread of a shard where two wait to move to one where nobody does; false when no
    // shard has two.
    bool steal();
    // A shard left with nobody while no thread is spare: it is looked at again if it stays so.
    void leftEmpty(size_t shard);
    // Whether a shard has been left with nobody for kStarvedAfter.
    bool starved(size_t shard, Clock::rep now) const noexcept;
    // A shard left with nobody is looked at again no later than `when`.
    void armStarveCheck(Clock::rep when);
    void checkStarved();

    // What only this pool keeps of a shard. A cache line of its own, as the shard's counts.
    struct alignas(64) Place {
        // Asks one of its waiters to move to a shard whose channels nobody waits for.
        UniqueFd steal;
        // Since when it has channels and nobody waiting while no thread was spare; 0 when not.
        std::atomic<Clock::rep> emptySince{0};
    };
    // Made with the first shard's signals, so that a process that never serves (the tool)
    // never holds them.
    std::unique_ptr<Place[]> mPlaces;
    // The shard whose only waiter is kept there, with no channel, for the listeners and the
    // work while nobody else waits: a thread that comes to wait for channels asks it to look
    // again (it is spare then). kNoKeeper when none is known.
    static constexpr size_t kNoKeeper = SIZE_MAX;
    std::atomic<size_t> mKeeper{kNoKeeper};
    // Shards marked left empty: a thread that returns looks at them only when there is one.
    std::atomic<size_t> mEmptyShards{0};
    size_t mParked = 0;  // under mLock: threads waiting for a place
    // Whether a thread could be had, parked or new: read without the lock, so that a thread
    // that leaves a shard empty takes it only when there is something to take.
    std::atomic<bool> mSpareThreads{true};
    std::condition_variable mUnparked;
};

}  // namespace platform
