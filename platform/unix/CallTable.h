// The calls this process has in flight: each one's waiter by call id, the innermost waiter of
// each chain, and the ids, drawn so that no peer can guess them.
//
// Depends on: IpcProcessParts (Waiter, Incoming), IdSource. Takes no other lock inside its own.
#pragma once

#include <array>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include "platform/ipc/IdSource.h"
#include "platform/unix/IpcProcessParts.h"

namespace platform {

class CallTable {
public:
    explicit CallTable(std::array<uint64_t, 2> key) : mIds(key) {}

    // Gives the waiter its call id and its chain (the thread's current one, or a new one) and
    // enters it; from now on a reply or a nested request may reach it.
    void enter(Waiter& waiter);
    void leave(Waiter& waiter);

    // A reply from `channel`: handed to the waiter of its call when that call went out on that
    // channel and still waits. False when it is nobody's (its caller gave up).
    bool complete(const Channel* channel, Frame& reply);
    // A request naming a chain: handed to that chain's innermost waiter when it came from the
    // process the chain's call went to (over that channel, or over one it opened to our
    // endpoint); otherwise it is not part of any chain of ours.
    bool joinChain(const sp<Channel>& channel, Frame& request);

    // Every waiter whose call went out on `channel` ends with `status`.
    void failChannel(const Channel* channel, status_t status);
    // Every waiter ends with `status`; later entries fail at once.
    void failAll(status_t status);

    // Hands the reading of its channel to `waiter`, which waits for it.
    void giveHold(Waiter& waiter);

    // A new chain, for a request that joins none of ours.
    uint64_t newChain() noexcept { return mIds.next(); }

    std::mutex& lock() noexcept { return mLock; }

private:
    IdSource mIds;
    std::mutex mLock;
    // Calls in flight, read without the lock: a process with none (a registry) routes every
    // request without taking it.
    std::atomic<size_t> mInFlight{0};
    std::unordered_map<uint64_t, Waiter*> mCalls;
    std::unordered_map<uint64_t, Waiter*> mChains;
    bool mFailed = false;
    status_t mFailure = OK;
};

}  // namespace platform
