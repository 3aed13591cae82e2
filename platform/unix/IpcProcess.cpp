// The process facade: what a program makes once and hands to whatever needs the platform.
#include "platform/unix/IpcProcess.h"

#include "platform/unix/LinkClient.h"
#include "platform/unix/RemoteObject.h"
#include "platform/unix/UnixTransport.h"

namespace platform {

sp<IpcProcess> IpcProcess::create(IpcSettings settings) { return sp<IpcProcess>(new IpcProcess(std::move(settings))); }

IpcProcess::IpcProcess(IpcSettings settings) : mTransport(std::make_unique<UnixTransport>(*this, std::move(settings))) {}

IpcProcess::~IpcProcess() { mTransport->destroy(); }

const IpcSettings& IpcProcess::settings() const noexcept { return mTransport->settings(); }
const std::string& IpcProcess::endpointAddress() const noexcept { return mTransport->endpointAddress(); }
std::shared_ptr<Trace> IpcProcess::trace() const noexcept { return mTransport->trace(); }

sp<ServiceManager> IpcProcess::serviceManagerAt(const std::string& address, status_t* why) {
    if (isLinkAddress(address)) return serviceManagerFor(linkRegistryAt(address, settings(), why, trace()));
    return mTransport->serviceManagerAt(address, why);
}

sp<IBinder> IpcProcess::registryAt(const std::string& address, status_t* why) {
    if (isLinkAddress(address)) return linkRegistryAt(address, settings(), why, trace());
    return mTransport->registryAt(address, why);
}

sp<IBinder> IpcProcess::remoteObject(const std::string& address, uint64_t id) {
    return mTransport->remoteObject(address, id);
}

status_t IpcProcess::serve(const std::string& address, ServerOptions options, std::string* error) {
    return mTransport->serve(address, std::move(options), error);
}

status_t IpcProcess::serve(UniqueFd listener, ServerOptions options, std::string* error) {
    return mTransport->serve(std::move(listener), std::move(options), error);
}

std::string IpcProcess::descriptorLimits() { return mTransport->descriptorLimits(); }

void IpcProcess::publishAt(uint64_t id, const sp<LocalObject>& object) { mTransport->publishAt(id, object); }

bool IpcProcess::isServedOver(uint64_t connection, const sp<IBinder>& object) {
    return mTransport->isServedOver(connection, object);
}

void IpcProcess::watchChannel(const sp<IBinder>& remote, std::function<void()> watcher) {
    if (watchLink(remote, watcher)) return;
    mTransport->watchChannel(remote, std::move(watcher));
}

void IpcProcess::shutdown() { mTransport->shutdown(); }

bool IpcProcess::referenceOf(const sp<IBinder>& object, Reference* reference) {
    const RemoteObject* remote = asRemoteObject(object);
    if (!remote) return false;
    reference->address = remote->address();
    reference->id = remote->id();
    reference->process = remote->process();
    return true;
}

}  // namespace platform
