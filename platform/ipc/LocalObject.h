// The kind of object a service derives from: a descriptor and a transaction handler.
#pragma once

#include "platform/base/String16.h"
#include "platform/ipc/IBinder.h"

namespace platform {

class LocalObject : public IBinder {
public:
    explicit LocalObject(String16 descriptor) : mDescriptor(std::move(descriptor)) {}

    const String16& descriptor() const noexcept { return mDescriptor; }

    status_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                             uint32_t flags = 0) final;
    using IBinder::sendTransaction;
    LocalObject* localObject() noexcept final { return this; }

    // Every transaction, from this process or another, comes through here. The interface
    // query is answered before the handler sees anything, so no service can forget it.
    // The reply starts empty and is left ready to read.
    status_t dispatch(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                      const CallerIdentity& caller);

    // Calls with a deadline whose handler has not returned, each on a thread of its own: the
    // threads of a process's handlers that outlived their callers' deadlines. Past
    // kMaxDetachedCalls, another such call fails at once with NO_MEMORY.
    static size_t detachedCalls() noexcept;
    static constexpr size_t kMaxDetachedCalls = 256;

protected:
    status_t sendTransactionWith(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                                 const CallOptions& options) final;

    // The request is a private copy, positioned at its start. May run on several threads at
    // once when peers call concurrently.
    virtual status_t onTransact(uint32_t code, Parcel& data, Parcel* reply, uint32_t flags,
                                const CallerIdentity& caller);

    // Writes the descriptor; a service overrides it only to misbehave on purpose.
    virtual status_t onInterfaceQuery(Parcel* reply);

private:
    const String16 mDescriptor;
};

}  // namespace platform
