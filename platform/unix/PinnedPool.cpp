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
    // Its last thread may have closed the instance since the channel that asks was added: the
    // thread started here waits in one made now.
    if (!mHost.openShard(shard) || !spawnLocked(shard)) return false;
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
    if (mShards[shard].channels.load() == 0) {
        // Nobody waits in it now, and whoever binds it next makes it again first.
        mHost.closeShard(shard);
        return true;
    }
    mBound[shard].store(true);
    return false;
}

bool PinnedPool::enterEpoll(size_t* shard, bool) {
    mShards[*shard].epollers.fetch_add(1);
    return true;
}

}  // namespace platform
