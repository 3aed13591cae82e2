// A handle on an object that answers transactions: local (in this process) or remote.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <sys/types.h>

#include "platform/base/RefBase.h"
#include "platform/ipc/Status.h"

namespace platform {

class Parcel;
class LocalObject;

// What one call may ask for itself rather than take from its process.
struct CallOptions {
    // How long the caller waits for the reply, from when the call starts; zero (or less) for as
    // long as it takes. Unset, a call to another process has that process's deadline for every
    // call (IPC_TIMEOUT_MS), and one to an object of this process runs on the caller's thread
    // with none, as a plain function call does. Given, a call to an object of this process runs
    // on a thread of its own: the caller stops waiting at the deadline with TIMED_OUT while the
    // handler runs on.
    std::optional<std::chrono::milliseconds> timeout;
};

class IBinder : public RefBase {
public:
    // Synchronous: returns when the reply is in. The request is only read; the reply is
    // replaced by what the object answered.
    virtual status_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply,
                                     uint32_t flags = 0) = 0;
    // The same call under options of its own.
    status_t sendTransaction(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                             const CallOptions& options) {
        return sendTransactionWith(code, data, reply, flags, options);
    }

    // The object itself when it lives in this process; null for a handle on one elsewhere,
    // which only the transport that made it knows how to look into.
    virtual LocalObject* localObject() noexcept { return nullptr; }

protected:
    // A kind of handle that keeps no deadline of its own makes the call as it would without
    // options.
    virtual status_t sendTransactionWith(uint32_t code, const Parcel& data, Parcel* reply, uint32_t flags,
                                         const CallOptions& options) {
        static_cast<void>(options);
        return sendTransaction(code, data, reply, flags);
    }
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
