/*
 * Runs a transaction on an object of this process: the local entry point adds this process's
 * identity, and dispatch prepares the parcels and picks the handler.
 */
#include "platform/ipc/LocalObject.h"

#include <unistd.h>

#include "platform/ipc/Parcel.h"

namespace platform {

CallerIdentity thisProcessAsCaller() { return CallerIdentity{::geteuid(), ::getpid(), 0}; }

status_t LocalObject::sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                      uint32_t flags) {
    return dispatch(code, data, reply, flags, thisProcessAsCaller());
}

status_t LocalObject::dispatch(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                               const CallerIdentity& caller) {
    if (data.errorCheck() != OK) return data.errorCheck();
    Parcel scratch;
    // A caller may pass no reply; handlers still get a real parcel to write to, and its content is
    // dropped on return.
    if (!reply) reply = &scratch;
    reply->freeData();
    status_t status;
    if (code == INTERFACE_QUERY_CODE) {
        status = onInterfaceQuery(reply);
    } else {
        // Reading moves a parcel's cursor, so the handler works on a copy and the caller's parcel
        // keeps its position.
        Parcel request = data;
        request.setDataPosition(0);
        status = onTransact(code, request, reply, flags, caller);
    }
    reply->setDataPosition(0);
    return status;
}

status_t LocalObject::onTransact(uint32_t, Parcel&, Parcel*, uint32_t, const CallerIdentity&) {
    return UNKNOWN_TRANSACTION;
}

status_t LocalObject::onInterfaceQuery(Parcel* reply) { return reply->writeString16(mDescriptor); }

}  // namespace platform
