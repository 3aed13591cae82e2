// Serving objects under names: a process reaches the registry, registers its local objects there,
// and serves them until SIGINT or SIGTERM, or until its registry goes away. A service is a
// LocalObject subclass with a descriptor and an onTransact handler; this is the rest of what a
// host needs.
#pragma once

#include <chrono>
#include <string>

#include "platform/base/String16.h"
#include "platform/ipc/IBinder.h"
#include "platform/ipc/LocalObject.h"
#include "platform/ipc/Parcel.h"
#include "platform/ipc/ServiceManager.h"

namespace servicekit {

// Blocks SIGINT and SIGTERM in the calling thread and in every thread started after it, so that
// only serveUntilStopped() sees them. Call it first in main, before anything starts a thread
// (the platform starts its handler threads when the first object is registered).
void blockStopSignals();

// Waits for a stop signal, or for the end of the connection to the registry that connect()
// reached (the daemon stopped or restarted: the names registered there are gone with it). Then
// tells every stopWait() to end early and shuts the process's platform down: connections are
// closed and handler threads joined. Returns the signal, or 0 when the registry was lost.
int serveUntilStopped();

// Sleeps for `duration` or until serveUntilStopped() is told to stop, whichever comes first;
// false when cut short. For handlers that wait, so that a stop is never held up by them.
bool stopWait(std::chrono::milliseconds duration);

// A registry and the names registered with it from this process.
class ServiceHost {
public:
    // `registry` may be null: every registration then fails.
    explicit ServiceHost(platform::sp<platform::ServiceManager> registry) : mRegistry(std::move(registry)) {}

    // The registry of --socket PATH when `socketPath` is not empty, otherwise the platform's
    // default one; null when it does not answer. Its loss ends serveUntilStopped().
    static platform::sp<platform::ServiceManager> connect(const std::string& socketPath);
    // The address connect() tries, for messages.
    static std::string registryAddress(const std::string& socketPath);

    const platform::sp<platform::ServiceManager>& registry() const noexcept { return mRegistry; }

    // Registers `service` under `name`; OK or the registry's status. On failure `error` gets the
    // line to report: "cannot register \"NAME\": status N (ITS_NAME)".
    platform::status_t publish(const platform::String16& name, const platform::sp<platform::IBinder>& service,
                               std::string* error);

private:
    platform::sp<platform::ServiceManager> mRegistry;
};

}  // namespace servicekit
