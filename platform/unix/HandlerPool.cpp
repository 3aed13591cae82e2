// The bounded pool of handler threads of a process that serves: they wait in epoll, and the one
// that reads a request serves it; no one peer holds more than its share of them.
#include <cerrno>
#include <cstring>
#include <sys/epoll.h>
#include <system_error>
#include <unistd.h>

#include "platform/unix/IpcProcess.h"

namespace platform {

namespace {

// A peer's share is its process's, whatever connections it opened; peers inside this very
// process (a registry and hosts in one test) are told apart by channel.
size_t stripeOf(const Channel& channel) {
    static const pid_t self = ::getpid();
    const uint64_t key = channel.peer().pid == self ? channel.id() : static_cast<uint64_t>(channel.peer().pid);
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> 56);
}

}  // namespace

void IpcProcess::startPoolLocked() {
    if (mPool.exchange(true)) return;
    startEventsLocked();
    // The channels a client connected before it served were read by its callers alone.
    for (const sp<Channel>& channel : mChannels.all()) {
        if (!channel->isConnected() || watch(*channel)) continue;
        log("events", std::string("cannot watch a channel: ") + std::strerror(errno));
        closeChannel(channel, NO_MEMORY, {}, {});
    }
    std::lock_guard<std::mutex> guard(mPoolLock);
    spawnWorkerLocked();
}

size_t IpcProcess::threadsPerPeer(const Channel& channel) const {
    if (const Listener* listener = channel.listener()) return listener->threadsPerPeer;
    return std::max<size_t>(1, mSettings.maxThreads / 2);
}

void IpcProcess::spawnWorkerLocked() {
    if (mStopping || mWorkers.size() >= mSettings.maxThreads) return;
    // Counted as waiting before it runs, so that nobody starts another for the same need, and
    // so that its own first wait never finds itself uncounted.
    mEpollers.fetch_add(1);
    try {
        // The thread holds the process while it runs, so the process never goes before it.
        mWorkers.emplace_back([self = sp<IpcProcess>(this)] { self->runWorker(); });
    } catch (const std::system_error& failure) {
        mEpollers.fetch_sub(1);
        // No thread to be had: the threads there are serve on.
        log("thread", std::string("cannot start a handler thread: ") + failure.what());
    } catch (const std::bad_alloc&) {
        mEpollers.fetch_sub(1);
        logWithoutMemory("out of memory for a handler thread");
    }
}

void IpcProcess::submit(Incoming&& item, Incoming* mine) {
    const size_t stripe = stripeOf(asChannel(*item.channel));
    const size_t limit = threadsPerPeer(asChannel(*item.channel));
    if (mRunning[stripe].fetch_add(1) >= limit) {
        mRunning[stripe].fetch_sub(1);
        std::lock_guard<std::mutex> guard(mPoolLock);
        mDeferred[stripe].push_back(std::move(item));
        mDeferredCount.fetch_add(1);
        // One of the peer's requests may have ended meanwhile, and found nothing deferred.
        if (mRunning[stripe].fetch_add(1) >= limit) {
            mRunning[stripe].fetch_sub(1);
            return;
        }
        item = std::move(mDeferred[stripe].front());
        mDeferred[stripe].pop_front();
        mDeferredCount.fetch_sub(1);
        if (mDeferred[stripe].empty()) mDeferred.erase(stripe);
        mWork.push_back(std::move(item));
    } else if (mine && !mine->channel) {
        // Served by the thread that read it: no hand-over.
        *mine = std::move(item);
        return;
    } else {
        std::lock_guard<std::mutex> guard(mPoolLock);
        mWork.push_back(std::move(item));
    }
    std::lock_guard<std::mutex> guard(mPoolLock);
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(mWorkSignal.get(), &one, sizeof one);
    if (mEpollers.load() == 0) {
        if (mParked > 0) {
            mUnparked.notify_one();
        } else {
            spawnWorkerLocked();
        }
    }
}

bool IpcProcess::finished(const sp<Channel>& channel, Incoming* next) {
    const size_t stripe = stripeOf(*channel);
    mRunning[stripe].fetch_sub(1);
    if (mDeferredCount.load() == 0) return false;
    std::lock_guard<std::mutex> guard(mPoolLock);
    auto found = mDeferred.find(stripe);
    if (found == mDeferred.end() || found->second.empty()) return false;
    if (mRunning[stripe].fetch_add(1) >= threadsPerPeer(asChannel(*found->second.front().channel))) {
        mRunning[stripe].fetch_sub(1);
        return false;
    }
    // The place the peer's request just gave back goes to its next one, on this thread: no
    // queue and no wake-up on the way.
    *next = std::move(found->second.front());
    found->second.pop_front();
    mDeferredCount.fetch_sub(1);
    if (found->second.empty()) mDeferred.erase(found);
    return true;
}

bool IpcProcess::enterEpoll() {
    // Few threads wait in epoll at once: every one that returns from it takes the instance's
    // own lock, and sixteen of them spent a third of a busy registry's time queued on it. The
    // others park until one of those leaves with nobody left to wait.
    for (size_t waiting = mEpollers.load(); waiting < kMaxEpollers;) {
        if (mEpollers.compare_exchange_weak(waiting, waiting + 1)) return true;
    }
    std::unique_lock<std::mutex> guard(mPoolLock);
    ++mParked;
    mUnparked.wait(guard, [&] {
        if (mStopping) return true;
        size_t waiting = mEpollers.load();
        return waiting < kMaxEpollers && mEpollers.compare_exchange_strong(waiting, waiting + 1);
    });
    --mParked;
    return !mStopping;
}

void IpcProcess::runWorker() {
    // Counted as waiting since it was started.
    bool counted = true;
    while (!mStopping) {
        Incoming mine;
        try {
            if (!counted && !enterEpoll()) break;
            counted = false;
            epoll_event event{};
            // One event at a time: the next is left to the next thread, so that one reader
            // does not serialise a burst that several could serve at once.
            const int count = ::epoll_wait(mEpoll.get(), &event, 1, -1);
            const size_t waiting = mEpollers.fetch_sub(1) - 1;
            if (count < 0 && errno != EINTR) {
                log("events", "cannot wait for events");
                break;
            }
            if (count == 1 && !mStopping) handleEvent(event.data.u64, event.events, &mine);
            if (mine.channel && !mStopping) {
                // Someone must be waiting for events whenever a thread goes off to serve, or the
                // next peer would wait for it: a parked thread, or a new one.
                if (waiting == 0) {
                    std::lock_guard<std::mutex> guard(mPoolLock);
                    if (mEpollers.load() == 0) {
                        if (mParked > 0) {
                            mUnparked.notify_one();
                        } else {
                            spawnWorkerLocked();
                        }
                    }
                }
                for (;;) {
                    execute(mine);
                    Incoming next;
                    if (!finished(asChannel(mine.channel), &next)) break;
                    mine = std::move(next);
                }
            }
        } catch (const std::bad_alloc&) {
            logWithoutMemory("out of memory in a handler thread; it serves on");
        } catch (...) {
            logWithoutMemory("a handler thread failed; it serves on");
        }
    }
}

}  // namespace platform
