// A handle on an object in another process, reached over the channel to that process. Small on
// purpose: a registry holds one for every name it knows.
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
    RemoteObject* remoteObject() noexcept override { return this; }

    // Where its process serves: the address of the channel it was made with, which never
    // changes, whatever channel its calls go over now.
    const std::string& address() const noexcept { return mOrigin->address(); }
    uint64_t id() const noexcept { return mId; }
    const sp<IpcProcess>& process() const noexcept { return mProcess; }

    // The channel its calls go over; a channel that ended is replaced by a new one to the same
    // address, so a peer restarted there (the registry) is reached again.
    sp<Channel> channel() const;

private:
    friend class IpcProcess;

    const sp<IpcProcess> mProcess;
    const sp<Channel> mOrigin;
    const uint64_t mId;
    sp<Channel> mChannel;  // under the process's lock
};

}  // namespace platform
