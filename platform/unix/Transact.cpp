// One outgoing call, from the request's bytes to the reply: the caller reads its own channel
// when nobody else does, serves the requests of its chain that come back over it, and gives
// up at its deadline, which holds for the whole chain.
#include "platform/ipc/Parcel.h"
#include "platform/unix/RemoteObject.h"
#include "platform/unix/UnixTransport.h"

namespace platform {

namespace {

// Calls this thread is in, the requests of their chains it serves meanwhile making more.
thread_local int tCallsOfThread = 0;

}  // namespace

bool UnixTransport::wantsReading(const Channel& constChannel, Waiter& waiter) {
    Channel& channel = const_cast<Channel&>(constChannel);
    std::lock_guard<std::mutex> guard(channel.mLock);
    if (channel.isDead()) return false;
    if (!channel.mHeld && !paused(channel)) {
        channel.mHeld = true;
        return true;
    }
    // Handed the hold when its holder lets go, or its reply by whoever reads it.
    if (std::find(channel.mReaders.begin(), channel.mReaders.end(), &waiter) == channel.mReaders.end()) {
        channel.mReaders.push_back(&waiter);
    }
    return false;
}

status_t UnixTransport::awaitReply(const sp<Channel>& channel, Waiter& waiter, uint64_t heardBefore, bool* pinged) {
    status_t result = OK;
    for (;;) {
        if (waiter.wakeAt != waiter.deadline && Clock::now() >= waiter.wakeAt) {
            // Halfway to the deadline with nothing heard: the peer's reader is asked whether it
            // reads at all, so that a slow handler is not taken for a silent peer. A call
            // answered in time sends nothing more.
            waiter.wakeAt = waiter.deadline;
            if (channel->mFramesIn.load() == heardBefore) {
                channel->ping(*this);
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
                letGo(channel, nullptr);  // passes the hold on
            } else {
                readForReply(channel, waiter);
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
            if (leaveReaders(*channel, waiter)) letGo(channel, nullptr);
            mEngine.execute(nested);
            continue;
        }
        if (finished) break;
        if (wantsReading(*channel, waiter)) {
            readForReply(channel, waiter);
            continue;
        }
        mEngine.calls().awaitTurn(waiter);
    }
    // Handed the hold after all, on the way out: it passes on.
    if (leaveReaders(*channel, waiter)) letGo(channel, nullptr);
    return result;
}

bool UnixTransport::leaveReaders(Channel& channel, Waiter& waiter) {
    {
        std::lock_guard<std::mutex> guard(channel.mLock);
        auto& readers = channel.mReaders;
        readers.erase(std::remove(readers.begin(), readers.end(), &waiter), readers.end());
    }
    // Nobody hands it the hold from now on; it may have been handed it just before.
    return mEngine.calls().takeHold(waiter);
}

status_t UnixTransport::transact(RemoteObject& target, uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                                 const CallOptions& options) {
    Parcel scratch;
    if (!reply) reply = &scratch;
    // Whatever happens below, a failed call leaves no stale reply for the caller to read.
    reply->freeData();
    if (data.errorCheck() != OK) return data.errorCheck();
    if (mStopping) return DEAD_OBJECT;

    sp<Channel> channel = channelOf(target);
    // The peer let a call pass its deadline and left a ping unanswered, and has said nothing
    // since: it is not waited for again while that ping is out, so a listing of many objects of
    // one stopped peer costs one deadline, not one each.
    if (channel->mSilent.load()) {
        // Unless it has spoken since, in bytes nobody read yet.
        bool reading = false;
        {
            std::lock_guard<std::mutex> guard(channel->mLock);
            if (channel->isConnected() && !channel->mHeld && !paused(*channel)) reading = channel->mHeld = true;
        }
        if (reading) {
            readPass(channel, nullptr);
            letGo(channel, nullptr);
        }
        // Still silent: with its ping out unanswered the call fails at once; otherwise it asks
        // again, and the request goes behind the ping.
        if (channel->mSilent.load() && !channel->ping(*this)) return TIMED_OUT;
    }
    Waiter waiter;
    waiter.channel = channel.get();
    const std::chrono::milliseconds timeout = std::min(options.timeout.value_or(mSettings.timeout), MAX_IPC_TIMEOUT);
    if (timeout.count() > 0) {
        waiter.hasDeadline = true;
        waiter.deadline = Clock::now() + timeout;
    }
    waiter.wakeAt = waiter.hasDeadline ? waiter.deadline - timeout / 2 : waiter.deadline;

    // A handler thread that waits here is stood in for in the pool once, however deep its chain
    // nests on it; with as many waiting as the pool allows, the call is refused before anything
    // is sent.
    struct PoolWait {
        HandlerPool* pool = nullptr;
        PoolWait() { ++tCallsOfThread; }
        ~PoolWait() {
            --tCallsOfThread;
            if (pool) pool->callDone();
        }
    } poolWait;
    if (tCallsOfThread == 1 && mPool && mHandlers->isOwnThread()) {
        if (!mHandlers->callWaits()) return WOULD_BLOCK;
        poolWait.pool = mHandlers.get();
    }

    Frame request;
    request.kind = FrameKind::Request;
    request.object = target.id();
    request.code = code;
    request.flags = flags;
    if (status_t status = flatten(data, channel.get(), &request.objects); status != OK) return status;
    request.data = data.data();
    if (status_t status = connect(*channel, waiter.hasDeadline ? std::optional(waiter.deadline) : std::nullopt);
        status != OK) {
        return status;
    }

    mEngine.calls().enter(waiter);
    request.callId = waiter.callId;
    request.chain = waiter.chain;
    std::string bytes;
    // Refused here, before a byte is sent, so the channel stays usable.
    status_t status = appendFrame(request, &bytes);
    request = Frame();
    const uint64_t heardBefore = channel->mFramesIn.load();
    bool pinged = false;
    if (status == OK) {
        // A failed send is reported by the reader, which also sees a goodbye sent before the
        // end; the wait below ends then.
        send(channel, bytes);
        status = awaitReply(channel, waiter, heardBefore, &pinged);
    }
    mEngine.calls().leave(waiter);
    // A caller that chose a shorter deadline than the process's learns nothing of the peer under
    // the process's: the channel stays as it was for everyone else.
    const bool processDeadline = mSettings.timeout.count() > 0 && timeout >= mSettings.timeout;
    if (status == TIMED_OUT && processDeadline && pinged && channel->isConnected() &&
        channel->mPingOutstanding.load() && channel->mFramesIn.load() == heardBefore) {
        channel->mSilent.store(true);
        // A frame that came meanwhile may have found the channel not yet silent: the count,
        // moved before the reader ends a silence, tells, and the mark is taken back.
        if (channel->mFramesIn.load() != heardBefore) channel->mSilent.store(false);
    }
    if (status != OK) return status;

    std::vector<sp<IBinder>> objects;
    if (unflatten(waiter.reply.objects, &objects) != OK) return BAD_PARCEL;
    if (reply->setData(std::move(waiter.reply.data), std::move(objects)) != OK) return BAD_PARCEL;
    return waiter.reply.status;
}

}  // namespace platform
