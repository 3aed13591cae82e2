// A caller's part in reading its own channel: it takes the hold when nobody has it, or waits
// in the queue of readers to be handed it, and while it holds the channel it reads in a plain
// blocking read, so that a client with no thread of its own (the tool) needs no event loop.
// What it waits for (its turn in the call table) is its CallerReadHost's, in ReplyWait.
#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/ipc/CallTable.h"
#include "platform/unix/Channel.h"
#include "platform/unix/TransportParts.h"

namespace platform {

bool Channel::holdForCaller(Waiter& waiter) {
    std::lock_guard<std::mutex> guard(mLock);
    if (isDead()) return false;
    if (!mHeld && !paused()) {
        mHeld = true;
        return true;
    }
    // Handed the hold when its holder lets go, or its reply by whoever reads it.
    if (std::find(mReaders.begin(), mReaders.end(), &waiter) == mReaders.end()) mReaders.push_back(&waiter);
    return false;
}

void Channel::setCallerReads(ChannelHost& host, bool on) {
    std::lock_guard<std::mutex> writing(mWriteLock);
    mCallerReads = on;
    host.watchReads(*this, !on);
}

bool Channel::holdToCall(ChannelHost& host) {
    if (!mWatched.load(std::memory_order_acquire)) return false;
    {
        std::lock_guard<std::mutex> guard(mLock);
        if (!isConnected() || mHeld || paused()) return false;
        mHeld = true;
    }
    setCallerReads(host, true);
    return true;
}

bool Channel::holdIfIdle() {
    std::lock_guard<std::mutex> guard(mLock);
    if (isConnected() && !mHeld && !paused()) return mHeld = true;
    return false;
}

void Channel::leaveReaders(Waiter& waiter) {
    std::lock_guard<std::mutex> guard(mLock);
    mReaders.erase(std::remove(mReaders.begin(), mReaders.end(), &waiter), mReaders.end());
}

void Channel::readForReply(ChannelHost& host, CallerReadHost& caller, Waiter& waiter, int wakeFd) {
    const int fd = mFd.get();
    // A caller handed the hold by another: the event loop is not told of what it reads either
    // (holdToCall), until it lets go.
    if (mWatched.load(std::memory_order_acquire) && !mCallerReads.load(std::memory_order_relaxed)) {
        setCallerReads(host, true);
    }
    while (!caller.stopping() && isConnected() && !paused()) {
        if (caller.answeredOrNested(waiter)) break;
        const Clock::time_point now = Clock::now();
        int64_t left = -1;
        if (waiter.hasDeadline) {
            if (now >= waiter.wakeAt) break;
            left = millisecondsUntil(waiter.wakeAt, now);
        }
        const bool output = mOutWaiting.load(std::memory_order_acquire);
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
            if (ready[0].revents & POLLOUT) flush(host);
            if (!(ready[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        } else if (left >= 0 && (mReceiveTimeoutMs == 0 || mReceiveTimeoutMs > left + 1 ||
                                 mReceiveTimeoutMs < left / 2)) {
            // The socket's timeout bounds the blocking read below by what is left of the
            // deadline; set only when it would overshoot or fall far short, so a call costs no
            // system call for it.
            const int64_t limit = std::max<int64_t>(left, 1);
            timeval value{static_cast<time_t>(limit / 1000), static_cast<suseconds_t>((limit % 1000) * 1000)};
            if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0) mReceiveTimeoutMs = limit;
        } else if (left < 0 && mReceiveTimeoutMs != 0) {
            // A call without a deadline after one with: the read waits as long as it takes,
            // rather than wake at what was left of another call's.
            timeval none{0, 0};
            if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none) == 0) mReceiveTimeoutMs = 0;
        }
        size_t asked = 0;
        ssize_t got = 0;
        try {
            got = receive(wakeFd >= 0 || output ? MSG_DONTWAIT : 0, &asked);
        } catch (const std::bad_alloc&) {
            logWithoutMemory("out of memory for the frame of a peer; its connection is closed");
            host.closeChannel(*this, NO_MEMORY, {}, {});
            break;
        }
        if (got < 0) {
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            host.closeChannel(*this, DEAD_OBJECT, {}, {});
            break;
        }
        if (got == 0) {
            host.closeChannel(*this, DEAD_OBJECT, {}, {});
            break;
        }
        if (!takeFrames(host, nullptr)) break;
    }
}

}  // namespace platform
