// The channels of a process by id and by peer address: making, connecting and ending them, and
// who watches their end.
#include "platform/unix/IpcProcess.h"
#include "platform/unix/IpcProcessParts.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

#include "platform/base/TextOutput.h"
#include "platform/ipc/Parcel.h"
#include "platform/unix/RemoteObject.h"


namespace platform {

// ---- channels ------------------------------------------------------------------------------

sp<Channel> IpcProcess::channelFor(const std::string& address) {
    std::lock_guard<std::mutex> guard(mLock);
    auto found = mByAddress.find(address);
    if (found != mByAddress.end() && found->second->mState != Channel::State::Dead) return found->second;
    // Channels that nothing here needs any more are let go, so a long-lived process does not
    // gather one for every peer it ever heard of. A channel that carried our objects out stays:
    // the peer may hold them (the registry holds our names).
    if (mByAddress.size() >= mPruneAt) {
        for (auto it = mByAddress.begin(); it != mByAddress.end();) {
            const sp<Channel>& channel = it->second;
            const int32_t held = 1 + (mChannels.count(channel->mId) ? 1 : 0);
            if (channel->mInitiated && !channel->mPinned && channel->mWatchers.empty() &&
                channel->strongCount() == held) {
                sp<Channel> unused = channel;
                it = mByAddress.erase(it);
                closeChannelLocked(unused, DEAD_OBJECT, {}, {});
            } else {
                ++it;
            }
        }
        mPruneAt = std::max<size_t>(64, 2 * mByAddress.size());
    }
    sp<Channel> channel = make<Channel>(mNextChannel++, address, true);
    mByAddress[address] = channel;
    return channel;
}

sp<IBinder> IpcProcess::remoteObject(const std::string& address, uint64_t id) {
    return make<RemoteObject>(sp<IpcProcess>(this), channelFor(address), id);
}

status_t IpcProcess::connect(Channel& channel, Clock::time_point deadline) {
    std::lock_guard<std::mutex> connecting(channel.mConnectLock);
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (mStopping) return DEAD_OBJECT;
        if (channel.mState == Channel::State::Connected) return OK;
        if (channel.mState == Channel::State::Dead) return channel.mDeadStatus;
    }
    int64_t timeoutMs = 0;
    if (mSettings.timeout.count() > 0) {
        timeoutMs = millisecondsUntil(deadline, Clock::now());
        if (timeoutMs == 0) return TIMED_OUT;
    }
    UniqueFd fd = connectUnix(channel.mAddress, timeoutMs);
    if (!fd.valid()) {
        // A full backlog nobody takes from (a stopped peer) is a timeout; anything else means
        // nobody serves there.
        return errno == EAGAIN || errno == ETIMEDOUT ? TIMED_OUT : DEAD_OBJECT;
    }
    if (timeoutMs > 0) {
        // Bounds the plain blocking read that a process serving nothing waits in.
        const auto whole = mSettings.timeout.count();
        timeval limit{static_cast<time_t>(whole / 1000), static_cast<suseconds_t>((whole % 1000) * 1000)};
        ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    std::lock_guard<std::mutex> guard(mLock);
    if (mStopping) return DEAD_OBJECT;
    channel.mFd = std::move(fd);
    if (!watchLocked(channel)) return NO_MEMORY;
    channel.mState = Channel::State::Connected;
    mChannels[channel.mId] = sp<Channel>(&channel);
    return OK;
}


void IpcProcess::closeChannelLocked(const sp<Channel>& channel, status_t status, std::string_view kind,
                                    const std::string& why) {
    if (channel->mState == Channel::State::Dead) return;
    const bool wasConnected = channel->mState == Channel::State::Connected;
    channel->mState = Channel::State::Dead;
    channel->mDeadStatus = status;
    const auto* listener = static_cast<const Listener*>(channel->mListener);
    if (wasConnected && !mQuietClose) {
        ::epoll_ctl(mEpoll.get(), EPOLL_CTL_DEL, channel->mFd.get(), nullptr);
        // Wakes anyone inside a call on it; the descriptor itself closes with the last reference,
        // so its number is never reused under someone's feet.
        ::shutdown(channel->mFd.get(), SHUT_RDWR);
    }
    mChannels.erase(channel->mId);
    if (auto it = mByAddress.find(channel->mAddress); it != mByAddress.end() && it->second == channel) {
        mByAddress.erase(it);
    }
    for (auto& [id, waiter] : mCalls) {
        if (waiter->channel == channel.get() && !waiter->done) {
            waiter->done = true;
            waiter->status = status;
            waiter->cv.notify_one();
        }
    }
    if (listener) {
        const uid_t uid = channel->mPeer.uid;
        if (!channel->mTrusted) {
            if (auto it = mConnectionsByUid.find(uid); it != mConnectionsByUid.end() && --it->second == 0) {
                mConnectionsByUid.erase(it);
            }
        }
        if (channel->mAccountedPartial) {
            if (auto it = mPartialBytesByUid.find(uid); it != mPartialBytesByUid.end()) {
                it->second -= std::min(it->second, channel->mAccountedPartial);
                if (it->second == 0) mPartialBytesByUid.erase(it);
            }
            channel->mAccountedPartial = 0;
        }
        if (channel->mIncomplete) {
            if (auto it = mIncompleteByUid.find(uid); it != mIncompleteByUid.end() && --it->second == 0) {
                mIncompleteByUid.erase(it);
            }
            channel->mIncomplete = false;
        }
        if (!kind.empty()) {
            log(listener, kind, "closed the connection of " + describe(channel->mPeer) + ": " + why);
        }
        if (listener->options.onDisconnect) {
            mCallbacks.push_back([callback = listener->options.onDisconnect, id = channel->mId] { callback(id); });
        }
    }
    for (auto& watcher : channel->mWatchers) mCallbacks.push_back(std::move(watcher));
    channel->mWatchers.clear();
}

void IpcProcess::runPendingCallbacks(std::unique_lock<std::mutex>& lock) {
    while (!mCallbacks.empty()) {
        std::vector<std::function<void()>> callbacks;
        callbacks.swap(mCallbacks);
        lock.unlock();
        for (auto& callback : callbacks) {
            try {
                callback();
            } catch (...) {
                log("callback", "a disconnect callback failed");
            }
        }
        callbacks.clear();
        lock.lock();
    }
}


sp<Channel> IpcProcess::channelOf(const RemoteObject& remote) {
    std::lock_guard<std::mutex> guard(mLock);
    return remote.mChannel;
}


std::optional<uid_t> IpcProcess::serverUid(const sp<IBinder>& object) {
    if (!object) return std::nullopt;
    if (object->localObject()) return ::geteuid();
    RemoteObject* remote = object->remoteObject();
    if (!remote || remote->process().get() != this) return std::nullopt;
    sp<Channel> channel = remote->channel();
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (channel->mState == Channel::State::Dead) return std::nullopt;
    }
    // The socket knows who listens on it; a peer that does not answer soon is nobody's.
    const auto limit = std::chrono::milliseconds(1000);
    const auto wait = mSettings.timeout.count() > 0 ? std::min(mSettings.timeout, limit) : limit;
    if (connect(*channel, Clock::now() + wait) != OK) return std::nullopt;
    const PeerCredentials peer = peerOf(*channel);
    if (peer.pid == -1) return std::nullopt;
    return peer.uid;
}

void IpcProcess::watchChannel(const sp<IBinder>& object, std::function<void()> watcher) {
    RemoteObject* remote = object ? object->remoteObject() : nullptr;
    if (!remote) return;
    sp<Channel> channel = remote->channel();
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (channel->mState != Channel::State::Dead && !mStopping) {
            channel->mWatchers.push_back(std::move(watcher));
            return;
        }
    }
    watcher();
}


}  // namespace platform
