// The registry of named services, as the tool and service hosts see it. Transport-neutral: how a
// process reaches the registry daemon by default is the transport's (DefaultProcess.h).
#pragma once

#include <string>

#include "platform/base/RefBase.h"
#include "platform/base/String16.h"
#include "platform/base/Vector.h"
#include "platform/ipc/IBinder.h"

namespace platform {

class ServiceManager : public RefBase {
public:
    // OK with the reference; NAME_NOT_FOUND when no service of that name is registered; any
    // other status when the registry could not be asked (dead, refused, timed out), so that a
    // failure is never taken for absence.
    virtual status_t lookupService(const String16& name, sp<IBinder>* service) = 0;
    // OK with every registered name in the registry's order, or why the registry could not
    // give them; on failure `names` holds none.
    virtual status_t listServiceNames(Vector<String16>* names) = 0;
    // OK, or the status the registry refused the name with, or why it could not be asked.
    virtual status_t addService(const String16& name, const sp<IBinder>& service) = 0;
    // Takes `name` out of the registry before this process's connection ends: OK once it is
    // gone; NAME_NOT_FOUND when no service of that name is registered; PERMISSION_DENIED when
    // another connection holds it (only root may take another's name); any other status when
    // the registry could not be asked. Its room comes back to the user it was charged to.
    virtual status_t unregisterService(const String16& name) = 0;

    // The same without the reason: null or empty both for absence and for failure.
    sp<IBinder> lookupService(const String16& name);
    Vector<String16> listServiceNames();
};

// For a host that runs clients inside its own process: every later defaultServiceManager()
// returns `registry` (which may be null, to stand for an unreachable registry) until
// clearDefaultServiceManager() is called.
void installDefaultServiceManager(sp<ServiceManager> registry);
void clearDefaultServiceManager();
// True, with the installed one, while a host has installed one.
bool installedServiceManager(sp<ServiceManager>* registry);

// The transactions the registry object answers.
enum RegistryCode : uint32_t {
    REGISTRY_LOOKUP = 1,  // s16 name -> reference (null when absent)
    // i32 low, i32 high of a 64-bit position -> i32 count, count x s16, i32 low, i32 high of
    // the position to go on from (both -1: done)
    REGISTRY_LIST = 2,
    REGISTRY_ADD = 3,     // s16 name, reference -> status only
    REGISTRY_REMOVE = 4,  // s16 name -> status only
};

// A service manager reached through a handle on a registry object, local or remote.
sp<ServiceManager> serviceManagerFor(const sp<IBinder>& registryObject);

// A new registry of this process alone, reached by no socket: for tests of code that only
// needs names looked up.
sp<ServiceManager> makeInProcessServiceManager();

}  // namespace platform
