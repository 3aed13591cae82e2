#include "platform/ipc/ProcessState.h"

#include <algorithm>
#include <cerrno>
#include <sys/random.h>
#include <unistd.h>

#include "platform/ipc/Parcel.h"
#include "platform/ipc/RemoteObject.h"
#include "platform/ipc/Server.h"

namespace platform {

ProcessState& ProcessState::self() {
    static ProcessState state;
    return state;
}

sp<Connection> ProcessState::connectionFor(const std::string& address) {
    std::lock_guard<std::mutex> guard(mLock);
    auto found = mConnections.find(address);
    if (found != mConnections.end()) return found->second;
    // Connections to processes that no handle refers to any more are let go here, so a
    // long-lived process does not gather one for every peer it ever heard of.
    if (mConnections.size() >= mPruneAt) {
        for (auto it = mConnections.begin(); it != mConnections.end();) {
            it = it->second->strongCount() == 1 ? mConnections.erase(it) : std::next(it);
        }
        mPruneAt = std::max<size_t>(64, 2 * mConnections.size());
    }
    sp<Connection> connection = make<Connection>(address);
    mConnections.emplace(address, connection);
    return connection;
}

status_t ProcessState::startEndpointLocked() {
    if (mEndpoint) return OK;
    uint64_t nonce = 0;
    if (::getrandom(&nonce, sizeof nonce, 0) != static_cast<ssize_t>(sizeof nonce)) return NO_MEMORY;
    std::string address = makeEndpointAddress(static_cast<uint32_t>(::getpid()), nonce);
    ServerOptions options;
    options.anyUser = mAnyUser;
    options.log = [](const std::string& line) { logLine(program_invocation_short_name, line); };
    std::string error;
    mEndpoint = Server::start(address, mObjects, std::move(options), &error);
    if (!mEndpoint) {
        logLine(program_invocation_short_name, "cannot serve objects at " + address + ": " + error);
        return DEAD_OBJECT;
    }
    mEndpointAddress = std::move(address);
    return OK;
}

status_t ProcessState::flatten(const Parcel& parcel, std::vector<WireObject>* out) {
    out->clear();
    if (parcel.objects().empty()) return OK;
    std::lock_guard<std::mutex> guard(mLock);
    for (const sp<IBinder>& object : parcel.objects()) {
        if (LocalObject* local = object->localObject()) {
            if (status_t status = startEndpointLocked(); status != OK) return status;
            out->push_back(WireObject{mEndpointAddress, mObjects.publish(sp<LocalObject>(local))});
        } else if (RemoteObject* remote = object->remoteObject()) {
            // A handle reached by path (the registry's) cannot be handed on: a receiver would
            // refuse the whole parcel and drop the connection, so it is refused here instead.
            if (!isEndpointAddress(remote->address())) return BAD_VALUE;
            out->push_back(WireObject{remote->address(), remote->id()});
        } else {
            return BAD_VALUE;
        }
    }
    return OK;
}

status_t ProcessState::unflatten(const std::vector<WireObject>& objects, std::vector<sp<IBinder>>* out) {
    out->clear();
    out->reserve(objects.size());
    for (const WireObject& object : objects) {
        std::string own;
        {
            std::lock_guard<std::mutex> guard(mLock);
            own = mEndpointAddress;
        }
        if (!own.empty() && object.address == own) {
            sp<LocalObject> local = mObjects.find(object.id);
            if (!local) return BAD_PARCEL;
            out->push_back(local);
            continue;
        }
        if (!isEndpointAddress(object.address)) return BAD_PARCEL;
        // Not connected yet: the first transaction connects, so a listing of many handles
        // opens nothing it does not use.
        sp<Connection> connection = connectionFor(object.address);
        out->push_back(make<RemoteObject>(std::move(connection), object.id));
    }
    return OK;
}

void ProcessState::allowAnyUser(bool allow) {
    std::lock_guard<std::mutex> guard(mLock);
    mAnyUser = allow;
}

void ProcessState::shutdown() {
    std::unique_ptr<Server> endpoint;
    {
        std::lock_guard<std::mutex> guard(mLock);
        endpoint = std::move(mEndpoint);
    }
    if (endpoint) endpoint->stop();
}

}  // namespace platform
