// A handle on an object in another process, reached over the channel to that process. Small on
// purpose: a registry holds one for every name it knows, and it shares the channel object of
// the process that registered it rather than a copy of the address or a channel of its own.
//
// Depends on: IBinder, Channel; calls go through the IpcProcess that made it.
#pragma once

#include <string>

#include "platform/ipc/IBinder.h"
#include "platform/unix/Channel.h"

namespace platform {

class IpcProcess;

class RemoteObject final : public IBinder {
public:
    RemoteObject(sp<IpcProcess> process, sp<Channel> channel, uint64_t id);

    status_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                             uint32_t flags = 0) override;
    using IBinder::sendTransaction;

    // Where its process serves: the address of the channel it was made with, which never
    // changes, whatever channel its calls go over now.
    const std::string& address() const noexcept { return mOrigin->address(); }
    uint64_t id() const noexcept { return mId; }
    const sp<IpcProcess>& process() const noexcept { return mProcess; }
    const sp<Channel>& origin() const noexcept { return mOrigin; }

    // The channel its calls go over now.
    sp<Channel> channel() const;

protected:
    status_t sendTransactionWith(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                                 const CallOptions& options) override;

private:
    const sp<IpcProcess> mProcess;
    const sp<Channel> mOrigin;
    const uint64_t mId;
};

// The handle this transport made behind `object`; null for a local object or a handle of any
// other kind. The core has no word for this transport's handles: the look is this one's own.
inline RemoteObject* asRemoteObject(IBinder* object) noexcept { return dynamic_cast<RemoteObject*>(object); }
inline RemoteObject* asRemoteObject(const sp<IBinder>& object) noexcept { return asRemoteObject(object.get()); }

}  // namespace platform
