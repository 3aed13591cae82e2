// The event loop of a process that serves: its epoll instances (shards), each over its own
// channels and over every listener, where the pool's threads wait (the pool adds its own
// descriptors); the wake descriptor; and the one timer of its deadlines (Deadlines.h), armed only
// for a real one.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "platform/unix/UnixTransport.h"

namespace platform {

void UnixTransport::startEventsLocked(AfterListening* after) {
    // Made only once something is served: a client that serves nothing never needs them.
    if (mWake.valid()) return;
    size_t shards = std::clamp<size_t>(mSettings.maxThreads / mHandlers->waitersPerShard(), 1, kMaxShards);
    // A descriptor a shard, and one more where threads move between them: a process allowed
    // few keeps nearly all of them for its peers, spending at most a sixteenth of its limit on
    // shards.
    const size_t each = 1 + mHandlers->descriptorsPerShard();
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
        // The timer is every shard's, and wakes one thread of one shard, not one of each:
        // EPOLLEXCLUSIVE.
        added = added && shard.epoll.valid() && addToEpoll(shard.epoll.get(), mWake, EPOLLIN, kWakeTag) &&
                addToEpoll(shard.epoll.get(), mDeadlines.timer(), EPOLLIN | EPOLLET | EPOLLEXCLUSIVE, kTimerTag) &&
                mHandlers->addSignals(index);
    }
    if (!added) after->lines.push_back(std::string("cannot watch the event descriptors: ") + std::strerror(errno));
}

// Edge-triggered: an event says something changed, and whoever takes it reads until the socket
// is dry; so any number of threads may wait in epoll at once without a second reader.
bool UnixTransport::watch(Channel& channel) {
    Shard& shard = shardOf(channel);
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    event.data.u64 = channel.mId;
    if (::epoll_ctl(shard.epoll.get(), EPOLL_CTL_ADD, channel.mFd.get(), &event) < 0) {
        // Watched already, by the pool that started while it connected.
        return errno == EEXIST;
    }
    if (!channel.mWatched.exchange(true)) shard.channels.fetch_add(1);
    if (mHandlers->watched(mShards.indexOf(shard))) return true;
    // Nobody would ever read it.
    unwatch(channel);
    return false;
}

void UnixTransport::unwatch(Channel& channel) {
    Shard& shard = shardOf(channel);
    ::epoll_ctl(shard.epoll.get(), EPOLL_CTL_DEL, channel.mFd.get(), nullptr);
    if (channel.mWatched.exchange(false)) shard.channels.fetch_sub(1);
}

bool UnixTransport::watchShared(int fd, uint64_t tag, uint32_t events) {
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
    return true;
}

void UnixTransport::unwatchShared(int fd) {
    for (size_t index = 0; index < mShards.count; ++index) ::epoll_ctl(mShards[index].epoll.get(), EPOLL_CTL_DEL, fd, nullptr);
}

void UnixTransport::handleEvent(uint64_t tag, uint32_t events, Incoming* mine) {
    if (tag == kWakeTag) return;
    if (tag == kTimerTag) {
        const Deadlines::Due due = mDeadlines.take(Clock::now());
        if (due[Deadlines::Starvation]) mHandlers->starvationDue();
        if (due[Deadlines::Housekeeping]) housekeep();
        return;
    }
    if (tag & kListenerTag) {
        mAcceptor.listenerEvent(tag);
        return;
    }
    sp<Channel> channel = mChannels.byId(tag);
    if (!channel) return;
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) channel->mPeerClosed.store(true, std::memory_order_release);
    if (events & EPOLLOUT) channel->flush(*this);
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) channel->readReady(*this, mine);
}

void UnixTransport::armHousekeeping(Clock::time_point when) { mDeadlines.arm(Deadlines::Housekeeping, when); }

void UnixTransport::housekeep() {
    const Clock::time_point now = Clock::now();
    const auto limit = mSettings.stallLimit;
    const std::string seconds = std::to_string(limit.count() / 1000) + " s";
    Clock::time_point next = Clock::time_point::max();
    struct Stalled {
        sp<Channel> channel;
        const char* kind;
        std::string why;
    };
    std::vector<Stalled> stalled;
    for (const sp<Channel>& channel : mChannels.all()) {
        if (!channel->isConnected()) continue;
        const Clock::rep partial = channel->mPartialSince.load(std::memory_order_relaxed);
        if (partial != 0) {
            const Clock::time_point due = Clock::time_point(Clock::duration(partial)) + limit;
            if (now >= due) {
                stalled.push_back({channel, "stalled", "it held a partial frame for more than " + seconds});
                continue;
            }
            next = std::min(next, due);
        }
        if (const std::optional<Clock::time_point> due = channel->firstFrameDue(limit)) {
            if (now >= *due) {
                stalled.push_back({channel, "stalled", "it sent no whole frame in its first " + seconds});
                continue;
            }
            next = std::min(next, *due);
        }
        if (channel->mOutWaiting.load(std::memory_order_acquire)) {
            std::lock_guard<std::mutex> writing(channel->mWriteLock);
            if (!channel->mOut.empty()) {
                const Clock::time_point due = channel->mOutProgressAt + limit;
                if (now >= due) {
                    stalled.push_back({channel, "stalled",
                                       "it read less than " + std::to_string(kStallProgressBytes / 1024) +
                                           " KiB of our frames in " + seconds});
                    continue;
                }
                next = std::min(next, due);
            }
        }
    }
    for (Stalled& peer : stalled) {
        closeChannel(peer.channel, TIMED_OUT, peer.kind, peer.why);
    }
    mAcceptor.resumePaused(now, &next);
    if (next != Clock::time_point::max()) armHousekeeping(next);
}

}  // namespace platform
