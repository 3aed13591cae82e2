// Outgoing calls: their waiters, call ids and chains.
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

void IpcProcess::wait(std::unique_lock<std::mutex>& lock, Waiter& waiter) {
    for (;;) {
        if (!waiter.nested.empty()) {
            // A request of our own chain: this thread is the one that can serve it.
            Incoming item = std::move(waiter.nested.front());
            waiter.nested.pop_front();
            lock.unlock();
            serve(item);
            item = Incoming();
            lock.lock();
            continue;
        }
        if (waiter.done) return;
        if (mStopping) {
            waiter.status = DEAD_OBJECT;
            return;
        }
        const Clock::time_point now = Clock::now();
        if (waiter.hasDeadline && now >= waiter.deadline) {
            waiter.status = TIMED_OUT;
            return;
        }
        const int untilDeadline = waiter.hasDeadline ? millisecondsUntil(waiter.deadline, now) : -1;
        if (!mPool) {
            Channel& channel = *waiter.channel;
            if (channel.mInitiated && !channel.mHeld && !channel.mWantOut &&
                channel.mState == Channel::State::Connected) {
                readDirectLocked(lock, waiter);
                continue;
            }
            // No handler threads: the callers that wait read for each other, one at a time,
            // unless our channel is held by another caller, who hands us what it reads there.
            if (!mLeading && !channel.mHeld) {
                mLeading = true;
                pollOnce(lock, untilDeadline, nullptr);
                mLeading = false;
                // Whoever waits next reads next.
                for (Waiter* blocked : mBlocked) blocked->cv.notify_one();
                runPendingCallbacks(lock);
                continue;
            }
        } else if (mEpollers == 0 && mStarting == 0) {
            // Every handler thread is busy: read for ourselves, briefly, so that our reply is
            // never left unread behind them.
            const int brief = untilDeadline < 0 ? 10 : std::min(untilDeadline, 10);
            pollOnce(lock, brief, nullptr);
            runPendingCallbacks(lock);
            continue;
        }
        mBlocked.push_back(&waiter);
        if (mPool) {
            // A reader is waiting in epoll and hands us our reply; a short bound lets us notice
            // when they have all gone off to serve.
            const Clock::time_point shortly = now + std::chrono::milliseconds(10);
            waiter.cv.wait_until(lock, waiter.hasDeadline ? std::min(waiter.deadline, shortly) : shortly);
        } else if (waiter.hasDeadline) {
            waiter.cv.wait_until(lock, waiter.deadline);
        } else {
            waiter.cv.wait(lock);
        }
        mBlocked.erase(std::remove(mBlocked.begin(), mBlocked.end(), &waiter), mBlocked.end());
    }
}

status_t IpcProcess::transact(RemoteObject& target, uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    Parcel scratch;
    if (!reply) reply = &scratch;
    // Whatever happens below, a failed call leaves no stale reply for the caller to read.
    reply->freeData();
    if (data.errorCheck() != OK) return data.errorCheck();

    sp<Channel> channel = channelOf(target);
    if (channel->mState.load() == Channel::State::Dead) {
        sp<Channel> fresh = channelFor(target.address());
        std::lock_guard<std::mutex> guard(mLock);
        if (target.mChannel == channel) target.mChannel = fresh;
        channel = target.mChannel;
    }
    Waiter waiter;
    waiter.channel = channel.get();
    const Clock::time_point start = Clock::now();
    if (mSettings.timeout.count() > 0) {
        waiter.hasDeadline = true;
        waiter.deadline = start + mSettings.timeout;
    }

    Frame request;
    request.kind = FrameKind::Request;
    request.object = target.id();
    request.code = code;
    request.flags = flags;
    if (status_t status = flatten(data, channel.get(), &request.objects); status != OK) return status;
    request.data = data.data();

    if (status_t status = connect(*channel, waiter.deadline); status != OK) return status;

    std::unique_lock<std::mutex> lock(mLock);
    request.callId = waiter.callId = mNextCall++;
    request.chain = waiter.chain = tCurrentChain != 0 ? tCurrentChain : mChainBase + mNextChain++;
    std::string bytes;
    // Refused here, before a byte is sent, so the channel stays usable.
    if (status_t status = appendFrame(request, &bytes); status != OK) return status;
    request = Frame();
    mCalls[waiter.callId] = &waiter;
    if (auto found = mChains.find(waiter.chain); found != mChains.end()) waiter.outer = found->second;
    mChains[waiter.chain] = &waiter;

    status_t status = channel->mState == Channel::State::Connected ? OK : channel->mDeadStatus;
    if (status == OK) {
        lock.unlock();
        status = send(*channel, bytes);
        lock.lock();
        // A failed send is reported by the reader, which also sees a goodbye sent before the
        // end; a channel already gone says so here.
        if (status != OK && channel->mState != Channel::State::Connected) status = channel->mDeadStatus;
        if (channel->mState != Channel::State::Connected && !waiter.done) {
            waiter.done = true;
            waiter.status = channel->mDeadStatus;
        }
        wait(lock, waiter);
        status = waiter.status;
    }
    mCalls.erase(waiter.callId);
    if (waiter.outer) {
        mChains[waiter.chain] = waiter.outer;
    } else {
        mChains.erase(waiter.chain);
    }
    lock.unlock();
    if (status != OK) return status;

    std::vector<sp<IBinder>> objects;
    if (unflatten(waiter.reply.objects, &objects) != OK) return BAD_PARCEL;
    if (reply->setData(std::move(waiter.reply.data), std::move(objects)) != OK) return BAD_PARCEL;
    return waiter.reply.status;
}

sp<IBinder> IpcProcess::registryAt(const std::string& address, status_t* why) {
    sp<IBinder> registry = remoteObject(address, 0);
    Parcel request, reply;
    // Only a registry that answers counts as one: a refused, stopped or full one is as good as
    // none, and the caller learns so now rather than from an empty listing later.
    const status_t status = registry->sendTransaction(INTERFACE_QUERY_CODE, request, &reply);
    if (why) *why = status;
    return status == OK ? registry : nullptr;
}

sp<ServiceManager> IpcProcess::serviceManagerAt(const std::string& address, status_t* why) {
    return serviceManagerFor(registryAt(address, why));
}


}  // namespace platform
