// The transport's part in a channel's life: connecting one to the peer it was made for (the
// channel's own part is in ChannelConnect.cpp), accepting one, and ending it, with everything
// it held given back at once and everyone who waits on it told.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include "platform/unix/EndpointAddress.h"
#include "platform/unix/UnixTransport.h"

namespace platform {

status_t UnixTransport::connect(Channel& channel, std::optional<Clock::time_point> deadline) {
    std::string refusal;
    status_t closeWith = OK;
    const status_t status = channel.connect(*this, deadline, &refusal, &closeWith);
    // Said and ended once nothing is held: a log may be anyone's, and an end runs callbacks.
    if (!refusal.empty()) log("impostor", refusal);
    if (closeWith != OK) closeChannel(sp<Channel>(&channel), closeWith, {}, {});
    return status;
}

status_t UnixTransport::connected(Channel& channel) {
    // Found by id before it is watched: an edge-triggered event that finds no channel is lost.
    mChannels.connected(sp<Channel>(&channel));
    // Watched only where threads wait in epoll; a pool that starts later watches it then.
    if (mPool && !watch(channel)) return NO_MEMORY;
    // Stopping meanwhile closed every channel it knew of, perhaps not this one yet.
    if (mStopping) return DEAD_OBJECT;
    return OK;
}

void UnixTransport::accepted(Listener& listener, UniqueFd owned, Incoming* mine) {
    const int fd = owned.get();
    PeerCredentials peer;
    if (!peerCredentials(fd, &peer)) {
        log(&listener, "refused", std::string("refused a peer without credentials: ") + std::strerror(errno));
        return;
    }
    sp<AcceptedChannel> channel = mChannels.accepted(listener);
    channel->cameFrom(peer);
    std::optional<PeerPolicy::Refusal> refusal = mPolicy.admit(peer, listener.options, channel->account());
    // A user at its count is refused only while all its connections are busy: an idle one makes room.
    if (refusal && refusal->crowded && letIdleGoFor(peer)) {
        refusal = mPolicy.admit(peer, listener.options, channel->account());
    }
    if (refusal) {
        log(&listener, refusal->kind, "refused " + describe(peer) + ": " + refusal->why);
        sendGoodbye(fd, refusal->status);
        return;
    }
    channel->admittedOn(std::move(owned));
    // Found by id before it is watched: an edge-triggered event that finds no channel is lost.
    mChannels.connected(channel);
    channel->placeIn(shardForPeer(*channel));
    // Its first request has usually come with the connect. Read here, it is served by the
    // thread that accepted it as soon as that one is done accepting, instead of waiting for a
    // thread of its shard, which may be busy or off its processor. Read before it is watched,
    // so that its shard is not woken for what was read already: adding it to epoll tells of
    // whatever is left.
    if (mine && !mine->channel) {
        channel->readReady(*this, mine);
        if (channel->isDead()) return;  // the peer went, or was cut off, at once
    }
    if (!watch(*channel)) {
        log(&listener, "accept", std::string("cannot watch a peer: ") + std::strerror(errno));
        closeChannel(channel, NO_MEMORY, {}, {});
        return;
    }
    // Ended by another thread while it was not yet watched: its unwatch found nothing to undo.
    if (channel->isDead()) {
        unwatch(*channel);
        return;
    }
    // A connection that never sends a whole frame is let go when this passes; one that sent it
    // already needs no timer for it.
    if (const auto due = channel->firstFrameDue(mSettings.stallLimit)) armHousekeeping(*due);
    if (mStopping) closeChannel(channel, DEAD_OBJECT, {}, {});
}

namespace {

// The processors this process may run on, as it was started (taskset, a container's share).
size_t processorsToRunOn() noexcept {
    static const size_t count = [] {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (::sched_getaffinity(0, sizeof set, &set) != 0) return size_t{1};
        return static_cast<size_t>(std::max(CPU_COUNT(&set), 1));
    }();
    return count;
}

}  // namespace

size_t UnixTransport::shardForPeer(const Channel& channel) noexcept {
    // Where its id says, when a thread waits there now, or it has none yet (which it then
    // gets), or it is where the accepting thread goes back to wait: peers that come one after
    // another are spread over every shard in turn, and a shard's one thread (where handlers
    // never wait) serves no more of them than it must. Else where a thread waits for events
    // now and has no channel yet; else, while fewer threads have started than there are
    // processors to run them, one that has no thread yet; else where a thread waits, the
    // fewest channels first; else one with no thread yet; else where the accepting thread goes
    // back to wait once it is done; else where its id says. More threads than processors
    // would only take turns on them.
    Shards& shards = mEvents.shards();
    const size_t first = channel.id() % shards.count;
    if (shards[first].epollers.load(std::memory_order_relaxed) > 0 || !mHandlers->hasThread(first) ||
        mHandlers->shardOfThread() == first) {
        return first;
    }
    size_t best = SIZE_MAX, fewest = SIZE_MAX, unstarted = SIZE_MAX, started = 0;
    for (size_t step = 0; step < shards.count; ++step) {
        const size_t index = (first + step) % shards.count;
        const size_t channels = shards[index].channels.load(std::memory_order_relaxed);
        const bool hasThread = mHandlers->hasThread(index);
        if (hasThread) ++started;
        if (shards[index].epollers.load(std::memory_order_relaxed) > 0 && channels < fewest) {
            best = index;
            fewest = channels;
        } else if (unstarted == SIZE_MAX && !hasThread) {
            unstarted = index;
        }
    }
    if (best != SIZE_MAX && fewest == 0) return best;
    if (unstarted != SIZE_MAX && started < processorsToRunOn()) return unstarted;
    if (best != SIZE_MAX) return best;
    if (unstarted != SIZE_MAX) return unstarted;
    const size_t own = mHandlers->shardOfThread();
    return own < shards.count ? own : first;
}

bool UnixTransport::letIdleGoFor(const PeerCredentials& newcomer) {
    // A forked child's books are its parent's, whose channels it let go without giving back.
    if (mForkedAway.load(std::memory_order_acquire)) return false;
    for (uint64_t id : mPolicy.idleFirst(newcomer.uid)) {
        const sp<Channel> channel = mChannels.byId(id);
        AcceptedChannel* accepted = channel ? channel->asAccepted() : nullptr;
        if (!accepted || mEngine.calls().waitsOn(accepted)) continue;
        const auto& keeps = accepted->options().keepsConnection;
        if (keeps && keeps(id)) continue;
        if (!accepted->holdIfQuiet()) continue;
        // Held, nothing of it is read while it ends; a request that came meanwhile is the
        // peer's to send again, told by the goodbye that it was let go for room.
        closeChannel(channel, TOO_MANY_PEERS, "evicted",
                     "it was the longest idle of its user's connections, let go to make room for " + describe(newcomer));
        channel->letGo(*this, nullptr);
        return true;
    }
    return false;
}

void UnixTransport::closeChannel(const sp<Channel>& channel, status_t status, std::string_view kind,
                              const std::string& why) {
    Channel::Ending ending = channel->close(status);
    if (!ending.closed) return;
    if (ending.wasConnected) {
        if (mPool) unwatch(*channel);
        if (!mDestroying) channel->shutdownSocket();
    }
    mChannels.remove(channel);
    mEngine.calls().failChannel(channel.get(), status);
    if (AcceptedChannel* accepted = channel->asAccepted()) {
        mPolicy.release(accepted->account());
        if (!kind.empty()) log(accepted->listener(), kind, "closed the connection of " + describe(channel->peer()) + ": " + why);
    }
    channel->dropOutput();
    auto run = [this](const std::function<void()>& callback) {
        try {
            callback();
        } catch (...) {
            log("callback", "a disconnect callback failed");
        }
    };
    for (const auto& watcher : ending.watchers) run(watcher);
    // Told once the peer's requests in flight are done (answered() tells it otherwise).
    if (channel->mInflight.load(std::memory_order_acquire) == 0) disconnected(channel);
}

void UnixTransport::disconnected(const sp<Connection>& connection) {
    Channel* channel = &asChannel(*connection);
    const Listener* listener = channel->listener();
    if (!listener || !listener->options.onDisconnect || !channel->endToldNow()) return;
    try {
        listener->options.onDisconnect(channel->id());
    } catch (...) {
        log("callback", "a disconnect callback failed");
    }
}

status_t UnixTransport::sendBytes(const sp<Connection>& connection, std::string& bytes) {
    return send(asChannel(connection), bytes);
}

void UnixTransport::closeConnection(const sp<Connection>& connection, status_t status, std::string_view kind,
                                 const std::string& why) {
    closeChannel(asChannel(connection), status, kind, why);
}

void UnixTransport::logAbout(const Connection& connection, std::string_view kind, const std::string& line) {
    log(asChannel(connection).listener(), kind, line);
}

void UnixTransport::refused(const Connection& connection, const std::string& line) {
    // Told to whoever accepted the peer; a peer this side called is only answered.
    if (const Listener* listener = asChannel(connection).listener()) log(listener, "refused", line);
}

void UnixTransport::announced(const sp<Connection>& connection, std::string address) {
    // Only a peer that came to us says where it serves: one this side called is where it was called.
    AcceptedChannel* accepted = asChannel(*connection).asAccepted();
    if (!accepted) return;
    // Believed only when the address was made for the peer's own process: then our calls to
    // that address use this channel, and the registry takes its references for its own. A peer
    // that got the pid of a dead process of its own user would otherwise draw the calls meant for
    // that one. The start time is checked where /proc shows the peer; where it hides other users'
    // processes (as the registry's unit has it) their pid and uid are all there is to check.
    const std::optional<ProcessIdentity> process = endpointIdentity(address);
    const PeerCredentials& peer = connection->peer();
    if (!process || address == ownAddress() || process->pid != static_cast<uint32_t>(peer.pid) ||
        process->uid != static_cast<uint32_t>(peer.uid)) {
        return;
    }
    uint64_t startTime = 0;
    if (processStartTime(peer.pid, &startTime) && startTime != process->startTime) return;
    sp<Channel> channel = asChannel(connection);
    if (!accepted->announce(std::move(address))) return;
    mChannels.announced(channel);
}

}  // namespace platform
