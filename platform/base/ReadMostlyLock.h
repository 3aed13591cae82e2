// A reader-writer lock for what many threads read at once and few write: a reader counts itself
// in on one stripe, its thread's, on a cache line of its own, so that readers on different
// processors pass no line between them; a writer raises one flag and waits for every stripe to
// count none. Readers of one thread always meet the same stripe, so a read lock is let go where
// it was taken. A thread that holds it to read must not ask for it again, to read or to write.
//
// Depends on: nothing (the futex system call, to sleep).
#pragma once

#include <array>
#include <atomic>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <linux/futex.h>
#include <mutex>
#include <shared_mutex>  // std::shared_lock, for its readers
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

class ReadMostlyLock {
public:
    ReadMostlyLock() = default;
    ReadMostlyLock(const ReadMostlyLock&) = delete;
    ReadMostlyLock& operator=(const ReadMostlyLock&) = delete;

    void lock_shared() noexcept {
        Stripe& stripe = mine();
        for (;;) {
            stripe.readers.fetch_add(1, std::memory_order_seq_cst);
            if (mWriter.load(std::memory_order_seq_cst) == kNone) return;
            // A writer waits or writes: it goes first (see below), so this reader steps back
            // out and sleeps until the flag is down.
            leave(stripe);
            uint32_t writer = mWriter.load(std::memory_order_seq_cst);
            if (writer == kWriting) {
                mWriter.compare_exchange_strong(writer, kWritingWithSleepers, std::memory_order_seq_cst);
                if (writer == kNone) continue;
            }
            wait(mWriter, kWritingWithSleepers);
        }
    }
    void unlock_shared() noexcept { leave(mine()); }

    // Writers queue on one mutex, so that the flag is theirs one at a time and a writer that
    // finds no reader costs a store, a load a stripe (of lines no writer dirties) and the
    // mutex: no stripe's line moves from writer to writer.
    void lock() noexcept {
        mWriters.lock();
        mWriter.store(kWriting, std::memory_order_seq_cst);
        for (Stripe& stripe : mStripes) {
            for (uint32_t readers = stripe.readers.load(std::memory_order_seq_cst); readers != 0;
                 readers = stripe.readers.load(std::memory_order_seq_cst)) {
                wait(stripe.readers, readers);
            }
        }
    }
    void unlock() noexcept {
        if (mWriter.exchange(kNone, std::memory_order_seq_cst) == kWritingWithSleepers) wake(mWriter, INT_MAX);
        mWriters.unlock();
    }

private:
    static constexpr size_t kStripes = 16;
    // A writer that waits goes before readers that come after it: threads that read back to
    // back, several to a stripe, would otherwise keep it out for as long as they keep reading.
    // So a thread must never read under the lock twice at once.
    static constexpr uint32_t kNone = 0, kWriting = 1, kWritingWithSleepers = 2;

    struct alignas(64) Stripe {
        std::atomic<uint32_t> readers{0};
    };
    static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "a futex word");

    // The last reader out of a stripe wakes the writer that waits for it.
    void leave(Stripe& stripe) noexcept {
        if (stripe.readers.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
            mWriter.load(std::memory_order_seq_cst) != kNone) {
            wake(stripe.readers, 1);
        }
    }
    // Sleeps while `word` holds `value` (or not at all, if it has changed already).
    static void wait(std::atomic<uint32_t>& word, uint32_t value) noexcept {
        ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
    }
    static void wake(std::atomic<uint32_t>& word, int count) noexcept {
        ::syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
    }

    // Threads are given stripes in turn as they first read: a pool's threads, started one after
    // another, each get one of their own.
    static size_t threadSlot() noexcept {
        static std::atomic<size_t> next{0};
        thread_local const size_t slot = next.fetch_add(1, std::memory_order_relaxed) % kStripes;
        return slot;
    }
    Stripe& mine() noexcept { return mStripes[threadSlot()]; }

    std::array<Stripe, kStripes> mStripes;
    alignas(64) std::atomic<uint32_t> mWriter{kNone};
    std::mutex mWriters;
};

}  // namespace platform
