#include "platform/unix/StealingPool.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace platform {

bool StealingPool::addSignals(size_t shard) {
    if (!mPlaces) mPlaces = std::make_unique<Place[]>(kMaxShards);
    if (!HandlerPool::addSignals(shard)) return false;
    mPlaces[shard].steal.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE));
    return addToEpoll(mShards[shard].epoll.get(), mPlaces[shard].steal, EPOLLIN, kStealTag - shard);
}

void StealingPool::start() {
    underLock([&] {
        if (!anyWaiter()) spawnLocked(0);
    });
}

bool StealingPool::watched(size_t shard) {
    if (mShards[shard].epollers.load() == 0) underLock([&] { needWaiterLocked(shard); });
    return true;
}

void StealingPool::unwatched(size_t shard) {
    // A thread that waits there for good was kept for the channels: each is asked to look again,
    // and waits with a timeout if it is spare (a spare one woken instead of it would leave it
    // kept). Closed by another thread than the one kept (the shard's second, the reader, one
    // that moved), the shard would otherwise keep it for ever.
    const uint64_t waiting = mShards[shard].epollers.load();
    if (waiting == 0) return;
    [[maybe_unused]] ssize_t written = ::write(mPlaces[shard].steal.get(), &waiting, sizeof waiting);
}

bool StealingPool::handleSignal(uint64_t tag, Incoming* mine) {
    if (isStealTag(tag)) {
        // Nothing to serve: the thread goes back to wait, in the shard that has nobody if its
        // own keeps somebody.
        uint64_t taken;
        [[maybe_unused]] ssize_t got = ::read(mPlaces[kStealTag - tag].steal.get(), &taken, sizeof taken);
        return true;
    }
    return HandlerPool::handleSignal(tag, mine);
}

void StealingPool::queuedLocked() {
    // The work is every shard's: somebody anywhere takes it.
    if (!anyWaiter()) needWaiterLocked(0);
}

void StealingPool::leavingToServe(size_t shard, size_t waiting) {
    // Someone must be waiting for events whenever a thread goes off to serve, or the next peer
    // would wait for it: in this shard, for its channels, and somewhere, for the listeners and
    // the work.
    if (waiting != 0 || (mShards[shard].channels.load() == 0 && anyWaiter())) return;
    if (mSpareThreads.load()) {
        underLock([&] { needWaiterLocked(shard); });
    } else if (mShards[shard].channels.load() > 0) {
        leftEmpty(shard);
        underLock([&] { nobodyReadsLocked(); });
    }
}

void StealingPool::needWaiterLocked(size_t shard) {
    if (mShards[shard].epollers.load() > 0 || mStopping) return;
    if (mParked > 0) {
        // It takes the shard that has nobody: enterEpoll puts those first.
        mUnparked.notify_one();
        return;
    }
    if (mayGrowLocked()) {
        spawnLocked(shard);
        return;
    }
    // Every thread serves or waits elsewhere: one of a shard where two wait, or where one waits
    // for no channel, moves over. With fewer threads free than shards with channels, the shard
    // waits for the next thread to finish a request.
    steal();
    leftEmpty(shard);
    nobodyReadsLocked();
}

bool StealingPool::callWaits() {
    return underLock([&] {
        if (mWaitingInCalls >= kWaitingThreadsPerThread * mMaxThreads) return false;
        ++mWaitingInCalls;
        mSpareThreads.store(mParked > 0 || mayGrowLocked());
        // The thread it stands for may have left its shard with nobody, while none was spare, or
        // be the last that waited anywhere: one thread more for the first shard so left.
        for (size_t index = 0; index < mShards.count; ++index) {
            if (mShards[index].channels.load() > 0 && mShards[index].epollers.load() == 0) {
                needWaiterLocked(index);
                return true;
            }
        }
        if (!anyWaiter()) needWaiterLocked(0);
        return true;
    });
}

void StealingPool::callDone() {
    underLock([&] {
        --mWaitingInCalls;
        mSpareThreads.store(mParked > 0 || mayGrowLocked());
    });
}

bool StealingPool::steal() {
    for (size_t index = 0; index < mShards.count; ++index) {
        const size_t waiting = mShards[index].epollers.load();
        if (waiting >= 2 || (waiting == 1 && mShards[index].channels.load() == 0)) {
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t written = ::write(mPlaces[index].steal.get(), &one, sizeof one);
            return true;
        }
    }
    return false;
}

bool StealingPool::starved(size_t shard, Clock::rep now) const noexcept {
    const Clock::rep since = mPlaces[shard].emptySince.load();
    return since != 0 && mShards[shard].epollers.load() == 0 &&
           now - since >= std::chrono::duration_cast<Clock::duration>(kStarvedAfter).count();
}

void StealingPool::leftEmpty(size_t shard) {
    const Clock::rep now = Clock::now().time_since_epoch().count();
    Clock::rep none = 0;
    if (!mPlaces[shard].emptySince.compare_exchange_strong(none, now)) return;
    mEmptyShards.fetch_add(1);
    armStarveCheck(now + std::chrono::duration_cast<Clock::duration>(kStarvedAfter).count());
}

void StealingPool::armStarveCheck(Clock::rep when) {
    // Armed for the earliest shard left empty: later ones are looked at then.
    mHost.armStarvation(Clock::time_point(Clock::duration(when)));
}

void StealingPool::checkStarved() {
    const Clock::rep now = Clock::now().time_since_epoch().count();
    const Clock::rep after = std::chrono::duration_cast<Clock::duration>(kStarvedAfter).count();
    for (size_t index = 0; index < mShards.count; ++index) {
        const Clock::rep since = mPlaces[index].emptySince.load();
        if (since == 0) continue;
        if (mShards[index].epollers.load() > 0) continue;
        if (!starved(index, now)) {
            armStarveCheck(since + after);
        } else if (steal()) {
            // Looked at again, should the thread that moves go to another shard left empty.
            armStarveCheck(now + after);
        }
        // With no shard of two, the next thread to finish a request moves over.
    }
}

bool StealingPool::takeShard(size_t* shard, bool moving) {
    for (;;) {
        // Its own shard, where its channels' pages are warm, unless it was asked to move to one
        // whose channels nobody waits for and its own keeps somebody, or its own is full.
        const size_t own = mShards[*shard].epollers.load();
        size_t best = *shard;
        size_t count = own;
        if (!moving && mEmptyShards.load(std::memory_order_relaxed) > 0 &&
            (own > 0 || mShards[*shard].channels.load() == 0)) {
            // A shard left with nobody for long, and no steal answered yet: this thread goes.
            Clock::rep now = 0;
            for (size_t index = 0; index < mShards.count && !moving; ++index) {
                if (mPlaces[index].emptySince.load(std::memory_order_relaxed) == 0) continue;
                if (now == 0) now = Clock::now().time_since_epoch().count();
                moving = starved(index, now);
            }
        }
        if (own >= kEpollersPerShard || (moving && (own > 0 || mShards[*shard].channels.load() == 0))) {
            for (size_t index = 0; index < mShards.count; ++index) {
                const size_t there = mShards[index].epollers.load();
                if (there == 0 && mShards[index].channels.load() > 0) {
                    best = index;
                    count = 0;
                    break;
                }
                if (own >= kEpollersPerShard && there < count) {
                    best = index;
                    count = there;
                }
            }
        }
        if (count >= kEpollersPerShard) return false;
        if (mShards[best].epollers.compare_exchange_weak(count, count + 1)) {
            if (mPlaces[best].emptySince.load(std::memory_order_relaxed) != 0 &&
                mPlaces[best].emptySince.exchange(0) != 0) {
                mEmptyShards.fetch_sub(1);
            }
            if (best != *shard) passOn(*shard);
            *shard = best;
            return true;
        }
    }
}

bool StealingPool::waiterElsewhere(size_t shard) const noexcept {
    for (size_t index = 0; index < mShards.count; ++index) {
        if (index != shard && mShards[index].epollers.load() > 0) return true;
    }
    return false;
}

int StealingPool::idleWaitMs(size_t shard) noexcept {
    const int linger = static_cast<int>(kSurplusThreadLinger.count());
    // This thread is among the shard's waiters.
    if (mShards[shard].epollers.load() >= 2) return linger;
    if (mShards[shard].channels.load() > 0) {
        // Kept for its channels: one kept for the listeners alone, elsewhere, is spare now.
        if (mKeeper.load(std::memory_order_relaxed) != kNoKeeper) {
            const size_t keeper = mKeeper.exchange(kNoKeeper);
            if (keeper != kNoKeeper && keeper != shard) {
                const uint64_t one = 1;
                [[maybe_unused]] ssize_t written = ::write(mPlaces[keeper].steal.get(), &one, sizeof one);
            }
        }
        return -1;
    }
    // No channel here: kept only while nobody waits anywhere else, for the listeners and the
    // work. Said before it looks, as a thread that comes looks after it is counted: of two at
    // once, one sees the other.
    mKeeper.store(shard);
    if (!waiterElsewhere(shard)) return -1;
    size_t mine = shard;
    mKeeper.compare_exchange_strong(mine, kNoKeeper);
    return linger;
}

bool StealingPool::surplusLocked(size_t shard) {
    // This thread is no longer among them.
    const bool channels = mShards[shard].channels.load() > 0;
    const bool othersHere = mShards[shard].epollers.load() > 0;
    if (!othersHere && !(!channels && anyWaiter())) return false;
    passOn(shard);
    return true;
}

void StealingPool::passOn(size_t shard) {
    // A spare thread may have taken the word meant for one kept there for good (unwatched(), a
    // keeper asked to look again): passed on as it goes, until the one kept has it.
    if (mShards[shard].channels.load() > 0 || mShards[shard].epollers.load() == 0) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(mPlaces[shard].steal.get(), &one, sizeof one);
}

bool StealingPool::enterEpoll(size_t* shard, bool moving) {
    if (takeShard(shard, moving)) return true;
    // Every shard has its waiters: this one parks until a shard is left with nobody, and is
    // given back if none is for a while.
    std::unique_lock<std::mutex> guard(mLock);
    ++mParked;
    mSpareThreads.store(true);
    const bool placed =
        mUnparked.wait_for(guard, kSurplusThreadLinger, [&] { return mStopping || takeShard(shard, true); });
    --mParked;
    if (!placed) {
        giveBackLocked();
        return false;
    }
    mSpareThreads.store(mParked > 0 || mayGrowLocked());
    return !mStopping;
}

}  // namespace platform
