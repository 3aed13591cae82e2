// A reader-writer lock for what many threads read at once and few write: a reader takes the lock
// of one stripe, its thread's, on a cache line of its own, so that readers on different
// processors pass no line between them; a writer takes every stripe's. Readers of one thread
// always meet the same stripe, so a read lock is let go where it was taken. A thread that holds
// it to read must not ask for it again, to read or to write.
//
// Depends on: nothing.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <pthread.h>
#include <shared_mutex>  // std::shared_lock, for its readers

namespace platform {

class ReadMostlyLock {
public:
    ReadMostlyLock() = default;
    ReadMostlyLock(const ReadMostlyLock&) = delete;
    ReadMostlyLock& operator=(const ReadMostlyLock&) = delete;

    void lock_shared() noexcept { pthread_rwlock_rdlock(&mine().lock); }
    void unlock_shared() noexcept { pthread_rwlock_unlock(&mine().lock); }
    // Writers go through the stripes one at a time: two that took them together would each
    // sleep on a stripe the other holds while holding the ones before it, and every writer
    // behind them would queue stripe by stripe, a wake-up for each. One mutex among writers
    // makes that one wait, which a writer that comes back at once may take again without one.
    void lock() noexcept {
        pthread_mutex_lock(&mWriters);
        for (Stripe& stripe : mStripes) pthread_rwlock_wrlock(&stripe.lock);
    }
    void unlock() noexcept {
        for (Stripe& stripe : mStripes) pthread_rwlock_unlock(&stripe.lock);
        pthread_mutex_unlock(&mWriters);
    }

private:
    static constexpr size_t kStripes = 16;
    // A writer that waits goes before readers that come after it: threads that read back to
    // back, several to a stripe, would otherwise keep it out for as long as they keep reading.
    // So a thread must never read under the lock twice at once.
    struct alignas(64) Stripe {
        Stripe() noexcept {
            pthread_rwlockattr_t attributes;
            pthread_rwlockattr_init(&attributes);
            pthread_rwlockattr_setkind_np(&attributes, PTHREAD_RWLOCK_PREFER_WRITER_NONRECURSIVE_NP);
            pthread_rwlock_init(&lock, &attributes);
            pthread_rwlockattr_destroy(&attributes);
        }
        ~Stripe() { pthread_rwlock_destroy(&lock); }
        Stripe(const Stripe&) = delete;
        Stripe& operator=(const Stripe&) = delete;
        pthread_rwlock_t lock;
    };
    // Threads are given stripes in turn as they first read: a pool's threads, started one after
    // another, each get one of their own.
    static size_t threadSlot() noexcept {
        static std::atomic<size_t> next{0};
        thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
        return slot;
    }
    Stripe& mine() noexcept { return mStripes[threadSlot()]; }

    std::array<Stripe, kStripes> mStripes;
    pthread_mutex_t mWriters = PTHREAD_MUTEX_INITIALIZER;
};

}  // namespace platform
