// What a process holds of the platform: its channels to other processes, one per peer and used
// both ways, the objects it serves, its endpoint, the sockets it listens on and the threads that
// serve them. Made once by a program and handed to whatever needs it; nothing below it reaches
// back to a global. A facade: what it holds is the transport's (UnixTransport.h), which no
// program needs to see.
//
// Depends on: Settings, UniqueFd; the rest of the platform only by name.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/base/RefBase.h"
#include "platform/ipc/IBinder.h"
#include "platform/ipc/LocalObject.h"
#include "platform/ipc/ServiceManager.h"
#include "platform/unix/DefaultProcess.h"
#include "platform/unix/Settings.h"
#include "platform/unix/UniqueFd.h"

namespace platform {

class Trace;
class UnixTransport;

class IpcProcess final : public RefBase {
public:
    static sp<IpcProcess> create(IpcSettings settings = IpcSettings::fromEnvironment());
    ~IpcProcess() override;

    const IpcSettings& settings() const noexcept;
    // Where this process serves its objects; bound the first time one leaves the process, and
    // empty until then.
    const std::string& endpointAddress() const noexcept;
    // The trace of every frame (settings().tracePath), a link's too; null when there is none.
    std::shared_ptr<Trace> trace() const noexcept;

    // The registry at `address` once it has answered a first request; null otherwise, with the
    // reason in `why`.
    sp<ServiceManager> serviceManagerAt(const std::string& address, status_t* why = nullptr);
    // The handle behind it: the registry object, once it has answered.
    sp<IBinder> registryAt(const std::string& address, status_t* why = nullptr);
    // A handle on object `id` of the process at `address` (the registry's is id 0).
    sp<IBinder> remoteObject(const std::string& address, uint64_t id);

    // Serves this process's objects to peers that connect at `address` too (the registry's
    // socket), or on a socket already listening (handed over by a service manager).
    status_t serve(const std::string& address, ServerOptions options, std::string* error);
    status_t serve(UniqueFd listener, ServerOptions options, std::string* error);
    // Once this process serves (at an address above or at its endpoint): its descriptor limit,
    // raised to the hard one as serving started, and what it keeps of it in reserve and for
    // connections, as a start line says them: "descriptor limit 1024 (raised from 128): at most
    // 960 connections, 64 descriptors kept in reserve". Empty before.
    std::string descriptorLimits();
    // Publishes an object under a fixed id, before peers know it (the registry's 0).
    void publishAt(uint64_t id, const sp<LocalObject>& object);

    // Whether `object` is served by the process at the other end of connection `connection`
    // (a caller's CallerIdentity::connection): a handle on an object at the address that peer
    // said it serves at, which was believed only because it was made for the peer's own pid.
    // Asks nobody: the registry uses it to let a peer register only what it serves itself.
    bool isServedOver(uint64_t connection, const sp<IBinder>& object);

    // Calls `watcher` once when the channel behind `remote` ends (at once if it already has).
    void watchChannel(const sp<IBinder>& remote, std::function<void()> watcher);

    // What a handle on an object of another process refers to: where that process serves, the
    // object's id there, and the IpcProcess that made the handle, whose channels its calls go
    // over. Two handles with the same address and id are handles on one object.
    struct Reference {
        std::string address;
        uint64_t id = 0;
        sp<IpcProcess> process;
    };
    // True, with what it refers to, when `object` is such a handle; false for a local object,
    // for none, and for a handle of any other kind.
    static bool referenceOf(const sp<IBinder>& object, Reference* reference);

    // Stops serving: listeners closed, pending calls failed, handler threads joined (all but
    // the caller's own, when a handler or a watcher calls it), channels and descriptors closed,
    // and the objects this process served let go. Any thread may call it, once or more.
    void shutdown();

    // The platform's own parts (its handles, its tests) reach the transport here.
    UnixTransport& transport() noexcept { return *mTransport; }

    IpcProcess(const IpcProcess&) = delete;
    IpcProcess& operator=(const IpcProcess&) = delete;

private:
    explicit IpcProcess(IpcSettings settings);

    const std::unique_ptr<UnixTransport> mTransport;
};

}  // namespace platform
