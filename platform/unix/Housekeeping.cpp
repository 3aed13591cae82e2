// Stalled peers let go, paused listeners resumed (Housekeeping.h).
#include "platform/unix/Housekeeping.h"

#include <algorithm>
#include <optional>

namespace platform {

Clock::time_point Housekeeping::run(Clock::time_point now) {
    const auto limit = mStallLimit;
    const std::string seconds = std::to_string(limit.count() / 1000) + " s";
    Clock::time_point next = Clock::time_point::max();
    struct Stalled {
        sp<Channel> channel;
        const char* kind;
        std::string why;
    };
    std::vector<Stalled> stalled;
    for (const sp<Channel>& channel : mHost.channelsToLookAt()) {
        if (!channel->isConnected()) continue;
        if (const std::optional<Clock::time_point> due = channel->partialDue(limit)) {
            if (now >= *due) {
                stalled.push_back({channel, "stalled", "it held a partial frame for more than " + seconds});
                continue;
            }
            next = std::min(next, *due);
        }
        if (const std::optional<Clock::time_point> due = channel->firstFrameDue(limit)) {
            if (now >= *due) {
                stalled.push_back({channel, "stalled", "it sent no whole frame in its first " + seconds});
                continue;
            }
            next = std::min(next, *due);
        }
        if (const std::optional<Clock::time_point> due = channel->outputDue(limit)) {
            if (now >= *due) {
                stalled.push_back({channel, "stalled",
                                   "it read less than " + std::to_string(kStallProgressBytes / 1024) +
                                       " KiB of our frames in " + seconds});
                continue;
            }
            next = std::min(next, *due);
        }
    }
    for (Stalled& peer : stalled) {
        mHost.closeChannel(peer.channel, TIMED_OUT, peer.kind, peer.why);
    }
    mHost.resumePaused(now, &next);
    if (next != Clock::time_point::max()) arm(next);
    return next;
}

}  // namespace platform
