// A reader-writer lock for what many threads read at once and few write: a reader takes the lock
// of one stripe, its thread's, on a cache line of its own, so that readers on different
// processors pass no line between them; a writer takes every stripe's. Readers of one thread
// always meet the same stripe, so a read lock is let go where it was taken. Like any such lock,
// a thread that holds it to read must not ask for it to write.
//
// Depends on: nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <shared_mutex>

namespace platform {

class ReadMostlyLock {
public:
    void lock_shared() { mine().lock_shared(); }
    void unlock_shared() { mine().unlock_shared(); }
    // Stripes are always taken in the same order, so two writers never hold each other up for
    // good.
    void lock() {
        for (Stripe& stripe : mStripes) stripe.lock.lock();
    }
    void unlock() {
        for (Stripe& stripe : mStripes) stripe.lock.unlock();
    }

private:
    static constexpr size_t kStripes = 16;
    struct alignas(64) Stripe {
        std::shared_mutex lock;
    };
    // Threads are given stripes in turn as they first read: a pool's threads, started one after
    // another, each get one of their own.
    static size_t threadSlot() noexcept {
        static std::atomic<size_t> next{0};
        thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
        return slot;
    }
    std::shared_mutex& mine() noexcept { return mStripes[threadSlot()].lock; }

    std::array<Stripe, kStripes> mStripes;
};

}  // namespace platform
