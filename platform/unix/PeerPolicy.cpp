// Who may connect and how much each peer may make this process hold: admission, per-uid quotas
// and stalled peers.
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

void IpcProcess::accountPartialLocked(const sp<Channel>& channel) {
    const auto* listener = static_cast<const Listener*>(channel->mListener);
    if (!listener) return;
    const uid_t uid = channel->mPeer.uid;
    const size_t now = channel->mIn.size();
    if (now != channel->mAccountedPartial) {
        size_t& total = mPartialBytesByUid[uid];
        total = total - channel->mAccountedPartial + now;
        channel->mAccountedPartial = now;
        if (total == 0) mPartialBytesByUid.erase(uid);
    }
    const bool incomplete = now > 0;
    if (incomplete != channel->mIncomplete) {
        channel->mIncomplete = incomplete;
        size_t& count = mIncompleteByUid[uid];
        count = incomplete ? count + 1 : count - 1;
        if (count == 0) mIncompleteByUid.erase(uid);
    }
    if (channel->mTrusted) return;
    if (now > 0 && mPartialBytesByUid[uid] > listener->options.maxPartialBytesPerUid) {
        closeChannelLocked(channel, TOO_MANY_PEERS, "quota",
                           "its user has more than " + std::to_string(listener->options.maxPartialBytesPerUid) +
                               " bytes of partial frames buffered");
    } else if (incomplete && mIncompleteByUid[uid] > listener->options.maxIncompleteConnections) {
        closeChannelLocked(channel, TOO_MANY_PEERS, "quota",
                           "its user has more than " + std::to_string(listener->options.maxIncompleteConnections) +
                               " connections part-way through a frame");
    }
}

void IpcProcess::checkStallsLocked(Clock::time_point now) {
    if (now < mLastStallCheck + stallCheckInterval()) return;
    mLastStallCheck = now;
    std::vector<sp<Channel>> stalled;
    std::vector<std::string> reasons;
    for (const auto& [id, channel] : mChannels) {
        const Clock::rep partialSince = channel->mPartialSince;
        if (partialSince != 0 && now - Clock::time_point(Clock::duration(partialSince)) > mSettings.stallLimit) {
            stalled.push_back(channel);
            reasons.push_back("it held a partial frame for more than " +
                              std::to_string(mSettings.stallLimit.count() / 1000) + " s");
            continue;
        }
        if (channel->mWantOut) {
            std::lock_guard<std::mutex> writing(channel->mWriteLock);
            if (!channel->mOut.empty() && now - channel->mOutSince > mSettings.stallLimit) {
                stalled.push_back(channel);
                reasons.push_back("it read nothing of our frames for more than " +
                                  std::to_string(mSettings.stallLimit.count() / 1000) + " s");
            }
        }
    }
    for (size_t i = 0; i < stalled.size(); ++i) {
        closeChannelLocked(stalled[i], TIMED_OUT, stalled[i]->mInitiated ? std::string_view{} : "stalled", reasons[i]);
    }
}

void IpcProcess::acceptPeers(Listener& listener, std::unique_lock<std::mutex>& lock) {
    // Edge-triggered: the backlog is taken until it is empty.
    while (!mStopping) {
        lock.unlock();
        const int fd = ::accept4(listener.fd.get(), nullptr, nullptr, SOCK_CLOEXEC);
        const int error = errno;
        lock.lock();
        if (fd < 0) {
            if (error == EINTR || error == ECONNABORTED) continue;
            if (error == EAGAIN || error == EWOULDBLOCK) return;
            log(&listener, "accept", std::string("cannot accept a peer: ") + std::strerror(error));
            // Out of descriptors or memory: new peers wait in the backlog meanwhile.
            // The peers stay in the backlog; accepting resumes after a pause, not on an event.
            listener.paused = true;
            listener.pausedUntil = Clock::now() + kAcceptPause;
            return;
        }
        UniqueFd owned(fd);
        // Accepted while the process was stopping: the peer learns at once that nobody serves.
        if (mStopping) return;
        PeerCredentials peer;
        if (!peerCredentials(fd, &peer)) {
            log(&listener, "refused", std::string("refused a peer without credentials: ") + std::strerror(errno));
            continue;
        }
        auto turnAway = [&](status_t status, std::string_view kind, const std::string& why) {
            log(&listener, kind, "refused " + describe(peer) + ": " + why);
            // Said before closing, so the peer reports the reason rather than a lost peer.
            Frame goodbye;
            goodbye.kind = FrameKind::Goodbye;
            goodbye.status = status;
            std::string bytes;
            appendFrame(goodbye, &bytes);
            [[maybe_unused]] ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        };
        const bool trusted = peer.uid == 0 || peer.uid == ::geteuid();
        if (!listener.options.anyUser && !trusted) {
            turnAway(PERMISSION_DENIED, "refused", "another user");
            continue;
        }
        if (!trusted && mConnectionsByUid[peer.uid] >= listener.options.maxConnectionsPerUid) {
            turnAway(TOO_MANY_PEERS, "quota",
                     "its user has " + std::to_string(mConnectionsByUid[peer.uid]) + " connections already");
            continue;
        }
        sp<Channel> channel = make<Channel>(mNextChannel++, std::string(), false);
        channel->mListener = &listener;
        channel->mPeer = peer;
        channel->mPeerKnown.store(true, std::memory_order_release);
        channel->mTrusted = trusted;
        channel->mFd = std::move(owned);
        if (!watchLocked(*channel)) {
            log(&listener, "accept", std::string("cannot watch a peer: ") + std::strerror(errno));
            continue;
        }
        channel->mState = Channel::State::Connected;
        mChannels[channel->mId] = channel;
        if (!trusted) ++mConnectionsByUid[peer.uid];
    }
}


}  // namespace platform
