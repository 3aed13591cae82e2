// One outgoing call, from the request's bytes to the reply (Caller.h): the caller reads its own
// channel when nobody else does, serves the requests of its chain that come back over it, and
// gives up at its deadline, which holds for the whole chain.
#include "platform/unix/Caller.h"

#include <algorithm>
#include <string>
#include <vector>

#include "platform/ipc/Frame.h"
#include "platform/ipc/Parcel.h"
#include "platform/unix/RemoteObject.h"
#include "platform/unix/TransportParts.h"

namespace platform {

namespace {

// Calls this thread is in, the requests of their chains it serves meanwhile making more.
thread_local int tCallsOfThread = 0;

}  // namespace

status_t Caller::call(RemoteObject& target, uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                      const CallOptions& options) {
    Parcel scratch;
    if (!reply) reply = &scratch;
    // Whatever happens below, a failed call leaves no stale reply for the caller to read.
    reply->freeData();
    if (data.errorCheck() != OK) return data.errorCheck();
    if (mHost.stopping()) return DEAD_OBJECT;

    sp<Channel> channel = mReferences.channelOf(target);
    // The peer let a call pass its deadline and left a ping unanswered, and has said nothing
    // since: it is not waited for again while that ping is out, so a listing of many objects of
    // one stopped peer costs one deadline, not one each.
    if (channel->silent()) {
        // Unless it has spoken since, in bytes nobody read yet.
        if (channel->holdIfIdle()) {
            channel->readPass(mChannels, nullptr);
            channel->letGo(mChannels, nullptr);
        }
        // Still silent: with its ping out unanswered the call fails at once; otherwise it asks
        // again, and the request goes behind the ping.
        if (channel->silent() && !channel->ping(mChannels)) return TIMED_OUT;
    }
    Waiter waiter;
    waiter.channel = channel.get();
    const std::chrono::milliseconds timeout = std::min(options.timeout.value_or(mProcessTimeout), MAX_IPC_TIMEOUT);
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
    if (tCallsOfThread == 1 && mHost.serving() && mPool.isOwnThread()) {
        if (!mPool.callWaits()) return WOULD_BLOCK;
        poolWait.pool = &mPool;
    }

    Frame request;
    request.kind = FrameKind::Request;
    request.object = target.id();
    request.code = code;
    request.flags = flags;
    if (status_t status = mEngine.flattenReferences(data, channel.get(), &request.objects); status != OK) return status;
    if (status_t status = mHost.connect(*channel, waiter.hasDeadline ? std::optional(waiter.deadline) : std::nullopt);
        status != OK) {
        return status;
    }

    mEngine.calls().enter(waiter);
    request.callId = waiter.callId;
    request.chain = waiter.chain;
    std::string bytes;
    // Refused here, before a byte is sent, so the channel stays usable.
    status_t status = appendFrame(request, data.data(), &bytes);
    request = Frame();
    const uint64_t heardBefore = channel->framesIn();
    bool pinged = false;
    if (status == OK) {
        // Where the event loop watches the channel, the caller holds it before the request goes,
        // so that the reply wakes nobody else: the wait below reads it.
        if (channel->holdToCall(mChannels)) mEngine.calls().giveHold(waiter);
        // A failed send is reported by the reader, which also sees a goodbye sent before the
        // end; the wait below ends then.
        channel->send(mChannels, bytes);
        status = mReplies.await(channel, waiter, heardBefore, &pinged);
    }
    mEngine.calls().leave(waiter);
    // A caller that chose a shorter deadline than the process's learns nothing of the peer under
    // the process's: the channel stays as it was for everyone else.
    const bool processDeadline = mProcessTimeout.count() > 0 && timeout >= mProcessTimeout;
    if (status == TIMED_OUT && processDeadline && pinged && channel->isConnected() &&
        channel->pingOutstanding() && channel->framesIn() == heardBefore) {
        channel->setSilent(true);
        // A frame that came meanwhile may have found the channel not yet silent: the count,
        // moved before the reader ends a silence, tells, and the mark is taken back.
        if (channel->framesIn() != heardBefore) channel->setSilent(false);
    }
    if (status != OK) return status;

    std::vector<sp<IBinder>> objects;
    if (mEngine.unflattenReferences(waiter.reply.objects, &objects) != OK) return BAD_PARCEL;
    if (reply->setData(std::move(waiter.reply.data), std::move(objects)) != OK) return BAD_PARCEL;
    return waiter.reply.status;
}

}  // namespace platform
