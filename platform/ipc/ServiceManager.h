// The registry of named services, and how a process reaches it.
#pragma once

#include <string>

#include "platform/base/RefBase.h"
#include "platform/base/String16.h"
#include "platform/base/Vector.h"
#include "platform/ipc/IBinder.h"

namespace platform {

class ServiceManager : public RefBase {
public:
    // Null when no service of that name is registered (or the registry cannot be asked).
    virtual sp<IBinder> lookupService(const String16& name) = 0;
    // The registered names in the order they were registered; empty when the registry cannot
    // be asked.
    virtual Vector<String16> listServiceNames() = 0;
    // OK, or an error status when the registry refuses the name or cannot be reached.
    virtual status_t addService(const String16& name, const sp<IBinder>& service) = 0;
};

// The environment variable that names the registry's socket, and the path used without it.
inline constexpr const char* REGISTRY_SOCKET_VARIABLE = "REGISTRY_SOCKET";
inline constexpr const char* DEFAULT_REGISTRY_SOCKET = "/run/registry.sock";

// The registry of this process: the installed in-process one if a host installed one,
// otherwise the registry daemon at the configured socket; null when it cannot be reached.
sp<ServiceManager> defaultServiceManager();
// Where defaultServiceManager() looks: the variable's value when set and not empty, else the
// default path.
std::string defaultRegistryAddress();

// The registry daemon listening at `socketPath` (a path, or "@name" in the abstract namespace),
// whatever the environment says; null when nothing answers there.
sp<ServiceManager> serviceManagerAt(const std::string& socketPath);

// For a host that runs clients inside its own process: every later defaultServiceManager()
// returns `registry` (which may be null, to stand for an unreachable registry) until
// clearDefaultServiceManager() is called.
void installDefaultServiceManager(sp<ServiceManager> registry);
void clearDefaultServiceManager();

// The transactions the registry object answers.
enum RegistryCode : uint32_t {
    REGISTRY_LOOKUP = 1,  // s16 name -> reference (null when absent)
    REGISTRY_LIST = 2,    // i32 position -> i32 count, count x s16, i32 next position (-1: done)
    REGISTRY_ADD = 3,     // s16 name, reference -> status only
};

// A service manager reached through a handle on a registry object, local or remote.
sp<ServiceManager> serviceManagerFor(const sp<IBinder>& registryObject);

}  // namespace platform
