#include "platform/unix/EventLoop.h"

#include <algorithm>
#include <cerrno>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/unix/HandlerPool.h"

namespace platform {

bool EventLoop::open(size_t maxThreads, HandlerPool& pool) {
    size_t shards = std::clamp<size_t>(maxThreads / pool.waitersPerShard(), 1, kMaxShards);
    // A descriptor a shard, and one more where threads move between them: a process allowed
    // few keeps nearly all of them for its peers, spending at most a sixteenth of its limit on
    // shards.
    const size_t each = 1 + pool.descriptorsPerShard();
    rlimit descriptors{};
    if (::getrlimit(RLIMIT_NOFILE, &descriptors) == 0 && descriptors.rlim_cur != RLIM_INFINITY) {
        shards = std::clamp<size_t>(static_cast<size_t>(descriptors.rlim_cur / (16 * each)), 1, shards);
    }
    mShards.count = shards;
    mPool = &pool;
    mShardsOnDemand = pool.givesBackShards();
    // Level-triggered: the wake ends every wait at shutdown.
    mWake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    bool added = mDeadlines.open();
    {
        std::lock_guard<std::mutex> guard(mLock);
        for (size_t index = 0; index < (mShardsOnDemand ? 1 : mShards.count); ++index) {
            std::lock_guard<std::mutex> shardGuard(mShards[index].lock);
            added = makeShardLocked(index) && added;
        }
    }
    if (pool.readsWhenBusy()) {
        mReader.reset(::epoll_create1(EPOLL_CLOEXEC));
        added = added && mReader.valid() && addToEpoll(mReader.get(), mWake, EPOLLIN, kWakeTag);
    }
    return added;
}

bool EventLoop::makeShardLocked(size_t index) {
    Shard& shard = mShards[index];
    shard.epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
    // The pool's first, whatever fails: it makes what it keeps of each shard with them.
    const bool signals = mPool->addSignals(index);
    // The timer is every shard's, and wakes one thread of one shard, not one of each:
    // EPOLLEXCLUSIVE.
    bool added = signals && shard.epoll.valid() && addToEpoll(shard.epoll.get(), mWake, EPOLLIN, kWakeTag) &&
                 addToEpoll(shard.epoll.get(), mDeadlines.timer(), EPOLLIN | EPOLLET | EPOLLEXCLUSIVE, kTimerTag);
    for (const SharedWatch& shared : mSharedWatches) {
        epoll_event event{};
        event.events = shared.events | EPOLLEXCLUSIVE;
        event.data.u64 = shared.tag;
        // A listener whose backlog is not empty is told of at once in the new instance.
        added = added && ::epoll_ctl(shard.epoll.get(), EPOLL_CTL_ADD, shared.fd, &event) == 0;
    }
    if (!added && mShardsOnDemand && index > 0) {
        // Not kept half made: the next channel of the shard tries again.
        const int error = errno;
        shard.epoll.reset();
        errno = error;
    }
    return added;
}

bool EventLoop::openShard(size_t index) {
    std::lock_guard<std::mutex> guard(mLock);
    std::lock_guard<std::mutex> shardGuard(mShards[index].lock);
    return mShards[index].epoll.valid() || makeShardLocked(index);
}

void EventLoop::closeShard(size_t index) {
    // The first shard's stays, for the listeners' first peer.
    if (!mShardsOnDemand || index == 0) return;
    Shard& shard = mShards[index];
    // A channel counted before this look is watched here, or about to be, and keeps the
    // instance; one counted after it finds none and makes another.
    std::lock_guard<std::mutex> guard(shard.lock);
    if (shard.channels.load() == 0) shard.epoll.reset();
}

bool EventLoop::watch(Shard& shard, int fd, uint64_t channel) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    event.data.u64 = channel;
    std::unique_lock<std::mutex> guard(shard.lock);
    if (!shard.epoll.valid()) {
        // Made under the loop's lock, taken before the shard's. The channel is counted in the
        // shard already, so the instance made is not closed before it is added.
        guard.unlock();
        if (!openShard(mShards.indexOf(shard))) return false;
        guard.lock();
    }
    if (::epoll_ctl(shard.epoll.get(), EPOLL_CTL_ADD, fd, &event) != 0) return false;
    // Edge-triggered there too: what the reader does not read is left to the shard's threads,
    // which are told of the same edge. Should it fail, the channel waits for its shard's.
    if (mReader.valid()) ::epoll_ctl(mReader.get(), EPOLL_CTL_ADD, fd, &event);
    return true;
}

void EventLoop::unwatch(Shard& shard, int fd) {
    {
        std::lock_guard<std::mutex> guard(shard.lock);
        if (shard.epoll.valid()) ::epoll_ctl(shard.epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
    }
    if (mReader.valid()) ::epoll_ctl(mReader.get(), EPOLL_CTL_DEL, fd, nullptr);
}


namespace {

// A watched channel's events: edge-triggered, its input and the peer's end unless a caller
// reads it (the end and errors are told whatever is asked), room to write while output waits.
epoll_event channelEvents(uint64_t channel, bool input, bool output) {
    epoll_event event{};
    event.events = EPOLLET | (input ? static_cast<uint32_t>(EPOLLIN | EPOLLRDHUP) : 0u) |
                   (output ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    event.data.u64 = channel;
    return event;
}

// A watched channel's events changed, in its shard's instance. With no instance the channel is
// not watched yet, as when it is not in one.
bool modify(Shard& shard, int fd, epoll_event* event) {
    std::lock_guard<std::mutex> guard(shard.lock);
    if (!shard.epoll.valid()) {
        errno = ENOENT;
        return false;
    }
    return ::epoll_ctl(shard.epoll.get(), EPOLL_CTL_MOD, fd, event) == 0;
}

}  // namespace

bool EventLoop::watchWrites(Shard& shard, int fd, uint64_t channel, bool on, bool input) {
    epoll_event event = channelEvents(channel, input, on);
    return modify(shard, fd, &event);
}

bool EventLoop::watchReads(Shard& shard, int fd, uint64_t channel, bool on, bool output) {
    // The shard's instance only: the reader waits in its own while every thread of a shard is
    // busy, which a caller's reply wakes seldom enough not to cost two more system calls a call.
    epoll_event event = channelEvents(channel, on, output);
    return modify(shard, fd, &event);
}

bool EventLoop::watchShared(int fd, uint64_t tag, uint32_t events) {
    std::lock_guard<std::mutex> guard(mLock);
    epoll_event event{};
    event.events = events | EPOLLEXCLUSIVE;
    event.data.u64 = tag;
    for (size_t index = 0; index < mShards.count; ++index) {
        std::lock_guard<std::mutex> shardGuard(mShards[index].lock);
        if (mShards[index].epoll.valid() && ::epoll_ctl(mShards[index].epoll.get(), EPOLL_CTL_ADD, fd, &event) < 0) {
            const int error = errno;
            unwatchSharedLocked(fd);
            errno = error;
            return false;
        }
    }
    mSharedWatches.push_back({fd, tag, events});
    // The reader takes peers too, while nobody else waits; one accepts at a time whoever is told.
    event.events = events;
    if (mReader.valid()) ::epoll_ctl(mReader.get(), EPOLL_CTL_ADD, fd, &event);
    return true;
}

void EventLoop::unwatchShared(int fd) {
    std::lock_guard<std::mutex> guard(mLock);
    unwatchSharedLocked(fd);
}

void EventLoop::unwatchSharedLocked(int fd) {
    std::erase_if(mSharedWatches, [fd](const SharedWatch& shared) { return shared.fd == fd; });
    for (size_t index = 0; index < mShards.count; ++index) {
        std::lock_guard<std::mutex> shardGuard(mShards[index].lock);
        if (mShards[index].epoll.valid()) ::epoll_ctl(mShards[index].epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
    }
    if (mReader.valid()) ::epoll_ctl(mReader.get(), EPOLL_CTL_DEL, fd, nullptr);
}

void EventLoop::wakeAll() {
    if (!mWake.valid()) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(mWake.get(), &one, sizeof one);
}

}  // namespace platform
