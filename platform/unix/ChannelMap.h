// The channels of a process: every connected one by id, and one for each peer address it calls,
// so that there is one channel per pair of processes.
//
// Depends on: Channel. Its lock is the first of the transport's (TransportParts.h); it takes
// only its stripes' locks and channels' locks inside its own.
#pragma once

#include <array>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/unix/Channel.h"

namespace platform {

class ChannelMap {
public:
    // The live channel to `address`, or a new unconnected one that the first call connects.
    // Channels that nothing here needs any more are let go meanwhile, so a long-lived process
    // does not gather one for every peer it ever heard of: those that were connected are given
    // in `pruned`, for the caller to close.
    sp<Channel> forAddress(const std::string& address, std::vector<sp<Channel>>* pruned);
    // A channel a peer opened to `listener`.
    sp<AcceptedChannel> accepted(const Listener& listener);

    // Enters a channel once it is connected, so events and callers find it by id.
    void connected(const sp<Channel>& channel);
    // An accepted peer said where it serves: our calls to that address use its channel, unless
    // a live one is there already.
    void announced(const sp<Channel>& channel);
    void remove(const sp<Channel>& channel);

    sp<Channel> byId(uint64_t id);
    // Every channel, connected or not; and nothing after, once cleared at shutdown.
    std::vector<sp<Channel>> all();
    void clear();
    size_t connectedCount();

    // Around a fork: the map is whole while the process is copied (every lock of it held by the
    // forking thread), and the child takes every channel out and lets go of the locks.
    void lockForFork();
    void unlockAfterFork();
    std::vector<sp<Channel>> takeAllAfterFork();

private:
    // Every event looks its channel up, many threads at once: by id, the channels are kept in
    // stripes, each with a lock on a cache line of its own, so that the threads that serve
    // different channels pass no line between them. A stripe's lock is taken alone, or inside
    // mLock; never two stripes' at once.
    struct alignas(64) Stripe {
        std::mutex lock;
        std::unordered_map<uint64_t, sp<Channel>> byId;
    };
    static constexpr size_t kStripes = 16;
    Stripe& stripeOf(uint64_t id) noexcept { return mStripes[id % kStripes]; }
    bool connectedLocked(uint64_t id);

    std::mutex mLock;
    uint64_t mNextId = 1;
    size_t mPruneAt = 64;
    std::array<Stripe, kStripes> mStripes;
    std::unordered_map<std::string, sp<Channel>> mByAddress;
};

}  // namespace platform
