// A channel's life: connecting one to the peer it was made for, and ending it, with everything
// it held given back at once and everyone who waits on it told.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "platform/unix/UnixTransport.h"

namespace platform {

// An endpoint's address names the process it was made for. Once that process is gone any other
// may bind the name: whoever answers there now is not the object's server, and is never handed a
// call meant for it.
bool InitiatedChannel::answeredByImpostor(const PeerCredentials& peer) const {
    const uint32_t expected = endpointPid(mAddress);
    return expected != 0 && static_cast<uint32_t>(peer.pid) != expected;
}

status_t UnixTransport::connect(Channel& channel, std::optional<Clock::time_point> deadline) {
    if (channel.isConnected()) return OK;
    {
        std::unique_lock<std::mutex> guard(channel.mLock);
        // One thread connects at a time; the others wait for what it found, holding nothing.
        channel.mConnectDone.wait(guard, [&] { return !channel.mConnecting; });
        if (mStopping) return DEAD_OBJECT;
        if (channel.isConnected()) return OK;
        if (channel.isDead()) return channel.mDeadStatus;
        channel.mConnecting = true;
    }
    std::string refusal;
    status_t closeWith = OK;
    const status_t status = connectNow(channel, deadline, &refusal, &closeWith);
    {
        std::lock_guard<std::mutex> guard(channel.mLock);
        channel.mConnecting = false;
    }
    channel.mConnectDone.notify_all();
    // Said and ended once nothing is held: a log may be anyone's, and an end runs callbacks.
    if (!refusal.empty()) log("impostor", refusal);
    if (closeWith != OK) closeChannel(sp<Channel>(&channel), closeWith, {}, {});
    return status;
}

status_t UnixTransport::connectNow(Channel& channel, std::optional<Clock::time_point> deadline, std::string* refusal,
                                   status_t* closeWith) {
    // Only a channel this side made is ever connected here: one a peer opened is connected when
    // it is made.
    InitiatedChannel* initiated = channel.asInitiated();
    if (!initiated) return DEAD_OBJECT;
    int64_t timeoutMs = 0;
    if (deadline) {
        timeoutMs = millisecondsUntil(*deadline, Clock::now());
        if (timeoutMs == 0) return TIMED_OUT;
    }
    UniqueFd fd = connectUnix(initiated->address(), timeoutMs);
    if (!fd.valid()) {
        // A full backlog nobody takes from (a stopped peer) is a timeout; anything else means
        // nobody serves there.
        return errno == EAGAIN || errno == ETIMEDOUT ? TIMED_OUT : DEAD_OBJECT;
    }
    PeerCredentials peer;
    if (!peerCredentials(fd.get(), &peer)) return DEAD_OBJECT;
    if (initiated->answeredByImpostor(peer)) {
        // Said where the process keeps a log of its own; a plain client's standard error is its
        // user's, and its call fails as any call to a gone object does.
        if (mSettings.log || mPool) {
            *refusal = "refused to call " + initiated->address() + ": it is served by " + describe(peer) +
                       ", not by the process it was made for";
        }
        return DEAD_OBJECT;
    }
    if (timeoutMs > 0) {
        // Bounds the plain blocking read that a caller waits in by what is left of this call's
        // deadline up to halfway, where it pings its peer (Transact.cpp); set again for a later
        // call that has more or less left, or none.
        const int64_t readMs = std::max<int64_t>(1, timeoutMs - timeoutMs / 2);
        timeval limit{static_cast<time_t>(readMs / 1000), static_cast<suseconds_t>((readMs % 1000) * 1000)};
        if (::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0) {
            channel.mReceiveTimeoutMs = readMs;
        }
    }
    channel.mPeer = peer;
    channel.mFd = std::move(fd);
    {
        std::lock_guard<std::mutex> guard(channel.mLock);
        if (mStopping || channel.isDead()) return DEAD_OBJECT;
        channel.mState.store(Channel::State::Connected, std::memory_order_release);
    }
    // Found by id before it is watched: an edge-triggered event that finds no channel is lost.
    mChannels.connected(sp<Channel>(&channel));
    // Watched only where threads wait in epoll; a pool that starts later watches it then.
    if (mPool && !watch(channel)) {
        *closeWith = NO_MEMORY;
        return NO_MEMORY;
    }
    // Stopping meanwhile closed every channel it knew of, perhaps not this one yet.
    if (mStopping) {
        *closeWith = DEAD_OBJECT;
        return DEAD_OBJECT;
    }
    return OK;
}

void UnixTransport::accepted(Listener& listener, UniqueFd owned) {
    const int fd = owned.get();
    PeerCredentials peer;
    if (!peerCredentials(fd, &peer)) {
        log(&listener, "refused", std::string("refused a peer without credentials: ") + std::strerror(errno));
        return;
    }
    sp<AcceptedChannel> channel = mChannels.accepted(listener);
    channel->mPeer = peer;
    if (auto refusal = mPolicy.admit(peer, listener.options, channel->account())) {
        log(&listener, refusal->kind, "refused " + describe(peer) + ": " + refusal->why);
        sendGoodbye(fd, refusal->status);
        return;
    }
    channel->mFd = std::move(owned);
    channel->mState.store(Channel::State::Connected, std::memory_order_release);
    // Found by id before it is watched: an edge-triggered event that finds no channel is lost.
    mChannels.connected(channel);
    if (!watch(*channel)) {
        log(&listener, "accept", std::string("cannot watch a peer: ") + std::strerror(errno));
        closeChannel(channel, NO_MEMORY, {}, {});
        return;
    }
    // A connection that never sends a whole frame is let go when this passes.
    armHousekeeping(channel->firstFrameDeadline(mSettings.stallLimit));
    if (mStopping) closeChannel(channel, DEAD_OBJECT, {}, {});
}

void UnixTransport::closeChannel(const sp<Channel>& channel, status_t status, std::string_view kind,
                              const std::string& why) {
    Channel::Ending ending = channel->close(status);
    if (!ending.closed) return;
    if (ending.wasConnected) {
        if (mPool) unwatch(*channel);
        // Wakes whoever blocks in a read of it; the descriptor itself closes with the last
        // reference, so its number is never reused under someone's feet.
        if (!mDestroying) ::shutdown(channel->mFd.get(), SHUT_RDWR);
    }
    mChannels.remove(channel);
    mEngine.calls().failChannel(channel.get(), status);
    if (AcceptedChannel* accepted = channel->asAccepted()) {
        mPolicy.release(accepted->account());
        if (!kind.empty()) log(accepted->listener(), kind, "closed the connection of " + describe(channel->mPeer) + ": " + why);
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
    if (!listener || !listener->options.onDisconnect || channel->mToldEnd.exchange(true)) return;
    try {
        listener->options.onDisconnect(channel->mId);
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
    // Believed only when the address was made for the peer's own pid: then our calls to that
    // address use this channel, and the registry takes its references for its own.
    if (!isEndpointAddress(address) || address == mEndpointAddress ||
        endpointPid(address) != static_cast<uint32_t>(connection->peer().pid)) {
        return;
    }
    sp<Channel> channel = asChannel(connection);
    {
        std::lock_guard<std::mutex> guard(channel->mLock);
        if (!accepted->announce(std::move(address))) return;
    }
    mChannels.announced(channel);
}

}  // namespace platform
