// The workstation's end of a link: a registry reached through a bridge on a device, over a
// byte stream to a program that speaks the link (ssh running the bridge, any wrapper) or to a
// local socket at which a bridge serves. Every device object the workstation holds is a handle
// on an id of the bridge's, and its calls go over the link, never to an address.
//
//   exec:PATH   runs PATH, which speaks the link on its standard input and output
//   ssh:DEST    runs `ssh -o BatchMode=yes -- DEST dravik-bridge`
//   link:PATH   a local socket (a path, or @name) at which a bridge serves
//
// Calls take turns on the link, one at a time: the bridge gives each device call the caller's
// deadline, so no call holds the link longer than its own deadline, and nothing marks the link
// silent as a whole.
//
// Depends on: LinkFrame, LinkTrace, Parcel, Settings, Socket.
#pragma once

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

}  // namespace platform
