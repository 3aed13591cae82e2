// Handles on the objects of other processes, and the channels their calls go over
// (ObjectReferences.h).
#include "platform/unix/ObjectReferences.h"

#include <vector>

#include "platform/unix/EndpointAddress.h"
#include "platform/unix/IpcProcess.h"
#include "platform/unix/RemoteObject.h"

namespace platform {

// The pruned list holds a strong reference on each dropped channel, so they are all still alive
// when the host is told to end them after the lookup.
sp<Channel> ObjectReferences::channelFor(const std::string& address) {
    std::vector<sp<Channel>> pruned;
    sp<Channel> channel = mChannels.forAddress(address, &pruned);
    for (const sp<Channel>& unused : pruned) mHost.closeUnused(unused);
    return channel;
}

sp<Channel> ObjectReferences::channelOf(const RemoteObject& remote) {
    const sp<Channel>& origin = remote.origin();
    // The handle keeps its ended origin, so later calls come through the lookup by address again.
    if (!origin->isDead()) return origin;
    return channelFor(origin->address());
}

sp<IBinder> ObjectReferences::handleFor(const std::string& address, uint64_t id) {
    return make<RemoteObject>(sp<IpcProcess>(&mOwner), channelFor(address), id);
}

bool ObjectReferences::isObjectAddress(const std::string& address) { return isEndpointAddress(address); }

// Both outputs are written only when the object is a handle; on false they keep what the caller
// had in them.
bool ObjectReferences::referenceOf(IBinder& object, std::string* address, uint64_t* id) {
    RemoteObject* remote = asRemoteObject(&object);
    if (!remote) return false;
    *address = remote->address();
    *id = remote->id();
    return true;
}

}  // namespace platform
