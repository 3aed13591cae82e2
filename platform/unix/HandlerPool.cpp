// The bounded pool of handler threads of a process that serves: they wait in epoll, and the one
// that reads a request serves it; no one peer holds more than its share of them.
#include <cerrno>
#include <sys/timerfd.h>
#include <cstring>
#include <sys/epoll.h>
#include <system_error>
#include <unistd.h>

#include "platform/unix/IpcProcess.h"
#include "platform/unix/UnixTransport.h"
#include "platform/unix/SignalMask.h"

namespace platform {

namespace {

// A peer's share is its process's, whatever connections it opened; peers inside this very
// process (a registry and hosts in one test) are told apart by channel.
size_t stripeOf(const Channel& channel) {
    static const pid_t self = ::getpid();
    const uint64_t key = channel.peer().pid == self ? channel.id() : static_cast<uint64_t>(channel.peer().pid);
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 56);
}

}  // namespace

void UnixTransport::startPoolLocked() {
    if (mPool.exchange(true)) return;
    startEventsLocked();
    // The channels a client connected before it served were read by its callers alone.
    for (const sp<Channel>& channel : mChannels.all()) {
        if (!channel->isConnected() || watch(*channel)) continue;
        log("events", std::string("cannot watch a channel: ") + std::strerror(errno));
        closeChannel(channel, NO_MEMORY, {}, {});
    }
    std::lock_guard<std::mutex> guard(mPoolLock);
    if (mSettings.handlersNeverWait) {
        // The listeners' first peer needs a thread before any shard has a channel.
        bindThreadLocked(0);
    } else if (!anyWaiter()) {
        spawnWorkerLocked(0);
    }
}

bool UnixTransport::bindThreadLocked(size_t shard) {
    // A thread for the shard, for good: it is never long away, so none need move or stand in.
    if (mShards[shard].bound.load()) return true;
    if (!spawnWorkerLocked(shard)) return false;
    mShards[shard].bound.store(true);
    return true;
}

size_t UnixTransport::threadsPerPeer(const Channel& channel) const {
    if (const Listener* listener = channel.listener()) return listener->threadsPerPeer;
    return std::max<size_t>(1, mSettings.maxThreads / 2);
}

bool UnixTransport::spawnWorkerLocked(size_t shard) {
    if (mStopping || mWorkers.size() >= mSettings.maxThreads) return false;
    // Counted as waiting before it runs, so that nobody starts another for the same need, and
    // so that its own first wait never finds itself uncounted.
    mShards[shard].epollers.fetch_add(1);
    try {
        // The thread holds the process while it runs, so the process never goes before it.
        const StartingPlatformThread masked;
        mWorkers.emplace_back([self = sp<IpcProcess>(&mOwner), this, shard] { runWorker(shard); });
        mSpareThreads.store(mParked > 0 || mWorkers.size() < mSettings.maxThreads);
        return true;
    } catch (const std::system_error& failure) {
        mShards[shard].epollers.fetch_sub(1);
        // No thread to be had: the threads there are serve on.
        log("thread", std::string("cannot start a handler thread: ") + failure.what());
        return false;
    } catch (const std::bad_alloc&) {
        mShards[shard].epollers.fetch_sub(1);
        logWithoutMemory("out of memory for a handler thread");
        return false;
    }
}

void UnixTransport::needWaiterLocked(size_t shard) {
    if (mShards[shard].epollers.load() > 0 || mStopping || mSettings.handlersNeverWait) return;
    if (mParked > 0) {
        // It takes the shard that has nobody: enterEpoll puts those first.
        mUnparked.notify_one();
        return;
    }
    if (mWorkers.size() < mSettings.maxThreads) {
        spawnWorkerLocked(shard);
        return;
    }
    // Every thread serves or waits elsewhere: one of a shard where two wait, or where one waits
    // for no channel, moves over. With fewer threads free than shards with channels, the shard
    // waits for the next thread to finish a request.
    steal();
    leftEmpty(mShards[shard]);
}

bool UnixTransport::steal() {
    for (size_t index = 0; index < mShardCount; ++index) {
        const size_t waiting = mShards[index].epollers.load();
        if (waiting >= 2 || (waiting == 1 && mShards[index].channels.load() == 0)) {
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t written = ::write(mShards[index].steal.get(), &one, sizeof one);
            return true;
        }
    }
    return false;
}

bool UnixTransport::starved(const Shard& shard, Clock::rep now) const noexcept {
    const Clock::rep since = shard.emptySince.load();
    return since != 0 && shard.epollers.load() == 0 &&
           now - since >= std::chrono::duration_cast<Clock::duration>(kStarvedAfter).count();
}

void UnixTransport::leftEmpty(Shard& shard) {
    const Clock::rep now = Clock::now().time_since_epoch().count();
    Clock::rep none = 0;
    if (!shard.emptySince.compare_exchange_strong(none, now)) return;
    mEmptyShards.fetch_add(1);
    armStarveCheck(now + std::chrono::duration_cast<Clock::duration>(kStarvedAfter).count());
}

void UnixTransport::armStarveCheck(Clock::rep when) {
    // Armed once for the earliest shard left empty: later ones are looked at then.
    Clock::rep armed = mStarveAt.load();
    do {
        if (armed <= when) return;
    } while (!mStarveAt.compare_exchange_weak(armed, when));
    itimerspec due{};
    due.it_value.tv_sec = static_cast<time_t>(when / 1'000'000'000);
    due.it_value.tv_nsec = static_cast<long>(when % 1'000'000'000);
    ::timerfd_settime(mStarveTimer.get(), TFD_TIMER_ABSTIME, &due, nullptr);
}

void UnixTransport::checkStarved() {
    mStarveAt.store(kNever);
    const Clock::rep now = Clock::now().time_since_epoch().count();
    const Clock::rep after = std::chrono::duration_cast<Clock::duration>(kStarvedAfter).count();
    for (size_t index = 0; index < mShardCount; ++index) {
        Shard& shard = mShards[index];
        const Clock::rep since = shard.emptySince.load();
        if (since == 0) continue;
        if (shard.epollers.load() > 0) continue;
        if (!starved(shard, now)) {
            armStarveCheck(since + after);
        } else if (steal()) {
            // Looked at again, should the thread that moves go to another shard left empty.
            armStarveCheck(now + after);
        }
        // With no shard of two, the next thread to finish a request moves over.
    }
}

void UnixTransport::submit(Incoming&& item, Incoming* mine) {
    const size_t stripe = stripeOf(asChannel(*item.channel));
    const size_t limit = threadsPerPeer(asChannel(*item.channel));
    // A share of the whole pool is never reached: not counted, so that the many threads that
    // serve one busy peer do not all pass one counter between their processors.
    if (unshared(limit)) {
        if (mine && !mine->channel) {
            *mine = std::move(item);
            return;
        }
        std::lock_guard<std::mutex> guard(mPoolLock);
        mWork.push_back(std::move(item));
    } else if (mRunning[stripe].fetch_add(1) >= limit) {
        mRunning[stripe].fetch_sub(1);
        std::lock_guard<std::mutex> guard(mPoolLock);
        mDeferred[stripe].push_back(std::move(item));
        mDeferredCount.fetch_add(1);
        // One of the peer's requests may have ended meanwhile, and found nothing deferred.
        if (mRunning[stripe].fetch_add(1) >= limit) {
            mRunning[stripe].fetch_sub(1);
            return;
        }
        item = std::move(mDeferred[stripe].front());
        mDeferred[stripe].pop_front();
        mDeferredCount.fetch_sub(1);
        if (mDeferred[stripe].empty()) mDeferred.erase(stripe);
        mWork.push_back(std::move(item));
    } else if (mine && !mine->channel) {
        // Served by the thread that read it: no hand-over.
        *mine = std::move(item);
        return;
    } else {
        std::lock_guard<std::mutex> guard(mPoolLock);
        mWork.push_back(std::move(item));
    }
    std::lock_guard<std::mutex> guard(mPoolLock);
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(mWorkSignal.get(), &one, sizeof one);
    // The work is every shard's: somebody anywhere takes it.
    if (!anyWaiter()) needWaiterLocked(0);
}

bool UnixTransport::finished(const sp<Channel>& channel, Incoming* next) {
    if (unshared(threadsPerPeer(*channel))) return false;
    const size_t stripe = stripeOf(*channel);
    mRunning[stripe].fetch_sub(1);
    if (mDeferredCount.load() == 0) return false;
    std::lock_guard<std::mutex> guard(mPoolLock);
    auto found = mDeferred.find(stripe);
    if (found == mDeferred.end() || found->second.empty()) return false;
    if (mRunning[stripe].fetch_add(1) >= threadsPerPeer(asChannel(*found->second.front().channel))) {
        mRunning[stripe].fetch_sub(1);
        return false;
    }
    // The place the peer's request just gave back goes to its next one, on this thread: no
    // queue and no wake-up on the way.
    *next = std::move(found->second.front());
    found->second.pop_front();
    mDeferredCount.fetch_sub(1);
    if (found->second.empty()) mDeferred.erase(found);
    return true;
}

bool UnixTransport::takeShard(size_t* shard, bool moving) {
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
            for (size_t index = 0; index < mShardCount && !moving; ++index) {
                if (mShards[index].emptySince.load(std::memory_order_relaxed) == 0) continue;
                if (now == 0) now = Clock::now().time_since_epoch().count();
                moving = starved(mShards[index], now);
            }
        }
        if (own >= mEpollersPerShard || (moving && (own > 0 || mShards[*shard].channels.load() == 0))) {
            for (size_t index = 0; index < mShardCount; ++index) {
                const size_t there = mShards[index].epollers.load();
                if (there == 0 && mShards[index].channels.load() > 0) {
                    best = index;
                    count = 0;
                    break;
                }
                if (own >= mEpollersPerShard && there < count) {
                    best = index;
                    count = there;
                }
            }
        }
        if (count >= mEpollersPerShard) return false;
        if (mShards[best].epollers.compare_exchange_weak(count, count + 1)) {
            if (mShards[best].emptySince.load(std::memory_order_relaxed) != 0 && mShards[best].emptySince.exchange(0) != 0) {
                mEmptyShards.fetch_sub(1);
            }
            *shard = best;
            return true;
        }
    }
}

bool UnixTransport::enterEpoll(size_t* shard, bool moving) {
    if (mSettings.handlersNeverWait) {
        mShards[*shard].epollers.fetch_add(1);
        return true;
    }
    if (takeShard(shard, moving)) return true;
    // Every shard has its waiters: this one parks until a shard is left with nobody.
    std::unique_lock<std::mutex> guard(mPoolLock);
    ++mParked;
    mSpareThreads.store(true);
    mUnparked.wait(guard, [&] { return mStopping || takeShard(shard, true); });
    --mParked;
    mSpareThreads.store(mParked > 0 || mWorkers.size() < mSettings.maxThreads);
    return !mStopping;
}

void UnixTransport::runWorker(size_t shard) {
    // Counted as waiting since it was started.
    bool counted = true;
    bool moving = false;
    Engine::ServedObject last;
    while (!mStopping) {
        Incoming mine;
        try {
            if (!counted && !enterEpoll(&shard, moving)) break;
            counted = false;
            epoll_event event{};
            // One event at a time: the next is left to the next thread, so that one reader
            // does not serialise a burst that several could serve at once.
            const int count = ::epoll_wait(mShards[shard].epoll.get(), &event, 1, -1);
            const size_t waiting = mShards[shard].epollers.fetch_sub(1) - 1;
            if (count < 0 && errno != EINTR) {
                log("events", "cannot wait for events");
                break;
            }
            moving = count == 1 && isStealTag(event.data.u64);
            if (count == 1 && !mStopping) handleEvent(event.data.u64, event.events, &mine);
            if (mine.channel && !mStopping) {
                // Someone must be waiting for events whenever a thread goes off to serve, or the
                // next peer would wait for it: in this shard, for its channels, and somewhere,
                // for the listeners and the work. Where handlers never wait, this thread is back
                // within one request: nobody is woken or started for so short a gap.
                if (!mSettings.handlersNeverWait && waiting == 0 &&
                    (mShards[shard].channels.load() > 0 || !anyWaiter())) {
                    if (mSpareThreads.load()) {
                        std::lock_guard<std::mutex> guard(mPoolLock);
                        needWaiterLocked(shard);
                    } else if (mShards[shard].channels.load() > 0) {
                        leftEmpty(mShards[shard]);
                    }
                }
                for (;;) {
                    mEngine.execute(mine, &last);
                    Incoming next;
                    if (!finished(asChannel(mine.channel), &next)) break;
                    mine = std::move(next);
                }
            }
        } catch (const std::bad_alloc&) {
            logWithoutMemory("out of memory in a handler thread; it serves on");
        } catch (...) {
            logWithoutMemory("a handler thread failed; it serves on");
        }
    }
}

}  // namespace platform
