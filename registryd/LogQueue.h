// The log's writer: lines are queued by whoever logs, in bounded memory and without waiting,
// and one thread of its own writes them. A reader that stops reading stalls that thread alone;
// lines that find the queue full are dropped, and their count is written once the log moves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <pthread.h>

namespace registryd {

class LogQueue {
public:
    // Writes one piece of text, whole, blocking as long as it must; false when it cannot.
    using Writer = std::function<bool(const std::string& text)>;
    // Called on the writer's thread about every `tickEvery` while wantTick() asks for it, so
    // that held summaries follow their second; true while it wants to be called again.
    using Tick = std::function<bool()>;

    // `prefix` starts the line that counts dropped lines ("registryd: ").
    LogQueue(std::string prefix, size_t maxBytes, Writer writer = standardError(), Tick tick = nullptr,
             std::chrono::milliseconds tickEvery = std::chrono::milliseconds(250));
    // Writes what is queued, giving up after a bound if the reader has stalled, and ends the
    // writer; lines pushed after it are not written. The destructor stops it too.
    void stop();
    ~LogQueue() { stop(); }

    // Queues one line (its end of line added); never blocks on the writer.
    void push(const std::string& line);
    void wantTick();

    // Lines dropped for want of room so far, for tests and figures.
    uint64_t dropped();

    // Writes to descriptor 2.
    static Writer standardError();

    LogQueue(const LogQueue&) = delete;
    LogQueue& operator=(const LogQueue&) = delete;

private:
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        std::deque<std::string> lines;
        size_t bytes = 0;
        uint64_t droppedUntold = 0;
        uint64_t droppedEver = 0;
        bool stopping = false;
        bool finished = false;
        bool tickWanted = false;
        Writer direct;  // when no thread could be started
    };
    static void run(std::shared_ptr<State> state, std::string prefix, Writer writer, Tick tick,
                    std::chrono::milliseconds tickEvery);

    struct Start;
    static void* threadMain(void* start);

    std::shared_ptr<State> mState;
    const size_t mMaxBytes;
    pthread_t mThread{};
    bool mRunning = false;
};

}  // namespace registryd
