#include "registryd/LogQueue.h"

#include <cerrno>
#include <unistd.h>

namespace registryd {

namespace {

// A daemon that stops waits this long for a stalled reader to take the last lines.
constexpr std::chrono::seconds kStopBound{2};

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

LogQueue::LogQueue(std::string prefix, size_t maxBytes, Writer writer, Tick tick, std::chrono::milliseconds tickEvery)
    : mState(std::make_shared<State>()), mMaxBytes(maxBytes) {
    mThread = std::thread(run, mState, std::move(prefix), std::move(writer), std::move(tick), tickEvery);
}

void LogQueue::stop() {
    if (!mThread.joinable()) return;
    std::unique_lock<std::mutex> guard(mState->lock);
    mState->stopping = true;
    mState->changed.notify_all();
    const bool finished = mState->changed.wait_for(guard, kStopBound, [this] { return mState->finished; });
    guard.unlock();
    // A writer stuck in a write to a reader that never reads again keeps the state it shares,
    // and ends with the process.
    if (finished) {
        mThread.join();
    } else {
        mThread.detach();
    }
}

void LogQueue::push(const std::string& line) {
    State& state = *mState;
    std::lock_guard<std::mutex> guard(state.lock);
    const size_t cost = line.size() + 1;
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
