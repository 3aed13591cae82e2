// Running one request from a peer: its parcel, the target's handler behind an exception
// barrier, and the reply; then the peer's count of unanswered requests and its share.
#include "platform/ipc/Parcel.h"
#include "platform/unix/IpcProcess.h"

namespace platform {

void IpcProcess::answer(const sp<Channel>& channel, uint64_t callId, status_t status, bool counted) {
    try {
        Frame reply;
        reply.kind = FrameKind::Reply;
        reply.callId = callId;
        reply.status = status;
        std::string bytes;
        appendFrame(reply, &bytes);
        send(channel, bytes);
    } catch (const std::bad_alloc&) {
        // Not even a status can travel: the caller learns from the end of the channel instead.
        logWithoutMemory("out of memory for a reply; the connection is closed");
        closeChannel(channel, NO_MEMORY, {}, {});
    }
    if (counted) answered(channel);
}

void IpcProcess::answered(const sp<Channel>& channel) {
    const size_t left = channel->mInflight.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left <= kResumeInflight && channel->mPausedInflight.load(std::memory_order_acquire)) {
        bool expected = true;
        if (channel->mPausedInflight.compare_exchange_strong(expected, false)) resume(channel);
    }
    // The last of a gone peer's requests is done: only now is its end told, so that nothing
    // it asked for (a registration) takes effect after what its end undoes.
    if (left == 0 && channel->isDead()) disconnected(channel);
}

void IpcProcess::execute(Incoming& item) {
    const sp<Channel> channel = asChannel(item.channel);
    Frame& request = item.frame;
    const uint64_t savedChain = tCurrentChain;
    tCurrentChain = request.chain;
    const auto* listener = static_cast<const Listener*>(channel->mListener);
    const PeerCredentials peer = channel->mPeer;
    status_t status = OK;
    bool malformed = false;
    std::string bytes;
    if (channel->isDead()) {
        // Its peer is gone: nobody waits for the answer, and what it asked is not done.
        tCurrentChain = savedChain;
        if (item.counted) answered(channel);
        return;
    }
    try {
        Parcel reply;
        try {
            std::vector<sp<IBinder>> objects;
            Parcel data;
            if (unflatten(request.objects, &objects) != OK ||
                data.setData(std::move(request.data), std::move(objects)) != OK) {
                malformed = true;
            } else if (sp<LocalObject> target = mObjects.find(request.object)) {
                const CallerIdentity caller{peer.uid, peer.pid, channel->mId};
                status = target->dispatch(request.code, data, &reply, request.flags, caller);
            } else {
                if (!channel->initiated()) {
                    log(listener, "refused", "refused a transaction from " + describe(peer) + ": no object " +
                                                 std::to_string(request.object) + " here");
                }
                status = DEAD_OBJECT;
            }
        } catch (const std::bad_alloc&) {
            reply.freeData();
            status = NO_MEMORY;
            logWithoutMemory("out of memory in a transaction's handler");
        } catch (const std::exception& failure) {
            reply.freeData();
            status = UNKNOWN_ERROR;
            log(listener, "handler", "transaction " + std::to_string(request.code) + " from " + describe(peer) +
                                         " failed: " + failure.what());
        } catch (...) {
            reply.freeData();
            status = UNKNOWN_ERROR;
            log(listener, "handler",
                "transaction " + std::to_string(request.code) + " from " + describe(peer) + " failed");
        }
        if (!malformed) {
            Frame answer;
            answer.kind = FrameKind::Reply;
            answer.callId = request.callId;
            answer.status = status;
            status_t encoded = flatten(reply, channel.get(), &answer.objects);
            if (encoded == OK) {
                answer.data = reply.data();
                encoded = appendFrame(answer, &bytes);
            }
            if (encoded != OK) {
                // The handler's answer cannot travel: say why instead of cutting it.
                answer.status = encoded;
                answer.data.clear();
                answer.objects.clear();
                bytes.clear();
                appendFrame(answer, &bytes);
            }
        }
    } catch (const std::bad_alloc&) {
        bytes.clear();
        status = NO_MEMORY;
    }
    tCurrentChain = savedChain;
    if (malformed) {
        closeChannel(channel, BAD_PARCEL, channel->initiated() ? std::string_view{} : "malformed", "malformed parcel");
        if (item.counted) answered(channel);
    } else if (bytes.empty()) {
        answer(channel, request.callId, NO_MEMORY, item.counted);
    } else {
        // A channel that ended meanwhile has its socket shut down: the send fails, and that is all.
        send(channel, bytes);
        if (item.counted) answered(channel);
    }
}

}  // namespace platform
