/*
 * Forwards a handle's calls to the transport of the process it holds, passing the handle itself
 * rather than a channel.
 */
#include "platform/unix/RemoteObject.h"

#include "platform/unix/IpcProcess.h"
#include "platform/unix/UnixTransport.h"

namespace platform {

RemoteObject::RemoteObject(sp<IpcProcess> process, sp<Channel> channel, uint64_t id)
    : mProcess(std::move(process)), mOrigin(std::move(channel)), mId(id) {}

// Asked of the transport each time and not kept here, since it may differ from mOrigin, which
// stays fixed for address().
sp<Channel> RemoteObject::channel() const { return mProcess->transport().channelOf(*this); }

status_t RemoteObject::sendTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    return mProcess->transport().transact(*this, code, data, reply, flags);
}

status_t RemoteObject::sendTransactionWith(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                                           const CallOptions& options) {
    return mProcess->transport().transact(*this, code, data, reply, flags, options);
}

}  // namespace platform
