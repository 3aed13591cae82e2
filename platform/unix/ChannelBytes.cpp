// A channel's bytes: the output queue, frame assembly from what arrives, and the blocking read of
// a process that serves nothing.
#include "platform/unix/IpcProcess.h"
#include "platform/unix/IpcProcessParts.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

#include "platform/base/TextOutput.h"
#include "platform/ipc/Parcel.h"
#include "platform/unix/RemoteObject.h"


namespace platform {

status_t IpcProcess::send(Channel& channel, std::string& bytes) {
    std::lock_guard<std::mutex> writing(channel.mWriteLock);
    if (channel.mInitiated && !channel.mHelloSent) {
        // The hello goes out in the same write as the first request.
        Frame hello;
        hello.kind = FrameKind::Hello;
        hello.address = mEndpointAddress;
        std::string framed;
        appendFrame(hello, &framed);
        framed += bytes;
        bytes.swap(framed);
        channel.mHelloSent = true;
    }
    const char* at = bytes.data();
    size_t left = bytes.size();
    if (channel.mOut.empty()) {
        while (left > 0) {
            const ssize_t sent = ::send(channel.mFd.get(), at, left, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (sent < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                // The reader finds out how the peer went (a goodbye, then the end), and fails
                // whoever waits on the channel then.
                return DEAD_OBJECT;
            }
            at += sent;
            left -= static_cast<size_t>(sent);
        }
    }
    if (left > 0) {
        // The rest waits for the socket to drain; the leader sends it, nobody blocks on it.
        if (channel.mOut.empty()) channel.mOutSince = Clock::now();
        channel.mOut.append(at, left);
        if (!channel.mWantOut.exchange(true)) watchWrites(channel, true);
    }
    return OK;
}

// Edge-triggered: an event says something changed, and whoever takes it reads until the socket
// is dry; so any number of threads may wait in epoll at once without a second reader.
bool IpcProcess::watchLocked(Channel& channel) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
    event.data.u64 = channel.mId;
    return ::epoll_ctl(mEpoll.get(), EPOLL_CTL_ADD, channel.mFd.get(), &event) == 0;
}

void IpcProcess::watchWrites(Channel& channel, bool on) {
    epoll_event event{};
    event.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (on ? static_cast<uint32_t>(EPOLLOUT) : 0u);
    event.data.u64 = channel.mId;
    ::epoll_ctl(mEpoll.get(), EPOLL_CTL_MOD, channel.mFd.get(), &event);
}

void IpcProcess::flushChannel(Channel& channel) {
    std::lock_guard<std::mutex> writing(channel.mWriteLock);
    size_t done = 0;
    while (done < channel.mOut.size()) {
        const ssize_t sent =
            ::send(channel.mFd.get(), channel.mOut.data() + done, channel.mOut.size() - done, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) {
                // Nothing more will go out; the read side reports the end.
                channel.mOut.clear();
                done = 0;
            }
            break;
        }
        done += static_cast<size_t>(sent);
        channel.mOutSince = Clock::now();
    }
    channel.mOut.erase(0, done);
    if (channel.mOut.empty() && channel.mWantOut) {
        std::string().swap(channel.mOut);
        channel.mWantOut = false;
        watchWrites(channel, false);
    }
}


void IpcProcess::takeFrames(Channel& channel, const char* bytes, size_t length, std::vector<Frame>* frames,
                            status_t* failure) {
    std::string& in = channel.mIn;
    in.append(bytes, length);
    size_t at = 0;
    while (in.size() - at >= 4) {
        const uint32_t frame = frameLength(in.data() + at);
        if (frame > MAX_FRAME_PAYLOAD) {
            *failure = TOO_LARGE;
            break;
        }
        if (in.size() - at - 4 < frame) break;
        Frame decoded;
        if (decodeFramePayload(in.data() + at + 4, frame, &decoded) != OK) {
            *failure = BAD_PARCEL;
            break;
        }
        frames->push_back(std::move(decoded));
        at += 4 + frame;
    }
    in.erase(0, at);
    if (in.empty()) {
        if (in.capacity() > kReadChunk) std::string().swap(in);
        channel.mPartialSince = 0;
    } else if (channel.mPartialSince == 0) {
        channel.mPartialSince = Clock::now().time_since_epoch().count();
    }
}

namespace {
thread_local char tReadBuffer[kReadChunk];
}  // namespace

void IpcProcess::readChannel(const sp<Channel>& channel, std::vector<Frame>* frames, status_t* failure, bool* drained) {
    try {
        for (int reads = 0; reads < 16; ++reads) {
            const ssize_t got = ::recv(channel->mFd.get(), tReadBuffer, sizeof tReadBuffer, MSG_DONTWAIT);
            if (got < 0) {
                if (errno == EINTR) continue;
                if (errno != EAGAIN && errno != EWOULDBLOCK) *failure = DEAD_OBJECT;
                *drained = true;
                break;
            }
            if (got == 0) {
                *failure = DEAD_OBJECT;
                break;
            }
            takeFrames(*channel, tReadBuffer, static_cast<size_t>(got), frames, failure);
            if (*failure != OK) break;
            if (static_cast<size_t>(got) < sizeof tReadBuffer) {
                // A stream socket gives all it holds: a short read found it empty, and bytes
                // that come later bring an event of their own.
                *drained = true;
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        *failure = NO_MEMORY;
    }
}

void IpcProcess::readDirectLocked(std::unique_lock<std::mutex>& lock, Waiter& waiter) {
    // A process that serves nothing waits for its reply on the one socket it can come from,
    // in a plain blocking read: no epoll round for each call. Other threads may lead epoll
    // meanwhile for their own channels; this one is held, so nobody else reads it.
    sp<Channel> channel(waiter.channel);
    channel->mHeld = true;
    std::vector<Frame> frames;
    bool first = true;
    while (!waiter.done && waiter.nested.empty() && channel->mState == Channel::State::Connected && !mStopping) {
        const Clock::time_point now = Clock::now();
        if (waiter.hasDeadline && now >= waiter.deadline) break;
        const int fd = channel->mFd.get();
        lock.unlock();
        if (!first && waiter.hasDeadline) {
            // The socket's own timeout is the whole deadline; what is left of it is less now.
            const int64_t left = millisecondsUntil(waiter.deadline, Clock::now());
            timeval limit{static_cast<time_t>(left / 1000), static_cast<suseconds_t>((left % 1000) * 1000 + 1)};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        }
        first = false;
        const ssize_t got = ::recv(fd, tReadBuffer, sizeof tReadBuffer, 0);
        const int error = errno;
        status_t failure = OK;
        if (got > 0) {
            try {
                takeFrames(*channel, tReadBuffer, static_cast<size_t>(got), &frames, &failure);
            } catch (const std::bad_alloc&) {
                failure = NO_MEMORY;
            }
        } else if (got == 0 || (error != EINTR && error != EAGAIN && error != EWOULDBLOCK)) {
            failure = DEAD_OBJECT;
        }
        lock.lock();
        for (Frame& frame : frames) {
            if (channel->mState != Channel::State::Connected) break;
            dispatchLocked(channel, std::move(frame), nullptr);
        }
        frames.clear();
        if (failure != OK) {
            closeChannelLocked(channel, failure == DEAD_OBJECT ? DEAD_OBJECT : failure, {}, {});
            break;
        }
        accountPartialLocked(channel);
    }
    channel->mHeld = false;
    // An event that came for it meanwhile found it held; what it announced is read now.
    if (channel->mMore && channel->mState == Channel::State::Connected) readAndDispatchLocked(channel, lock, nullptr);
    // Callers that waited for the channel to be free may read it, or lead, now.
    for (Waiter* blocked : mBlocked) blocked->cv.notify_one();
}


}  // namespace platform
