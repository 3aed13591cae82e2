/*
 * Carries calls to objects in another process over one Unix socket. RemoteObject adds its object
 * id and hands the call to Connection, which turns the parcel into a request frame, sends it,
 * waits for the reply frame and fills the caller's parcel from it. ProcessState translates object
 * references on the way out and on the way back.
 */
#include "platform/ipc/RemoteObject.h"

#include "platform/ipc/Parcel.h"
#include "platform/ipc/ProcessState.h"
#include "platform/ipc/Wire.h"

namespace platform {

status_t Connection::transact(uint64_t object, uint32_t code, const Parcel& data, Parcel* reply,
                              uint32_t flags) {
    if (data.errorCheck() != OK) return data.errorCheck();
    Frame request;
    request.kind = FrameKind::Request;
    request.object = object;
    request.code = code;
    request.flags = flags;
    request.data = data.data();
    if (status_t status = ProcessState::self().flatten(data, &request.objects); status != OK) return status;
    std::string bytes;
    // Refused here, before a byte is sent, so the connection stays usable.
    if (status_t status = encodeFrame(request, &bytes); status != OK) return status;

    Frame answer;
    {
        // Held from the send to the end of the read, because replies are matched to requests by
        // order alone. Encoding and decoding stay outside, so they do not hold up other callers.
        std::lock_guard<std::mutex> guard(mLock);
        if (!mFd.valid()) {
            mFd = connectUnix(mAddress);
            if (!mFd.valid()) return DEAD_OBJECT;
        }
        if (!sendAll(mFd.get(), bytes.data(), bytes.size())) {
            mFd.reset();
            return DEAD_OBJECT;
        }
        status_t status = readFrame(mFd.get(), &answer);
        if (status == OK && answer.kind != FrameKind::Reply) status = BAD_PARCEL;
        if (status != OK) {
            // The stream can no longer be trusted to be in step: drop it.
            mFd.reset();
            return status == DEAD_OBJECT ? DEAD_OBJECT : BAD_PARCEL;
        }
    }
    std::vector<sp<IBinder>> objects;
    if (ProcessState::self().unflatten(answer.objects, &objects) != OK) return BAD_PARCEL;
    Parcel scratch;
    // A caller may pass no reply parcel; the answer is still unpacked, so a malformed one is
    // reported either way.
    if (!reply) reply = &scratch;
    if (reply->setData(std::move(answer.data), std::move(objects)) != OK) return BAD_PARCEL;
    // This is the peer's own status. It may be DEAD_OBJECT for an unknown object id, and the
    // connection then stays open.
    return answer.status;
}

bool Connection::connect() {
    std::lock_guard<std::mutex> guard(mLock);
    if (!mFd.valid()) mFd = connectUnix(mAddress);
    return mFd.valid();
}

status_t RemoteObject::sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                       uint32_t flags) {
    return mConnection->transact(mId, code, data, reply, flags);
}

}  // namespace platform
