// What the transport does with each event of its event loop (EventLoop.h): a channel's, a
// listener's, the timer's; and the housekeeping its deadline stands for.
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
    // Watched already, by the pool that started while it connected.
    if (!mEvents.watch(shard, channel.socket(), channel.id())) return errno == EEXIST;
    if (!channel.setWatched(true)) shard.channels.fetch_add(1);
    if (mHandlers->watched(mEvents.shards().indexOf(shard))) return true;
    // Nobody would ever read it.
    unwatch(channel);
    return false;
}

void UnixTransport::unwatch(Channel& channel) {
    Shard& shard = shardOf(channel);
    mEvents.unwatch(shard, channel.socket());
    if (channel.setWatched(false)) shard.channels.fetch_sub(1);
}

void UnixTransport::handleEvent(uint64_t tag, uint32_t events, Incoming* mine) {
    if (tag == kWakeTag) return;
    if (tag == kTimerTag) {
        const Deadlines::Due due = mEvents.deadlines().take(Clock::now());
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
    if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) channel->peerClosed();
    if (events & EPOLLOUT) channel->flush(*this);
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) channel->readReady(*this, mine);
}

void UnixTransport::armHousekeeping(Clock::time_point when) { mEvents.deadlines().arm(Deadlines::Housekeeping, when); }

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
        if (const std::optional<Clock::time_point> due = channel->partialDue(limit)) {
            if (now >= *due) {
                stalled.push_back({channel, "stalled", "it held a partial frame for more than " + seconds});
                continue;
            }
            next = std::min(next, *due);
        }
        if (const std::optional<Clock::time_point> due = channel->firstFrameDue(limit)) {
            if (now >= *due) {
                stalled.push_back({channel, "stalled", "it sent no whole frame in its first " + seconds});
                continue;
            }
            next = std::min(next, *due);
        }
        if (const std::optional<Clock::time_point> due = channel->outputDue(limit)) {
            if (now >= *due) {
                stalled.push_back({channel, "stalled",
                                   "it read less than " + std::to_string(kStallProgressBytes / 1024) +
                                       " KiB of our frames in " + seconds});
                continue;
            }
            next = std::min(next, *due);
        }
    }
    for (Stalled& peer : stalled) {
        closeChannel(peer.channel, TIMED_OUT, peer.kind, peer.why);
    }
    mAcceptor.resumePaused(now, &next);
    if (next != Clock::time_point::max()) armHousekeeping(next);
}

}  // namespace platform
