// What the transport does for its channels (Channel.cpp): it charges their bytes, watches their
// output and says goodbye.
#include <cassert>
#include <cerrno>
#include <sys/epoll.h>
#include <sys/socket.h>

#include "platform/unix/UnixTransport.h"

namespace platform {

bool UnixTransport::chargeOutput(Channel& channel, int64_t change) {
    AcceptedChannel* accepted = channel.asAccepted();
    if (!accepted || change == 0) return true;
    if (auto refusal = mPolicy.chargeOutput(accepted->account(), change, accepted->options())) {
        closeChannel(sp<Channel>(&channel), refusal->status, refusal->kind, refusal->why);
        return false;
    }
    return true;
}

bool UnixTransport::chargePartial(Channel& channel) {
    AcceptedChannel* accepted = channel.asAccepted();
    if (!accepted) return true;
    // After every read: when the peer was last heard from, for the choice of one to let go.
    accepted->account().heard(Clock::now());
    bool fit = false;
    if (auto refusal = mPolicy.chargePartial(accepted->account(), channel.partialRoom(), accepted->options(),
                                             channel.partialBytes(), &fit)) {
        closeChannel(sp<Channel>(&channel), refusal->status, refusal->kind, refusal->why);
        return false;
    }
    if (fit) {
        try {
            channel.fitInput();
        } catch (const std::bad_alloc&) {
            logWithoutMemory("out of memory for the frame of a peer; its connection is closed");
            closeChannel(sp<Channel>(&channel), NO_MEMORY, {}, {});
            return false;
        }
    }
    return true;
}

void sendGoodbye(int fd, status_t status) noexcept {
    Frame goodbye;
    goodbye.kind = FrameKind::Goodbye;
    goodbye.status = status;
    std::string bytes;
    try {
        appendFrame(goodbye, &bytes);
    } catch (const std::bad_alloc&) {
        return;
    }
    [[maybe_unused]] ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

void UnixTransport::watchWrites(Channel& channel, bool on) {
    if (!mPool) return;  // a caller that reads flushes too
    // Should it fail, the output waits for a caller's read or the stall limit, and is said once.
    if (!mEvents.watchWrites(shardOf(channel), channel.socket(), channel.id(), on, channel.loopReads()) &&
        errno != ENOENT) {
        static std::atomic<bool> told{false};
        if (!told.exchange(true)) logWithoutMemory("cannot watch a channel for writing");
    }
}

void UnixTransport::watchReads(Channel& channel, bool on) {
    if (!mPool) return;
    // Should it fail, a caller's read only costs the loop a wake-up for what it reads; input
    // watched again is what matters, and it is said once.
    if (!mEvents.watchReads(shardOf(channel), channel.socket(), channel.id(), on, channel.loopWrites()) &&
        errno != ENOENT && on) {
        static std::atomic<bool> told{false};
        if (!told.exchange(true)) logWithoutMemory("cannot watch a channel for reading");
    }
}

void UnixTransport::resume(const sp<Connection>& connection) { asChannel(*connection).readReady(*this, nullptr); }

}  // namespace platform
