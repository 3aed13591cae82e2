// A handle on an object that answers transactions: local (in this process) or remote.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "platform/base/RefBase.h"
#include "platform/ipc/Status.h"

namespace platform {

class Parcel;
class LocalObject;

class IBinder : public RefBase {
public:
    // Synchronous: returns when the reply is in. The request is only read; the reply is
    // replaced by what the object answered.
    virtual status_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                     uint32_t flags = 0) = 0;

    // The object itself when it lives in this process; null for a handle on one elsewhere,
    // which only the transport that made it knows how to look into.
    virtual LocalObject* localObject() noexcept { return nullptr; }
};

// Who sent a transaction: the peer's credentials as the kernel reported them when it
// connected, and which connection it came over (0 for a call inside this process).
struct CallerIdentity {
    uid_t uid = 0;
    pid_t pid = 0;
    uint64_t connection = 0;
};

CallerIdentity thisProcessAsCaller();

}  // namespace platform
