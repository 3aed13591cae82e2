// Where one link's frames are recorded: the trace of the process at this end of the link
// (Trace.h), each frame as it went or came, marked as a link's, with the far end as its peer.
// With no trace it records nothing, at the cost of one test a frame.
//
// Depends on: Trace.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/unix/Trace.h"

namespace platform {

class LinkTrace {
public:
    LinkTrace() = default;
    // The link's channel is its number among the links of this process, from 1.
    LinkTrace(std::shared_ptr<Trace> trace, PeerCredentials peer)
        : mTrace(std::move(trace)), mPeer(peer), mChannel(mTrace ? nextChannel() : 0) {}

    void sent(const char* bytes, size_t length) const noexcept {
        if (mTrace) mTrace->recordLink(Trace::Direction::Sent, mPeer, mChannel, bytes, length);
    }
    void received(const char* bytes, size_t length) const noexcept {
        if (mTrace) mTrace->recordLink(Trace::Direction::Received, mPeer, mChannel, bytes, length);
    }
    bool tracing() const noexcept { return mTrace != nullptr; }

private:
    static uint64_t nextChannel() noexcept {
        static std::atomic<uint64_t> last{0};
        return last.fetch_add(1, std::memory_order_relaxed) + 1;
    }

    std::shared_ptr<Trace> mTrace;
    PeerCredentials mPeer;
    uint64_t mChannel = 0;
};

}  // namespace platform
