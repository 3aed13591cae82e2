#include "platform/ipc/Engine.h"

#include <cerrno>
#include <cstring>
#include <new>
#include <sys/uio.h>
#include <unistd.h>

#include "platform/ipc/LocalObject.h"
#include "platform/ipc/Parcel.h"

namespace platform {

namespace {

std::string describe(const PeerCredentials& peer) {
    return "pid " + std::to_string(peer.pid) + " uid " + std::to_string(peer.uid);
}

}  // namespace

void logWithoutMemory(const char* message) noexcept {
    const char* name = program_invocation_short_name;
    iovec parts[4] = {{const_cast<char*>(name), std::strlen(name)},
                      {const_cast<char*>(": "), 2},
                      {const_cast<char*>(message), std::strlen(message)},
                      {const_cast<char*>("\n"), 1}};
    [[maybe_unused]] ssize_t written = ::writev(STDERR_FILENO, parts, 4);
}

// ---- the frame router ----------------------------------------------------------------------

void Engine::route(const sp<Connection>& channel, Frame&& frame, Incoming* mine) {
    switch (frame.kind) {
        case FrameKind::Reply:
            // A reply to nobody (its caller gave up at its deadline) is dropped.
            mCalls.complete(channel.get(), frame);
            return;
        case FrameKind::Request: {
            if (frame.chain != 0 && mCalls.joinChain(channel, frame)) return;
            // The rest of what the peer sent stays unread until some of this is answered.
            if (channel->mInflight.fetch_add(1, std::memory_order_acq_rel) + 1 >= kMaxInflight) {
                channel->mPausedInflight.store(true, std::memory_order_release);
            }
            if (!mTransport.serving()) {
                // Nothing of ours has ever left this process, so nothing here can be called.
                answer(channel, frame.callId, DEAD_OBJECT);
                return;
            }
            mTransport.submit(Incoming{channel, std::move(frame)}, mine);
            return;
        }
        case FrameKind::Hello:
            // The peer says where it serves; our calls to that address may then use this
            // connection, if the transport believes it.
            mTransport.announced(channel, std::move(frame.address));
            return;
        case FrameKind::Goodbye:
            // The peer turned us away and says why; everyone waiting on it gets that status.
            mTransport.closeConnection(channel, frame.status == OK ? DEAD_OBJECT : frame.status, {}, {});
            return;
        case FrameKind::Ping:
        case FrameKind::Pong:
            // The channel's reader answers and counts these; none reaches the engine.
            return;
    }
}

// ---- request execution ---------------------------------------------------------------------

void Engine::answer(const sp<Connection>& channel, uint64_t callId, status_t status, bool counted) {
    try {
        Frame reply;
        reply.kind = FrameKind::Reply;
        reply.callId = callId;
        reply.status = status;
        std::string bytes;
        appendFrame(reply, &bytes);
        mTransport.sendBytes(channel, bytes);
    } catch (const std::bad_alloc&) {
        // Not even a status can travel: the caller learns from the end of the channel instead.
        logWithoutMemory("out of memory for a reply; the connection is closed");
        mTransport.closeConnection(channel, NO_MEMORY, {}, {});
    }
    if (counted) answered(channel);
}

void Engine::answered(const sp<Connection>& channel) {
    const size_t left = channel->mInflight.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (left <= kResumeInflight && channel->mPausedInflight.load(std::memory_order_acquire)) {
        bool expected = true;
        if (channel->mPausedInflight.compare_exchange_strong(expected, false)) mTransport.resume(channel);
    }
    // The last of a gone peer's requests is done: only now is its end told, so that nothing
    // it asked for (a registration) takes effect after what its end undoes.
    if (left == 0 && channel->isDead()) mTransport.disconnected(channel);
}

LocalObject* Engine::targetOf(uint64_t id, ServedObject* last, sp<LocalObject>* held) {
    // Read before the table: an object put in its place meanwhile makes the next request look
    // again.
    const uint64_t epoch = mObjects.epoch();
    if (last && last->object && last->id == id && last->epoch == epoch) return last->object.get();
    *held = mObjects.find(id);
    if (last && *held) *last = ServedObject{id, epoch, *held};
    return held->get();
}

void Engine::execute(Incoming& item, ServedObject* last) {
    const sp<Connection>& channel = item.channel;
    Frame& request = item.frame;
    const uint64_t savedChain = tCurrentChain;
    tCurrentChain = request.chain;
    const PeerCredentials peer = channel->peer();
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
        // The target, when no thread's own ServedObject keeps it.
        sp<LocalObject> held;
        try {
            std::vector<sp<IBinder>> objects;
            Parcel data;
            if (unflattenReferences(request.objects, &objects) != OK ||
                data.setData(std::move(request.data), std::move(objects)) != OK) {
                malformed = true;
            } else if (LocalObject* target = targetOf(request.object, last, &held)) {
                const CallerIdentity caller{peer.uid, peer.pid, channel->id()};
                status = target->dispatch(request.code, data, &reply, request.flags, caller);
            } else {
                mTransport.refused(*channel, "refused a transaction from " + describe(peer) + ": no object " +
                                      std::to_string(request.object) + " here");
                status = DEAD_OBJECT;
            }
        } catch (const std::bad_alloc&) {
            reply.freeData();
            status = NO_MEMORY;
            logWithoutMemory("out of memory in a transaction's handler");
        } catch (const std::exception& failure) {
            reply.freeData();
            status = UNKNOWN_ERROR;
            mTransport.logAbout(*channel, "handler", "transaction " + std::to_string(request.code) + " from " +
                                                         describe(peer) + " failed: " + failure.what());
        } catch (...) {
            reply.freeData();
            status = UNKNOWN_ERROR;
            mTransport.logAbout(*channel, "handler",
                "transaction " + std::to_string(request.code) + " from " + describe(peer) + " failed");
        }
        if (!malformed) {
            Frame answer;
            answer.kind = FrameKind::Reply;
            answer.callId = request.callId;
            answer.status = status;
            status_t encoded = flattenReferences(reply, channel.get(), &answer.objects);
            if (encoded == OK) encoded = appendFrame(answer, reply.data(), &bytes);
            if (encoded != OK) {
                // The handler's answer cannot travel: say why instead of cutting it.
                answer.status = encoded;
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
        mTransport.closeConnection(channel, BAD_PARCEL, "malformed", "malformed parcel");
        if (item.counted) answered(channel);
    } else if (bytes.empty()) {
        answer(channel, request.callId, NO_MEMORY, item.counted);
    } else {
        // A connection that ended meanwhile takes no more bytes: the send fails, and that is all.
        mTransport.sendBytes(channel, bytes);
        if (item.counted) answered(channel);
    }
}

// ---- references ----------------------------------------------------------------------------

status_t Engine::flattenReferences(const Parcel& parcel, Connection* over, std::vector<WireObject>* out) {
    out->clear();
    if (parcel.objects().empty()) return OK;
    for (const sp<IBinder>& object : parcel.objects()) {
        if (LocalObject* local = object->localObject()) {
            // The first object that leaves the process opens the address it serves at.
            if (status_t status = mTransport.openOwnAddress(); status != OK) return status;
            out->push_back(WireObject{mTransport.ownAddress(), mObjects.publish(sp<LocalObject>(local))});
            // The peer may keep the reference (the registry keeps our names): the channel stays.
            if (over) mTransport.pin(*over);
        } else if (WireObject reference; mTransport.referenceOf(*object, &reference.address, &reference.id)) {
            // A handle at an address that serves no objects (the registry's) cannot be handed on:
            // a receiver would refuse the whole parcel and drop the connection, so it is refused
            // here instead.
            if (!mTransport.isObjectAddress(reference.address)) return BAD_VALUE;
            out->push_back(std::move(reference));
        } else {
            return BAD_VALUE;
        }
    }
    return OK;
}

status_t Engine::unflattenReferences(std::vector<WireObject>& objects, std::vector<sp<IBinder>>* out) {
    out->clear();
    out->reserve(objects.size());
    const std::string& own = mTransport.ownAddress();
    for (WireObject& object : objects) {
        // Nothing of ours has an address before the first object leaves the process.
        if (!own.empty() && object.address == own) {
            sp<LocalObject> local = mObjects.find(object.id);
            if (!local) return BAD_PARCEL;
            out->push_back(local);
            continue;
        }
        if (!mTransport.isObjectAddress(object.address)) return BAD_PARCEL;
        // Not connected yet: the first transaction connects, so a listing of many handles opens
        // nothing it does not use.
        sp<IBinder> handle = mTransport.handleFor(object.address, object.id);
        if (!handle) return BAD_PARCEL;
        out->push_back(std::move(handle));
    }
    return OK;
}

}  // namespace platform
