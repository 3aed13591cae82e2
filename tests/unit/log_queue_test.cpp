/*
 * Checks that LogQueue takes lines without waiting for their writer, writes them in order, counts
 * what it had to drop, and ends in bounded time even if the writer hangs. Reader plays the log's
 * destination: its callback and the test share its fields under one mutex and condition variable,
 * so a test can stall the writing and wait for progress. The last test covers the tick callback,
 * which runs only after wantTick.
 */
#include "registryd/LogQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

namespace registryd {
namespace {

using namespace std::chrono_literals;

std::string numbered(const char* prefix, int i) {
    std::string text = prefix;
    text += std::to_string(i);
    return text;
}

// A reader of the log that can be stopped and let go again.
struct Reader {
    std::mutex lock;
    std::condition_variable changed;
    bool stalled = false;
    size_t attempts = 0;
    std::vector<std::string> got;

    // The callback keeps a pointer to this Reader, so a test must declare the Reader before the
    // queue for it to outlive the writing.
    LogQueue::Writer writer() {
        return [this](const std::string& text) {
            std::unique_lock<std::mutex> guard(lock);
            // Counted before the wait, so waitForAttempt can see a write that is stuck; got grows
            // only once the write gets through.
            ++attempts;
            changed.notify_all();
            // The wait gives up the mutex while stalled, which is what lets stall(false) get in
            // and end it.
            changed.wait(guard, [this] { return !stalled; });
            got.push_back(text);
            changed.notify_all();
            return true;
        };
    }
    void stall(bool on) {
        std::lock_guard<std::mutex> guard(lock);
        stalled = on;
        changed.notify_all();
    }
    bool waitForAttempt() {
        std::unique_lock<std::mutex> guard(lock);
        // The limit turns a lost line into a failed test instead of a hang.
        return changed.wait_for(guard, 5s, [&] { return attempts >= 1; });
    }
    bool waitFor(size_t count) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, 5s, [&] { return got.size() >= count; });
    }
};

TEST(LogQueueTest, LinesAreWrittenInOrder) {
    Reader reader;
    LogQueue queue("d: ", 1 << 16, reader.writer());
    for (int i = 0; i < 100; ++i) queue.push(numbered("line ", i));
    ASSERT_TRUE(reader.waitFor(100));
    // The queue adds the newline, and its "d: " prefix is not put before pushed lines.
    for (int i = 0; i < 100; ++i) EXPECT_EQ(reader.got[static_cast<size_t>(i)], numbered("line ", i) + "\n");
    EXPECT_EQ(queue.dropped(), 0u);
}

TEST(LogQueueTest, AStalledReaderNeverBlocksWhoLogsAndIsToldWhatWasDropped) {
    Reader reader;
    // Room for ten lines of ten bytes.
    LogQueue queue("d: ", 100, reader.writer());
    // The stall must come before the first push, or the writer could get past that line and the
    // number of drops would vary.
    reader.stall(true);
    queue.push("first....");
    // The writer takes the first line and blocks in it; the queue then fills behind it.
    ASSERT_TRUE(reader.waitForAttempt());
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000; ++i) queue.push("line....." );
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "a push waited for the reader";
    const uint64_t dropped = queue.dropped();
    // The line being written no longer takes room, so of the 1000 pushed behind it ten fill the
    // 100 bytes and 990 are dropped.
    EXPECT_EQ(dropped, 990u);
    reader.stall(false);
    // Twelve texts are the first line, the ten that fitted and, last, the queue's own report of
    // the drops.
    ASSERT_TRUE(reader.waitFor(12));
    EXPECT_EQ(reader.got.size(), 12u);
    EXPECT_EQ(reader.got.front(), "first....\n");
    EXPECT_EQ(reader.got.back(), "d: " + std::to_string(dropped) + " log lines dropped: the log was not read fast enough\n");
}

TEST(LogQueueTest, StopWritesWhatIsQueuedAndGivesUpOnAReaderThatNeverReads) {
    Reader reader;
    {
        LogQueue queue("d: ", 1 << 16, reader.writer());
        for (int i = 0; i < 5; ++i) queue.push(numbered("l", i));
    }
    // No wait is needed: the queue's destructor has returned, and it writes what is queued first.
    EXPECT_EQ(reader.got.size(), 5u);

    // The callback shares ownership of the flag because it may still be looping after the
    // destructor has given up on it; a reference to a local could then outlive its target.
    auto stuck = std::make_shared<std::atomic<bool>>(true);
    const auto started = std::chrono::steady_clock::now();
    {
        LogQueue queue("d: ", 1 << 16, [stuck](const std::string&) {
            while (stuck->load()) std::this_thread::sleep_for(1ms);
            return true;
        });
        queue.push("never read");
    }
    // Bounded by the queue's two seconds; five times that on a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // Lets the abandoned callback leave its loop.
    stuck->store(false);
}

TEST(LogQueueTest, TicksOnlyWhileAsked) {
    Reader reader;
    std::atomic<int> ticks{0};
    std::atomic<int> wanted{3};
    // The callback's result says whether another tick is wanted. wanted goes from 3 to 2, 1 and 0,
    // so the third call returns false and is the last.
    LogQueue queue("d: ", 1 << 16, reader.writer(), [&] { ++ticks; return --wanted > 0; }, 10ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ticks.load(), 0) << "an idle queue ticks for nothing";
    queue.wantTick();
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (ticks.load() < 3 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(ticks.load(), 3);
    // Ten more intervals of 10 ms, enough for a surplus tick to show.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ticks.load(), 3) << "it ticks on after it was told it need not";
}

}  // namespace
}  // namespace registryd
