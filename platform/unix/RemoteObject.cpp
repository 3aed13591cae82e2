#include "platform/unix/RemoteObject.h"

#include "platform/unix/IpcProcess.h"

namespace platform {

RemoteObject::RemoteObject(sp<IpcProcess> process, sp<Channel> channel, std::string address, uint64_t id)
    : mProcess(std::move(process)), mAddress(std::move(address)), mId(id), mChannel(std::move(channel)) {}

sp<Channel> RemoteObject::channel() {
    std::lock_guard<std::mutex> guard(mLock);
    return mChannel;
}

void RemoteObject::replaceChannel(const sp<Channel>& dead, sp<Channel> fresh) {
    std::lock_guard<std::mutex> guard(mLock);
    if (mChannel == dead) mChannel = std::move(fresh);
}

status_t RemoteObject::sendTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags) {
    return mProcess->transact(*this, code, data, reply, flags);
}

}  // namespace platform
