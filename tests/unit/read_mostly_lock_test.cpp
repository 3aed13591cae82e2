// The lock that registry lookups read under: readers of many threads at once, and a writer that
// none of them ever sees half done, whichever stripes the threads were given.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "platform/base/ReadMostlyLock.h"

namespace platform {
namespace {

// Two values a writer changes together: a reader must find them equal, and readers must be able
// to hold the lock side by side.
TEST(ReadMostlyLockTest, ReadersNeverSeeAWriteHalfDoneAndReadSideBySide) {
    ReadMostlyLock lock;
    long first = 0, second = 0;
    std::atomic<bool> stop{false};
    std::atomic<long> torn{0}, reads{0}, overlapped{0};
    std::atomic<int> inside{0}, mostInside{0}, looking{0};
    std::vector<std::thread> threads;
    // More readers than stripes, so that some share one.
    for (int r = 0; r < 24; ++r) {
        threads.emplace_back([&] {
            while (!stop.load()) {
                {
                    std::shared_lock<ReadMostlyLock> guard(lock);
                    const int now = ++inside;
                    int most = mostInside.load();
                    while (now > most && !mostInside.compare_exchange_weak(most, now)) {
                    }
                    if (first != second) ++torn;
                    ++reads;
                    --inside;
                }
                // A reader between reads, as a server's thread is between requests: room for
                // the writers, which a lock that prefers readers gives none otherwise.
                std::this_thread::yield();
            }
        });
    }
    for (int w = 0; w < 2; ++w) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) {
                std::lock_guard<ReadMostlyLock> guard(lock);
                // A writer let in while a reader is still inside, the other half of it.
                if (inside.load() != 0) ++overlapped;
                ++first;
                ++second;
            }
        });
    }
    threads[24].join();
    threads[25].join();
    stop = true;
    for (int t = 0; t < 24; ++t) threads[static_cast<size_t>(t)].join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(overlapped.load(), 0);
    EXPECT_EQ(first, 2000);
    EXPECT_EQ(second, 2000);
    EXPECT_GT(reads.load(), 0);

    // Readers side by side, on any machine: the load above may never have two inside at once
    // on one processor, so two readers each hold the lock until the other is in too. A lock
    // that let one reader in at a time keeps them apart for the whole bound.
    std::atomic<int> together{0};
    const auto meet = [&] {
        std::shared_lock<ReadMostlyLock> guard(lock);
        const int now = ++inside;
        int most = mostInside.load();
        while (now > most && !mostInside.compare_exchange_weak(most, now)) {
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (inside.load() < 2 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (inside.load() >= 2) ++together;
        // Both wait until both have looked, so that neither leaves before the other saw it.
        const int looked = ++looking;
        while (looking.load() < 2 && looked < 2 && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        --inside;
    };
    std::thread a(meet), b(meet);
    a.join();
    b.join();
    EXPECT_EQ(together.load(), 2) << "readers never held the lock at once";
}

}  // namespace
}  // namespace platform
