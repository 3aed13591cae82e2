// Running one request from a peer: its parcel, the target's handler behind an exception barrier,
// and the reply.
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

PeerCredentials IpcProcess::peerOf(Channel& channel) {
    if (channel.mPeerKnown.load(std::memory_order_acquire)) return channel.mPeer;
    // A peer we connected to: the socket says who listens on it, asked once.
    std::lock_guard<std::mutex> guard(mLock);
    if (!channel.mPeerKnown.load(std::memory_order_relaxed)) {
        PeerCredentials peer;
        // Unknown credentials are nobody's: never taken for root's.
        if (!peerCredentials(channel.mFd.get(), &peer)) peer = PeerCredentials{static_cast<uid_t>(-1), -1};
        channel.mPeer = peer;
        channel.mPeerKnown.store(true, std::memory_order_release);
    }
    return channel.mPeer;
}

void IpcProcess::serve(Incoming& item) {
    Channel& channel = *item.channel;
    Frame& request = item.frame;
    const uint64_t savedChain = tCurrentChain;
    tCurrentChain = request.chain;
    const auto* listener = static_cast<const Listener*>(channel.mListener);
    status_t status = OK;
    Parcel reply;
    bool malformed = false;
    try {
        std::vector<sp<IBinder>> objects;
        Parcel data;
        if (unflatten(request.objects, &objects) != OK || data.setData(std::move(request.data), std::move(objects)) != OK) {
            malformed = true;
        } else if (sp<LocalObject> target = mObjects.find(request.object)) {
            const PeerCredentials peer = peerOf(channel);
            const CallerIdentity caller{peer.uid, peer.pid, channel.mId};
            status = target->dispatch(request.code, data, &reply, request.flags, caller);
        } else {
            if (!channel.mInitiated) {
                log(listener, "refused", "refused a transaction from " + describe(peerOf(channel)) + ": no object " +
                                             std::to_string(request.object) + " here");
            }
            status = DEAD_OBJECT;
        }
    } catch (const std::bad_alloc&) {
        reply.freeData();
        status = NO_MEMORY;
        log(listener, "handler", "out of memory in transaction " + std::to_string(request.code) + " from " +
                                     describe(peerOf(channel)));
    } catch (const std::exception& failure) {
        reply.freeData();
        status = UNKNOWN_ERROR;
        log(listener, "handler", "transaction " + std::to_string(request.code) + " from " + describe(peerOf(channel)) +
                                     " failed: " + failure.what());
    } catch (...) {
        reply.freeData();
        status = UNKNOWN_ERROR;
        log(listener, "handler", "transaction " + std::to_string(request.code) + " from " + describe(peerOf(channel)) +
                                     " failed");
    }
    tCurrentChain = savedChain;
    if (malformed) {
        finishRequest(item.channel);
        std::unique_lock<std::mutex> lock(mLock);
        closeChannelLocked(item.channel, BAD_PARCEL, channel.mInitiated ? std::string_view{} : "malformed",
                           "malformed parcel");
        runPendingCallbacks(lock);
        return;
    }
    std::string bytes;
    try {
        Frame answer;
        answer.kind = FrameKind::Reply;
        answer.callId = request.callId;
        answer.status = status;
        status_t sent = flatten(reply, &channel, &answer.objects);
        if (sent == OK) {
            answer.data = reply.data();
            sent = appendFrame(answer, &bytes);
        }
        if (sent != OK) {
            // The handler's answer cannot travel: say why instead of cutting it.
            answer.status = sent;
            answer.data.clear();
            answer.objects.clear();
            bytes.clear();
            appendFrame(answer, &bytes);
        }
    } catch (const std::bad_alloc&) {
        Frame answer;
        answer.kind = FrameKind::Reply;
        answer.callId = request.callId;
        answer.status = NO_MEMORY;
        bytes.clear();
        appendFrame(answer, &bytes);
    }
    // A channel that ended meanwhile has its socket shut down: the send fails, and that is all.
    send(channel, bytes);
    finishRequest(item.channel);
}


}  // namespace platform
