// A handle on an object in another process, reached over the channel to that process.
#pragma once

#include <mutex>
#include <string>

#include "platform/ipc/IBinder.h"
#include "platform/unix/Channel.h"

namespace platform {

class IpcProcess;

class RemoteObject final : public IBinder {
public:
    RemoteObject(sp<IpcProcess> process, sp<Channel> channel, std::string address, uint64_t id);

    status_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                             uint32_t flags = 0) override;
    RemoteObject* remoteObject() noexcept override { return this; }

    const std::string& address() const noexcept { return mAddress; }
    uint64_t id() const noexcept { return mId; }
    const sp<IpcProcess>& process() const noexcept { return mProcess; }

    // The channel its calls go over; a channel that ended is replaced by a new one to the same
    // address, so a peer restarted there (the registry) is reached again.
    sp<Channel> channel();
    void replaceChannel(const sp<Channel>& dead, sp<Channel> fresh);

private:
    const sp<IpcProcess> mProcess;
    const std::string mAddress;
    const uint64_t mId;
    std::mutex mLock;
    sp<Channel> mChannel;
};

}  // namespace platform
