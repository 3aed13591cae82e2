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
    // Level-triggered: the wake ends every wait at shutdown.
    mWake.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    bool added = mDeadlines.open();
    for (size_t index = 0; index < mShards.count; ++index) {
        Shard& shard = mShards[index];
        shard.epoll.reset(::epoll_create1(EPOLL_CLOEXEC));
        // The pool's first, whatever fails: it makes what it keeps of each shard with them.
        const bool signals = pool.addSignals(index);
        // The timer is every shard's, and wakes one thread of one shard, not one of each:
        // EPOLLEXCLUSIVE.
        added = added && signals && shard.epoll.valid() && addToEpoll(shard.epoll.get(), mWake, EPOLLIN, kWakeTag) &&
                addToEpoll(shard.epoll.get(), mDeadlines.timer(), EPOLLIN | EPOLLET | EPOLLEXCLUSIVE, kTimerTag);
    }
    if (pool.readsWhenBusy()) {
        mReader.reset(::epoll_create1(EPOLL_CLOEXEC));
        added = added && mReader.valid() && addToEpoll(mReader.get(), mWake, EPOLLIN, kWakeTag);
    }
    return added;
}

bool EventLoop::watch(Shard& shard, int fd, uint64_t channel) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    event.data.u64 = channel;
    if (::epoll_ctl(shard.epoll.get(), EPOLL_CTL_ADD, fd, &event) != 0) return false;
    // Edge-triggered there too: what the reader does not read is left to the shard's threads,
    // which are told of the same edge. Should it fail, the channel waits for its shard's.
    if (mReader.valid()) ::epoll_ctl(mReader.get(), EPOLL_CTL_ADD, fd, &event);
    return true;
}

void EventLoop::unwatch(Shard& shard, int fd) {
    ::epoll_ctl(shard.epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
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

}  // namespace

bool EventLoop::watchWrites(Shard& shard, int fd, uint64_t channel, bool on, bool input) {
    epoll_event event = channelEvents(channel, input, on);
    return ::epoll_ctl(shard.epoll.get(), EPOLL_CTL_MOD, fd, &event) == 0;
}

bool EventLoop::watchReads(Shard& shard, int fd, uint64_t channel, bool on, bool output) {
    // The shard's instance only: the reader waits in its own while every thread of a shard is
    // busy, which a caller's reply wakes seldom enough not to cost two more system calls a call.
    epoll_event event = channelEvents(channel, on, output);
    return ::epoll_ctl(shard.epoll.get(), EPOLL_CTL_MOD, fd, &event) == 0;
}

bool EventLoop::watchShared(int fd, uint64_t tag, uint32_t events) {
    epoll_event event{};
    event.events = events | EPOLLEXCLUSIVE;
    event.data.u64 = tag;
    for (size_t index = 0; index < mShards.count; ++index) {
        if (::epoll_ctl(mShards[index].epoll.get(), EPOLL_CTL_ADD, fd, &event) < 0) {
            const int error = errno;
            unwatchShared(fd);
            errno = error;
            return false;
        }
    }
    // The reader takes peers too, while nobody else waits; one accepts at a time whoever is told.
    event.events = events;
    if (mReader.valid()) ::epoll_ctl(mReader.get(), EPOLL_CTL_ADD, fd, &event);
    return true;
}

void EventLoop::unwatchShared(int fd) {
    for (size_t index = 0; index < mShards.count; ++index) ::epoll_ctl(mShards[index].epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
    if (mReader.valid()) ::epoll_ctl(mReader.get(), EPOLL_CTL_DEL, fd, nullptr);
}

void EventLoop::wakeAll() {
    if (!mWake.valid()) return;
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(mWake.get(), &one, sizeof one);
}

}  // namespace platform
