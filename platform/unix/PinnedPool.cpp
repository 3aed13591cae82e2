#include "platform/unix/PinnedPool.h"

namespace platform {

void PinnedPool::start() {
    // The listeners' first peer needs a thread before any shard has a channel.
    underLock([&] { bindLocked(0); });
}

bool PinnedPool::watched(size_t shard) {
    if (mBound[shard].load()) return true;
    return underLock([&] { return bindLocked(shard); });
}

bool PinnedPool::bindLocked(size_t shard) {
    if (mBound[shard].load()) return true;
    if (!spawnLocked(shard)) return false;
    mBound[shard].store(true);
    return true;
}

int PinnedPool::idleWaitMs(size_t shard) noexcept {
    if (shard == 0 || mShards[shard].channels.load() > 0) return -1;
    return static_cast<int>(kSurplusThreadLinger.count());
}

bool PinnedPool::surplusLocked(size_t shard) {
    if (shard == 0) return false;
    // Unbound before it looks, as watched() counts a channel before it looks at the binding: of
    // a channel given meanwhile, either this thread sees it and stays, or watched() sees the
    // shard unbound and starts another.
    mBound[shard].store(false);
    if (mShards[shard].channels.load() == 0) return true;
    mBound[shard].store(true);
    return false;
}

bool PinnedPool::enterEpoll(size_t* shard, bool) {
    mShards[*shard].epollers.fetch_add(1);
    return true;
}

}  // namespace platform
