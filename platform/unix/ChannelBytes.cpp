// A channel's bytes: the output queue, the reader's hold, frame assembly from what arrives, and
// the blocking read of a caller waiting for its reply.
#include <cassert>
#include <cerrno>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/time.h>

#include "platform/unix/IpcProcess.h"

namespace platform {

namespace {

thread_local char tReadBuffer[kReadChunk];

size_t outputLimit(const Channel& channel) {
    const Listener* listener = channel.listener();
    return listener ? listener->options.maxQueuedOutput : DEFAULT_MAX_QUEUED_OUTPUT;
}

}  // namespace

bool IpcProcess::paused(const Channel& channel) const noexcept {
    return channel.mPausedInflight.load(std::memory_order_acquire) ||
           channel.mPausedOutput.load(std::memory_order_acquire);
}

status_t IpcProcess::send(const sp<Channel>& channel, std::string& bytes) {
    bool startedWaiting = false;
    bool outOfMemory = false;
    size_t queued = 0;
    {
        std::lock_guard<std::mutex> writing(channel->mWriteLock);
        if (channel->isDead()) return DEAD_OBJECT;
        try {
            if (channel->helloDue()) {
                // The hello goes out in the same write as the first request.
                Frame hello;
                hello.kind = FrameKind::Hello;
                hello.address = mEndpointAddress;
                std::string framed;
                appendFrame(hello, &framed);
                framed += bytes;
                bytes.swap(framed);
                channel->helloSent();
            }
            const char* at = bytes.data();
            size_t left = bytes.size();
            if (channel->mOut.empty()) {
                while (left > 0) {
                    const ssize_t sent = ::send(channel->mFd.get(), at, left, MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (sent < 0) {
                        if (errno == EINTR) continue;
                        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                        // The reader finds out how the peer went (a goodbye, then the end), and
                        // fails whoever waits on the channel then.
                        return DEAD_OBJECT;
                    }
                    at += sent;
                    left -= static_cast<size_t>(sent);
                }
            }
            // Recorded under the write lock, so the trace has the order of the wire; the trace's
            // own lock is the last of all.
            if (mTrace) mTrace->record(Trace::Direction::Sent, channel->peer(), channel->id(), bytes.data(), bytes.size(), false);
            if (left == 0) return OK;
            // The rest waits for the peer to read; nobody blocks on it.
            channel->mOut.append(at, left);
            queued = left;
        } catch (const std::bad_alloc&) {
            outOfMemory = true;
        }
        if (!outOfMemory) {
            if (!channel->mOutWaiting.exchange(true)) {
                channel->mOutProgressAt = Clock::now();
                channel->mOutDrained = 0;
                startedWaiting = true;
            }
            if (!channel->mWantOut) {
                channel->mWantOut = true;
                watchWrites(*channel, true);
            }
            // A peer that does not read is not read either, until it has taken most of it.
            if (channel->mOut.size() > outputLimit(*channel)) {
                channel->mPausedOutput.store(true, std::memory_order_release);
            }
        }
    }
    if (outOfMemory) {
        logWithoutMemory("out of memory for the output of a peer; its connection is closed");
        closeChannel(channel, NO_MEMORY, {}, {});
        return NO_MEMORY;
    }
    if (!chargeOutput(channel, static_cast<int64_t>(queued))) return DEAD_OBJECT;
    if (startedWaiting) armHousekeeping(Clock::now() + mSettings.stallLimit);
    return OK;
}

bool IpcProcess::chargeOutput(const sp<Channel>& channel, int64_t change) {
    AcceptedChannel* accepted = channel->asAccepted();
    if (!accepted || change == 0) return true;
    if (auto refusal = mPolicy.accountOutput(*accepted, change, accepted->options())) {
        closeChannel(channel, refusal->status, refusal->kind, refusal->why);
        return false;
    }
    return true;
}

void IpcProcess::sayGoodbye(AcceptedChannel& channel, status_t status) {
    Frame goodbye;
    goodbye.kind = FrameKind::Goodbye;
    goodbye.status = status;
    std::string bytes;
    try {
        appendFrame(goodbye, &bytes);
    } catch (const std::bad_alloc&) {
        return;
    }
    std::lock_guard<std::mutex> writing(channel.mWriteLock);
    // Behind a frame half sent it would be read as that frame's rest: then the peer learns of
    // its end only from the end itself.
    if (!channel.mOut.empty()) return;
    [[maybe_unused]] ssize_t sent = ::send(channel.mFd.get(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

void IpcProcess::watchWrites(Channel& channel, bool on) {
    if (!mPool) return;  // a caller that reads flushes too
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (on ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    event.data.u64 = channel.mId;
    // Should it fail, the output waits for a caller's read or the stall limit, and is said once.
    if (::epoll_ctl(shardOf(channel).epoll.get(), EPOLL_CTL_MOD, channel.mFd.get(), &event) < 0 && errno != ENOENT) {
        static std::atomic<bool> told{false};
        if (!told.exchange(true)) logWithoutMemory("cannot watch a channel for writing");
    }
}

void IpcProcess::flush(const sp<Channel>& channel) {
    bool resumeReading = false;
    size_t drained = 0;
    {
        std::lock_guard<std::mutex> writing(channel->mWriteLock);
        size_t done = 0;
        while (done < channel->mOut.size()) {
            const ssize_t sent = ::send(channel->mFd.get(), channel->mOut.data() + done, channel->mOut.size() - done,
                                        MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) {
                    // Nothing more will go out; the read side reports the end.
                    channel->mOut.clear();
                    done = 0;
                }
                break;
            }
            done += static_cast<size_t>(sent);
        }
        channel->mOut.erase(0, done);
        drained = done;
        // Progress is counted in bytes taken, so a peer that reads a byte now and then is not
        // taken for one that reads.
        channel->mOutDrained += done;
        if (channel->mOutDrained >= kStallProgressBytes) {
            channel->mOutProgressAt = Clock::now();
            channel->mOutDrained = 0;
        }
        if (channel->mOut.empty()) {
            std::string().swap(channel->mOut);
            channel->mOutWaiting = false;
            if (channel->mWantOut) {
                channel->mWantOut = false;
                watchWrites(*channel, false);
            }
        }
        if (channel->mPausedOutput.load(std::memory_order_relaxed) && channel->mOut.size() <= outputLimit(*channel) / 2) {
            channel->mPausedOutput.store(false, std::memory_order_release);
            resumeReading = true;
        }
    }
    chargeOutput(channel, -static_cast<int64_t>(drained));
    if (resumeReading) resume(channel);
}

void IpcProcess::readReady(const sp<Channel>& channel, Incoming* mine) {
    {
        std::lock_guard<std::mutex> guard(channel->mLock);
        if (channel->isDead()) return;
        // Another thread reads it now, or it waits for its peer: either way it is read again
        // later, and nothing is lost.
        channel->mMore = true;
        if (channel->mHeld || paused(*channel)) return;
        channel->mHeld = true;
    }
    letGo(channel, mine);
}

void IpcProcess::resume(const sp<Connection>& connection) { readReady(asChannel(connection), nullptr); }

void IpcProcess::letGo(const sp<Channel>& channel, Incoming* mine) {
    for (;;) {
        std::unique_lock<std::mutex> guard(channel->mLock);
        assert(channel->mHeld && "only the holder lets a channel go");
        if (channel->isDead()) {
            channel->mHeld = false;
            return;
        }
        const bool isPaused = paused(*channel);
        if (channel->mMore && !isPaused) {
            channel->mMore = false;
            guard.unlock();
            if (!readPass(channel, mine)) {
                std::lock_guard<std::mutex> again(channel->mLock);
                channel->mHeld = false;
                return;
            }
            continue;
        }
        if (!isPaused && !channel->mReaders.empty()) {
            // A caller waits for its reply on this channel: it reads next, so that its reply is
            // never left unread behind busy handler threads.
            Waiter* next = channel->mReaders.front();
            channel->mReaders.erase(channel->mReaders.begin());
            mCalls.giveHold(*next);
            return;
        }
        channel->mHeld = false;
        return;
    }
}

bool IpcProcess::readPass(const sp<Channel>& channel, Incoming* mine) {
    // Whole frames left behind by a pause come first.
    if (!takeFrames(channel, mine)) return false;
    for (int reads = 0; reads < kReadsPerPass; ++reads) {
        if (paused(*channel)) return true;
        const ssize_t got = ::recv(channel->mFd.get(), tReadBuffer, sizeof tReadBuffer, MSG_DONTWAIT);
        if (got < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
            closeChannel(channel, DEAD_OBJECT, {}, {});
            return false;
        }
        if (got == 0) {
            closeChannel(channel, DEAD_OBJECT, {}, {});  // the peer went away
            return false;
        }
        try {
            channel->mIn.append(tReadBuffer, static_cast<size_t>(got));
        } catch (const std::bad_alloc&) {
            logWithoutMemory("out of memory for the frame of a peer; its connection is closed");
            closeChannel(channel, NO_MEMORY, {}, {});
            return false;
        }
        if (!takeFrames(channel, mine)) return false;
        // A stream socket gives all it holds: a short read found it empty, and bytes that come
        // later bring an event of their own. The end of the stream brings none when it came
        // with the last bytes, so once the peer's hang-up was seen it is read to the end.
        if (static_cast<size_t>(got) < sizeof tReadBuffer && !channel->mPeerClosed.load(std::memory_order_acquire)) {
            return true;
        }
    }
    std::lock_guard<std::mutex> guard(channel->mLock);
    channel->mMore = true;
    return true;
}

bool IpcProcess::takeFrames(const sp<Channel>& channel, Incoming* mine) {
    std::string& in = channel->mIn;
    size_t at = 0;
    bool wantsBytes = true;
    while (in.size() - at >= 4) {
        if (paused(*channel)) {
            wantsBytes = false;
            break;
        }
        const uint32_t length = frameLength(in.data() + at);
        if (length > MAX_FRAME_PAYLOAD) {
            closeChannel(channel, BAD_PARCEL, "malformed",
                         "it announced a frame larger than " + std::to_string(MAX_FRAME_PAYLOAD) + " bytes");
            return false;
        }
        if (in.size() - at - 4 < length) break;
        // Before it is decoded, so that a malformed frame is seen as it came.
        if (mTrace) mTrace->record(Trace::Direction::Received, channel->peer(), channel->id(), in.data() + at, 4 + length, true);
        try {
            Frame frame;
            if (decodeFramePayload(in.data() + at + 4, length, &frame) != OK) {
                closeChannel(channel, BAD_PARCEL, "malformed", "malformed frame");
                return false;
            }
            at += 4 + length;
            channel->mSpoke.store(true, std::memory_order_relaxed);
            route(channel, std::move(frame), mine);
        } catch (const std::bad_alloc&) {
            // Whatever the frame needed: the peer is cut off, and the reader lets go as ever.
            logWithoutMemory("out of memory for the frame of a peer; its connection is closed");
            closeChannel(channel, NO_MEMORY, {}, {});
            return false;
        }
        if (channel->isDead()) return false;
    }
    in.erase(0, at);
    if (in.empty()) {
        if (in.capacity() > kReadChunk) std::string().swap(in);
        channel->mPartialSince.store(0, std::memory_order_relaxed);
    } else if (wantsBytes && channel->mPartialSince.load(std::memory_order_relaxed) == 0) {
        const Clock::time_point now = Clock::now();
        channel->mPartialSince.store(now.time_since_epoch().count(), std::memory_order_relaxed);
        armHousekeeping(now + mSettings.stallLimit);
    }
    if (AcceptedChannel* accepted = channel->asAccepted()) {
        if (auto refusal = mPolicy.accountPartial(*accepted, accepted->options())) {
            closeChannel(channel, refusal->status, refusal->kind, refusal->why);
            return false;
        }
    }
    return true;
}

int IpcProcess::wakeFdOfThisThread() {
    std::lock_guard<std::mutex> guard(mWakeLock);
    if (mStopping) return -1;
    UniqueFd& fd = mWakeFds[std::this_thread::get_id()];
    if (!fd.valid()) fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return fd.get();
}

void IpcProcess::readForReply(const sp<Channel>& channel, Waiter& waiter) {
    const int fd = channel->mFd.get();
    // A process that serves may have a request of this call's chain come over another channel
    // to the same peer: the read waits for that too. One that serves nothing cannot.
    const int wakeFd = mPool ? wakeFdOfThisThread() : -1;
    if (wakeFd >= 0) {
        std::lock_guard<std::mutex> guard(mCalls.lock());
        waiter.wakeFd = wakeFd;
    }
    while (!mStopping && channel->isConnected() && !paused(*channel)) {
        {
            std::lock_guard<std::mutex> guard(mCalls.lock());
            if (waiter.done || !waiter.nested.empty()) break;
        }
        const Clock::time_point now = Clock::now();
        int64_t left = -1;
        if (waiter.hasDeadline) {
            if (now >= waiter.deadline) break;
            left = millisecondsUntil(waiter.deadline, now);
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
            if (ready[0].revents & POLLOUT) flush(channel);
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
        if (!takeFrames(channel, nullptr)) break;
    }
    if (wakeFd >= 0) {
        std::lock_guard<std::mutex> guard(mCalls.lock());
        waiter.wakeFd = -1;
    }
    letGo(channel, nullptr);
}

}  // namespace platform
