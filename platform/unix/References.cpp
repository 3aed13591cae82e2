// The Unix transport's side of references in parcels: its endpoint, where its objects are
// reached, and its handles on the objects of other processes.
#include <cstring>
#include <sys/epoll.h>

#include "platform/ipc/Parcel.h"
#include "platform/unix/IpcProcess.h"
#include "platform/unix/UnixTransport.h"
#include "platform/unix/RemoteObject.h"

namespace platform {

status_t UnixTransport::flatten(const Parcel& parcel, Channel* over, std::vector<WireObject>* out) {
    return mEngine.flattenReferences(parcel, over, out);
}

status_t UnixTransport::unflatten(std::vector<WireObject>& objects, std::vector<sp<IBinder>>* out) {
    return mEngine.unflattenReferences(objects, out);
}

status_t UnixTransport::openOwnAddress() {
    std::string error;
    status_t status = OK;
    {
        std::unique_lock<std::mutex> guard(mStateLock);
        if (mEndpointBound) return OK;
        if (mStopping) return DEAD_OBJECT;
        status = openEndpointLocked(&error);
    }
    afterState();
    if (status != DEAD_OBJECT) return status;
    // Said with the lock let go: readers look listeners up under it.
    log("endpoint", "cannot serve objects at " + mEndpointAddress + ": " + error);
    return DEAD_OBJECT;
}

status_t UnixTransport::openEndpointLocked(std::string* error) {
    UniqueFd fd = listenUnix(mEndpointAddress, 0600, error);
    if (!fd.valid() || !setNonBlocking(fd.get())) return DEAD_OBJECT;
    ServerOptions options;
    options.anyUser = mSettings.anyUser;
    // Peers of other users, when let in at all, are bounded as the registry bounds them.
    options.maxConnectionsPerUid = ENDPOINT_CONNECTIONS_PER_UID;
    options.maxPartialBytesPerUid = ENDPOINT_PARTIAL_BYTES_PER_UID;
    options.maxIncompleteConnections = ENDPOINT_INCOMPLETE_CONNECTIONS;
    if (!listenLocked(std::move(fd), std::move(options))) return NO_MEMORY;
    mEndpointBound = true;
    return OK;
}

bool UnixTransport::isObjectAddress(const std::string& address) const { return isEndpointAddress(address); }

sp<IBinder> UnixTransport::handleFor(const std::string& address, uint64_t id) {
    // Not connected yet: the first transaction connects, so a listing of many handles opens
    // nothing it does not use.
    return make<RemoteObject>(sp<IpcProcess>(&mOwner), channelFor(address), id);
}

bool UnixTransport::referenceOf(IBinder& object, std::string* address, uint64_t* id) {
    RemoteObject* remote = asRemoteObject(&object);
    if (!remote) return false;
    *address = remote->address();
    *id = remote->id();
    return true;
}

}  // namespace platform
