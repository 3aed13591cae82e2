// Object references in parcels: flattened for the wire and made into handles again.
#include "platform/unix/IpcProcess.h"
#include "platform/unix/IpcProcessParts.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

#include "platform/base/TextOutput.h"
#include "platform/ipc/Parcel.h"
#include "platform/unix/RemoteObject.h"


namespace platform {

// ---- calls -----------------------------------------------------------------------------------

status_t IpcProcess::flatten(const Parcel& parcel, Channel* over, std::vector<WireObject>* out) {
    out->clear();
    if (parcel.objects().empty()) return OK;
    // Only a local object needs the lock, for the endpoint and the table; handles on remote
    // objects (a lookup's answer) travel without it.
    std::unique_lock<std::mutex> guard(mLock, std::defer_lock);
    for (const sp<IBinder>& object : parcel.objects()) {
        if (LocalObject* local = object->localObject()) {
            if (!guard.owns_lock()) guard.lock();
            if (status_t status = startEndpointLocked(); status != OK) return status;
            out->push_back(WireObject{mEndpointAddress, mObjects.publish(sp<LocalObject>(local))});
            // The peer may keep the reference (the registry keeps our names): the channel stays.
            if (over) over->mPinned = true;
        } else if (RemoteObject* remote = object->remoteObject()) {
            // A handle reached by path (the registry's) cannot be handed on: a receiver would
            // refuse the whole parcel and drop the channel, so it is refused here instead.
            if (!isEndpointAddress(remote->address())) return BAD_VALUE;
            out->push_back(WireObject{remote->address(), remote->id()});
        } else {
            return BAD_VALUE;
        }
    }
    return OK;
}

status_t IpcProcess::unflatten(std::vector<WireObject>& objects, std::vector<sp<IBinder>>* out) {
    out->clear();
    out->reserve(objects.size());
    for (WireObject& object : objects) {
        if (object.address == mEndpointAddress) {
            sp<LocalObject> local = mObjects.find(object.id);
            if (!local) return BAD_PARCEL;
            out->push_back(local);
            continue;
        }
        if (!isEndpointAddress(object.address)) return BAD_PARCEL;
        // Not connected yet: the first transaction connects, so a listing of many handles opens
        // nothing it does not use.
        sp<Channel> channel = channelFor(object.address);
        out->push_back(make<RemoteObject>(sp<IpcProcess>(this), std::move(channel), object.id));
    }
    return OK;
}


}  // namespace platform
