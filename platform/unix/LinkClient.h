// The workstation's end of a link: a registry reached through a bridge on a device, over a
// byte stream to a program that speaks the link (ssh running the bridge, any wrapper) or to a
// local socket at which a bridge serves. Every device object the workstation holds is a handle
// on an id of the bridge's, and its calls go over the link, never to an address.
//
//   exec:PATH   runs PATH, which speaks the link on its standard input and output
//   ssh:DEST    runs `ssh -o BatchMode=yes -- DEST dravik-bridge`
//   link:PATH   a local socket (a path, or @name) at which a bridge serves
//
// Calls of any number of threads go over the link side by side (LinkPeer), and the bridge gives
// each device call the caller's deadline, so a slow device service holds up only its own caller,
// and nothing marks the link silent as a whole. An object of this process in a request goes to
// the device as an id of this end's, for which the bridge serves a stand-in at its own endpoint:
// the device's peers call it there, the device's registry takes it from the bridge as an object
// the bridge serves, and a call of the far end's on it is served here on a thread of the link's.
// Sent back, a stand-in is the object itself again. This end keeps each object it sent, and the
// bridge its stand-in, until the link ends (at most MAX_LINK_PROXIES of them): then the device's
// registry drops the names registered through it, as for any peer that goes.
//
// Depends on: LinkFrame, LinkPeer, LinkTrace, Parcel, Settings, Socket.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/base/RefBase.h"
#include "platform/ipc/IBinder.h"
#include "platform/unix/Settings.h"

namespace platform {

class Trace;

// Whether `address` is reached through a link; a plain path or @name is not.
bool isLinkAddress(const std::string& address);

// The bridge's registry object once the link is up and the registry answered its first
// request; null otherwise, with why in `why`. Setting up the link is connecting: a program that
// cannot run, a refused login or a bridge that never says hello is a registry not had. The
// link's frames go to `trace`, when there is one, marked as a link's.
sp<IBinder> linkRegistryAt(const std::string& address, const IpcSettings& settings, status_t* why,
                           std::shared_ptr<Trace> trace = nullptr);

// Calls `watcher` once the link behind `object` ends (at once if it has); false, and nothing
// done, when `object` is no handle on a link.
bool watchLink(const sp<IBinder>& object, std::function<void()> watcher);

}  // namespace platform
