// The event loop: epoll over every channel and listener, the wake descriptors, and housekeeping.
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

void IpcProcess::addSignalLocked(UniqueFd& fd, int flags, uint64_t tag) {
    // Level-triggered: the wake ends every wait at shutdown, and queued work keeps calling
    // threads until it is taken. Made only once something needs them: a client that serves
    // nothing never does.
    if (fd.valid()) return;
    fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK | flags));
    if (!fd.valid()) return;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = tag;
    ::epoll_ctl(mEpoll.get(), EPOLL_CTL_ADD, fd.get(), &event);
}


// ---- the leader ------------------------------------------------------------------------------

int IpcProcess::housekeepingTimeoutLocked(Clock::time_point now) const {
    int timeout = -1;
    // Stalled peers are looked for now and then while any peer is connected.
    if (!mChannels.empty()) timeout = millisecondsUntil(mLastStallCheck + stallCheckInterval(), now);
    for (const auto& listener : mListeners) {
        if (listener->paused) {
            const int untilResume = millisecondsUntil(listener->pausedUntil, now);
            timeout = timeout < 0 ? untilResume : std::min(timeout, untilResume);
        }
    }
    return timeout;
}

std::chrono::milliseconds IpcProcess::stallCheckInterval() const {
    return std::min<std::chrono::milliseconds>(
        std::chrono::milliseconds(1000),
        std::max<std::chrono::milliseconds>(mSettings.stallLimit / 4, std::chrono::milliseconds(1)));
}

void IpcProcess::pollOnce(std::unique_lock<std::mutex>& lock, int timeout, Incoming* mine) {
    const Clock::time_point now = Clock::now();
    const int housekeeping = housekeepingTimeoutLocked(now);
    if (housekeeping >= 0) timeout = timeout < 0 ? housekeeping : std::min(timeout, housekeeping);
    epoll_event events[kMaxEvents];
    ++mEpollers;
    lock.unlock();
    // A handler thread takes one event at a time: the next is left to the next thread, so that
    // one reader does not serialise a burst that several could serve at once.
    const int count = ::epoll_wait(mEpoll.get(), events, mine ? 1 : kMaxEvents, timeout);
    lock.lock();
    --mEpollers;
    try {
        for (int i = 0; i < count && !mStopping; ++i) {
            const uint64_t tag = events[i].data.u64;
            if (tag == kWakeTag) continue;
            if (tag == kWorkTag) {
                // One count taken: queued work is this thread's to take next.
                uint64_t taken;
                [[maybe_unused]] ssize_t got = ::read(mWorkSignal.get(), &taken, sizeof taken);
                continue;
            }
            if (tag & kListenerTag) {
                const size_t index = static_cast<size_t>(tag & ~kListenerTag);
                if (index < mListeners.size() && !mListeners[index]->paused) acceptPeers(*mListeners[index], lock);
                continue;
            }
            auto found = mChannels.find(tag);
            if (found == mChannels.end()) continue;
            sp<Channel> channel = found->second;
            if (events[i].events & EPOLLOUT) {
                lock.unlock();
                flushChannel(*channel);
                lock.lock();
            }
            if (events[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR | EPOLLRDHUP)) {
                readAndDispatchLocked(channel, lock, mine);
            }
        }
        const Clock::time_point after = Clock::now();
        for (const auto& listener : mListeners) {
            if (listener->paused && after >= listener->pausedUntil) {
                listener->paused = false;
                acceptPeers(*listener, lock);
            }
        }
        checkStallsLocked(after);
    } catch (const std::exception& failure) {
        log("leader", std::string("serving failed: ") + failure.what());
    }
}

void IpcProcess::readAndDispatchLocked(const sp<Channel>& channel, std::unique_lock<std::mutex>& lock, Incoming* mine) {
    // Another thread reads it now, or it waits for its peer's requests to be answered: either
    // way it is read again later, and nothing is lost.
    channel->mMore = true;
    if (channel->mHeld || channel->mPaused) return;
    channel->mHeld = true;
    std::vector<Frame> frames;
    while (channel->mMore && !channel->mPaused && channel->mState == Channel::State::Connected) {
        channel->mMore = false;
        status_t failure = OK;
        bool drained = false;
        lock.unlock();
        readChannel(channel, &frames, &failure, &drained);
        lock.lock();
        for (Frame& frame : frames) {
            if (channel->mState != Channel::State::Connected) break;
            dispatchLocked(channel, std::move(frame), mine);
        }
        frames.clear();
        if (channel->mState != Channel::State::Connected) break;
        if (failure != OK) {
            if (failure == TOO_LARGE) {
                closeChannelLocked(channel, BAD_PARCEL, channel->mInitiated ? std::string_view{} : "malformed",
                                   "it announced a frame larger than " + std::to_string(MAX_FRAME_PAYLOAD) + " bytes");
            } else if (failure == BAD_PARCEL) {
                closeChannelLocked(channel, BAD_PARCEL, channel->mInitiated ? std::string_view{} : "malformed",
                                   "malformed frame");
            } else if (failure == NO_MEMORY) {
                closeChannelLocked(channel, NO_MEMORY, "memory", "out of memory for its frame");
            } else {
                closeChannelLocked(channel, DEAD_OBJECT, {}, {});  // the peer went away
            }
            break;
        }
        accountPartialLocked(channel);
        if (!drained) channel->mMore = true;
    }
    channel->mHeld = false;
}

// Takes the whole frames out of what a channel has received; memory follows the bytes that
// arrive, not the length a peer announces.

}  // namespace platform
