/*
 * Lets several deadlines share one timerfd: arm() records the earliest time of each kind and moves
 * the timer only when that is earlier than what it is set for; take() collects what is due and
 * sets the timer for the rest. open() must come first, and mLock guards the recorded times.
 */
#include "platform/unix/Deadlines.h"

#include <algorithm>
#include <sys/timerfd.h>
#include <unistd.h>

namespace platform {

bool Deadlines::open() {
    std::lock_guard<std::mutex> guard(mLock);
    if (!mTimer.valid()) mTimer.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    return mTimer.valid();
}

void Deadlines::arm(Kind kind, Clock::time_point when) {
    std::lock_guard<std::mutex> guard(mLock);
    if (!mTimer.valid() || when >= mAt[kind]) return;
    mAt[kind] = when;
    if (when < mArmedAt) setLocked(when);
}

Deadlines::Due Deadlines::take(Clock::time_point now) {
    Due due{};
    uint64_t expirations;
    // Clears the expiry count; the timer is non-blocking, so a read with nothing to fetch returns
    // at once.
    [[maybe_unused]] ssize_t got = ::read(mTimer.get(), &expirations, sizeof expirations);
    std::lock_guard<std::mutex> guard(mLock);
    Clock::time_point next = Clock::time_point::max();
    for (size_t kind = 0; kind < kKinds; ++kind) {
        if (mAt[kind] <= now) {
            due[kind] = true;
            mAt[kind] = Clock::time_point::max();
        }
        next = std::min(next, mAt[kind]);
    }
    // Forgotten first, so that with nothing left the next arm() sets the timer again.
    mArmedAt = Clock::time_point::max();
    if (next != Clock::time_point::max()) setLocked(next);
    return due;
}

void Deadlines::setLocked(Clock::time_point when) {
    mArmedAt = when;
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(when.time_since_epoch()).count();
    itimerspec at{};
    // Zero would disarm it: a deadline already passed fires at once instead.
    const int64_t ns = std::max<int64_t>(since, 1);
    // For example, 2'500'000'000 ns becomes 2 s and 500'000'000 ns.
    at.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    at.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    ::timerfd_settime(mTimer.get(), TFD_TIMER_ABSTIME, &at, nullptr);
}

}  // namespace platform
