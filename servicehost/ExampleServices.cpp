/*
 * Handlers that answer a request by writing values into the reply parcel and returning a status.
 * The plain echo lives in echoRequest: the echo handler forwards to it, and the slow one reaches
 * it through the echo handler after a wait. That wait is the host's stopWait, so a stop noticed by
 * serveUntilStopped also ends it. The bounce handler makes a call of its own and puts the peer's
 * answer inside its reply.
 */
#include "servicehost/ExampleServices.h"

#include <csignal>
#include <stdexcept>
#include <unistd.h>

#include "servicekit/ServiceHost.h"

namespace servicekit {

using platform::CallerIdentity;
using platform::Parcel;
using platform::sp;
using platform::status_t;

status_t echoRequest(uint32_t code, uint32_t flags, Parcel& data, Parcel* reply) {
    reply->writeInt32(static_cast<int32_t>(code));
    reply->writeInt32(static_cast<int32_t>(flags));
    // The request came through Parcel::setData or a local copy, so every value is well formed
    // and the loop ends at the end of the data.
    while (data.dataPosition() < data.dataSize()) {
        if (status_t status = reply->appendNextValueOf(data); status != platform::OK) return status;
    }
    // The two leading writes drop their status, so the parcel's own error state is what reports
    // them.
    return reply->errorCheck();
}

status_t EchoService::onTransact(uint32_t code, Parcel& data, Parcel* reply, uint32_t flags,
                                 const CallerIdentity&) {
    return echoRequest(code, flags, data, reply);
}

status_t MuteService::onInterfaceQuery(Parcel* reply) {
    reply->writeString16(descriptor());
    return QUERY_STATUS;
}

status_t FailingService::onTransact(uint32_t code, Parcel&, Parcel* reply, uint32_t, const CallerIdentity&) {
    reply->writeInt32(static_cast<int32_t>(code));
    reply->writeString16(platform::String16(REPLY_TEXT));
    return mStatus;
}

status_t SlowService::onTransact(uint32_t code, Parcel& data, Parcel* reply, uint32_t flags,
                                 const CallerIdentity& caller) {
    // The result is unused: a wait cut short by a stop still goes on to echo the request.
    stopWait(mDelay);
    return EchoService::onTransact(code, data, reply, flags, caller);
}

status_t SlowService::onInterfaceQuery(Parcel* reply) {
    stopWait(mDelay);
    return EchoService::onInterfaceQuery(reply);
}

status_t CrashingService::onTransact(uint32_t, Parcel&, Parcel*, uint32_t, const CallerIdentity&) {
    ::kill(::getpid(), SIGKILL);
    // SIGKILL cannot be blocked or caught; this is only for a kernel that has not delivered it yet.
    ::_exit(137);
}

status_t ThrowingService::onTransact(uint32_t, Parcel&, Parcel*, uint32_t, const CallerIdentity&) {
    throw std::runtime_error("thrown on purpose");
}

status_t BounceService::onTransact(uint32_t code, Parcel& data, Parcel* reply, uint32_t,
                                   const CallerIdentity&) {
    platform::String16 token;
    int32_t depth = 0;
    sp<platform::IBinder> peer;
    // The reads follow the order in which the request below is written: token, depth, peer. A
    // failed read returns before anything is put in the reply.
    if (status_t status = data.readInterfaceToken(&token); status != platform::OK) return status;
    if (status_t status = data.readInt32(&depth); status != platform::OK) return status;
    if (status_t status = data.readStrongBinder(&peer); status != platform::OK) return status;
    if (depth > MAX_DEPTH) return platform::BAD_VALUE;
    // The end of a chain: depth 0 or less, or a null peer, is answered with the depth as it came.
    if (depth <= 0 || !peer) return reply->writeInt32(depth);

    Parcel request;
    request.writeInterfaceToken(descriptor());
    request.writeInt32(depth - 1);
    // Passing itself as the peer lets the other side call back. With depth 2, this service calls
    // the peer with 1, the peer calls back with 0, and the replies grow from 0 to 1, 0 to 2, 1, 0.
    request.writeStrongBinder(sp<platform::IBinder>(this));
    Parcel answer;
    if (status_t status = peer->sendTransaction(code, request, &answer); status != platform::OK) return status;
    reply->writeInt32(depth);
    // A reply from another process came through Parcel::setData, so every value is well formed.
    while (answer.dataPosition() < answer.dataSize()) {
        if (status_t status = reply->appendNextValueOf(answer); status != platform::OK) return status;
    }
    return reply->errorCheck();
}

}  // namespace servicekit
