#include "registryd/LogQueue.h"

#include <cerrno>
#include <unistd.h>

namespace registryd {

namespace {

// A daemon that stops waits this long for a stalled reader to take the last lines.
constexpr std::chrono::seconds kStopBound{2};
// The writer needs little stack; a default one would reserve megabytes of address space that
// a daemon under a memory limit wants for its peers' frames.
constexpr size_t kStackBytes = size_t{256} << 10;

}  // namespace

LogQueue::Writer LogQueue::standardError() {
    return [](const std::string& text) {
        size_t done = 0;
        while (done < text.size()) {
            const ssize_t wrote = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
            if (wrote < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            done += static_cast<size_t>(wrote);
        }
        return true;
    };
}

struct LogQueue::Start {
    std::shared_ptr<State> state;
    std::string prefix;
    Writer writer;
    Tick tick;
    std::chrono::milliseconds tickEvery;
};

LogQueue::LogQueue(std::string prefix, size_t maxBytes, Writer writer, Tick tick, std::chrono::milliseconds tickEvery)
    : mState(std::make_shared<State>()), mMaxBytes(maxBytes) {
    auto start = std::make_unique<Start>(Start{mState, std::move(prefix), std::move(writer), std::move(tick), tickEvery});
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kStackBytes);
    mRunning = pthread_create(&mThread, &attributes, threadMain, start.get()) == 0;
    pthread_attr_destroy(&attributes);
    if (mRunning) {
        start.release();
    } else {
        // No thread to write: lines are written by whoever logs, as before there was a queue.
        std::lock_guard<std::mutex> guard(mState->lock);
        mState->finished = true;
        mState->direct = std::move(start->writer);
    }
}

void* LogQueue::threadMain(void* opaque) {
    std::unique_ptr<Start> start(static_cast<Start*>(opaque));
    run(std::move(start->state), std::move(start->prefix), std::move(start->writer), std::move(start->tick),
        start->tickEvery);
    return nullptr;
}

void LogQueue::stop() {
    if (!mRunning) return;
    mRunning = false;
    std::unique_lock<std::mutex> guard(mState->lock);
    mState->stopping = true;
    mState->changed.notify_all();
    const bool finished = mState->changed.wait_for(guard, kStopBound, [this] { return mState->finished; });
    guard.unlock();
    // A writer stuck in a write to a reader that never reads again keeps the state it shares,
    // and ends with the process.
    if (finished) {
        pthread_join(mThread, nullptr);
    } else {
        pthread_detach(mThread);
    }
}

void LogQueue::push(const std::string& line) {
    State& state = *mState;
    std::lock_guard<std::mutex> guard(state.lock);
    const size_t cost = line.size() + 1;
    if (state.direct) {
        state.direct(line + "\n");
        return;
    }
    if (state.finished) return;
    if (state.bytes + cost > mMaxBytes) {
        ++state.droppedUntold;
        ++state.droppedEver;
        return;
    }
    try {
        state.lines.push_back(line + "\n");
    } catch (const std::bad_alloc&) {
        ++state.droppedUntold;
        ++state.droppedEver;
        return;
    }
    state.bytes += cost;
    if (state.lines.size() == 1) state.changed.notify_all();
}

void LogQueue::wantTick() {
    std::lock_guard<std::mutex> guard(mState->lock);
    if (mState->tickWanted) return;
    mState->tickWanted = true;
    mState->changed.notify_all();
}

uint64_t LogQueue::dropped() {
    std::lock_guard<std::mutex> guard(mState->lock);
    return mState->droppedEver;
}

void LogQueue::run(std::shared_ptr<State> shared, std::string prefix, Writer writer, Tick tick,
                   std::chrono::milliseconds tickEvery) {
    State& state = *shared;
    std::unique_lock<std::mutex> guard(state.lock);
    auto nextTick = std::chrono::steady_clock::now() + tickEvery;
    for (;;) {
        auto ready = [&] { return !state.lines.empty() || state.stopping || state.droppedUntold > 0; };
        // Idle, it sleeps until there is something to write: no timer while nothing is held.
        if (state.tickWanted && tick) {
            state.changed.wait_until(guard, nextTick, ready);
        } else {
            state.changed.wait(guard, [&] { return ready() || (state.tickWanted && tick); });
        }
        if (state.tickWanted && tick && !state.stopping && std::chrono::steady_clock::now() >= nextTick) {
            state.tickWanted = false;
            guard.unlock();
            // The tick logs through push(), which takes the lock again.
            const bool again = tick();
            guard.lock();
            if (again) state.tickWanted = true;
            nextTick = std::chrono::steady_clock::now() + tickEvery;
        }
        std::deque<std::string> taken;
        taken.swap(state.lines);
        state.bytes = 0;
        const uint64_t dropped = state.droppedUntold;
        state.droppedUntold = 0;
        const bool stopping = state.stopping;
        guard.unlock();
        bool writable = true;
        for (const std::string& line : taken) {
            if (!(writable = writer(line))) break;
        }
        // Said after the lines that made it, when the log has moved again.
        if (dropped > 0 && writable) {
            writable = writer(prefix + std::to_string(dropped) + " log line" + (dropped == 1 ? "" : "s") +
                              " dropped: the log was not read fast enough\n");
        }
        guard.lock();
        if (stopping && state.lines.empty()) {
            state.finished = true;
            state.changed.notify_all();
            return;
        }
    }
}

}  // namespace registryd
