// What the transport does with each event of its event loop (EventLoop.h): a channel's, a
// listener's, the timer's (the pool's starvation, and housekeeping: Housekeeping.h).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/unix/UnixTransport.h"

namespace platform {

void UnixTransport::startEventsLocked(AfterListening* after) {
    if (mEvents.isOpen()) return;
    if (!mEvents.open(mSettings.maxThreads, *mHandlers)) {
        after->lines.push_back(std::string("cannot watch the event descriptors: ") + std::strerror(errno));
    }
}

bool UnixTransport::watch(Channel& channel) {
    Shard& shard = shardOf(channel);
    // Counted before it is watched: a peer that hangs up at once may be closed by another
    // thread before this one goes on, and that one counts it out only if it was counted in.
    const bool counted = !channel.setWatched(true);
    if (counted) shard.channels.fetch_add(1);
    if (!mEvents.watch(shard, channel.socket(), channel.id())) {
        // Watched already, by the pool that started while it connected.
        if (errno == EEXIST) return true;
        const int error = errno;
        if (counted) unwatch(channel);
        errno = error;
        return false;
    }
    if (mHandlers->watched(mEvents.shards().indexOf(shard))) return true;
    // Nobody would ever read it.
    unwatch(channel);
    return false;
}

void UnixTransport::unwatch(Channel& channel) {
    Shard& shard = shardOf(channel);
    mEvents.unwatch(shard, channel.socket());
    if (channel.setWatched(false) && shard.channels.fetch_sub(1) == 1) {
        mHandlers->unwatched(mEvents.shards().indexOf(shard));
    }
}

void UnixTransport::handleEvent(uint64_t tag, uint32_t events, Incoming* mine) {
    if (tag == kWakeTag) return;
    if (tag == kTimerTag) {
        const Deadlines::Due due = mEvents.deadlines().take(Clock::now());
        if (due[Deadlines::Starvation]) mHandlers->starvationDue();
        if (due[Deadlines::Housekeeping]) mHousekeeping.run(Clock::now());
        return;
    }
    if (tag & kListenerTag) {
        mAcceptor.listenerEvent(tag, mine);
        return;
    }
    sp<Channel> channel = mChannels.byId(tag);
    if (!channel) return;
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) channel->peerClosed();
    if (events & EPOLLOUT) channel->flush(*this);
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) channel->readReady(*this, mine);
}

bool UnixTransport::readWhileBusy() {
    if (mEvents.reader() < 0) return false;
    epoll_event events[16];
    // Bounded, so that it sees when every shard has somebody again (nobody tells it) and, once
    // unwanted, is given back rather than kept in here by the next event of any channel.
    const int count = ::epoll_wait(mEvents.reader(), events, 16, static_cast<int>(kSurplusThreadLinger.count()));
    if (count < 0) return errno == EINTR;
    for (int index = 0; index < count; ++index) {
        const uint64_t tag = events[index].data.u64;
        if (tag == kWakeTag) return true;
        if (tag & kListenerTag) {
            mAcceptor.listenerEvent(tag, nullptr);
            continue;
        }
        sp<Channel> channel = mChannels.byId(tag);
        // A shard with somebody waiting in it is told of the same edge, and reads it there.
        if (!channel || shardOf(*channel).epollers.load() > 0) continue;
        const uint32_t what = events[index].events;
        if (what & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) channel->peerClosed();
        // Read for the pool, which serves what comes: nothing is served here.
        channel->readReady(*this, nullptr);
    }
    return true;
}

}  // namespace platform
