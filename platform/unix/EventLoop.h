// The event loop of a process that serves: its epoll instances (shards), each over its own
// channels and over every listener, where the pool's threads wait (the pool adds its own
// descriptors); the wake descriptor that ends every wait at shutdown; the one timer of its
// deadlines; and, for a pool that has a reader (HandlerPool::readsWhenBusy), the reader's own
// epoll instance over every channel and listener, where it waits while a shard has nobody.
// What is done with each event is the transport's (Dispatch.cpp).
//
// Edge-triggered: an event says something changed, and whoever takes it reads until the socket
// is dry; so any number of threads may wait in epoll at once without a second reader.
//
// A pool that gives shards back (HandlerPool::givesBackShards) has only the first shard's
// instance made with the loop; another's is made with its first channel and closed with its
// thread (openShard, closeShard), so that a daemon at rest after a burst holds one instance,
// not one for each shard the burst filled.
//
// Depends on: Deadlines, HandlerPool (its threads and descriptors), TransportParts (shards).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/unix/Deadlines.h"
#include "platform/unix/TransportParts.h"
#include "platform/unix/UniqueFd.h"

namespace platform {

class HandlerPool;

class EventLoop {
public:
    // Made once something is served (a client that serves nothing never needs it), with as
    // many shards as the pool's threads fill and a small descriptor limit allows. False, with
    // errno, when a descriptor could not be made or watched; it is not made again.
    bool open(size_t maxThreads, HandlerPool& pool);
    bool isOpen() const noexcept { return mWake.valid(); }

    Shards& shards() noexcept { return mShards; }
    Shard& shardOf(uint64_t channel) noexcept { return mShards[channel % mShards.count]; }
    Deadlines& deadlines() noexcept { return mDeadlines; }

    // Makes `shard`'s epoll instance unless it has one, with everything every shard watches;
    // false, with errno, when it cannot be made.
    bool openShard(size_t shard);
    // Closes `shard`'s instance when it watches no channel, for a pool that gives shards back:
    // called by the shard's last thread as it goes, which nobody waits beside.
    void closeShard(size_t shard);

    // A channel's socket in `shard`, under the channel's id (its instance made first, should it
    // have none); false, with errno, when it cannot be (EEXIST: it is already).
    bool watch(Shard& shard, int fd, uint64_t channel);
    void unwatch(Shard& shard, int fd);
    // Whether room to write is told of too, while output waits; and whether input is. Each
    // keeps the other as given (`input`, `output`). False, with errno.
    bool watchWrites(Shard& shard, int fd, uint64_t channel, bool on, bool input);
    bool watchReads(Shard& shard, int fd, uint64_t channel, bool on, bool output);
    // A listener in every shard; whichever thread of any shard is free takes it.
    bool watchShared(int fd, uint64_t tag, uint32_t events);
    void unwatchShared(int fd);
    // Ends every wait, and keeps ending them: at shutdown.
    void wakeAll();

    // The reader's epoll instance, made with the rest: every channel and listener watched in a
    // shard is watched there too. -1 for a pool without a reader.
    int reader() const noexcept { return mReader.get(); }

private:
    // Makes shard `index`'s instance. Under mLock and the shard's lock.
    bool makeShardLocked(size_t index);
    void unwatchSharedLocked(int fd);

    // What every shard watches beside its channels, added to each instance as it is made.
    struct SharedWatch {
        int fd;
        uint64_t tag;
        uint32_t events;
    };
    mutable std::mutex mLock;
    std::vector<SharedWatch> mSharedWatches;  // under mLock
    HandlerPool* mPool = nullptr;
    bool mShardsOnDemand = false;

    Shards mShards;
    UniqueFd mWake;
    Deadlines mDeadlines;
    UniqueFd mReader;
};

}  // namespace platform
