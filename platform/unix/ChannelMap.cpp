/*
 * Keeps channels under two indexes: by peer address in one map under mLock, and by id in stripes
 * with locks of their own. forAddress() files a new channel by address only, and accepted() files
 * it nowhere; connected() then enters it by id and announced() by address. Changes to either index
 * are made with mLock held, a stripe's lock inside it, while byId() takes the stripe's alone, so
 * event lookups do not wait for address work.
 */
#include "platform/unix/ChannelMap.h"

#include <algorithm>

namespace platform {

// The caller holds mLock but not this id's stripe lock, which is taken here and is not recursive.
bool ChannelMap::connectedLocked(uint64_t id) {
    Stripe& stripe = stripeOf(id);
    std::lock_guard<std::mutex> guard(stripe.lock);
    return stripe.byId.count(id) != 0;
}

sp<Channel> ChannelMap::forAddress(const std::string& address, std::vector<sp<Channel>>* pruned) {
    std::lock_guard<std::mutex> guard(mLock);
    auto found = mByAddress.find(address);
    if (found != mByAddress.end() && !found->second->isDead()) return found->second;
    if (mByAddress.size() >= mPruneAt) {
        for (auto it = mByAddress.begin(); it != mByAddress.end();) {
            // A reference, not a copy: a copy would raise strongCount() by one, and no channel
            // held by the maps alone would match the count below.
            const sp<Channel>& channel = it->second;
            // Held by this map alone (and by id if connected): no handle refers to it.
            const bool byId = connectedLocked(channel->mId);
            // A connected channel with strongCount() 2 is held by the two maps alone; at 3
            // somebody else still has it.
            const int32_t held = 1 + (byId ? 1 : 0);
            bool unused = channel->endsWhenUnused() && channel->strongCount() == held;
            if (unused) {
                std::lock_guard<std::mutex> channelGuard(channel->mLock);
                unused = !channel->mPinned && channel->mWatchers.empty();
            }
            if (unused || channel->isDead()) {
                if (unused && channel->isConnected()) {
                    pruned->push_back(channel);
                    Stripe& stripe = stripeOf(channel->mId);
                    std::lock_guard<std::mutex> stripeGuard(stripe.lock);
                    stripe.byId.erase(channel->mId);
                }
                it = mByAddress.erase(it);
            } else {
                ++it;
            }
        }
        // With 100 left the next sweep comes at 200, with 10 left at 64, so the cost of a sweep is
        // spread over many insertions.
        mPruneAt = std::max<size_t>(64, 2 * mByAddress.size());
    }
    sp<Channel> channel = make<InitiatedChannel>(mNextId++, address);
    // Looked up afresh, since the sweep may have erased what found points to; a dead channel still
    // there is replaced.
    mByAddress[address] = channel;
    return channel;
}

sp<AcceptedChannel> ChannelMap::accepted(const Listener& listener) {
    std::lock_guard<std::mutex> guard(mLock);
    return make<AcceptedChannel>(mNextId++, listener);
}

void ChannelMap::connected(const sp<Channel>& channel) {
    std::lock_guard<std::mutex> guard(mLock);
    Stripe& stripe = stripeOf(channel->mId);
    std::lock_guard<std::mutex> stripeGuard(stripe.lock);
    stripe.byId[channel->mId] = channel;
}

void ChannelMap::announced(const sp<Channel>& channel) {
    std::lock_guard<std::mutex> guard(mLock);
    const std::string& address = channel->address();
    auto found = mByAddress.find(address);
    if (found == mByAddress.end() || found->second->isDead()) mByAddress[address] = channel;
}

void ChannelMap::remove(const sp<Channel>& channel) {
    std::lock_guard<std::mutex> guard(mLock);
    {
        Stripe& stripe = stripeOf(channel->mId);
        std::lock_guard<std::mutex> stripeGuard(stripe.lock);
        stripe.byId.erase(channel->mId);
    }
    const std::string& address = channel->address();
    if (address.empty()) return;
    // A dead channel's address may already belong to its successor, which must stay when the old
    // one is removed.
    if (auto it = mByAddress.find(address); it != mByAddress.end() && it->second == channel) {
        mByAddress.erase(it);
    }
}

sp<Channel> ChannelMap::byId(uint64_t id) {
    Stripe& stripe = stripeOf(id);
    std::lock_guard<std::mutex> guard(stripe.lock);
    auto found = stripe.byId.find(id);
    return found == stripe.byId.end() ? nullptr : found->second;
}

std::vector<sp<Channel>> ChannelMap::all() {
    std::lock_guard<std::mutex> guard(mLock);
    std::vector<sp<Channel>> channels;
    for (Stripe& stripe : mStripes) {
        std::lock_guard<std::mutex> stripeGuard(stripe.lock);
        for (const auto& [id, channel] : stripe.byId) channels.push_back(channel);
    }
    for (const auto& [address, channel] : mByAddress) {
        // Connected ones came from the stripes already; mLock, held throughout, keeps one from
        // being entered between the two passes.
        if (!connectedLocked(channel->mId)) channels.push_back(channel);
    }
    return channels;
}

void ChannelMap::clear() {
    // Declared outside the locked block, so the references are dropped after mLock is released.
    std::array<std::unordered_map<uint64_t, sp<Channel>>, kStripes> byId;
    std::unordered_map<std::string, sp<Channel>> byAddress;
    {
        std::lock_guard<std::mutex> guard(mLock);
        for (size_t index = 0; index < kStripes; ++index) {
            std::lock_guard<std::mutex> stripeGuard(mStripes[index].lock);
            byId[index].swap(mStripes[index].byId);
        }
        byAddress.swap(mByAddress);
    }
}

size_t ChannelMap::connectedCount() {
    std::lock_guard<std::mutex> guard(mLock);
    size_t count = 0;
    for (Stripe& stripe : mStripes) {
        std::lock_guard<std::mutex> stripeGuard(stripe.lock);
        count += stripe.byId.size();
    }
    return count;
}

void ChannelMap::lockForFork() {
    // In the order of the lock list; no other thread holds two stripes, so taking them all in
    // turn waits for nobody who waits for us.
    mLock.lock();
    for (Stripe& stripe : mStripes) stripe.lock.lock();
}

void ChannelMap::unlockAfterFork() {
    // The test comes before the decrement, so the unsigned index runs from 15 to 0 without
    // wrapping.
    for (size_t index = kStripes; index-- > 0;) mStripes[index].lock.unlock();
    mLock.unlock();
}

// Takes no lock, as lockForFork() left them all held by this thread. A channel in both indexes
// comes out twice.
std::vector<sp<Channel>> ChannelMap::takeAllAfterFork() {
    std::vector<sp<Channel>> channels;
    for (Stripe& stripe : mStripes) {
        for (auto& [id, channel] : stripe.byId) channels.push_back(std::move(channel));
        stripe.byId.clear();
    }
    for (auto& [address, channel] : mByAddress) channels.push_back(std::move(channel));
    mByAddress.clear();
    return channels;
}

}  // namespace platform
