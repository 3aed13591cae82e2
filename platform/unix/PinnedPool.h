// The pool for handlers that never wait (IpcSettings::handlersNeverWait, the registry's): one
// thread waits in each shard, started when the shard is given a channel and given back once it
// has had none for a while, and with it the shard's epoll instance (the first shard's stay, for
// the listeners). A
// thread then keeps to its few channels, and a client and the thread that answers it stay on one
// processor instead of waking each other across two; none is ever long away, so none parks,
// moves or stands in for another.
//
// Depends on: HandlerPool.
#pragma once

#include "platform/unix/HandlerPool.h"

namespace platform {

class PinnedPool final : public HandlerPool {
public:
    PinnedPool(PoolHost& host, Shards& shards, size_t maxThreads, const std::atomic<bool>& stopping)
        : HandlerPool(host, shards, maxThreads, stopping) {}

    size_t waitersPerShard() const noexcept override { return 1; }
    // Nobody waits in a shard without its own thread.
    bool givesBackShards() const noexcept override { return true; }
    void start() override;
    bool watched(size_t shard) override;
    bool hasThread(size_t shard) const noexcept override { return mBound[shard].load(std::memory_order_relaxed); }

private:
    bool enterEpoll(size_t* shard, bool moving) override;
    // The first shard's thread stays, for the listeners; another shard's goes once its shard has
    // had no channel for kSurplusThreadLinger, and a new one starts with its next channel.
    int idleWaitMs(size_t shard) noexcept override;
    bool surplusLocked(size_t shard) override;
    // Starts the shard's own thread unless it has one. Under mLock.
    bool bindLocked(size_t shard);

    // Whether each shard's own thread has been started.
    std::array<std::atomic<bool>, kMaxShards> mBound{};
};

}  // namespace platform
