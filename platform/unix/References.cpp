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
    // A forked child has the parent's event loop and none of its threads: it serves nothing.
    if (mForkedAway.load(std::memory_order_acquire)) return DEAD_OBJECT;
    return mAcceptor.openEndpoint();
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
