// What the transport does for its channels (Channel.cpp): it charges their bytes, watches their
// output, says goodbye, and reads a channel for a caller who waits for its reply.
#include <cassert>
#include <cerrno>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>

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
    if (auto refusal = mPolicy.chargePartial(accepted->account(), channel.mIn.size(), accepted->options())) {
        closeChannel(sp<Channel>(&channel), refusal->status, refusal->kind, refusal->why);
        return false;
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
    if (!mEvents.watchWrites(shardOf(channel), channel.mFd.get(), channel.mId, on) && errno != ENOENT) {
        static std::atomic<bool> told{false};
        if (!told.exchange(true)) logWithoutMemory("cannot watch a channel for writing");
    }
}

void UnixTransport::resume(const sp<Connection>& connection) { asChannel(*connection).readReady(*this, nullptr); }

int UnixTransport::wakeFdOfThisThread() {
    std::lock_guard<std::mutex> guard(mWakeLock);
    if (mStopping) return -1;
    UniqueFd& fd = mWakeFds[std::this_thread::get_id()];
    if (!fd.valid()) fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return fd.get();
}

void UnixTransport::readForReply(const sp<Channel>& channel, Waiter& waiter) {
    const int fd = channel->mFd.get();
    // A process that serves may have a request of this call's chain come over another channel
    // to the same peer: the read waits for that too. One that serves nothing cannot.
    const int wakeFd = mPool ? wakeFdOfThisThread() : -1;
    if (wakeFd >= 0) mEngine.calls().setWakeFd(waiter, wakeFd);
    while (!mStopping && channel->isConnected() && !channel->paused()) {
        if (mEngine.calls().answeredOrNested(waiter)) break;
        const Clock::time_point now = Clock::now();
        int64_t left = -1;
        if (waiter.hasDeadline) {
            if (now >= waiter.wakeAt) break;
            left = millisecondsUntil(waiter.wakeAt, now);
        }
        const bool output = channel->mOutWaiting.load(std::memory_order_acquire);
        if (output || wakeFd >= 0) {
            // Our own output waits for the peer too, or another descriptor may end the wait.
            pollfd ready[2] = {{fd, static_cast<short>(POLLIN | (output ? POLLOUT : 0)), 0}, {wakeFd, POLLIN, 0}};
            const int count = ::poll(ready, wakeFd >= 0 ? 2 : 1, left < 0 ? -1 : static_cast<int>(left));
            if (count < 0 && errno != EINTR) break;
            if (count <= 0) continue;
            if (wakeFd >= 0 && (ready[1].revents & POLLIN)) {
                uint64_t taken;
                [[maybe_unused]] ssize_t got = ::read(wakeFd, &taken, sizeof taken);
            }
            if (ready[0].revents & POLLOUT) channel->flush(*this);
            if (!(ready[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        } else if (left >= 0 && (channel->mReceiveTimeoutMs == 0 || channel->mReceiveTimeoutMs > left + 1 ||
                                 channel->mReceiveTimeoutMs < left / 2)) {
            // The socket's timeout bounds the blocking read below by what is left of the
            // deadline; set only when it would overshoot or fall far short, so a call costs no
            // system call for it.
            const int64_t limit = std::max<int64_t>(left, 1);
            timeval value{static_cast<time_t>(limit / 1000), static_cast<suseconds_t>((limit % 1000) * 1000)};
            if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0) channel->mReceiveTimeoutMs = limit;
        } else if (left < 0 && channel->mReceiveTimeoutMs != 0) {
            // A call without a deadline after one with: the read waits as long as it takes,
            // rather than wake at what was left of another call's.
            timeval none{0, 0};
            if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none) == 0) channel->mReceiveTimeoutMs = 0;
        }
        const ssize_t got = ::recv(fd, tReadBuffer, sizeof tReadBuffer, wakeFd >= 0 || output ? MSG_DONTWAIT : 0);
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            closeChannel(channel, DEAD_OBJECT, {}, {});
            break;
        }
        if (got == 0) {
            closeChannel(channel, DEAD_OBJECT, {}, {});
            break;
        }
        try {
            channel->mIn.append(tReadBuffer, static_cast<size_t>(got));
        } catch (const std::bad_alloc&) {
            logWithoutMemory("out of memory for the frame of a peer; its connection is closed");
            closeChannel(channel, NO_MEMORY, {}, {});
            break;
        }
        if (!channel->takeFrames(*this, nullptr)) break;
    }
    if (wakeFd >= 0) mEngine.calls().setWakeFd(waiter, -1);
    channel->letGo(*this, nullptr);
}

}  // namespace platform
