// A handle on an object in another process, and the one connection to that process that every
// handle on its objects shares.
#pragma once

#include <mutex>
#include <string>

#include "platform/ipc/IBinder.h"
#include "platform/ipc/Socket.h"

namespace platform {

class Connection : public RefBase {
public:
    explicit Connection(std::string address) : mAddress(std::move(address)) {}

    const std::string& address() const noexcept { return mAddress; }

    // Connects now if not connected; false when nothing answers at the address.
    bool connect();

    // One call at a time per connection: the request goes out and the reply comes back
    // before the next caller may send. A connection that failed is closed; the next call
    // tries to connect again, so a restarted peer at the same address is reached.
    status_t transact(uint64_t object, uint32_t code, const Parcel& data, Parcel* reply,
                      uint32_t flags);

private:
    const std::string mAddress;
    std::mutex mLock;
    UniqueFd mFd;
};

class RemoteObject final : public IBinder {
public:
    RemoteObject(sp<Connection> connection, uint64_t id) : mConnection(std::move(connection)), mId(id) {}

    status_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                             uint32_t flags = 0) override;
    RemoteObject* remoteObject() noexcept override { return this; }

    const std::string& address() const noexcept { return mConnection->address(); }
    uint64_t id() const noexcept { return mId; }

private:
    sp<Connection> mConnection;
    const uint64_t mId;
};

}  // namespace platform
