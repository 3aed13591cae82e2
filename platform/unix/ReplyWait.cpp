// Waiting for a reply (ReplyWait.h): turns in the call table, the caller's own reads, and the
// requests of its chain that it serves meanwhile.
#include <algorithm>
#include <sys/eventfd.h>

#include "platform/ipc/CallTable.h"
#include "platform/unix/ReplyWait.h"
#include "platform/unix/TransportParts.h"

namespace platform {

status_t ReplyWait::await(const sp<Channel>& channel, Waiter& waiter, uint64_t heardBefore, bool* pinged) {
    status_t result = OK;
    for (;;) {
        if (waiter.wakeAt != waiter.deadline && Clock::now() >= waiter.wakeAt) {
            // Halfway to the deadline with nothing heard: the peer's reader is asked whether it
            // reads at all, so that a slow handler is not taken for a silent peer. A call
            // answered in time sends nothing more.
            waiter.wakeAt = waiter.deadline;
            if (channel->framesIn() == heardBefore) {
                channel->ping(mChannels);
                *pinged = true;
            }
        }
        CallTable::Turn turn = mEngine.calls().takeTurn(waiter);
        Incoming& nested = turn.nested;
        const bool finished = turn.finished;
        const bool late = turn.late;
        if (finished) result = turn.result;
        if (turn.holding) {
            if (finished || nested.channel) {
                channel->letGo(mChannels, nullptr);  // passes the hold on
            } else {
                read(channel, waiter);
                continue;
            }
        }
        if (nested.channel) {
            if (late) {
                // The chain's deadline has passed: nothing more of it starts, and the call ends.
                mEngine.answer(asChannel(nested.channel), nested.frame.callId, TIMED_OUT, false);
                result = TIMED_OUT;
                break;
            }
            // A request of our own chain: this thread is the one that can serve it. It reads
            // nothing meanwhile, so it must not be handed the channel: it leaves the queue of
            // readers, and passes on a hold it was handed before it left.
            if (leaveReaders(*channel, waiter)) channel->letGo(mChannels, nullptr);
            mEngine.execute(nested);
            continue;
        }
        if (finished) break;
        if (channel->holdForCaller(waiter)) {
            read(channel, waiter);
            continue;
        }
        mEngine.calls().awaitTurn(waiter);
    }
    // Handed the hold after all, on the way out: it passes on.
    if (leaveReaders(*channel, waiter)) channel->letGo(mChannels, nullptr);
    return result;
}

bool ReplyWait::leaveReaders(Channel& channel, Waiter& waiter) {
    channel.leaveReaders(waiter);
    // Nobody hands it the hold from now on; it may have been handed it just before.
    return mEngine.calls().takeHold(waiter);
}

int ReplyWait::wakeFdOfThisThread() {
    // A process that serves may have a request of a call's chain come over another channel to
    // the same peer: the caller's read waits for that too. One that serves nothing cannot.
    if (!mHost.serving()) return -1;
    std::lock_guard<std::mutex> guard(mWakeLock);
    if (mHost.stopping()) return -1;
    UniqueFd& fd = mWakeFds[std::this_thread::get_id()];
    if (!fd.valid()) fd.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    return fd.get();
}

void ReplyWait::closeWakeFds() {
    std::unordered_map<std::thread::id, UniqueFd> wakeFds;
    {
        std::lock_guard<std::mutex> guard(mWakeLock);
        wakeFds.swap(mWakeFds);
    }
}

void ReplyWait::read(const sp<Channel>& channel, Waiter& waiter) {
    const int wakeFd = wakeFdOfThisThread();
    if (wakeFd >= 0) mEngine.calls().setWakeFd(waiter, wakeFd);
    channel->readForReply(mChannels, *this, waiter, wakeFd);
    if (wakeFd >= 0) mEngine.calls().setWakeFd(waiter, -1);
    channel->letGo(mChannels, nullptr);
}

}  // namespace platform
