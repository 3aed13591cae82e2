// The event loop's one timer and the deadlines it stands for: the earliest of each kind, and
// the timer armed for the earliest of them all, only while one is real. Housekeeping covers a
// stalled peer, one yet to send its first frame and a listener paused while descriptors are
// spent (it looks at each when it runs); starvation is a shard left with nobody to wait in it.
//
// Depends on: TransportParts (Clock), UniqueFd.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>

#include "platform/unix/TransportParts.h"
#include "platform/unix/UniqueFd.h"

namespace platform {

class Deadlines {
public:
    enum Kind : size_t { Housekeeping, Starvation, kKinds };
    using Due = std::array<bool, kKinds>;

    // The timer, made with the event loop; arm() does nothing before. False when it cannot be.
    bool open();
    const UniqueFd& timer() const noexcept { return mTimer; }

    // `kind` is due no later than `when`.
    void arm(Kind kind, Clock::time_point when);
    // The timer fired: the kinds due by `now`, taken off, and the timer armed for the rest.
    Due take(Clock::time_point now);

private:
    void setLocked(Clock::time_point when);

    std::mutex mLock;
    UniqueFd mTimer;
    std::array<Clock::time_point, kKinds> mAt{Clock::time_point::max(), Clock::time_point::max()};
    Clock::time_point mArmedAt = Clock::time_point::max();
};

}  // namespace platform
