// What a process holds of the platform: its connections to other processes, one per peer, and
// the endpoint through which it serves its own objects, started the first time one of them is
// handed to another process.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/ipc/IBinder.h"
#include "platform/ipc/ObjectTable.h"
#include "platform/ipc/Wire.h"

namespace platform {

class Connection;
class Parcel;
class Server;

class ProcessState {
public:
    static ProcessState& self();

    // The one connection to the process at `address`, shared by every handle on its objects;
    // it connects on its first transaction.
    sp<Connection> connectionFor(const std::string& address);

    // The references of a parcel leaving this process, as addresses. Local objects are
    // published on this process's endpoint (started on first use) and stay alive as long as
    // the process does.
    status_t flatten(const Parcel& parcel, std::vector<WireObject>* out);
    // The references of a parcel that came in: handles on remote objects, or this process's
    // own objects when they point back here. BAD_PARCEL on an address of the wrong form.
    status_t unflatten(const std::vector<WireObject>& objects, std::vector<sp<IBinder>>* out);

    // Lets the endpoint serve peers of any user; by default only this user and root may call.
    void allowAnyUser(bool allow);
    // Stops the endpoint, for an orderly exit.
    void shutdown();

    ProcessState(const ProcessState&) = delete;
    ProcessState& operator=(const ProcessState&) = delete;

private:
    ProcessState() = default;
    ~ProcessState() = default;
    status_t startEndpointLocked();

    std::mutex mLock;
    std::unordered_map<std::string, sp<Connection>> mConnections;
    ObjectTable mObjects;
    std::unique_ptr<Server> mEndpoint;
    std::string mEndpointAddress;
    bool mAnyUser = false;
    size_t mPruneAt = 64;
};

}  // namespace platform
