#include "platform/unix/HandlerPool.h"

#include <cerrno>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

#include "platform/unix/PinnedPool.h"
#include "platform/base/SignalMask.h"
#include "platform/unix/StealingPool.h"

namespace platform {

namespace {

// The pool whose thread this is, if any.
thread_local const HandlerPool* tPoolOfThread = nullptr;
thread_local size_t tShardOfThread = SIZE_MAX;

// A peer process's share is its process's, whatever connections it opened; peers inside this
// very process (a registry and hosts in one test) are told apart by connection.
size_t stripeOf(const Connection& connection) {
    static const pid_t self = ::getpid();
    const uint64_t key = connection.peer().pid == self ? connection.id() : static_cast<uint64_t>(connection.peer().pid);
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 56);
}

// A user's deferred requests, kept apart from every stripe's.
uint64_t userKey(uid_t user) { return (uint64_t{1} << 32) | user; }

}  // namespace

bool addToEpoll(int epoll, const UniqueFd& fd, uint32_t events, uint64_t tag) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = tag;
    return fd.valid() && ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd.get(), &event) == 0;
}

std::unique_ptr<HandlerPool> HandlerPool::create(bool handlersNeverWait, PoolHost& host, Shards& shards,
                                                 size_t maxThreads, const std::atomic<bool>& stopping) {
    if (handlersNeverWait) return std::make_unique<PinnedPool>(host, shards, maxThreads, stopping);
    return std::make_unique<StealingPool>(host, shards, maxThreads, stopping);
}

HandlerPool::HandlerPool(PoolHost& host, Shards& shards, size_t maxThreads, const std::atomic<bool>& stopping)
    : mHost(host), mShards(shards), mMaxThreads(maxThreads), mStopping(stopping) {}

HandlerPool::~HandlerPool() = default;

bool HandlerPool::addSignals(size_t shard) {
    // Level-triggered: queued work keeps calling threads until each item is taken.
    if (!mWorkSignal.valid()) mWorkSignal.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | EFD_SEMAPHORE));
    return addToEpoll(mShards[shard].epoll.get(), mWorkSignal, EPOLLIN | EPOLLEXCLUSIVE, kWorkTag);
}

bool HandlerPool::handleSignal(uint64_t tag, Incoming* mine) {
    if (tag != kWorkTag) return false;
    // One count taken: one queued request is this thread's to serve.
    uint64_t taken;
    if (::read(mWorkSignal.get(), &taken, sizeof taken) != static_cast<ssize_t>(sizeof taken)) return true;
    std::lock_guard<std::mutex> guard(mLock);
    if (!mWork.empty()) {
        *mine = std::move(mWork.front());
        mWork.pop_front();
    }
    return true;
}

bool HandlerPool::anyWaiter() const noexcept {
    for (size_t index = 0; index < mShards.count; ++index) {
        if (mShards[index].epollers.load() > 0) return true;
    }
    return false;
}

bool HandlerPool::shardLeftUnread() const noexcept {
    for (size_t index = 0; index < mShards.count; ++index) {
        if (mShards[index].channels.load() > 0 && mShards[index].epollers.load() == 0) return true;
    }
    return false;
}

bool HandlerPool::isOwnThread() const noexcept { return tPoolOfThread == this; }

size_t HandlerPool::shardOfThread() const noexcept { return isOwnThread() ? tShardOfThread : SIZE_MAX; }

void HandlerPool::nobodyReadsLocked() {
    if (mStopping || mReaderGone) return;
    mReaderWanted = true;
    if (mReader.joinable()) {
        mReaderWake.notify_one();
        return;
    }
    try {
        const StartingPlatformThread masked;
        mReader = std::thread([self = mHost.holdForThread(), this] { runReader(); });
    } catch (const std::system_error& failure) {
        mReaderGone = true;
        try {
            mUnsaid = std::string("cannot start the reader thread: ") + failure.what();
        } catch (const std::bad_alloc&) {
        }
    } catch (const std::bad_alloc&) {
        mReaderGone = true;
        logWithoutMemory("out of memory for the reader thread");
    }
}

void HandlerPool::runReader() {
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(mLock);
            if (!mReaderWake.wait_for(guard, kSurplusThreadLinger, [&] { return mStopping || mReaderWanted; })) {
                // Unwanted for a while: given back, and started again at the next need.
                mReader.detach();
                return;
            }
            if (mStopping) return;
            mReaderWanted = false;
        }
        try {
            while (!mStopping && shardLeftUnread()) {
                if (mHost.readWhileBusy()) continue;
                std::lock_guard<std::mutex> guard(mLock);
                mReaderGone = true;
                return;
            }
        } catch (const std::bad_alloc&) {
            logWithoutMemory("out of memory in the reader thread; it reads on");
        } catch (...) {
            logWithoutMemory("the reader thread failed; it reads on");
        }
    }
}

bool HandlerPool::spawnLocked(size_t shard) {
    if (mStopping || !mayGrowLocked()) return false;
    // Counted as waiting before it runs, so that nobody starts another for the same need, and
    // so that its own first wait never finds itself uncounted.
    mShards[shard].epollers.fetch_add(1);
    try {
        // The thread holds what it serves while it runs, so that never goes before it.
        const StartingPlatformThread masked;
        mWorkers.emplace_back([self = mHost.holdForThread(), this, shard] { runWorker(shard); });
        startedLocked();
        return true;
    } catch (const std::system_error& failure) {
        mShards[shard].epollers.fetch_sub(1);
        // No thread to be had: the threads there are serve on.
        try {
            mUnsaid = std::string("cannot start a handler thread: ") + failure.what();
        } catch (const std::bad_alloc&) {
        }
        return false;
    } catch (const std::bad_alloc&) {
        mShards[shard].epollers.fetch_sub(1);
        logWithoutMemory("out of memory for a handler thread");
        return false;
    }
}

bool HandlerPool::takeUserPlace(uid_t user, size_t limit, Incoming& item, Incoming* mine, bool* queued) {
    std::lock_guard<std::mutex> guard(mLock);
    size_t& running = mUserRunning[user];
    if (running >= limit) {
        mDeferred[userKey(user)].push_back(std::move(item));
        mDeferredCount.fetch_add(1);
        return false;
    }
    ++running;
    if (mine && !mine->channel) {
        *mine = std::move(item);
    } else {
        mWork.push_back(std::move(item));
        *queued = true;
    }
    return true;
}

void HandlerPool::submit(Incoming&& item, Incoming* mine) {
    const PoolHost::Share share = mHost.shareOf(*item.channel);
    const size_t limit = share.threads;
    // A share of the whole pool is never reached: not counted, so that the many threads that
    // serve one busy peer do not all pass one counter between their processors.
    if (unshared(limit)) {
        if (mine && !mine->channel) {
            *mine = std::move(item);
            return;
        }
        std::lock_guard<std::mutex> guard(mLock);
        mWork.push_back(std::move(item));
    } else if (share.user) {
        bool queued = false;
        if (!takeUserPlace(*share.user, limit, item, mine, &queued) || !queued) return;
    } else if (const size_t stripe = stripeOf(*item.channel); mRunning[stripe].fetch_add(1) >= limit) {
        mRunning[stripe].fetch_sub(1);
        std::lock_guard<std::mutex> guard(mLock);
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
        std::lock_guard<std::mutex> guard(mLock);
        mWork.push_back(std::move(item));
    }
    underLock([&] {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(mWorkSignal.get(), &one, sizeof one);
        queuedLocked();
    });
}

bool HandlerPool::finished(const Connection& connection, Incoming* next) {
    const PoolHost::Share share = mHost.shareOf(connection);
    if (unshared(share.threads)) return false;
    if (share.user) {
        std::lock_guard<std::mutex> guard(mLock);
        auto running = mUserRunning.find(*share.user);
        if (running == mUserRunning.end()) return false;
        auto found = mDeferred.find(userKey(*share.user));
        if (found != mDeferred.end() && !found->second.empty() &&
            running->second - 1 < mHost.shareOf(*found->second.front().channel).threads) {
            // The user's place goes to its next request, on this thread.
            *next = std::move(found->second.front());
            found->second.pop_front();
            mDeferredCount.fetch_sub(1);
            if (found->second.empty()) mDeferred.erase(found);
            return true;
        }
        if (--running->second == 0) mUserRunning.erase(running);
        return false;
    }
    const size_t stripe = stripeOf(connection);
    mRunning[stripe].fetch_sub(1);
    if (mDeferredCount.load() == 0) return false;
    std::lock_guard<std::mutex> guard(mLock);
    auto found = mDeferred.find(stripe);
    if (found == mDeferred.end() || found->second.empty()) return false;
    if (mRunning[stripe].fetch_add(1) >= mHost.shareOf(*found->second.front().channel).threads) {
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

void HandlerPool::giveBackLocked() {
    const std::thread::id self = std::this_thread::get_id();
    for (auto it = mWorkers.begin(); it != mWorkers.end(); ++it) {
        if (it->get_id() != self) continue;
        it->detach();
        mWorkers.erase(it);
        break;
    }
    startedLocked();
}

void HandlerPool::runWorker(size_t shard) {
    tPoolOfThread = this;
    // Counted as waiting since it was started.
    bool counted = true;
    bool moving = false;
    Engine::ServedObject last;
    // One event at a time where threads share a shard: the next is left to the next thread, so
    // that one reader does not serialise a burst that several could serve at once. A shard's
    // only thread takes every event ready, up to a batch, and serves each in turn: nobody else
    // would take them, and each wait it saves is a system call and often a sleep.
    epoll_event events[kEventsPerWait];
    const int most = waitersPerShard() == 1 ? kEventsPerWait : 1;
    while (!mStopping) {
        int count = 0;
        size_t waiting = 0;
        try {
            if (!counted && !enterEpoll(&shard, moving)) break;
            counted = false;
            count = ::epoll_wait(mShards[shard].epoll.get(), events, most, idleWaitMs(shard));
            waiting = mShards[shard].epollers.fetch_sub(1) - 1;
            tShardOfThread = shard;
            if (count == 0) {
                // Nothing came while it was not needed: given back unless it is needed now.
                const bool goes = underLock([&] {
                    if (mStopping || !surplusLocked(shard)) return false;
                    giveBackLocked();
                    return true;
                });
                if (goes) return;
                continue;
            }
            if (count < 0 && errno != EINTR) {
                mHost.log("events", "cannot wait for events");
                break;
            }
            moving = count == 1 && isStealTag(events[0].data.u64);
        } catch (const std::bad_alloc&) {
            logWithoutMemory("out of memory in a handler thread; it serves on");
        } catch (...) {
            logWithoutMemory("a handler thread failed; it serves on");
        }
        // Each event alone: one that fails leaves the rest of the batch to be handled, since an
        // edge that is dropped is never told again.
        for (int index = 0; index < count && !mStopping; ++index) {
            try {
                Incoming mine;
                if (!handleSignal(events[index].data.u64, &mine)) {
                    mHost.handleEvent(events[index].data.u64, events[index].events, &mine);
                }
                if (!mine.channel || mStopping) continue;
                leavingToServe(shard, waiting);
                for (;;) {
                    mHost.serve(mine, &last);
                    Incoming next;
                    if (!finished(*mine.channel, &next)) break;
                    mine = std::move(next);
                }
            } catch (const std::bad_alloc&) {
                logWithoutMemory("out of memory in a handler thread; it serves on");
            } catch (...) {
                logWithoutMemory("a handler thread failed; it serves on");
            }
        }
    }
}

void HandlerPool::stopThreads() {
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> guard(mLock);
        workers.swap(mWorkers);
        if (mReader.joinable()) workers.push_back(std::move(mReader));
        mReaderWake.notify_all();
        stoppingLocked();
    }
    for (std::thread& worker : workers) {
        if (worker.get_id() == std::this_thread::get_id()) {
            // A handler or a watcher stops its own process: its thread holds the process until
            // it returns, and ends then.
            worker.detach();
        } else if (worker.joinable()) {
            worker.join();
        }
    }
}

HandlerPool::Queued HandlerPool::takeQueued() {
    Queued queued;
    std::lock_guard<std::mutex> guard(mLock);
    queued.work.swap(mWork);
    queued.deferred.swap(mDeferred);
    mDeferredCount.store(0);
    return queued;
}

size_t HandlerPool::threads() const {
    std::lock_guard<std::mutex> guard(mLock);
    return mWorkers.size();
}

size_t HandlerPool::queued() const {
    std::lock_guard<std::mutex> guard(mLock);
    return mWork.size() + mDeferredCount.load();
}

size_t HandlerPool::usersServed() const {
    std::lock_guard<std::mutex> guard(mLock);
    return mUserRunning.size();
}

}  // namespace platform
