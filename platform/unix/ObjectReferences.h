// The handles this process has on the objects of other processes, and what a reference in a
// parcel is here: an object's address (the endpoint of the process that serves it) and its id.
// A handle is made on the channel to its address without connecting it, so a listing of many
// handles opens nothing it does not use; the channel a handle's calls go over is found again
// when the one it was made with has ended, so a peer restarted at the same address is reached.
//
// Depends on: ChannelMap (the channels by address, whose state this is), RemoteObject, and
// the IpcProcess that every handle holds. What a handle's call needs of the transport (closing
// a channel nothing uses any more) it asks of its ReferencesHost.
#pragma once

#include <cstdint>
#include <string>

#include "platform/base/RefBase.h"
#include "platform/ipc/IBinder.h"
#include "platform/unix/Channel.h"
#include "platform/unix/ChannelMap.h"

namespace platform {

class IpcProcess;
class RemoteObject;

class ReferencesHost {
public:
    // A channel that nothing refers to any more, found on the way: it ends.
    virtual void closeUnused(const sp<Channel>& channel) = 0;

protected:
    ~ReferencesHost() = default;
};

class ObjectReferences {
public:
    ObjectReferences(IpcProcess& owner, ChannelMap& channels, ReferencesHost& host)
        : mOwner(owner), mChannels(channels), mHost(host) {}

    // The channel to `address`, made (not connected) when there is none.
    sp<Channel> channelFor(const std::string& address);
    // The channel a handle's calls go over now: the one it was made with while that lives,
    // else a new one to the same address.
    sp<Channel> channelOf(const RemoteObject& remote);
    // A handle on object `id` at `address`; not connected yet: the first transaction connects.
    sp<IBinder> handleFor(const std::string& address, uint64_t id);
    // Whether `address` names where objects are served; what `object` refers to, when it is a
    // handle of ours.
    static bool isObjectAddress(const std::string& address);
    static bool referenceOf(IBinder& object, std::string* address, uint64_t* id);

    ObjectReferences(const ObjectReferences&) = delete;
    ObjectReferences& operator=(const ObjectReferences&) = delete;

private:
    IpcProcess& mOwner;
    ChannelMap& mChannels;
    ReferencesHost& mHost;
};

}  // namespace platform
