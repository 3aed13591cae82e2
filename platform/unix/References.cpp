// Object references in parcels: flattened for the wire and made into handles again.
#include <cstring>
#include <sys/epoll.h>

#include "platform/ipc/Parcel.h"
#include "platform/unix/IpcProcess.h"
#include "platform/unix/RemoteObject.h"

namespace platform {

status_t IpcProcess::flatten(const Parcel& parcel, Channel* over, std::vector<WireObject>* out) {
    out->clear();
    if (parcel.objects().empty()) return OK;
    for (const sp<IBinder>& object : parcel.objects()) {
        if (LocalObject* local = object->localObject()) {
            {
                // The first object that leaves the process opens its endpoint.
                std::lock_guard<std::mutex> guard(mStateLock);
                if (!mEndpointBound) {
                    if (mStopping) return DEAD_OBJECT;
                    std::string error;
                    UniqueFd fd = listenUnix(mEndpointAddress, 0600, &error);
                    if (!fd.valid() || !setNonBlocking(fd.get())) {
                        log("endpoint", "cannot serve objects at " + mEndpointAddress + ": " + error);
                        return DEAD_OBJECT;
                    }
                    startEventsLocked();
                    auto entry = std::make_unique<Listener>();
                    entry->tag = kListenerTag | mListeners.size();
                    entry->fd = std::move(fd);
                    entry->options.anyUser = mSettings.anyUser;
                    // Peers of other users, when let in at all, are bounded as the registry
                    // bounds them.
                    entry->options.maxConnectionsPerUid = ENDPOINT_CONNECTIONS_PER_UID;
                    entry->options.maxPartialBytesPerUid = ENDPOINT_PARTIAL_BYTES_PER_UID;
                    entry->options.maxIncompleteConnections = ENDPOINT_INCOMPLETE_CONNECTIONS;
                    entry->threadsPerPeer = std::max<size_t>(1, mSettings.maxThreads / 2);
                    epoll_event event{};
                    event.events = EPOLLIN | EPOLLET;
                    event.data.u64 = entry->tag;
                    if (::epoll_ctl(mEpoll.get(), EPOLL_CTL_ADD, entry->fd.get(), &event) < 0) return NO_MEMORY;
                    mEndpointListener = entry.get();
                    mListeners.push_back(std::move(entry));
                    mEndpointBound = true;
                    startPoolLocked();
                }
            }
            out->push_back(WireObject{mEndpointAddress, mObjects.publish(sp<LocalObject>(local))});
            // The peer may keep the reference (the registry keeps our names): the channel stays.
            if (over) {
                std::lock_guard<std::mutex> guard(over->mLock);
                over->mPinned = true;
            }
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
        out->push_back(make<RemoteObject>(sp<IpcProcess>(this), channelFor(object.address), object.id));
    }
    return OK;
}

}  // namespace platform
