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

bool PinnedPool::enterEpoll(size_t* shard, bool) {
    mShards[*shard].epollers.fetch_add(1);
    return true;
}

}  // namespace platform
