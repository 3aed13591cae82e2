// The bounded pool of handler threads of a process that serves.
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

void IpcProcess::startPoolLocked() {
    if (mPool) return;
    mPool = true;
    addSignalLocked(mWake, 0, kWakeTag);
    addSignalLocked(mWorkSignal, EFD_SEMAPHORE, kWorkTag);
    // Handler threads refer to this object; it lives until shutdown() has joined them.
    mSelf = sp<IpcProcess>(this);
    ensureEpollerLocked();
}

void IpcProcess::spawnWorkerLocked() {
    auto worker = std::make_unique<Worker>();
    try {
        worker->thread = std::thread(&IpcProcess::runWorker, this);
    } catch (const std::system_error& failure) {
        // No thread to be had: the threads there are serve on.
        log("thread", std::string("cannot start a handler thread: ") + failure.what());
        return;
    }
    mWorkers.push_back(std::move(worker));
    ++mStarting;
}

void IpcProcess::ensureEpollerLocked() {
    // Someone must be waiting for events whenever a thread goes off to serve, or the next peer
    // would wait for it: an idle thread is called in, or one is started as far as the bound
    // allows, and kept.
    if (mStopping || !mPool || mEpollers + mStarting > 0) return;
    if (mIdleWorkers > 0) {
        mIdle.notify_one();
    } else if (mWorkers.size() < mSettings.maxThreads) {
        spawnWorkerLocked();
    }
}

void IpcProcess::queueWorkLocked(Incoming&& item) {
    mWork.push_back(std::move(item));
    if (mIdleWorkers > 0) {
        mIdle.notify_one();
    } else {
        // Every thread is busy or waiting in epoll: a count on this eventfd ends one wait.
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t written = ::write(mWorkSignal.get(), &one, sizeof one);
    }
    ensureEpollerLocked();
}

void IpcProcess::runWorker() {
    std::unique_lock<std::mutex> lock(mLock);
    --mStarting;
    while (!mStopping) {
        if (!mWork.empty()) {
            Incoming item = std::move(mWork.front());
            mWork.pop_front();
            ensureEpollerLocked();
            lock.unlock();
            serve(item);
            item = Incoming();
            lock.lock();
            runPendingCallbacks(lock);
            continue;
        }
        if (mEpollers >= kMaxEpollers) {
            // Enough threads wait in epoll already: more would only queue on the kernel's lock
            // of the one epoll instance. This one waits to be called in.
            ++mIdleWorkers;
            mIdle.wait(lock);
            --mIdleWorkers;
            continue;
        }
        Incoming mine;
        pollOnce(lock, -1, &mine);
        if (mine.channel) {
            // Served by the thread that read it: no hand-over, and the others go on waiting.
            ensureEpollerLocked();
            lock.unlock();
            serve(mine);
            mine = Incoming();
            lock.lock();
        }
        runPendingCallbacks(lock);
    }
}

void IpcProcess::finishRequest(const sp<Channel>& channel) {
    const size_t left = channel->mInflight.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (!channel->mPaused.load(std::memory_order_acquire) || left > kResumeInflight) return;
    std::unique_lock<std::mutex> lock(mLock);
    if (!channel->mPaused || channel->mInflight > kResumeInflight) return;
    channel->mPaused = false;
    // What the peer sent meanwhile brings no new event: read it now.
    if (channel->mMore) readAndDispatchLocked(channel, lock, nullptr);
}


}  // namespace platform
