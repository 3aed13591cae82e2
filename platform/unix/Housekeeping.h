// What the event loop's housekeeping deadline stands for: peers that hold the process up are
// let go (one that holds a partial frame, one that sent no whole frame since it connected, one
// that leaves our output unread, each for longer than the stall limit), and listeners paused
// while descriptors were spent accept again. It looks at every channel when its deadline comes,
// and asks for the next one, the earliest of what it saw.
//
// Depends on: Channel (when each of its stalls is due), Deadlines (the timer it arms). No lock
// of its own: what it reads is the channels', and the deadline is the timer's. What it finds to
// end or resume it asks of its HousekeepingHost, under no lock of its own.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/RefBase.h"
#include "platform/ipc/Status.h"
#include "platform/unix/Channel.h"
#include "platform/unix/Deadlines.h"
#include "platform/unix/TransportParts.h"

namespace platform {

// What housekeeping asks of the transport.
class HousekeepingHost {
public:
    // Every channel there is now, connected or not.
    virtual std::vector<sp<Channel>> channelsToLookAt() = 0;
    // Ends a channel that stalled; `kind` and `why` go to the log of the listener that accepted it.
    virtual void closeChannel(const sp<Channel>& channel, status_t status, std::string_view kind,
                              const std::string& why) = 0;
    // Listeners whose pause has passed accept again; `next` is lowered to the next pause's end.
    virtual void resumePaused(Clock::time_point now, Clock::time_point* next) = 0;

protected:
    ~HousekeepingHost() = default;
};

class Housekeeping {
public:
    Housekeeping(HousekeepingHost& host, Deadlines& deadlines, std::chrono::milliseconds stallLimit)
        : mHost(host), mDeadlines(deadlines), mStallLimit(stallLimit) {}

    // It runs no later than `when`.
    void arm(Clock::time_point when) { mDeadlines.arm(Deadlines::Housekeeping, when); }
    // Its deadline came: what stalled by `now` ends, and it is armed for what is due next; that
    // time is given back (Clock::time_point::max() for nothing).
    Clock::time_point run(Clock::time_point now);

    Housekeeping(const Housekeeping&) = delete;
    Housekeeping& operator=(const Housekeeping&) = delete;

private:
    HousekeepingHost& mHost;
    Deadlines& mDeadlines;
    const std::chrono::milliseconds mStallLimit;
};

}  // namespace platform
