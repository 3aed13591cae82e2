#include "platform/unix/PeerPolicy.h"

#include <algorithm>
#include <unistd.h>

namespace platform {

namespace {

void give(std::unordered_map<uid_t, size_t>& counts, uid_t uid, size_t amount) {
    auto it = counts.find(uid);
    if (it == counts.end()) return;
    it->second -= std::min(it->second, amount);
    if (it->second == 0) counts.erase(it);
}

}  // namespace

std::optional<PeerPolicy::Refusal> PeerPolicy::admit(Channel& channel, const ServerOptions& options) {
    const uid_t uid = channel.mPeer.uid;
    channel.mTrusted = uid == 0 || uid == ::geteuid();
    if (!options.anyUser && !channel.mTrusted) return Refusal{PERMISSION_DENIED, "refused", "another user"};
    if (channel.mTrusted) return std::nullopt;
    std::lock_guard<std::mutex> guard(mLock);
    size_t& count = mConnections[uid];
    if (count >= options.maxConnectionsPerUid) {
        const size_t held = count;
        if (count == 0) mConnections.erase(uid);
        return Refusal{TOO_MANY_PEERS, "quota", "its user has " + std::to_string(held) + " connections already"};
    }
    ++count;
    channel.mCounted = true;
    return std::nullopt;
}

std::optional<PeerPolicy::Refusal> PeerPolicy::accountPartial(Channel& channel, const ServerOptions& options) {
    const uid_t uid = channel.mPeer.uid;
    const size_t now = channel.mIn.size();
    const bool incomplete = now > 0;
    if (now == channel.mAccountedPartial.load(std::memory_order_relaxed) &&
        incomplete == channel.mIncomplete.load(std::memory_order_relaxed)) {
        return std::nullopt;
    }
    std::lock_guard<std::mutex> guard(mLock);
    if (channel.mReleased) return std::nullopt;
    size_t total = 0;
    if (now != channel.mAccountedPartial) {
        size_t& bytes = mPartialBytes[uid];
        bytes = bytes - std::min(bytes, channel.mAccountedPartial.load()) + now;
        channel.mAccountedPartial = now;
        total = bytes;
        if (bytes == 0) mPartialBytes.erase(uid);
    } else if (auto it = mPartialBytes.find(uid); it != mPartialBytes.end()) {
        total = it->second;
    }
    size_t incompleteCount = 0;
    if (incomplete != channel.mIncomplete) {
        channel.mIncomplete = incomplete;
        size_t& count = mIncomplete[uid];
        count = incomplete ? count + 1 : count - std::min<size_t>(count, 1);
        incompleteCount = count;
        if (count == 0) mIncomplete.erase(uid);
    } else if (auto it = mIncomplete.find(uid); it != mIncomplete.end()) {
        incompleteCount = it->second;
    }
    if (channel.mTrusted) return std::nullopt;
    if (incomplete && total > options.maxPartialBytesPerUid) {
        return Refusal{TOO_MANY_PEERS, "quota",
                       "its user has more than " + std::to_string(options.maxPartialBytesPerUid) +
                           " bytes of partial frames buffered"};
    }
    if (incomplete && incompleteCount > options.maxIncompleteConnections) {
        return Refusal{TOO_MANY_PEERS, "quota",
                       "its user has more than " + std::to_string(options.maxIncompleteConnections) +
                           " connections part-way through a frame"};
    }
    return std::nullopt;
}

void PeerPolicy::release(Channel& channel) {
    const uid_t uid = channel.mPeer.uid;
    std::lock_guard<std::mutex> guard(mLock);
    channel.mReleased = true;
    if (channel.mCounted) {
        give(mConnections, uid, 1);
        channel.mCounted = false;
    }
    if (channel.mAccountedPartial) {
        give(mPartialBytes, uid, channel.mAccountedPartial);
        channel.mAccountedPartial = 0;
    }
    if (channel.mIncomplete) {
        give(mIncomplete, uid, 1);
        channel.mIncomplete = false;
    }
}

}  // namespace platform
